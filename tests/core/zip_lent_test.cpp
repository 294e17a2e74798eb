// CTest labels: threads
// An archive lent as an open descriptor (zip::LentArchive) is read through that descriptor
// alone, by the single-threaded and the parallel extraction alike: what its name leads to
// meanwhile makes no difference; the extraction, the listing and the guard give what the
// path-taking functions give on the same bytes; the descriptor stays open, at its offset.
#include "fs/files.h"
#include "temp_folder.h"
#include "test_archives.h"
#include "zip/extract_parallel.h"
#include "zip/zip.h"
#include "zip_samples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>

namespace fs = std::filesystem;
using testsupport::makeZip;
using testsupport::readFile;
using testsupport::tree;
using testsupport::zipFile;
using testsupport::ZipMethod;

namespace {

struct Way {
    std::string name;
    unsigned threads = 1;
    std::uint64_t aheadLimit = zip::ExtractOptions{}.aheadLimit;
    std::size_t window = 0; // members in each window of the directory; 0: the default
};

const std::vector<Way> ways
    = {{"Serial", 1}, {"TwoThreadsWindowsOfOne", 2, 1 << 20, 1}, {"FourThreadsTightBound", 4, 8000}};

// The extraction of `archive`, a path or a lent descriptor, the way `way` gives.
template <typename Archive>
std::expected<void, zip::Error> extractWith(const Way& way, const Archive& archive, const fs::path& target,
    zip::ExtractOptions options = {}, zip::ExtractStats* stats = nullptr)
{
    options.threads = way.threads;
    options.aheadLimit = way.aheadLimit;
    if (way.threads == 1)
        return zip::extractAllSerial(archive, target, options);
    zip::detail::setWindowMembers(way.window);
    auto result = zip::extractAll(archive, target, options, stats);
    zip::detail::setWindowMembers(0);
    return result;
}

// How an extraction ended and what it left.
struct Outcome {
    bool succeeded = false;
    zip::ErrorKind kind = zip::ErrorKind::Other;
    std::string detail;
    std::map<std::string, std::string> target;
    std::vector<std::string> offered; // the names the guard was offered
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome)
{
    out << (outcome.succeeded
            ? "success"
            : "failure " + std::to_string(static_cast<int>(outcome.kind)) + " " + outcome.detail)
        << ", " << outcome.offered.size() << " names offered, target:";
    for (const auto& [name, content] : outcome.target)
        out << " " << name << "=" << content.substr(0, 24) << "(" << content.size() << ")";
    return out;
}

class ZipLent : public ::testing::TestWithParam<Way> {
protected:
    // Extracts `from` into a fresh target holding `existing`, with a guard that refuses the
    // names `refuse` gives (none when empty).
    template <typename Archive>
    Outcome run(const Archive& from, const std::map<std::string, std::string>& existing = {},
        const std::function<bool(std::string_view)>& refuse = {}, zip::ExtractStats* stats = nullptr)
    {
        fs::remove_all(target);
        for (const auto& [name, content] : existing) {
            fs::create_directories(target);
            testsupport::writeBinary(target / name, content);
        }
        Outcome outcome;
        zip::ExtractOptions options;
        if (refuse) {
            options.refuse = [&](std::string_view name) {
                outcome.offered.emplace_back(name);
                return refuse(name);
            };
        }
        const auto result = extractWith(GetParam(), from, target, options, stats);
        outcome.succeeded = result.has_value();
        if (!result) {
            outcome.kind = result.error().kind;
            outcome.detail = result.error().detail;
        }
        if (fs::exists(target))
            outcome.target = tree(target);
        return outcome;
    }

    testsupport::TempFolder scratch{"zip-lent"};
    fs::path archive = scratch.path / "archive.zip";
    fs::path target = scratch.path / "target";
};

INSTANTIATE_TEST_SUITE_P(Ways, ZipLent, ::testing::ValuesIn(ways),
    [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

// The archive lent is extracted, listed and guarded as it was when opened, whatever its name
// has become since: another archive, nothing, a folder, a link to another archive.
TEST_P(ZipLent, ReadsTheDescriptorWhateverItsNameLeadsTo)
{
    const std::string lent = makeZip({zipFile("a.txt", "lent a"),
        zipFile("data/big.bin", std::string(300'000, 'L'), ZipMethod::Deflate),
        zipFile("data/more.bin", std::string(200'000, 'M'), ZipMethod::Deflate), zipFile("version", "20")});
    const std::string other = makeZip({zipFile("b.txt", "other b"), zipFile("version", "666")});
    const std::vector<std::string> lentNames = {"a.txt", "data/big.bin", "data/more.bin", "version"};
    const fs::path elsewhere = scratch.path / "other.zip";
    // The tree the lent archive extracts to, by its path.
    testsupport::writeBinary(archive, lent);
    ASSERT_TRUE(zip::extractAllSerial(archive, target));
    const auto expected = tree(target);
    struct Case {
        std::string what;
        std::function<void()> rename; // what becomes of the name once the archive is open
    };
    const std::vector<Case> cases = {
        {"replaced by another archive",
            [&] {
                testsupport::writeBinary(elsewhere, other);
                fs::rename(elsewhere, archive);
            }},
        {"removed", [&] { fs::remove(archive); }},
        {"a folder",
            [&] {
                fs::remove(archive);
                fs::create_directories(archive / "inside");
            }},
        {"a link to another archive",
            [&] {
                testsupport::writeBinary(elsewhere, other);
                fs::remove(archive);
                fs::create_symlink(elsewhere, archive);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(archive);
        fs::remove(elsewhere);
        testsupport::writeBinary(archive, lent);
        const files::Fd file(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(file);
        ASSERT_EQ(::lseek(file.fd, 7, SEEK_SET), 7);
        c.rename();

        const zip::LentArchive borrowed{file.fd, "archive.zip"};
        EXPECT_EQ(zip::memberNames(borrowed), lentNames);
        zip::ExtractStats stats;
        const Outcome outcome = run(
            borrowed, {}, [](std::string_view) { return false; }, &stats);
        ASSERT_TRUE(outcome.succeeded) << outcome;
        EXPECT_EQ(outcome.offered, lentNames);
        EXPECT_EQ(outcome.target, expected);
        EXPECT_EQ(readFile(target / "version"), "20");
        // The parallel extraction read it through windows of its own, not the fallback.
        if (GetParam().threads > 1) {
            EXPECT_GE(stats.threads, 1u);
        }
        // The descriptor is still the caller's, open at the offset it had.
        EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 7);
        EXPECT_EQ(::fcntl(file.fd, F_GETFD), FD_CLOEXEC);
    }
}

// On every archive of the comparison set, with and without a guard (one that refuses the first
// member), a lent descriptor named like the path ends as the path does: the same result, the
// same failure text, the same tree, the same names offered to the guard.
TEST_P(ZipLent, EndsAsThePathDoesOnEverySample)
{
    for (const testsupport::Sample& sample : testsupport::comparisonSet()) {
        SCOPED_TRACE(sample.what);
        testsupport::writeBinary(archive, sample.bytes);
        const auto names = zip::memberNames(archive);
        const files::Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        const zip::LentArchive borrowed{file.fd, archive.string()};
        const auto lentNames = zip::memberNames(borrowed);
        ASSERT_EQ(lentNames.has_value(), names.has_value());
        if (names) {
            EXPECT_EQ(*lentNames, *names);
        } else {
            EXPECT_EQ(lentNames.error().kind, names.error().kind);
            EXPECT_EQ(lentNames.error().detail, names.error().detail);
        }

        const std::string first = names && !names->empty() ? zip::cleanMemberName(names->front()) : "";
        const auto refuseFirst
            = [&](std::string_view name) { return !first.empty() && zip::cleanMemberName(name) == first; };
        for (const bool guarded : {false, true}) {
            SCOPED_TRACE(guarded ? "guarded" : "no guard");
            const std::function<bool(std::string_view)> refuse
                = guarded ? std::function<bool(std::string_view)>(refuseFirst) : nullptr;
            const Outcome byPath = run(archive, sample.existing, refuse);
            EXPECT_EQ(run(borrowed, sample.existing, refuse), byPath);
        }
    }
}

// A descriptor that is no archive fails as the path would, named as the caller names it.
TEST(ZipLentFailures, NameTheArchiveAsTheCallerDoes)
{
    const testsupport::TempFolder scratch{"zip-lent-failures"};
    testsupport::writeBinary(scratch.path / "empty.zip", "");
    testsupport::writeBinary(scratch.path / "text.zip", "This is not an archive.\n");
    fs::create_directories(scratch.path / "folder.zip");
    struct Case {
        std::string what;
        int fd;
        zip::ErrorKind kind;
        std::string detail; // how the detail begins
    };
    const files::Fd empty(::open((scratch.path / "empty.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const files::Fd text(::open((scratch.path / "text.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const files::Fd folder(::open((scratch.path / "folder.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const std::vector<Case> cases = {
        {"an empty file", empty.fd, zip::ErrorKind::Corrupted, "shown.zip is empty"},
        {"a text file", text.fd, zip::ErrorKind::Corrupted, "shown.zip is not a ZIP archive: "},
        {"a folder", folder.fd, zip::ErrorKind::Other, "shown.zip is a folder, not an archive"},
        {"no descriptor", -1, zip::ErrorKind::Other, "cannot open shown.zip: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const zip::LentArchive borrowed{c.fd, "shown.zip"};
        const fs::path target = scratch.path / "target";
        for (const unsigned threads : {1u, 2u}) {
            zip::ExtractOptions options;
            options.threads = threads;
            const auto result = zip::extractAll(borrowed, target, options);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.kind) << result.error().detail;
            EXPECT_TRUE(result.error().detail.starts_with(c.detail)) << result.error().detail;
            EXPECT_FALSE(fs::exists(target));
        }
        const auto names = zip::memberNames(borrowed);
        ASSERT_FALSE(names);
        EXPECT_EQ(names.error().kind, c.kind);
    }
}

} // namespace
