#pragma once

#include "zip/zip.h"

#include <filesystem>

namespace zip::detail {

// extractAll with `threads` worker threads, each with its own reader over the archive,
// decompressing members ahead into memory while the calling thread writes every member in
// archive order. The result, the tree and the failure are those of extractAllSerial.
std::expected<void, Error> extractParallel(const std::filesystem::path& archive,
    const std::filesystem::path& target, const ExtractOptions& options, unsigned threads,
    ExtractStats* stats);

} // namespace zip::detail
