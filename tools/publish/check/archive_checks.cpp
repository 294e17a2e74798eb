#include "check/archive_checks.h"

#include "check/text_checks.h"
#include "fs/files.h"
#include "release/foreign_files.h"
#include "signature/private_key_text.h"
#include "texts/box_texts.h"
#include "version/version.h"
#include "zip/zip.h"

#include <algorithm>
#include <tuple>

namespace publish::check {

namespace {

const std::string republish = "zip the build again with 'kestrin-publish core' or 'kestrin-publish patch'";

// A member that the updater would write somewhere else than its name says.
bool escapes(std::string_view name)
{
    const bool drive = name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (name.starts_with('/') || drive)
        return true;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        if (name.substr(start, slash - start) == "..")
            return true;
        start = slash + 1;
    }
    return false;
}

// A member named like the access list or the token file hands a secret to every player; one
// named like the version file's temporary name breaks the install.
void foreignFindings(
    const std::string& name, const std::string& file, const ArchiveRules& rules, check::Report& report)
{
    if (name.ends_with('/'))
        return;
    const auto foreign = release::foreignFile(zip::cleanMemberName(name), rules.settings);
    if (!foreign)
        return;
    const std::string fix
        = "take it out of the build, " + republish + ", and replace the archive on the server at once";
    if (foreign->kind == release::ForeignKind::AccessList)
        check::addFinding(report,
            {"archive-access-list", file,
                "holds the member " + check::excerpt(name) + ", named like " + foreign->what
                    + ": every player who downloads the archive gets the passwords",
                fix + "; then change the passwords"});
    else if (foreign->kind == release::ForeignKind::TokenFile)
        check::addFinding(report,
            {"archive-token-file", file,
                "holds the member " + check::excerpt(name) + ", named like " + foreign->what
                    + ": it gives every player who installs it one computer's authorization, and may overwrite their own token file",
                fix});
    else if (foreign->kind == release::ForeignKind::PartialVersion) {
        // The updater refuses the member that takes the temporary name of the version file.
        const bool fails = rules.gameArchive
            && zip::cleanMemberName(name) == zip::temporaryName(rules.settings.versionFile);
        check::addFinding(report,
            {"archive-temporary-name", file,
                "holds the member " + check::excerpt(name) + ", named like " + foreign->what
                    + (fails
                            ? ": the updater stops installing the archive there, so every player's update fails"
                            : ": every player gets a file an interrupted update left"),
                "take it out of the build, " + republish});
    }
}

// A member that is a private key, whatever its name, hands it to every player.
void privateKeyFindings(const std::filesystem::path& archive, const std::string& file, check::Report& report)
{
    // A damaged archive ends the walk where the extraction reports it.
    std::ignore = zip::forEachHead(archive, signature::privateKeyHeadBytes, [&](zip::MemberHead&& member) {
        if (signature::holdsPrivateKey(member.head))
            check::addFinding(report,
                {"archive-private-key", file,
                    "holds the member " + check::excerpt(member.name)
                        + ", which is a private key (a line of its first bytes opens a private key block): every player who downloads the archive gets it",
                    "take it out of the build, " + republish
                        + ", and replace the archive on the server at once; then take the key out of use, since anyone may have it (a new release key reaches players only with a new updater)"});
    });
}

// Updaters that extract in archive order write the version file where the archive stores it:
// ended after it and before the rest, they leave a folder that claims the new version.
void versionOrderFinding(const std::vector<std::string>& names, const std::string& file,
    const ArchiveRules& rules, check::Report& report)
{
    const std::string& versionFile = rules.settings.versionFile;
    const auto isVersion = [&](const std::string& name) { return zip::cleanMemberName(name) == versionFile; };
    const auto version = std::ranges::find_if(names, isVersion);
    if (version == names.end())
        return;
    const auto after
        = std::count_if(version + 1, names.end(), [&](const auto& name) { return !isVersion(name); });
    if (after == 0)
        return;
    check::addFinding(report,
        {"archive-version-order", file,
            "stores the version file (" + check::excerpt(*version) + ") before " + std::to_string(after)
                + (after == 1 ? " other member" : " other members")
                + ": an updater that extracts members in archive order, as earlier ones do, and is ended after it and before the rest (the window closed, a full disk) leaves a game folder that claims the new version with files missing, which it never installs again",
            republish + ", which stores the version file last"});
}

void memberFindings(const std::vector<std::string>& names, const std::string& file, const ArchiveRules& rules,
    check::Report& report)
{
    for (const std::string& name : names) {
        const std::string shown = check::excerpt(name);
        if (zip::overwritesProgram(name, rules.updaterName))
            check::addFinding(report,
                {"archive-updater-name", file,
                    "holds the member " + shown
                        + " at its top level, the updater's own file name: the updater refuses to install it and asks players to extract it by hand",
                    "leave the updater out of the archive, or move that file into a folder"});
        // The game's archives are downloaded into the folder they are extracted into.
        if (rules.gameArchive && zip::landsOn(name, file))
            check::addFinding(report,
                {"archive-own-name", file,
                    "holds the member " + shown
                        + ", which would land on the downloaded archive itself: the updater refuses to install it and asks players to extract it by hand",
                    "take that file out of the build; " + republish});
        if (escapes(name))
            check::addFinding(report,
                {"archive-escape", file,
                    "holds the member " + shown
                        + ", which points outside the folder it is extracted into; the updater writes it at "
                        + check::excerpt(zip::cleanMemberName(name)) + " instead",
                    "store every member under its path inside the game directory; " + republish});
        foreignFindings(name, file, rules, report);
    }
    if (rules.gameArchive)
        versionOrderFinding(names, file, rules, report);
}

void readFailure(const zip::Error& error, const std::string& file, check::Report& report)
{
    if (error.kind == zip::ErrorKind::Corrupted)
        check::addFinding(report,
            {"archive-damaged", file,
                "is damaged (" + error.detail + "): the updater reports \"" + boxTexts::corruptedArchive(file)
                    + "\" and ends",
                republish + ", and upload it whole (in binary mode)"});
    else
        check::addFinding(report,
            {"archive-extract", file,
                "cannot be extracted (" + error.detail + "): the updater stops there without a message",
                republish});
}

} // namespace

bool tryInstall(const std::filesystem::path& archive, const std::string& file,
    const std::filesystem::path& target, const ArchiveRules& rules, check::Report& report)
{
    const auto names = zip::memberNames(archive);
    if (!names) {
        readFailure(names.error(), file, report);
        return false;
    }
    memberFindings(*names, file, rules, report);
    privateKeyFindings(archive, file, report);
    // As the updater installs the core and the patch: their version file written last.
    zip::ExtractOptions options;
    if (rules.gameArchive)
        options.commitLast = rules.settings.versionFile;
    if (const auto extracted = zip::extractAll(archive, target, options); !extracted) {
        readFailure(extracted.error(), file, report);
        return false;
    }
    return true;
}

std::optional<double> installedVersion(const std::filesystem::path& target, const std::string& versionFile)
{
    const auto text = files::readAll(target / versionFile);
    return text ? version::parse(*text) : std::nullopt;
}

} // namespace publish::check
