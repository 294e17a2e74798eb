#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The scratch folder of an extraction fuzzer: the fuzzed archive is written there as input.zip,
// and the folder goes when the fuzzer exits. Each file written is capped (RLIMIT_FSIZE, with
// SIGXFSZ ignored, so a write past the cap fails like a full disk), which keeps archives that
// inflate enormously cheap.
namespace scratch {

inline constexpr rlim_t fileSizeCap = 1 << 20;

inline std::filesystem::path base;    // the scratch folder
inline std::filesystem::path archive; // base/input.zip

// Makes the folder (named after `prefix`) and sets the cap; aborts when the folder cannot be made.
inline void open(const std::string& prefix)
{
    std::string folder = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
        std::abort();
    base = folder;
    archive = base / "input.zip";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    });
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{fileSizeCap, fileSizeCap};
    ::setrlimit(RLIMIT_FSIZE, &cap);
}

// Writes the input as the archive; false when it is too large to be written under the cap.
inline bool writeArchive(const std::uint8_t* data, std::size_t size)
{
    if (size >= fileSizeCap)
        return false;
    std::ofstream(archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return true;
}

} // namespace scratch
