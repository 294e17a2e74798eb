/*
 * Collects what goes into an archive in a map sorted by stored name, and tells the user where the
 * archive differs from the build. addEntry and addVersionFile both add the parent folders first
 * and then overwrite any member of the same name, so a later call wins.
 */
#include "release/members.h"

#include "fs/files.h"
#include "support/text.h"
#include "version/version.h"

namespace publish::release {

namespace fs = std::filesystem;
using support::Console;

namespace {

release::ZipMember memberOf(const std::string& name, const release::Entry& entry)
{
    const bool folder = entry.kind == release::EntryKind::Folder;
    return {name, folder, entry.source, std::nullopt, entry.size, entry.executable};
}

// Adds the folders above `name` that the archive does not hold yet.
void addParents(Members& members, const std::string& name)
{
    // For "data/maps/a.map" this adds "data", then "data/maps"; a folder already there keeps its
    // entry.
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        const std::string folder = name.substr(0, slash);
        if (members.contains(folder))
            continue;
        members.emplace(folder, release::ZipMember{folder, true, {}, std::nullopt, 0, false});
    }
}

} // namespace

void addEntry(Members& members, const std::string& name, const release::BuildTree& tree)
{
    addParents(members, name);
    // at throws for a name the tree lacks, so name must come from that tree.
    members.insert_or_assign(name, memberOf(name, tree.at(name)));
}

void addVersionFile(Members& members, const std::string& name, const std::string& text)
{
    addParents(members, name);
    const std::string bytes = text + "\n";
    // The content travels in the member itself, so there is no source path to read.
    members.insert_or_assign(name, release::ZipMember{name, false, {}, bytes, bytes.size(), false, true});
}

void noteReplacedVersion(const release::BuildTree& tree, const fs::path& root, const std::string& name,
    double value, Console& console)
{
    const auto found = tree.find(name);
    if (found == tree.end())
        return;
    const auto text = files::readAll(found->second.source);
    // A file that cannot be read or parsed counts as different; versions are compared as numbers,
    // not as text.
    const auto held = text ? version::parse(*text) : std::nullopt;
    if (!held || *held != value)
        support::report(console) << "note: " << (root / name).string()
                                 << " is replaced in the archive by a version file holding "
                                 << version::display(value) << "\n";
}

void noteWhatPlayersLose(const Members& members, Console& console)
{
    std::vector<std::string> links;
    // Members holding their own bytes are skipped, having no source that could be a link.
    for (const auto& [name, member] : members) {
        if (!member.folder && !member.bytes && fs::is_symlink(member.source))
            links.push_back(name);
    }
    if (!links.empty())
        support::report(console) << "note: links are stored as copies of the files they name: "
                                 << support::shortList(links) << "\n";
}

} // namespace publish::release
