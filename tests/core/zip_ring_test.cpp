// The ring that carries decompressed data from a reading thread to the writer: where data
// goes, when it wraps, and when it must wait for the writer.
#include "zip/ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using zip::detail::Ring;

// One step on a ring of 10 bytes: taking `size` bytes (where it lands, or nothing when it must
// wait), or releasing up to `release`.
struct Step {
    std::uint64_t size = 0;
    std::optional<std::uint64_t> lands;
    std::uint64_t release = 0; // when set, the step releases instead of taking
    bool atMostHalfFull = false;
};

TEST(ZipRing, PlacesTakesWrapsAndWaits)
{
    struct Case {
        std::string what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"one after the other", {{4, 0, 0, true}, {4, 4, 0, false}, {2, 8, 0, false}}},
        {"full until the writer frees", {{6, 0, 0, false}, {5, std::nullopt, 0, false}, {0, {}, 6, true}}},
        {"wraps when the end is too near, once the start is free",
            {{7, 0, 0, false}, {0, {}, 7, true}, {4, 10, 0, true}, {5, 14, 0, false}}},
        {"a wrap waits for the bytes it lands on",
            {{4, 0, 0, true}, {4, 4, 0, false}, {4, std::nullopt, 0, false}, {0, {}, 4, true},
                {4, 10, 0, false}, {4, std::nullopt, 0, false}}},
        {"an emptied ring starts where the next data fits",
            {{8, 0, 0, false}, {0, {}, 8, true}, {5, 10, 0, true}}},
        {"the whole capacity at once",
            {{10, 0, 0, false}, {1, std::nullopt, 0, false}, {0, {}, 10, true}, {10, 10, 0, false}}},
        {"a release never frees past what was taken",
            {{3, 0, 0, true}, {0, {}, 9, true}, {10, 10, 0, false}}},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        Ring ring(10);
        for (std::size_t i = 0; i < sample.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = sample.steps[i];
            if (step.release) {
                ring.release(step.release);
            } else {
                const auto start = ring.place(step.size);
                ASSERT_EQ(start, step.lands);
                if (start)
                    ring.take(*start, step.size);
            }
            EXPECT_EQ(ring.atMostHalfFull(), step.atMostHalfFull) << ring.freed << ".." << ring.taken;
        }
    }
}

TEST(ZipRing, PositionsMapOntoTheBytesModuloTheCapacity)
{
    Ring ring(10);
    ASSERT_TRUE(ring.bytes);
    EXPECT_EQ(ring.at(0), ring.bytes.get());
    EXPECT_EQ(ring.at(13), ring.bytes.get() + 3);
    // Data taken anywhere lies whole inside the bytes.
    for (std::uint64_t size : {4u, 6u, 3u, 7u}) {
        const auto start = ring.place(size);
        ASSERT_TRUE(start);
        ring.take(*start, size);
        EXPECT_LE(*start % ring.capacity + size, ring.capacity);
        std::memset(ring.at(*start), 'x', size);
        ring.release(*start + size);
    }
}

} // namespace
