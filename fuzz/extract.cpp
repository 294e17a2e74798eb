// ZIP extraction of a fuzzed archive into a fresh folder: it never crashes, never writes
// outside the target, never makes a link, and on success every member is in place.
// Each file written is capped (scratch.h), which keeps archives that inflate enormously cheap.
#include "check.h"
#include "scratch.h"
#include "zip/zip.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path run;    // scratch::base/run: holds the target only
fs::path target; // scratch::base/run/target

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
    scratch::open("kestrin-fuzz-extract");
    run = scratch::base / "run";
    target = run / "target";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!scratch::writeArchive(data, size))
        return 0;
    fs::create_directory(run);

    const auto names = zip::memberNames(scratch::archive);
    const auto extracted = zip::extractAll(scratch::archive, target);

    check(entriesOf(scratch::base) == std::set<std::string>{"input.zip", "run"},
        "something was written beside the run");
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
