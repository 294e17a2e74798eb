// The parallel extraction against the single-threaded one on a fuzzed archive: each extracts
// into a fresh folder of its own, and the two must leave the same tree (names, kinds, bytes,
// modes, link targets) and succeed alike or fail with the same kind of error. The parallel one
// runs two threads over windows of one to three members with a small bound on the bytes
// decompressed ahead, sometimes a guard, every other time writes the small files from two
// writer threads, and every other time has each member written into a file of its own by the
// thread that reads it; the input's hash chooses which, so that the archive's own bytes stay a
// plain archive. Files are capped (scratch.h).
#include "check.h"
#include "scratch.h"
#include "zip/extract_parallel.h"
#include "zip/writers.h"
#include "zip/zip.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint64_t, 3> aheadLimits = {4096, 16 * 1024, 64 * 1024};

std::uint64_t hashOf(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// Every entry below `root` by relative path: "file <mode> <bytes>", "folder <mode>",
// "link <target>" or "other".
std::map<std::string, std::string> treeOf(const fs::path& root)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(fs::symlink_status(root)))
        return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        struct stat status {};
        check(::lstat(entry.path().c_str(), &status) == 0, "an extracted entry cannot be examined");
        const std::string mode = std::to_string(status.st_mode & 07777);
        if (S_ISREG(status.st_mode)) {
            std::ifstream file(entry.path(), std::ios::binary);
            entries[name] = "file " + mode + " "
                + std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } else if (S_ISDIR(status.st_mode)) {
            entries[name] = "folder " + mode;
        } else if (S_ISLNK(status.st_mode)) {
            entries[name] = "link " + fs::read_symlink(entry.path()).string();
        } else {
            entries[name] = "other";
        }
    }
    return entries;
}

struct Outcome {
    std::expected<void, zip::Error> result;
    std::map<std::string, std::string> tree;
};

Outcome extractInto(const fs::path& run, bool parallel, const zip::ExtractOptions& options)
{
    fs::create_directory(run);
    const fs::path target = run / "target";
    Outcome outcome{parallel ? zip::extractAll(scratch::archive, target, options)
                             : zip::extractAllSerial(scratch::archive, target, options),
        {}};
    outcome.tree = treeOf(target);
    std::error_code ignored;
    fs::remove_all(run, ignored);
    return outcome;
}

std::string describe(const std::expected<void, zip::Error>& result)
{
    return result ? "success"
                  : "failure of kind " + std::to_string(static_cast<int>(result.error().kind)) + ": "
            + result.error().detail;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    scratch::open("kestrin-fuzz-differential");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!scratch::writeArchive(data, size))
        return 0;

    const std::uint64_t hash = hashOf(data, size);
    const std::size_t window = 1 + hash % 3;
    zip::ExtractOptions options;
    options.threads = 2;
    options.aheadLimit = aheadLimits[(hash / 3) % aheadLimits.size()];
    if ((hash / 9) % 2 == 1)
        options.refuse = [](std::string_view name) { return zip::overwritesProgram(name, "kestrin"); };
    const bool writers = (hash / 18) % 2 == 1;
    const bool filesOfTheirOwn = (hash / 36) % 2 == 1;

    const Outcome serial = extractInto(scratch::base / "serial", false, options);
    zip::detail::setWindowMembers(window);
    zip::detail::setSpread(writers);
    zip::detail::setFilesFrom(filesOfTheirOwn ? 1 : 0);
    const Outcome parallel = extractInto(scratch::base / "parallel", true, options);
    zip::detail::setFilesFrom(0);
    zip::detail::setSpread(std::nullopt);
    zip::detail::setWindowMembers(0);

    const bool sameResult = serial.result.has_value() == parallel.result.has_value()
        && (serial.result || serial.result.error().kind == parallel.result.error().kind);
    if (!sameResult || serial.tree != parallel.tree) {
        std::fprintf(stderr,
            "windows of %zu, ahead limit %llu, %s, %s, %s\nsingle-threaded: %s\nparallel: %s\n", window,
            static_cast<unsigned long long>(options.aheadLimit), options.refuse ? "guarded" : "no guard",
            writers ? "two writers" : "one writer", filesOfTheirOwn ? "files of their own" : "rings",
            describe(serial.result).c_str(), describe(parallel.result).c_str());
        for (const auto& [name, entry] : serial.tree)
            if (parallel.tree.find(name) == parallel.tree.end() || parallel.tree.at(name) != entry)
                std::fprintf(stderr, "single-threaded only or otherwise: %s (%zu bytes)\n", name.c_str(),
                    entry.size());
        for (const auto& [name, entry] : parallel.tree)
            if (serial.tree.find(name) == serial.tree.end() || serial.tree.at(name) != entry)
                std::fprintf(
                    stderr, "parallel only or otherwise: %s (%zu bytes)\n", name.c_str(), entry.size());
    }
    check(sameResult, "the two extractions end otherwise");
    check(serial.tree == parallel.tree, "the two extractions leave different trees");
    return 0;
}
