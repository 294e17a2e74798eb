// ZIP extraction of a fuzzed archive into a fresh folder: it never crashes, never writes
// outside the target, never makes a link, and on success every member is in place.
// Each file written is capped (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write past the cap
// fails like a full disk), which keeps archives that inflate enormously cheap.
#include "check.h"
#include "zip/zip.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr rlim_t fileSizeCap = 1 << 20;

fs::path base;    // holds the archive and the run folder, nothing else
fs::path archive; // base/input.zip
fs::path run;     // base/run: holds the target only
fs::path target;  // base/run/target

std::set<std::string> entriesOf(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string folder = (fs::temp_directory_path() / "kestrin-fuzz-extract-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        std::abort();
    base = folder;
    archive = base / "input.zip";
    run = base / "run";
    target = run / "target";
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    });
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{fileSizeCap, fileSizeCap};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= fileSizeCap)
        return 0;
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fs::create_directory(run);

    const auto names = zip::memberNames(archive);
    const auto extracted = zip::extractAll(archive, target);

    check(
        entriesOf(base) == std::set<std::string>{"input.zip", "run"}, "something was written beside the run");
    const std::set<std::string> inRun = entriesOf(run);
    check(
        inRun.empty() || inRun == std::set<std::string>{"target"}, "something was written beside the target");
    if (!inRun.empty()) {
        for (const auto& entry : fs::recursive_directory_iterator(target)) {
            struct stat status {};
            check(::lstat(entry.path().c_str(), &status) == 0, "an extracted entry cannot be examined");
            check(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode),
                "extraction made a link or a special file");
            check(!S_ISREG(status.st_mode) || status.st_nlink == 1, "extraction made a hard link");
        }
    }
    if (extracted) {
        check(names.has_value(), "an archive extracted whose members could not be listed");
        for (const std::string& name : *names) {
            const std::string clean = zip::cleanMemberName(name);
            struct stat status {};
            check(clean.empty() || ::lstat((target / clean).c_str(), &status) == 0,
                "an extracted member is not in place");
        }
    }

    std::error_code ignored;
    fs::remove_all(run, ignored);
    return 0;
}
