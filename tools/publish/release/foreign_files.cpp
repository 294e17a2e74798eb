/*
 * Decides whether a file name is one that a release must leave out. foreignFile takes the last
 * part of the name and tries it against the file names in the settings, then the .sig ending, then
 * the updater's temporary name for the version file; the first match gives the answer.
 */
#include "release/foreign_files.h"

#include "zip/zip.h"

#include <algorithm>
#include <array>

namespace publish::release {

namespace {

// "data/a.zip" gives "a.zip"; a name ending in "/" gives an empty view, which foreignFile takes as
// no match.
std::string_view fileName(std::string_view name)
{
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Only ASCII letters change, whatever the locale; the bytes of other UTF-8 letters pass through as
// they are.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letter case aside: a file system that ignores it, or a player's copy, makes "Passwords" the
// access list all the same.
bool sameName(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, {}, lower, lower);
}

} // namespace

std::optional<ForeignFile> foreignFile(std::string_view name, const config::Settings& settings)
{
    // value refers into settings, so the table copies no names and must not outlive this call.
    struct Named {
        ForeignKind kind;
        const char* role;
        const char* setting;
        const std::string& value;
    };
    const std::array named{
        Named{ForeignKind::AccessList, "the access list", "passwordFile", settings.passwordFile},
        Named{ForeignKind::TokenFile, "the token file", "tokenFile", settings.tokenFile},
        Named{ForeignKind::Archive, "an archive of the release", "coreArchive", settings.coreArchive},
        Named{ForeignKind::Archive, "an archive of the release", "patchArchive", settings.patchArchive},
        Named{ForeignKind::Archive, "an archive of the release", "privateCoreArchive",
            settings.privateCoreArchive},
        Named{ForeignKind::Archive, "an archive of the release", "privatePatchArchive",
            settings.privatePatchArchive},
    };
    const std::string_view own = fileName(name);
    if (own.empty())
        return std::nullopt;
    // A setting may name a folder too: "lists/passwords" is matched by "data/PASSWORDS".
    for (const Named& each : named) {
        if (!each.value.empty() && sameName(own, fileName(each.value)))
            return ForeignFile{
                each.kind, std::string(each.role) + " (" + each.setting + " '" + each.value + "')"};
    }
    // The length test keeps size() - 4 from wrapping below zero.
    if (own.size() >= 4 && sameName(own.substr(own.size() - 4), ".sig"))
        return ForeignFile{ForeignKind::Signature, "a signature file ('.sig')"};
    if (!settings.versionFile.empty()) {
        const std::string partial = zip::temporaryName(settings.versionFile);
        if (sameName(own, fileName(partial)))
            return ForeignFile{ForeignKind::PartialVersion,
                "the file under which the updater writes the version file while it installs ('"
                    + std::string(fileName(partial)) + "', left by an interrupted update)"};
    }
    return std::nullopt;
}

} // namespace publish::release
