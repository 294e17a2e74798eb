#pragma once

#include "zip/target_files.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

// The member committed last (ExtractOptions::commitLast): written in its archive turn under a
// temporary name beside its own, and renamed over its own name once every other member is
// written and on the disk. An extraction that ends any earlier leaves the old file as it was.
namespace zip::detail {

// How the other members' data is put on the disk before the commit.
enum class Flush {
    FileSystem, // one syncfs of the target's file system
    EachFile,   // fdatasync of each file as it is closed, then fsync of each folder written in
};

// Tests and benchmarks: how the data is flushed.
void setFlush(Flush flush);

enum class FlushStep {
    FileSystem,      // a syncfs of a file system that received a file, before the commit
    CommittedFolder, // the fsync of the folder of the member committed last, after its rename
};
// Tests: called after each flush with the device it flushed; a non-zero error number makes that
// flush fail with it. Empty: none. Set while no extraction runs.
using FlushHook = std::function<int(FlushStep step, dev_t device)>;
void setFlushHook(FlushHook hook);

// The files an extraction into `target` writes, with `options`' member committed last.
TargetFiles targetFiles(const std::filesystem::path& target, const ExtractOptions& options);

// Before the member committed last is written: its own name must be free for a file, and a
// temporary file left by an earlier run is removed.
std::expected<void, Error> prepareCommit(TargetFiles& files, const Member& member);

// Ends an extraction that went as `result`: on success, flushes the members written and
// renames the member committed last over its own name, durably. The temporary file never
// outlives the extraction.
std::expected<void, Error> finishTarget(TargetFiles& files, std::expected<void, Error> result);

} // namespace zip::detail
