// The channel folder's record: its text, read back strictly, the state of what stands at the
// channel's name, and the roll-back rule by signing times.
#include "channel/build_record.h"
#include "temp_folder.h"
#include "test_archives.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using buildRecord::Installed;
using buildRecord::Record;
using buildRecord::State;
using std::chrono::days;

const signature::Time t0 = signature::parseTime("2027-01-03T08:50:09Z").value();

TEST(BuildRecord, TextReadsBackAndNothingElseIsARecord)
{
    const Record full{
        .complete = true, .core = {"core.zip", t0}, .patch = Installed{"patch.zip", t0 + days(1)}};
    EXPECT_EQ(buildRecord::format(full),
        "kestrin-channel-record 1\nstate: complete\ncore: core.zip\ncore-signed: 2027-01-03T08:50:09Z\n"
        "patch: patch.zip\npatch-signed: 2027-01-04T08:50:09Z\n");
    for (const Record& record :
        {full, Record{.complete = false, .core = {"core.zip", std::nullopt}, .patch = {}},
            Record{.complete = true, .core = {"core.zip", std::nullopt}, .patch = Installed{"p.zip", t0}}}) {
        const auto read = buildRecord::parse(buildRecord::format(record));
        ASSERT_TRUE(read);
        EXPECT_EQ(buildRecord::format(*read), buildRecord::format(record));
    }
    const std::string head = "kestrin-channel-record 1\nstate: complete\n";
    for (const std::string& text :
        std::vector<std::string>{std::string(), head, "kestrin-channel-record 2\nstate: complete\ncore: c\n",
            head + "core: c", head + "core: \n", head + "core: c\ncore-signed: yesterday\n",
            head + "core: c\nextra: x\n", head + "patch: p\ncore: c\n",
            "kestrin-channel-record 1\nstate: done\ncore: c\n", head + "core: c\n\n"}) {
        EXPECT_FALSE(buildRecord::parse(text)) << text;
    }
}

TEST(BuildRecord, OnlyAFolderWithACompleteRecordIsInstalled)
{
    testsupport::TempFolder scratch{"buildrecord"};
    const std::filesystem::path channel = scratch.path / "Beta";
    EXPECT_EQ(buildRecord::read(channel).state, State::Absent);
    std::filesystem::create_directories(channel);
    EXPECT_EQ(buildRecord::read(channel).state, State::Unknown);
    const Record record{.complete = false, .core = {"core.zip", t0}, .patch = {}};
    ASSERT_TRUE(buildRecord::write(channel, record));
    EXPECT_EQ(buildRecord::read(channel).state, State::Unknown);
    EXPECT_EQ(buildRecord::read(channel).record->core.signedAt, t0);
    ASSERT_TRUE(buildRecord::write(channel, {.complete = true, .core = record.core, .patch = {}}));
    EXPECT_EQ(buildRecord::read(channel).state, State::Installed);
    // Replaced whole: no temporary file is left beside it.
    EXPECT_EQ(testsupport::tree(channel).size(), 1u);
    std::filesystem::remove_all(channel);
    testsupport::writeBinary(channel, "a file");
    EXPECT_EQ(buildRecord::read(channel).state, State::Unknown);
}

TEST(BuildRecord, NothingSignedBeforeWhatIsInstalledPasses)
{
    struct Case {
        const char* what;
        bool patch;
        std::optional<signature::Time> signedAt;
        bool refused;
    };
    const Record installed{
        .complete = true, .core = {"core.zip", t0}, .patch = Installed{"patch.zip", t0 + days(2)}};
    const std::vector<Case> cases = {
        {"core signed with the installed core", false, t0, false},
        {"newer core", false, t0 + days(1), false},
        {"older core", false, t0 - days(1), true},
        {"core without a time", false, std::nullopt, true},
        {"patch older than the installed patch", true, t0 + days(1), true},
        {"patch older than the core", true, t0 - days(1), true},
        {"patch signed with the installed patch", true, t0 + days(2), false},
        {"patch without a time", true, std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(buildRecord::rollBack(installed, c.patch, c.signedAt).has_value(), c.refused) << c.what;
    // Nothing recorded with a time: nothing to hold an archive against.
    const Record unsigned_{.complete = true, .core = {"core.zip", std::nullopt}, .patch = {}};
    EXPECT_FALSE(buildRecord::rollBack(unsigned_, true, std::nullopt));
    EXPECT_FALSE(buildRecord::rollBack(unsigned_, false, t0));
}

} // namespace
