/*
 * Judges a file by its last path component, compared exactly and with regard to case, first with
 * the file names of six settings and then with the ending ".sig". The first match decides the kind
 * and the text that describes it to the user.
 */
#include "release/foreign_files.h"

#include <array>

namespace publish::release {

namespace {

std::string_view fileName(std::string_view name)
{
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

std::optional<ForeignFile> foreignFile(std::string_view name, const config::Settings& settings)
{
    struct Named {
        ForeignKind kind;
        const char* role;
        const char* setting;
        // A reference into the caller's settings, so the table copies no strings and must not
        // outlive the call.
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
    // The settings come before the ".sig" test, so an access list named "list.sig" is reported as
    // the access list.
    for (const Named& each : named) {
        if (!each.value.empty() && own == fileName(each.value))
            return ForeignFile{
                each.kind, std::string(each.role) + " (" + each.setting + " '" + each.value + "')"};
    }
    if (own.ends_with(".sig"))
        return ForeignFile{ForeignKind::Signature, "a signature file ('.sig')"};
    return std::nullopt;
}

} // namespace publish::release
