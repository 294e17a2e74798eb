#include "update/plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using plan::Archive;
using plan::Share;

struct DecisionCase {
    double local;
    double remote;
    std::vector<Archive> archives;
    Share share;
};

TEST(UpdateDecision, ChoosesArchivesFromBothVersions)
{
    const std::vector<DecisionCase> cases = {
        {0, 19.5, {Archive::Core, Archive::Patch}, Share::Both},
        {0, 19.0, {Archive::Core}, Share::Single},
        {18.0, 19.0, {Archive::Core}, Share::Single},
        {18.5, 19.0, {Archive::Core}, Share::Single},
        {18.5, 19.25, {Archive::Core, Archive::Patch}, Share::Both},
        {19.0, 19.5, {Archive::Patch}, Share::Single},
        {19.2, 19.5, {Archive::Patch}, Share::Single},
        {19.5, 19.5, {}, Share::Single},
        {20.0, 19.5, {}, Share::Single},
        {19.9, 19.10, {}, Share::Single},
    };
    for (const DecisionCase& c : cases) {
        const std::vector<plan::Step> steps = plan::decide(c.local, c.remote);
        ASSERT_EQ(steps.size(), c.archives.size()) << c.local << " -> " << c.remote;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].archive, c.archives[i]) << c.local << " -> " << c.remote;
            EXPECT_EQ(steps[i].share, c.share) << c.local << " -> " << c.remote;
        }
    }
}

TEST(InitialOffer, FromStartValues)
{
    EXPECT_EQ(plan::initialOffer(0, 19), plan::Offer::Install);
    EXPECT_EQ(plan::initialOffer(19, 19.5), plan::Offer::Update);
    EXPECT_EQ(plan::initialOffer(19.5, 19.5), plan::Offer::Nothing);
    EXPECT_EQ(plan::initialOffer(20, 19.5), plan::Offer::Nothing);
    EXPECT_EQ(plan::initialOffer(0, 0), plan::Offer::Nothing);
    EXPECT_EQ(plan::initialOffer(-1, 0), plan::Offer::Update);
}

// Steps of the bar for a whole download with an announced length, piece sizes as given.
int downloadSteps(std::uint64_t length, Share share, std::uint64_t piece)
{
    plan::ChunkCounter counter{.chunk = plan::chunkSize(length, share)};
    std::uint64_t steps = 0;
    for (std::uint64_t sent = 0; sent < length; sent += piece)
        steps += counter.append(std::min(piece, length - sent));
    return static_cast<int>(steps + counter.finish());
}

TEST(Progress, ChunksOfAnAnnouncedLength)
{
    struct Case {
        std::uint64_t length;
        Share share;
        std::uint64_t chunk;
        int steps;
    };
    const std::vector<Case> cases = {
        {1'000'000, Share::Single, 11'111, 91},
        {900'000, Share::Single, 10'000, 90},
        {1'000'000, Share::Both, 25'000, 40},
        {50, Share::Single, 1, 50},
        {0, Share::Single, 1, 0},
        {89, Share::Single, 1, 89},
        {90 * 89, Share::Single, 89, 90},
        {40 * 39 + 1, Share::Both, 39, 41},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan::chunkSize(c.length, c.share), c.chunk) << c.length;
        // The steps do not depend on how the network cuts the body.
        for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{16384}})
            EXPECT_EQ(downloadSteps(c.length, c.share, piece), c.steps)
                << c.length << " in pieces of " << piece;
    }
    EXPECT_EQ(plan::unannouncedPoints(Share::Both), 40);
    EXPECT_EQ(plan::unannouncedPoints(Share::Single), 90);
}

TEST(ChannelEntries, ByFolderAndOpenness)
{
    EXPECT_TRUE(plan::byChannelFolder(false).core);
    EXPECT_FALSE(plan::byChannelFolder(false).patch || plan::byChannelFolder(false).remove);
    EXPECT_TRUE(plan::byChannelFolder(true).patch && plan::byChannelFolder(true).remove);
    EXPECT_FALSE(plan::byChannelFolder(true).core);

    EXPECT_TRUE(plan::channelOpen("none", false));
    EXPECT_TRUE(plan::channelOpen("password", true));
    EXPECT_FALSE(plan::channelOpen("password", false));
    EXPECT_FALSE(plan::channelOpen("Password", true));
    EXPECT_FALSE(plan::channelOpen("", true));
}

} // namespace
