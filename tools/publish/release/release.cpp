/*
 * Publishes a core or patch archive from a build, or signs the version file an output folder
 * already holds. core and patch take one path: the version is read, acceptedBuild vets the request
 * and scans the build, a signer is loaded, the members are chosen, and publish writes and signs
 * the result. patch also reads a base build and keeps only what differs from it. Problems travel
 * back as values, which refuse turns into a printed message and an exit status. The output folder
 * is written to last, after these checks have passed.
 */
#include "release/release.h"

#include "fs/files.h"
#include "net/http.h"
#include "release/members.h"
#include "release/release_archive.h"
#include "release/release_checks.h"
#include "release/secrets.h"
#include "release/signing.h"
#include "release/tree.h"
#include "support/output_file.h"
#include "support/problem.h"
#include "support/progress.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "texts/box_texts.h"
#include "version/version.h"
#include "zip/zip.h"

#include <cmath>
#include <ctime>
#include <map>

namespace publish::release {

namespace fs = std::filesystem;
using support::Console;
using support::Problem;
namespace exitStatus = support::exitStatus;
using release::Members;

namespace {

// Hands the status back so that a caller can print and leave in one statement. The caller picks
// it: usage where the request must change, such as a missing --base, findings where files stand in
// the way, such as a version file that cannot be read.
int refuse(Console& console, const Problem& problem, int status)
{
    support::printProblem(console, problem);
    return status;
}

// The version the output folder already publishes, if it holds a readable one.
std::optional<double> publishedVersion(const Request& request)
{
    // A missing file, an unreadable one and a text that is no version all give nothing, so a first
    // release into an empty folder has no earlier version to be held against.
    const auto text = files::readAll(request.out / request.settings.versionFile, http::maxTextBytes);
    return text ? version::parse(*text) : std::nullopt;
}

// The checks a version passes before anything is written, unless --force.
std::optional<Problem> unsafeVersion(const Request& request, double value)
{
    // --force skips both checks, so the published version is not even read.
    if (request.force)
        return std::nullopt;
    // The form comes first and one problem at most is told; the published version is read only
    // when the form is in order.
    auto problem = versionFormProblem(request.version, value);
    if (!problem)
        problem = publishedVersionProblem(value, publishedVersion(request));
    if (!problem)
        return std::nullopt;
    return Problem{*problem, "give that version, or add --force to publish this one as it is"};
}

// The outermost folder of `path` that does not exist yet, which creating `path` makes; empty
// when `path` exists.
fs::path firstMissing(const fs::path& path)
{
    // The climb goes from the full path towards the root and remembers the last folder it missed.
    // With only /srv there, /srv/a/b sets missing to /srv/a/b, then to /srv/a, and stops at /srv,
    // so the result is /srv/a.
    std::error_code error;
    fs::path missing;
    for (fs::path at = fs::absolute(path, error).lexically_normal(); !at.empty(); at = at.parent_path()) {
        // Anything there, a link to nothing included, or what cannot be told, is not ours.
        if (fs::symlink_status(at, error).type() != fs::file_type::not_found)
            break;
        missing = at;
        // The root is its own parent; without this test the loop would not end there.
        if (at == at.parent_path())
            break;
    }
    return missing;
}

// A folder a release created, removed with what it holds unless kept.
struct CreatedFolder {
    // An empty path means there is nothing to take away. The object must not be copied, since the
    // copy's destructor would remove the folder as well.
    fs::path path;
    bool keep = false;
    ~CreatedFolder()
    {
        // This runs on early returns, where the failure has been reported already; the error code
        // overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!keep && !path.empty())
            fs::remove_all(path, ignored);
    }
};

// What core and patch refuse alike before anything is written or the base is read: a version
// for a private build, settings without the names the release needs, folders it cannot use, a
// secret in the build or output folder, a build it must not ship. The build, or the exit status.
std::expected<release::BuildTree, int> acceptedBuild(
    const Request& request, const char* archiveSetting, const std::string& archiveName, Console& console)
{
    // A private build's archive gets no version file, so a version would have nowhere to go.
    if (request.privateBuild && !request.version.empty())
        return std::unexpected(refuse(
            console, {"a private build carries no version", "leave --version out"}, exitStatus::usage));
    if (const auto problem = release::requestProblem(request, archiveSetting, archiveName))
        return std::unexpected(refuse(console, *problem, exitStatus::usage));
    if (const auto problem = release::folderProblem(request))
        return std::unexpected(refuse(console, *problem, exitStatus::findings));
    if (const auto problem = release::placementProblem(request))
        return std::unexpected(refuse(console, *problem, exitStatus::usage));
    // The checks above need the request alone, so a wrong setting is reported without walking the
    // whole build. The two below need the scanned tree.
    auto tree = release::scanBuild(request.build);
    if (!tree)
        return std::unexpected(refuse(console, tree.error(), exitStatus::findings));
    // This refusal brings its own exit status, where the other checks have theirs fixed here.
    if (const auto refusal = release::secretProblem(request, *tree))
        return std::unexpected(refuse(console, refusal->first, refusal->second));
    if (const auto problem = release::buildProblem(request, *tree))
        return std::unexpected(refuse(console, *problem, exitStatus::findings));
    // The tree is moved into the returned expected, which has another error type; a plain *tree
    // would copy every entry.
    return std::move(*tree);
}

// What one release writes: the archive, its signature when there is a signer, and, for the
// game's own archives, the version file.
struct Output {
    // Without a versionText, as in a private build, publish writes neither a version file nor a
    // signature for one. signer is a reference, so the optional it names must outlive the Output;
    // core and patch keep it in a local until publish has returned.
    std::string archiveName;
    std::optional<std::string> versionText;
    Signed as;
    const std::optional<Signer>& signer;
};

// Writes the archive and the version file beside it, each replaced whole.
int publish(const Request& request, Console& console, const Output& output, const Members& members)
{
    const fs::path archivePath = request.out / output.archiveName;
    const fs::path versionPath = request.out / request.settings.versionFile;
    // Folders this release makes are taken away again when it fails. The output folder is made
    // only in a parent that exists; folders the settings' names hold are made inside it.
    CreatedFolder made{firstMissing(request.out)};
    std::error_code error;
    // request.out must come first: create_directories on a folder inside it would also make the
    // missing parents that create_directory refuses to make. With /srv/x missing, an output folder
    // /srv/x/out stops the release at the first step.
    std::vector<fs::path> folders{request.out, archivePath.parent_path()};
    if (output.versionText)
        folders.push_back(versionPath.parent_path());
    for (const fs::path& folder : folders) {
        if (folder == request.out)
            fs::create_directory(folder, error);
        else
            fs::create_directories(folder, error);
        // A call that reports no error is not proof enough of a folder, so anything else under
        // that name is turned into an error here and refused with the rest.
        if (!error && !fs::is_directory(folder, error))
            error = std::make_error_code(std::errc::not_a_directory);
        if (error)
            return refuse(console,
                {"cannot create the output folder " + folder.string() + ": " + error.message(), ""},
                exitStatus::findings);
    }

    std::vector<release::ZipMember> list;
    std::uint64_t bytes = 0;
    std::size_t fileCount = 0;
    // Folders go into the list but count towards neither total, so members.size() - fileCount is
    // their number in the report. The map's order puts a folder such as "data" ahead of
    // "data/a.map".
    for (const auto& [name, member] : members) {
        list.push_back(member);
        if (!member.folder) {
            bytes += member.size;
            ++fileCount;
        }
    }
    // The version file's signature is made before anything is written.
    std::optional<std::string> versionSignature;
    // These bytes are the ones signed and later written, so the signature fits the file. The line
    // feed matches what addVersionFile stores in the archive: "1.5" becomes "1.5" and a line feed
    // in both places.
    const std::string versionContent = output.versionText.value_or("") + "\n";
    if (output.versionText && output.signer) {
        auto text = release::signVersionText(*output.signer, request.settings.versionFile, versionContent,
            version::display(version::parse(*output.versionText).value_or(0)), request.validForDays);
        if (!text)
            return refuse(console, {text.error(), ""}, exitStatus::findings);
        versionSignature = std::move(*text);
    }
    // The archive is signed while it is still a scratch file, so that a failure leaves neither.
    std::optional<std::string> signatureText;
    // The lambda's error comes back in written. signatureText is filled from inside it, and stays
    // empty when there is no signer.
    const auto written = support::replaceFileWith(archivePath, [&](const fs::path& scratch) {
        auto shown = support::startProgress(console, "zipping " + output.archiveName, bytes);
        auto result = release::writeZip(scratch, list, shown);
        // The progress display is ended before the result is looked at, so it is closed on a
        // failure too.
        support::finishProgress(shown);
        if (result && output.signer) {
            // The bytes come from the scratch file, but the name given is the archive's own, since
            // the scratch path does not last.
            auto text = release::signArchive(*output.signer, scratch, output.archiveName, output.as);
            if (!text)
                return std::expected<void, std::string>(std::unexpected(text.error()));
            signatureText = std::move(*text);
        }
        return result;
    });
    if (!written)
        return refuse(console, {written.error(), ""}, exitStatus::findings);
    // Called without a signer too: signatureText is then empty, and a .sig beside the replaced
    // archive is removed, as it belongs to the old bytes. *placed tells the report below whether
    // that happened.
    const auto placed = release::placeSignature(archivePath, signatureText);
    if (!placed)
        return refuse(console, {placed.error(), ""}, exitStatus::findings);
    // Starts as false so that the report can read it after a private build, which never sets it.
    std::expected<bool, std::string> versionSignaturePlaced = false;
    // The version file follows the archive and its signature. A failure before this point leaves
    // an existing version file as it was, so it does not announce an archive that was never put in
    // place.
    if (output.versionText) {
        if (const auto version = support::replaceFile(versionPath, versionContent); !version)
            return refuse(console, {version.error(), ""}, exitStatus::findings);
        versionSignaturePlaced = release::placeVersionSignature(versionPath, versionSignature);
        if (!versionSignaturePlaced)
            return refuse(console, {versionSignaturePlaced.error(), ""}, exitStatus::findings);
    }

    // No failure is returned from here on, so the folders stay. Each return above leaves keep
    // false, and made then removes what this release created.
    made.keep = true;
    // The release stands by now, so a size that cannot be read is shown as 0 and not treated as a
    // failure.
    const auto archiveSize = fs::file_size(archivePath, error);
    support::report(console) << archivePath.string() << ": " << support::counted(fileCount, "file") << " and "
                             << support::counted(members.size() - fileCount, "folder") << ", "
                             << support::sizeText(bytes) << " zipped to "
                             << support::sizeText(error ? 0 : archiveSize) << "\n";
    if (output.signer)
        release::reportSigned(
            console, archivePath, output.as, *output.signer, !request.settings.releaseKey.empty());
    else if (*placed)
        support::report(console) << "removed " << archivePath.string()
                                 << ".sig, the signature of the archive this release replaces\n";
    if (output.versionText)
        support::report(console) << versionPath.string() << ": " << *output.versionText << "\n";
    // versionSignature is set only when there is a signer, which makes *output.signer valid here.
    if (versionSignature)
        release::reportVersionSigned(console, versionPath, *versionSignature, *output.signer);
    else if (*versionSignaturePlaced)
        support::report(console) << "removed " << versionPath.string()
                                 << ".sig, the signature of the version this release replaces\n";
    release::noteWhatPlayersLose(members, console);
    return exitStatus::sound;
}

void printList(Console& console, const char* mark, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        support::report(console) << "  " << mark << " " << name << "\n";
}

// A patch's base: a folder as it is, a core archive extracted into `scratch` as the updater
// would install it.
std::expected<fs::path, std::pair<Problem, int>> baseFolder(
    const fs::path& base, std::optional<support::TempFolder>& scratch)
{
    std::error_code error;
    if (fs::is_directory(base, error))
        return base;
    // is_regular_file follows links, so a link to an archive is accepted; a path that does not
    // exist is refused here as well.
    if (!fs::is_regular_file(base, error))
        return std::unexpected(
            std::pair{Problem{"the base " + base.string() + " is neither a folder nor a core archive", ""},
                exitStatus::usage});
    auto made = support::makeTempFolder("base");
    if (!made)
        return std::unexpected(std::pair{Problem{made.error(), ""}, exitStatus::findings});
    // The temporary folder moves into the caller's optional, because the path returned lies inside
    // it and patch still has to scan and compare the files there.
    scratch.emplace(std::move(*made));
    const fs::path root = scratch->path / "core";
    if (const auto done = zip::extractAll(base, root); !done)
        return std::unexpected(std::pair{
            Problem{"cannot read the base archive " + base.string() + ": " + done.error().detail, ""},
            exitStatus::findings});
    return root;
}

// Removed files are only told to the user and put nothing into the archive. When there are none,
// the output ends after the new and changed names.
void printChanges(Console& console, const release::Diff& changes)
{
    support::report(console) << changes.added.size() << " new, " << changes.changed.size()
                             << " changed since the base\n";
    printList(console, "+", changes.added);
    printList(console, "~", changes.changed);
    if (!changes.removed.empty()) {
        support::report(console)
            << "removed since the base, left in place on players' computers (the updater never deletes files):\n";
        printList(console, "-", changes.removed);
        support::report(console)
            << "  if a leftover would disturb the game, ship an emptied file of that name in the patch, or have the game ignore it\n";
    }
}

} // namespace

// Packs the whole build. The game's own core leaves out the version file found in the build and
// carries a fresh one; a private core takes the build as it stands. value is set exactly when own
// is true, and each *value below relies on that.
int core(const Request& request, Console& console)
{
    const config::Settings& settings = request.settings;
    const bool own = !request.privateBuild;
    std::optional<double> value;
    if (own) {
        const auto given = coreVersion(request.version);
        if (!given)
            return refuse(console, {given.error(), ""}, exitStatus::usage);
        value = *given;
    }
    const std::string& archiveName = own ? settings.coreArchive : settings.privateCoreArchive;
    const auto tree
        = acceptedBuild(request, own ? "coreArchive" : "privateCoreArchive", archiveName, console);
    if (!tree)
        return tree.error();

    // This check reads the version file in the output folder, so it waits until acceptedBuild has
    // passed the settings and folders.
    if (value)
        if (const auto problem = unsafeVersion(request, *value))
            return refuse(console, *problem, exitStatus::usage);
    // A private core has no version and is labelled with its channel name. Only the chosen branch
    // is evaluated, so an empty value is not read.
    const Signed as = own ? Signed{signature::Kind::Core, version::whole(*value)}
                          : Signed{signature::Kind::PrivateCore, settings.privateBuildChannelName};
    const auto signer = release::signerFor(request, archiveName, as);
    if (!signer)
        return refuse(console, signer.error().first, signer.error().second);

    Members members;
    // In a private build a file at the version file's name is a file like the others and goes in.
    for (const auto& [name, entry] : *tree)
        if (!own || name != settings.versionFile)
            release::addEntry(members, name, *tree);
    // signer is bound by reference here, so it must stay in scope until publish returns.
    Output output{archiveName, std::nullopt, as, *signer};
    if (own) {
        // The note looks into the build's tree, because members has left that version file out.
        release::noteReplacedVersion(*tree, request.build, settings.versionFile, *value, console);
        output.versionText = version::whole(*value);
        release::addVersionFile(members, settings.versionFile, *output.versionText);
    }
    return publish(request, console, output, members);
}

// Packs the files that are new or changed since the base. The version is judged in stages:
// positiveVersion before any folder is read, patchVersion once the base's core version is known,
// and unsafeVersion after that. asked serves only to load the signer; value is the version that
// gets published.
int patch(const Request& request, Console& console)
{
    const config::Settings& settings = request.settings;
    const bool own = !request.privateBuild;
    if (!request.base)
        return refuse(console, {"a patch needs the core build it applies to", "give it with --base"},
            exitStatus::usage);
    std::optional<double> asked; // the version given, before its core is known
    if (own) {
        const auto value = positiveVersion(request.version);
        if (!value)
            return refuse(console, {value.error(), ""}, exitStatus::usage);
        asked = *value;
    }
    const std::string& archiveName = own ? settings.patchArchive : settings.privatePatchArchive;
    const auto build
        = acceptedBuild(request, own ? "patchArchive" : "privatePatchArchive", archiveName, console);
    if (!build)
        return build.error();

    // The patch's label is known once the base is read; the key is held to releaseKey before.
    const auto signer = release::signerFor(request, archiveName,
        own ? Signed{signature::Kind::Patch, version::display(*asked)}
            : Signed{signature::Kind::PrivatePatch, settings.privateBuildChannelName});
    if (!signer)
        return refuse(console, signer.error().first, signer.error().second);

    // Declared at function level so that an extracted base lasts through the comparison and until
    // patch returns.
    std::optional<support::TempFolder> scratch;
    const auto baseRoot = baseFolder(*request.base, scratch);
    if (!baseRoot)
        return refuse(console, baseRoot.error().first, baseRoot.error().second);
    // The base goes through the same scan as the build, so that diffBuilds compares two trees of
    // one form.
    const auto base = release::scanBuild(*baseRoot);
    if (!base)
        return refuse(console, base.error(), exitStatus::findings);
    std::optional<double> value;
    if (own) {
        // A private patch skips this block: it has no version to hold against the core's.
        const auto core = release::baseCoreVersion(*base, *request.base, request);
        if (!core)
            return refuse(console, core.error(), exitStatus::usage);
        const auto given = patchVersion(request.version, *core);
        if (!given)
            return refuse(console, {given.error(), ""}, exitStatus::usage);
        if (const auto problem = unsafeVersion(request, *given))
            return refuse(console, *problem, exitStatus::usage);
        value = *given;
    }

    // The archive gets its own version file in any case, so a build holding 1.2 over a base
    // holding 1.0 must not list that file as changed. A private patch compares it like the other
    // files.
    const std::vector<std::string> ignored
        = own ? std::vector{settings.versionFile} : std::vector<std::string>{};
    const auto changes = release::diffBuilds(*base, *build, ignored);
    if (!changes)
        return refuse(console, changes.error(), exitStatus::findings);
    // An example is a base with a file "data" where the build has a folder "data".
    if (!changes->conflicts.empty())
        return refuse(console,
            {"a file of one build stands where the other has a folder: "
                    + support::shortList(changes->conflicts)
                    + ". Extracting over the core cannot turn one into the other",
                "publish this build as a new core"},
            exitStatus::findings);

    // addEntry brings the parent folders along, so one changed file deep in the build arrives with
    // its path. With no changes at all, the game's own patch still carries the version file.
    Members members;
    for (const auto* names : {&changes->added, &changes->changed})
        for (const std::string& name : *names)
            release::addEntry(members, name, *build);
    Output output{archiveName, std::nullopt,
        own ? Signed{signature::Kind::Patch, version::display(*value)}
            : Signed{signature::Kind::PrivatePatch, settings.privateBuildChannelName},
        *signer};
    if (own) {
        // A patch writes its version in display form, where core writes version::whole.
        output.versionText = version::display(*value);
        release::addVersionFile(members, settings.versionFile, *output.versionText);
    }
    printChanges(console, *changes);
    return publish(request, console, output, members);
}

// Signs the version file as it lies in the output folder, without rewriting it or touching an
// archive. The file is read once, and the text that passes the checks is the text that gets
// signed.
int signVersion(const Request& request, Console& console)
{
    const config::Settings& settings = request.settings;
    if (const auto problem = release::requestProblem(request, "versionFile", settings.versionFile))
        return refuse(console, *problem, exitStatus::usage);
    const fs::path versionPath = request.out / settings.versionFile;
    const auto text = files::readAll(versionPath, http::maxTextBytes);
    if (!text)
        return refuse(console, {text.error().detail, "publish a core or patch into the folder first"},
            exitStatus::findings);
    const auto value = version::parse(*text);
    if (!value)
        return refuse(console,
            {versionPath.string() + " holds no version: updaters would report \""
                    + boxTexts::invalidRemoteVersion(settings.versionFile) + "\"",
                "publish a core or patch into the folder"},
            exitStatus::findings);
    // A version file changed by hand since it was published is not blessed unseen: its text must
    // be the number's own form, and its version not below the one its signature names now.
    if (!request.force) {
        // Line ends are cut for the form check only: a file holding "1.2" and CR LF is judged as
        // "1.2", while the signature covers the text with its line end.
        std::string_view shown = *text;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
            shown.remove_suffix(1);
        if (const auto problem = versionFormProblem(shown, *value))
            return refuse(console,
                {versionPath.string() + ": " + *problem,
                    "write the version as players see it, or add --force"},
                exitStatus::usage);
        // before stays empty when releaseKey cannot be parsed, when there is no signature file, or
        // when readSigned gives nothing or another kind; the comparison below is then skipped.
        std::optional<double> before;
        const auto keys = signature::parseReleaseKeys(settings.releaseKey);
        const auto current = files::readAll(
            versionPath.parent_path() / signature::signatureName(versionPath.filename().string()),
            signature::signatureFileLimit);
        if (keys && current)
            if (const auto signedFor = signature::readSigned(*current, *keys);
                signedFor && signedFor->kind == signature::Kind::Version)
                before = version::parse(signedFor->label);
        // An equal version passes, so the signature of an unchanged file can be renewed: 1.2 over
        // a signature for 1.2 goes through, 1.1 is refused.
        if (before && *before > *value)
            return refuse(console,
                {versionPath.string() + " holds " + version::display(*value) + ", below the "
                        + version::display(*before)
                        + " its signature names now: signed, it would move players back to an older release",
                    "publish the newer version again, or add --force to sign this one"},
                exitStatus::usage);
    }
    // The output folder is uploaded whole: it must hold no key, nor the signing key anywhere near.
    if (const auto refusal = release::secretProblem(request, {}))
        return refuse(console, refusal->first, refusal->second);
    const std::string label = version::display(*value);
    const auto signer
        = release::signerFor(request, settings.versionFile, Signed{signature::Kind::Version, label});
    if (!signer)
        return refuse(console, signer.error().first, signer.error().second);
    // signerFor can succeed without a signer when no key is given. core and patch then publish
    // unsigned, but here the signature is the whole result, so its absence is refused.
    if (!*signer)
        return refuse(console,
            {"no signing key is given",
                "give the key file with --signing-key FILE, or name it in KESTRIN_SIGNING_KEY"},
            exitStatus::usage);
    // The first * opens the expected and the second the optional; both have been tested above.
    const auto signedText
        = release::signVersionText(**signer, settings.versionFile, *text, label, request.validForDays);
    if (!signedText)
        return refuse(console, {signedText.error(), ""}, exitStatus::findings);
    if (const auto placed = release::placeVersionSignature(versionPath, *signedText); !placed)
        return refuse(console, {placed.error(), ""}, exitStatus::findings);
    release::reportVersionSigned(console, versionPath, *signedText, **signer);
    // An empty releaseKey is told and not refused: the signature has been written by now, and the
    // exit status stays sound.
    if (settings.releaseKey.empty())
        support::report(console)
            << "  releaseKey is empty: updaters built with these settings do not check signatures\n";
    return exitStatus::sound;
}

} // namespace publish::release
