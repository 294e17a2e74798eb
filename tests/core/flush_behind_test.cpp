// CTest labels: threads
#include "fs/flush_behind.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(FlushBehind, FlushesAgainAndAgainUntilEndedWhileFilesAreWritten)
{
    // Declared first, so destroyed last: when an ASSERT returns early, the flushing ends and the
    // descriptor closes before the folder goes.
    testsupport::TempFolder scratch{"flush-behind"};
    const files::Fd folder(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    std::optional<files::FlushBehind> flush;
    flush.emplace(folder.fd);
    // Files keep coming while it flushes; it never stands in their way.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waiting for the second flush shows that it repeats. The names run from file0 to file49 and
    // are then written over, so the folder stays small.
    for (int written = 0; files::flushesMade(*flush) < 2; ++written) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no second flush";
        ASSERT_TRUE(files::writeAll(scratch.path / ("file" + std::to_string(written % 50)), "data"));
        std::this_thread::sleep_for(10ms);
    }
    flush.reset(); // ends it, between flushes or during one
}

TEST(FlushBehind, FolderThatCannotBeOpenedAgainFlushesNothing)
{
    // -1 is no open descriptor: no thread is started, and the count still reads 0.
    const files::FlushBehind flush(-1);
    EXPECT_FALSE(flush.thread.joinable());
    EXPECT_EQ(files::flushesMade(flush), 0u);
}

} // namespace
