/*
 * Turns a build folder into a sorted map of names and compares two such maps to find what a patch
 * has to carry. scanBuild walks the folder and has entryFor judge each path, stopping at the first
 * one that cannot be represented. diffBuilds then works from the maps and opens files, through
 * sameContent, only when kind, size and execute bit already agree. Both files must therefore still
 * be on disk, unchanged, when the diff runs.
 */
#include "release/tree.h"

#include "clib/c_handle.h"
#include "fs/files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sys/stat.h>

namespace publish::release {

namespace fs = std::filesystem;

namespace {

support::Problem unreadable(const fs::path& path, const std::error_code& error)
{
    return {"cannot read " + path.string() + ": " + error.message(), ""};
}

// The entry for one path below the root, links to files taken as the files they name.
std::expected<Entry, support::Problem> entryFor(const fs::path& path)
{
    std::error_code error;
    // The path's own status is read first, because fs::status would follow a link and hide that it
    // is one. For a link the target's status is used from here on, so type and permissions are
    // those of the file it names.
    const fs::file_status own = fs::symlink_status(path, error);
    if (error)
        return std::unexpected(unreadable(path, error));
    const bool link = fs::is_symlink(own);
    const fs::file_status status = link ? fs::status(path, error) : own;
    // A link whose target is missing and one that loops back on itself both end here.
    if (link && (error || !fs::exists(status)))
        return std::unexpected(support::Problem{path.string() + " is a link to nothing",
            "remove the link, or replace it with the file it should name"});
    if (fs::is_directory(status)) {
        if (link)
            return std::unexpected(support::Problem{
                path.string() + " is a link to a folder, which an archive cannot hold as such",
                "replace the link with a copy of the folder"});
        return Entry{EntryKind::Folder, path, 0, false, false};
    }
    if (!fs::is_regular_file(status))
        return std::unexpected(
            support::Problem{path.string() + " is neither a file nor a folder", "remove it from the build"});
    const auto size = fs::file_size(path, error);
    if (error)
        return std::unexpected(unreadable(path, error));
    // One execute bit of the three is enough: mode 0744 and 0755 both count as executable, 0644
    // does not.
    constexpr fs::perms anyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const bool executable = (status.permissions() & anyExecute) != fs::perms::none;
    return Entry{EntryKind::File, path, size, executable, link};
}

// "data/maps/a.bin" gives "data/maps"; a name at the top, such as "readme.txt", gives an empty
// string.
std::string parentOf(const std::string& name)
{
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string{} : name.substr(0, slash);
}

bool isFolderIn(const BuildTree& tree, const std::string& name)
{
    const auto found = tree.find(name);
    return found != tree.end() && found->second.kind == EntryKind::Folder;
}

} // namespace

std::expected<BuildTree, support::Problem> scanBuild(const fs::path& root)
{
    std::error_code error;
    if (!fs::is_directory(root, error))
        return std::unexpected(support::Problem{root.string() + " is not a folder", ""});
    BuildTree tree;
    // With its default options the walk does not enter folders reached through links, and a folder
    // it may not open is an error, not skipped. A link to a folder still turns up as an entry, and
    // entryFor refuses it.
    fs::recursive_directory_iterator walk(root, error);
    if (error)
        return std::unexpected(unreadable(root, error));
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error)
            return std::unexpected(unreadable(walk->path(), error));
        // Keys are worked out from the path text alone, with "/" as separator: below the root
        // "build", "build/data/a.bin" becomes "data/a.bin". Two builds under different roots thus
        // share their keys.
        const std::string name = walk->path().lexically_relative(root).generic_string();
        if (!files::isUtf8(name))
            return std::unexpected(support::Problem{
                walk->path().string() + ": the name is not UTF-8, so players would see it garbled",
                "rename it with UTF-8 characters only"});
        auto entry = entryFor(walk->path());
        if (!entry)
            return std::unexpected(entry.error());
        tree.emplace(name, std::move(*entry));
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so without
    // this check a walk cut short would pass for a complete build.
    if (error)
        return std::unexpected(unreadable(root, error));
    return tree;
}

std::expected<bool, std::string> sameContent(const fs::path& first, const fs::path& second)
{
    const clib::File a{std::fopen(first.c_str(), "rb")};
    const clib::File b{std::fopen(second.c_str(), "rb")};
    if (!a || !b)
        return std::unexpected("cannot read " + (a ? second : first).string());
    std::array<char, 1 << 16> left{};
    std::array<char, 1 << 16> right{};
    for (;;) {
        const std::size_t got = std::fread(left.data(), 1, left.size(), a.get());
        const std::size_t other = std::fread(right.data(), 1, right.size(), b.get());
        // Read errors are checked before the blocks are compared, since a failed read also returns
        // a short count and would look like a difference or the end of the file.
        if (std::ferror(a.get()) || std::ferror(b.get()))
            return std::unexpected("cannot read " + (std::ferror(a.get()) ? first : second).string());
        // Only the bytes just read are compared, as the rest of the buffers may hold an earlier
        // block. Two equal files of 70,000 bytes take rounds of 65,536, 4,464 and 0 bytes, and the
        // empty round gives true.
        if (got != other
            || !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(got), right.begin()))
            return false;
        if (got == 0)
            return true;
    }
}

std::expected<Diff, support::Problem> diffBuilds(
    const BuildTree& base, const BuildTree& build, const std::vector<std::string>& ignored)
{
    // Names match exactly, so ignoring a folder's name does not ignore what lies below it.
    const auto isIgnored
        = [&](const std::string& name) { return std::ranges::find(ignored, name) != ignored.end(); };
    Diff result;
    // A folder present in both builds adds nothing to the result; its files are compared under
    // their own names.
    for (const auto& [name, entry] : build) {
        if (isIgnored(name))
            continue;
        const auto old = base.find(name);
        if (old == base.end()) {
            result.added.push_back(name);
        } else if (old->second.kind != entry.kind) {
            result.conflicts.push_back(name);
        } else if (entry.kind == EntryKind::File) {
            // Players get the execute bit with the file, so a file that gained or lost it changed.
            if (old->second.size != entry.size || old->second.executable != entry.executable) {
                result.changed.push_back(name);
                continue;
            }
            // Content is read through links and viaLink is not compared, so a link replaced by a
            // copy of its file is no change. One unreadable file ends the whole diff.
            const auto same = sameContent(old->second.source, entry.source);
            if (!same)
                return std::unexpected(support::Problem{same.error(), ""});
            if (!*same)
                result.changed.push_back(name);
        }
    }
    for (const auto& [name, entry] : base) {
        if (isIgnored(name) || build.contains(name))
            continue;
        // Only the top of a removed branch is listed.
        const std::string parent = parentOf(name);
        // If "data" and "data/maps" are both gone, "data/" is listed and "data/maps" is not,
        // because its parent is no folder in the new build. The same test leaves out the former
        // content of a folder that became a file, which is already listed as a conflict.
        if (parent.empty() || isFolderIn(build, parent))
            result.removed.push_back(entry.kind == EntryKind::Folder ? name + "/" : name);
    }
    return result;
}

} // namespace publish::release
