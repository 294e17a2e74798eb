#pragma once

#include "zip/zip.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zip::detail {

// extractAll with `threads` worker threads, each reading the archive through windows of one
// shared walk of its central directory, decompressing members ahead into memory (a large one
// into an unnamed file of the target) while the calling thread writes every member in archive
// order. The result, the tree and the failure are
// those of extractAllSerial, which extracts an archive whose directory the walk cannot vouch for.
std::expected<void, Error> extractParallel(const LentArchive& archive, const std::filesystem::path& target,
    const ExtractOptions& options, unsigned threads, ExtractStats* stats);

// Tests: the members in each window of the directory that the parallel extraction reads the
// archive through; 0 restores the default.
void setWindowMembers(std::size_t members);

// Tests: the size from which members are written into files of their own by the thread that
// reads them; 0 restores the default.
void setFilesFrom(std::uint64_t bytes);

} // namespace zip::detail
