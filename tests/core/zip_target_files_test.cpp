// What writeMember makes of each kind of member, and the agreement the parallel extraction
// rests on: writeMember reads a member's data (calls `fill`) only for the members hasData
// names, and succeeds with one of them only once its data is in. A reading thread fills the
// entries of exactly those members, and the writer lets an entry go once writeMember succeeds.
#include "temp_folder.h"
#include "zip/commit.h"
#include "zip/target_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using zip::detail::Content;
using zip::detail::Member;

// A member's header, every field defaulted.
struct Header {
    std::string name;
    bool folder = false;
    bool link = false;
    bool encrypted = false;
    bool empty = false;
    bool executable = false;
    // Left at -1, the header states no size. The case "a file of unknown size" relies on this
    // default and still expects Content::Data, so a missing size must not be read as an empty
    // file.
    std::int64_t size = -1;
    std::string linkText = {};
};

Member memberOf(const Header& header)
{
    // Initialised by position: five bools stand in a row, so swapping two of them would still
    // compile and quietly test another kind of member.
    return Member{header.name, header.folder, header.link, header.encrypted, header.empty, header.executable,
        header.size, header.linkText};
}

TEST(ZipTargetFiles, WriteMemberReadsTheDataOfExactlyTheMembersHasDataNames)
{
    struct Case {
        std::string what;
        Header header;
        Content content;
        // Whether the combined result of writeMember and finishTarget is an error. Skipped members
        // leave it false: passing over them counts as success.
        bool fails = false;
        // Everything expected below the target afterwards, on failure too; left empty, nothing may
        // have been created there.
        std::map<std::string, std::string> tree = {};
        // Makes `fill` fail before it writes a byte, which is why that case expects "f" to remain
        // as an empty file.
        bool fillFails = false;
    };
    const std::string partial = zip::temporaryName("version");
    // Several cases set two flags to pin which one wins: folder over encrypted, encrypted over
    // link and over empty, link over empty. The last case is classed as Data by its header alone,
    // yet must fail, because its name is the one reserved for the version file.
    const std::vector<Case> cases = {
        {"a file", {.name = "a.txt", .size = 4}, Content::Data, false, {{"a.txt", "file:data"}}},
        {"an executable file in a folder", {.name = "bin/run", .executable = true, .size = 4}, Content::Data,
            false, {{"bin", "folder"}, {"bin/run", "file:data"}}},
        {"a file of unknown size", {.name = "u"}, Content::Data, false, {{"u", "file:data"}}},
        {"a file whose data fails", {.name = "f", .size = 4}, Content::Data, true, {{"f", "file:"}}, true},
        {"an empty file", {.name = "e", .empty = true, .size = 0}, Content::Empty, false, {{"e", "file:"}}},
        {"a link", {.name = "l", .link = true, .size = 5, .linkText = "a.txt"}, Content::Link, false,
            {{"l", "file:a.txt"}}},
        {"a link of no text", {.name = "l", .link = true, .empty = true, .size = 0}, Content::Link, false,
            {{"l", "file:"}}},
        {"a folder", {.name = "d/", .folder = true}, Content::Folder, false, {{"d", "folder"}}},
        {"a folder below another", {.name = "p/q/", .folder = true}, Content::Folder, false,
            {{"p", "folder"}, {"p/q", "folder"}}},
        {"a folder flagged encrypted", {.name = "d/", .folder = true, .encrypted = true}, Content::Folder,
            false, {{"d", "folder"}}},
        {"an encrypted file", {.name = "s", .encrypted = true, .size = 4}, Content::Encrypted, true},
        {"an encrypted empty file", {.name = "s", .encrypted = true, .empty = true, .size = 0},
            Content::Encrypted, true},
        {"an encrypted link", {.name = "s", .link = true, .encrypted = true, .linkText = "a"},
            Content::Encrypted, true},
        {"a folder whose name cleans to nothing", {.name = "./", .folder = true}, Content::Skipped},
        {"a file whose name cleans to nothing", {.name = "../.", .size = 4}, Content::Skipped},
        {"an empty file whose name cleans to nothing", {.name = "/", .empty = true, .size = 0},
            Content::Skipped},
        {"the version file", {.name = "version", .size = 4}, Content::Data, false,
            {{"version", "file:data"}}},
        {"the version file, empty", {.name = "./version", .empty = true, .size = 0}, Content::Empty, false,
            {{"version", "file:"}}},
        {"a file of the version file's temporary name", {.name = partial, .size = 4}, Content::Data, true},
    };
    for (const Case& sample : cases) {
        SCOPED_TRACE(sample.what);
        const Member member = memberOf(sample.header);
        // A new folder for each case, since names such as "s", "l" and "d" recur and leftovers
        // would show up in the tree comparison.
        testsupport::TempFolder scratch{"zip-target-files"};
        const fs::path target = scratch.path / "target";
        fs::create_directory(target);
        zip::ExtractOptions options;
        options.commitLast = "version";
        zip::detail::TargetFiles files = zip::detail::targetFiles(target, options);

        // Set on entry to `fill`, so a call that then fails still counts as reading the data.
        bool filled = false;
        const auto fill = [&](const zip::detail::Fd& file) -> std::expected<void, zip::Error> {
            filled = true;
            if (sample.fillFails)
                return std::unexpected(zip::detail::failure(zip::ErrorKind::Corrupted, "the data fails"));
            return zip::detail::writeBytes(file, "data", 4, member);
        };
        // The tree is compared only after finishTarget, when the version file must stand under its
        // final name with no temporary one beside it.
        const auto written = zip::detail::finishTarget(files, zip::detail::writeMember(files, member, fill));

        EXPECT_EQ(zip::detail::contentOf(member), sample.content);
        const bool data = zip::detail::hasData(member);
        EXPECT_EQ(data, sample.content == Content::Data);
        EXPECT_TRUE(data || !filled) << "fill called for a member without data";
        // A member with data may fail without `fill` having been called, but may not succeed that
        // way: with data and written both true, filled must be true.
        EXPECT_TRUE(filled || !(data && written)) << "a member with data written without its data";
        EXPECT_EQ(written.has_value(), !sample.fails) << (written ? "" : written.error().detail);
        EXPECT_EQ(testsupport::tree(target), sample.tree);
    }
}

} // namespace
