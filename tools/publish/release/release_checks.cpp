/*
 * Decides whether a release may go ahead, from its settings, its folders and the build already
 * read into a tree. The checks look at the file system but change nothing, and each answers with
 * the first problem it meets, as a text and mostly a suggested fix, or with nothing.
 * requestProblem is where the versionFile name is vetted; buildProblem and baseCoreVersion use
 * that name as it stands. baseCoreVersion is the one that also yields a value, the whole number of
 * the core a patch sits on.
 */
#include "release/release_checks.h"

#include "fs/files.h"
#include "net/http.h"
#include "version/version.h"
#include "zip/zip.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace publish::release {

namespace fs = std::filesystem;
using release::Request;
using support::Problem;

namespace {

// A setting used as a name in the release folder and in the game directory.
std::optional<Problem> nameProblem(const std::string& setting, const std::string& value)
{
    if (value.empty())
        return Problem{"the settings give no " + setting, "set \"" + setting + "\" in the settings file"};
    // The name must come back from cleanMemberName unchanged: one it would have to alter is
    // refused, not quietly stored under another name.
    if (zip::cleanMemberName(value) != value)
        return Problem{"the " + setting + " setting '" + value
                + "' is not a plain relative name, so no archive member can land on it",
            "use a name such as \"version\" or \"data/version\""};
    return std::nullopt;
}

// The real path of a folder that may not exist yet; its absolute form when that cannot be told.
fs::path realPath(const fs::path& path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    // Resolves links in the part that exists and keeps the rest: with /srv/link leading to /data,
    // /srv/link/new becomes /data/new even before "new" is made.
    const fs::path real = fs::weakly_canonical(absolute, error);
    return (error ? absolute : real).lexically_normal();
}

// The folder that must exist for the output folder to be made in it.
fs::path outputParent(const fs::path& out)
{
    fs::path folder = out.lexically_normal();
    // A trailing slash leaves an empty file name, and the parent of "a/out/" would be "a/out"
    // itself. Dropping the slash first gives "a". A bare "out" has an empty parent, which stands
    // for the current folder.
    if (!folder.has_filename())
        folder = folder.parent_path();
    const fs::path parent = folder.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The updater refuses an archive holding a member named like itself at the top level.
std::optional<Problem> updaterProblem(
    const release::BuildTree& tree, const fs::path& root, const std::string& updaterName)
{
    // Each entry is put to overwritesProgram instead of looking the name up in the tree, so that
    // function alone decides what counts as the updater's name.
    for (const auto& [name, entry] : tree) {
        if (zip::overwritesProgram(name, updaterName))
            return Problem{(root / name).string() + " has the updater's file name ('" + updaterName
                    + "') at the top level: the updater refuses to install an archive holding it",
                "leave the updater out of the game build, or move that file into a folder"};
    }
    return std::nullopt;
}

// A build file of that name passes; only a folder is refused, since one path cannot be both a
// folder and the version file.
std::optional<Problem> versionFileProblem(
    const release::BuildTree& tree, const fs::path& root, const std::string& name)
{
    const auto found = tree.find(name);
    if (found != tree.end() && found->second.kind == release::EntryKind::Folder)
        return Problem{(root / name).string() + " is a folder, where the version file must go",
            "rename that folder, or choose another versionFile in the settings"};
    return std::nullopt;
}

} // namespace

bool liesWithin(const fs::path& inner, const fs::path& outer)
{
    std::string in = realPath(inner).generic_string();
    std::string out = realPath(outer).generic_string();
    // The closing slash makes the prefix test stop at whole names: "/g/build2/" does not start
    // with "/g/build/", though "/g/build2" starts with "/g/build". Equal paths count as within,
    // which placementProblem relies on.
    for (std::string* text : {&in, &out})
        if (!text->ends_with('/'))
            *text += '/';
    return in.starts_with(out);
}

// `archiveSetting` is the setting's key, used in the messages; `archiveName` is its value, the
// name that is checked.
std::optional<Problem> requestProblem(
    const Request& request, const std::string& archiveSetting, const std::string& archiveName)
{
    const config::Settings& settings = request.settings;
    if (request.privateBuild && settings.authMethod.empty())
        return Problem{"the settings turn the private build channel off (authMethod is empty)",
            "set authMethod to \"none\" or \"password\" to publish a private build"};
    if (auto problem = nameProblem(archiveSetting, archiveName))
        return problem;
    // A private build carries no version, so its settings may leave versionFile empty.
    if (!request.privateBuild)
        if (auto problem = nameProblem("versionFile", settings.versionFile))
            return problem;
    return std::nullopt;
}

std::optional<Problem> folderProblem(const Request& request)
{
    std::error_code error;
    const fs::file_status status = fs::status(request.build, error);
    if (!fs::is_directory(status)) {
        // Something that exists but is no folder gets the "not a directory" text; otherwise the
        // system's own error is told, with "no such file" when there is none.
        const std::string reason = fs::exists(status) ? std::strerror(ENOTDIR)
            : error                                   ? error.message()
                                                      : std::strerror(ENOENT);
        return Problem{"cannot read the build folder " + request.build.string() + ": " + reason, ""};
    }
    // symlink_status looks at the name itself, so a link standing there also ends the check. The
    // parent matters only when the output folder still has to be made.
    if (fs::exists(fs::symlink_status(request.out, error)))
        return std::nullopt;
    const fs::path parent = outputParent(request.out);
    // Only a parent known to be absent is refused here; one whose status cannot be read for
    // another reason passes.
    if (fs::status(parent, error).type() == fs::file_type::not_found)
        return Problem{"cannot create the output folder " + request.out.string() + ": its parent folder "
                + parent.string() + " does not exist",
            "create " + parent.string() + " first, or check the output folder's path"};
    return std::nullopt;
}

std::optional<Problem> placementProblem(const Request& request)
{
    const std::string out = request.out.string();
    const std::string build = request.build.string();
    const std::string fix
        = "give the game's build folder first and the release folder second, each outside the other";
    // Both are true only when the two real paths are equal. That case must be tested first, or it
    // would be reported as the output lying inside the build.
    const bool inside = liesWithin(request.out, request.build);
    const bool holds = liesWithin(request.build, request.out);
    if (inside && holds)
        return Problem{"the output folder " + out + " is the build folder " + build
                + ", so the archive would hold itself and the build would be uploaded with the release",
            fix};
    if (inside)
        return Problem{"the output folder " + out + " lies inside the build folder " + build
                + ", so the archive would hold itself",
            fix};
    if (holds)
        return Problem{"the output folder " + out + " holds the build folder " + build
                + ", so the whole build would be uploaded with the release, where anyone can fetch it",
            fix};
    return std::nullopt;
}

std::optional<Problem> buildProblem(const Request& request, const release::BuildTree& tree)
{
    if (auto problem = updaterProblem(tree, request.build, request.updaterName))
        return problem;
    // The updater's name matters to both kinds of archive, the version file only to one that
    // carries a version.
    if (request.privateBuild)
        return std::nullopt;
    return versionFileProblem(tree, request.build, request.settings.versionFile);
}

// Sources in order: the base's version file, then --base-version, then the version published in
// the output folder. Sources that are present are compared before one is used, and the result is
// cut to its whole part, so a base at 19.3 gives 19. `baseRoot` serves only the messages; the text
// is read from the entry's own source.
std::expected<double, Problem> baseCoreVersion(
    const release::BuildTree& base, const fs::path& baseRoot, const Request& request)
{
    const std::string& name = request.settings.versionFile;
    std::optional<double> fromBase;
    if (const auto found = base.find(name);
        found != base.end() && found->second.kind == release::EntryKind::File) {
        const auto text = files::readAll(found->second.source);
        fromBase = text ? version::parse(*text) : std::nullopt;
        // A version file that is there but cannot be read or parsed is an error. Falling through
        // to the other sources would hide a damaged base.
        if (!fromBase)
            return std::unexpected(Problem{(baseRoot / name).string() + " does not hold a version",
                "put the core's version in it, such as 19"});
    }
    // A base without a version of its own (a folder, or an archive without the entry) takes
    // the core that --base-version names.
    if (!fromBase && request.baseVersion) {
        const auto given = version::parse(*request.baseVersion);
        // 19 passes; 0 is not above zero, and 19.5 differs from its whole part 19, so both are
        // refused.
        if (!given || *given <= 0 || std::trunc(*given) != *given)
            return std::unexpected(Problem{"--base-version '" + *request.baseVersion
                    + "' is not a core release: give the whole number of the base's core, such as 19",
                ""});
        // From here on the given core counts as the base's own, so it too is compared with the
        // published version below.
        fromBase = *given;
    } else if (fromBase && request.baseVersion) {
        const auto given = version::parse(*request.baseVersion);
        // Compared with the base's whole part: for a base holding 19.3, --base-version 19 agrees,
        // while 19.3 is refused.
        if (!given || *given != std::trunc(*fromBase))
            return std::unexpected(Problem{(baseRoot / name).string() + " holds core "
                    + version::whole(*fromBase) + ", but --base-version says " + *request.baseVersion,
                "leave --base-version out, or give the base of that core"});
    }
    std::optional<double> published;
    // Unlike the base's file, one that is missing, unreadable or not a version simply counts as
    // nothing published.
    if (const auto text = files::readAll(request.out / name, http::maxTextBytes))
        published = version::parse(*text);

    // Only whole parts count: base 19 fits a published 19.4, so a further patch can follow an
    // earlier one, but base 20 does not.
    if (fromBase && published && std::trunc(*fromBase) != std::trunc(*published))
        return std::unexpected(Problem{(baseRoot / name).string() + " holds core " + version::whole(*fromBase)
                + ", but " + (request.out / name).string() + " publishes " + version::display(*published)
                + ": the patch would not sit on the published core",
            "give --base the build of the published core, or publish this base as the core first"});
    if (fromBase)
        return std::trunc(*fromBase);
    // A published patch names its core as well: 19.4 gives 19.
    if (published)
        return std::trunc(*published);
    return std::unexpected(Problem{"cannot tell which core the base is: neither " + (baseRoot / name).string()
            + " nor " + (request.out / name).string() + " holds a version",
        "give the base's core with --base-version, or publish the core into the output folder first"});
}

} // namespace publish::release
