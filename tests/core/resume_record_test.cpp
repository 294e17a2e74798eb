// Resuming a download, as pure decisions: the record kept beside a partial archive, whether to ask
// for the rest, and whether an answer is the rest of the same file.
#include "update/resume.h"

#include <gtest/gtest.h>

namespace {

using resume::Answer;
using resume::Record;

const Record whole{.url = "https://example.com/game/core-lnx.zip",
    .length = 1000,
    .etag = "\"abc\"",
    .lastModified = {},
    .signedSize = 1000,
    .signedSha256 = std::string(64, 'a')};

TEST(ResumeRecord, ReadsBackWhatItWritesAndNothingElse)
{
    EXPECT_EQ(resume::parse(resume::format(whole)), whole);
    const Record dated{
        .url = "http://x/a b.zip", .length = 5, .lastModified = "Sun, 03 Jan 2027 09:00:00 GMT"};
    EXPECT_EQ(resume::parse(resume::format(dated)), dated);
    EXPECT_EQ(resume::recordName("core-lnx.zip"), ".core-lnx.zip.kestrin-download");
    EXPECT_EQ(resume::recordName("data/core.zip"), "data/.core.zip.kestrin-download");
    for (const char* wrong :
        {"", "kestrin-download 1\n", "kestrin-download 2\nurl: x\n", "kestrin-download 1\nurl: x",
            "kestrin-download 1\nurl: x\nurl: y\n", "kestrin-download 1\nurl: x\nlength: -1\n",
            "kestrin-download 1\nurl: x\nlength: 1\nlength: 2\n", "kestrin-download 1\nurl: x\nsize: 1\n",
            "kestrin-download 1\nurl x\n", "kestrin-download 1\r\nurl: x\r\n"})
        EXPECT_EQ(resume::parse(wrong), std::nullopt) << wrong;
}

TEST(ResumeRecord, OnlyAStrongValidatorAndAKnownLengthAreWorthContinuing)
{
    EXPECT_TRUE(resume::strongEtag("\"abc\""));
    EXPECT_FALSE(resume::strongEtag("W/\"abc\""));
    EXPECT_FALSE(resume::strongEtag("abc"));
    EXPECT_FALSE(resume::strongEtag("\""));

    const Record wanted{.url = whole.url, .signedSize = whole.signedSize, .signedSha256 = whole.signedSha256};
    struct Case {
        const char* what;
        Record found;
        std::uint64_t onDisk;
        std::optional<http::Resume> asked;
    };
    const auto changed = [](auto change) {
        Record record = whole;
        change(record);
        return record;
    };
    const std::vector<Case> cases{
        {"the same file", whole, 400, http::Resume{400, "\"abc\""}},
        {"by its date", changed([](Record& r) {
             r.etag.clear();
             r.lastModified = "Sun, 03 Jan 2027 09:00:00 GMT";
         }),
            400, http::Resume{400, "Sun, 03 Jan 2027 09:00:00 GMT"}},
        {"another address", changed([](Record& r) { r.url += "?"; }), 400, std::nullopt},
        {"another statement", changed([](Record& r) { r.signedSha256[0] = 'b'; }), 400, std::nullopt},
        {"no validator", changed([](Record& r) { r.etag.clear(); }), 400, std::nullopt},
        {"nothing on disk", whole, 0, std::nullopt},
        {"all of it on disk: its last byte again", whole, 1000, http::Resume{999, "\"abc\""}},
        {"more than the length", whole, 1001, std::nullopt},
        {"an announced length unlike the signed one", changed([](Record& r) { r.length = 999; }), 400,
            std::nullopt},
    };
    for (const Case& c : cases) {
        const auto asked = resume::resumeRequest(c.found, wanted, c.onDisk);
        EXPECT_EQ(asked.has_value(), c.asked.has_value()) << c.what;
        if (asked && c.asked) {
            EXPECT_EQ(asked->from, c.asked->from) << c.what;
            EXPECT_EQ(asked->ifRange, c.asked->ifRange) << c.what;
        }
    }
    // Unsigned, the length announced is the one the rest is checked against.
    const Record plain{.url = whole.url, .length = 1000, .etag = "\"abc\""};
    EXPECT_TRUE(resume::resumeRequest(plain, Record{.url = whole.url}, 400));
    EXPECT_FALSE(
        resume::resumeRequest(Record{.url = whole.url, .etag = "\"abc\""}, Record{.url = whole.url}, 400));
}

TEST(ResumeRecord, AnAnswerIsAppendedOnlyWhenItIsTheRestAskedFor)
{
    struct Case {
        const char* what;
        http::Response response;
        Answer answer;
    };
    const std::vector<Case> cases{
        {"the rest", {.status = 206, .length = 600, .contentRange = "bytes 400-999/1000"}, Answer::Append},
        {"the rest, no length", {.status = 206, .contentRange = "bytes 400-999/1000"}, Answer::Append},
        {"the whole file", {.status = 200, .length = 1000}, Answer::Whole},
        {"another start", {.status = 206, .length = 599, .contentRange = "bytes 401-999/1000"},
            Answer::StartOver},
        {"another total", {.status = 206, .length = 601, .contentRange = "bytes 400-1000/1001"},
            Answer::StartOver},
        {"a part short of the end", {.status = 206, .length = 100, .contentRange = "bytes 400-499/1000"},
            Answer::StartOver},
        {"a length unlike the range", {.status = 206, .length = 5, .contentRange = "bytes 400-999/1000"},
            Answer::StartOver},
        {"an unknown total", {.status = 206, .contentRange = "bytes 400-999/*"}, Answer::StartOver},
        {"no range at all", {.status = 206, .length = 600}, Answer::StartOver},
        {"another success", {.status = 204}, Answer::StartOver},
    };
    const Record plain{.url = whole.url, .length = 1000, .etag = "\"abc\""};
    for (const Case& c : cases)
        EXPECT_EQ(resume::judge(c.response, 400, plain), c.answer) << c.what;
    // Without a length nothing is appended; a part of another file (its own validator) neither.
    EXPECT_EQ(
        resume::judge({.status = 206, .contentRange = "bytes 400-999/1000"}, 400, Record{.url = whole.url}),
        Answer::StartOver);
    EXPECT_EQ(
        resume::judge({.status = 206, .etag = "\"other\"", .contentRange = "bytes 400-999/1000"}, 400, plain),
        Answer::StartOver);
    EXPECT_EQ(
        resume::judge({.status = 206, .etag = "\"abc\"", .contentRange = "bytes 400-999/1000"}, 400, plain),
        Answer::Append);
    const Record dated{.url = whole.url, .length = 1000, .lastModified = "Sun, 03 Jan 2027 09:00:00 GMT"};
    EXPECT_EQ(resume::judge({.status = 206,
                                .lastModified = "Mon, 04 Jan 2027 09:00:00 GMT",
                                .contentRange = "bytes 400-999/1000"},
                  400, dated),
        Answer::StartOver);
}

} // namespace
