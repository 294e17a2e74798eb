#pragma once

#include "fs/files.h"

#include <cstddef>
#include <memory>
#include <thread>

// A file system flushed from a thread of its own while a long write goes on: the disk writes what
// an extraction makes while the extraction goes on, and the flush that ends it finds little left.
// Many small files are where it pays most: the kernel writes them out in bulk, where a hint per
// file (sync_file_range) costs its writer a request each.
namespace files {

struct FlushBehind {
    struct State;
    std::shared_ptr<State> state;
    std::thread thread;

    // Starts flushing the file system that holds the folder `opened`, every half second from
    // now on; nothing is flushed when the folder cannot be opened again or no thread can be had.
    explicit FlushBehind(int opened);
    FlushBehind(const FlushBehind&) = delete;
    FlushBehind& operator=(const FlushBehind&) = delete;
    // Ends it at once: a flush under way is left to finish on its own, so that Close never
    // waits for the disk.
    ~FlushBehind();
};

// The flushes it has made so far.
std::size_t flushesMade(const FlushBehind& flush);

} // namespace files
