#include "check/check.h"

#include "check/archive_checks.h"
#include "check/signature_checks.h"
#include "check/source.h"
#include "check/text_checks.h"
#include "fs/files.h"
#include "release/secrets.h"
#include "signature/private_key_text.h"
#include "support/temp_folder.h"
#include "update/plan.h"
#include "version/version.h"

#include <chrono>
#include <cmath>

namespace publish::check {

namespace fs = std::filesystem;
using check::Report;

namespace {

// Holds references only, to the parameters and locals of run(), so a Context must not be kept once
// run() returns. The helpers add to `report` and read the rest.
struct Context {
    const config::Settings& settings;
    const check::Source& source;
    const Options& options;
    const fs::path& scratch;
    support::Console& console;
    Report& report;
};

// Fetches an archive, checks its signature and installs it into `target`; true when it was
// there and extracted.
bool installArchive(Context& context, const std::string& name, const fs::path& target, const std::string& fix,
    bool gameArchive, const check::SignedAs& as)
{
    const auto file = check::fetchFile(context.source, name, context.scratch, context.console);
    if (file.outcome == check::Outcome::Missing) {
        check::addFinding(context.report,
            {"archive-missing", name,
                "is missing: the updater shows \"HTTP error: #404 ...\" and ends when it would install it",
                fix});
        return false;
    }
    // Told apart from a missing archive because publishing again would not help here, so the
    // caller's `fix` is left out.
    if (file.outcome == check::Outcome::Failed) {
        check::addFinding(context.report,
            {"archive-unreachable", name, "cannot be fetched (" + file.error + ")",
                "check that the address is right and that the web server or folder lets it be read"});
        return false;
    }
    // Nothing comes back from this call: its findings go to the report and the install below is
    // tried either way, so one run can show both signature and archive problems.
    check::checkSignature(context.source, name, file.path, context.settings, as, context.report);
    // The archive brings the version file, or the one installed before stays.
    std::error_code ignored;
    // A version file found afterwards then came from this archive. Without this, a patch that
    // brings none over a core of 19 would be reported as bringing 19 instead of holding no version
    // file. With the error code overload, a file that is not there is no problem.
    fs::remove(target / context.settings.versionFile, ignored);
    const check::ArchiveRules rules{context.settings, context.options.updaterName, gameArchive};
    const bool installed = check::tryInstall(file.path, name, target, rules, context.report);
    // For a local folder file.path is the release's own archive, so only a downloaded copy may be
    // deleted.
    if (context.source.remote)
        fs::remove(file.path, ignored);
    return installed;
}

// What the version file holds after an archive was installed, against what it must hold.
void expectVersion(Context& context, const std::string& archive, const fs::path& game, double expected,
    const std::string& republish)
{
    const std::string& versionFile = context.settings.versionFile;
    // Asked separately because installedVersion gives nothing both for a missing file and for one
    // that is not a version, and the finding words the two differently.
    const bool present = files::exists(game / versionFile);
    const auto installed = check::installedVersion(game, versionFile);
    // The comparison is exact, without a tolerance: 19 in the file does not pass where 19.5 is
    // expected.
    if (installed && *installed == expected)
        return;
    const std::string holds = !present ? "holds no " + versionFile + " file"
        : installed ? "brings a " + versionFile + " file holding " + version::display(*installed)
                    : "brings a " + versionFile + " file that holds no version";
    check::addFinding(context.report,
        {archive == context.settings.coreArchive ? "core-version" : "patch-version", archive,
            holds + ", where " + version::display(expected)
                + " must stand after installing it: the updater then reports the game out of sync",
            republish});
}

// Installs the core, then the patch when one is due. With 19.5 published the core must leave 19
// and the patch 19.5; with 19 published the patch is not fetched. Without a usable published
// version both are still installed, but the versions they leave are not compared. A patch whose
// core failed goes to a folder of its own, away from whatever the failed extraction left behind.
void checkGameArchives(Context& context, std::optional<double> published)
{
    const config::Settings& settings = context.settings;
    const fs::path game = context.scratch / "game";
    // What the labels show: the whole version for the core, the decimal one for the patch.
    const auto shown = [&](std::string (*form)(double)) {
        // Without a published version there is no label, and the value_or calls below put N or N.F
        // into the suggested command instead.
        return published ? std::optional(form(*published)) : std::nullopt;
    };
    const check::SignedAs core{signature::Kind::Core, shown(version::whole),
        "kestrin-publish core --version " + shown(version::whole).value_or("N")};
    const bool coreInstalled = installArchive(
        context, settings.coreArchive, game, "publish it with 'kestrin-publish core'", true, core);
    // The core carries only the whole part, so 19.5 is cut to 19 before comparing.
    if (coreInstalled && published)
        expectVersion(context, settings.coreArchive, game, std::trunc(*published),
            "publish the core again with 'kestrin-publish core --version " + version::whole(*published)
                + "'");

    // The updater fetches the patch only while the published version has a fraction.
    if (published && std::trunc(*published) == *published)
        return;
    // Over the core, as players get it; on its own when the core could not be installed.
    const fs::path patchTarget = coreInstalled ? game : context.scratch / "patch";
    const check::SignedAs patch{signature::Kind::Patch, shown(version::display),
        "kestrin-publish patch --version " + shown(version::display).value_or("N.F") + " --base BASE"};
    const bool patchInstalled = installArchive(
        context, settings.patchArchive, patchTarget, "publish it with 'kestrin-publish patch'", true, patch);
    // Holds for a patch installed on its own too: installArchive removed any earlier version file,
    // so the number must come from the patch itself.
    if (patchInstalled && published)
        expectVersion(context, settings.patchArchive, patchTarget, *published,
            "publish the patch again with 'kestrin-publish patch --version " + version::display(*published)
                + "'");
}

// Installs the private core and then the private patch into the same folder, so the patch extracts
// over the core. The result of installArchive is not used: the patch is tried even when the core
// failed, and no version is compared afterwards.
void checkPrivateArchives(Context& context)
{
    const config::Settings& settings = context.settings;
    const fs::path channel = context.scratch / "channel" / settings.privateBuildChannelName;
    const std::string fix
        = "publish it with 'kestrin-publish core' or 'patch' and a settings file naming it, or set authMethod to \"\" to turn the channel off";
    const std::string& label = settings.privateBuildChannelName;
    // The order of this list is the install order. The names are held as pointers into the
    // settings, and an archive whose name is empty is skipped without a finding.
    for (const auto& [name, as] :
        {std::pair{&settings.privateCoreArchive,
             check::SignedAs{signature::Kind::PrivateCore, label, "kestrin-publish core --private"}},
            std::pair{&settings.privatePatchArchive,
                check::SignedAs{
                    signature::Kind::PrivatePatch, label, "kestrin-publish patch --private --base BASE"}}})
        if (!name->empty())
            installArchive(context, *name, channel, fix, false, as);
}

void checkTexts(Context& context)
{
    const config::Settings& settings = context.settings;
    // An empty file name means that there is no message to show, so nothing is fetched or
    // reported.
    if (!settings.messageFile.empty())
        check::checkMessage(check::readText(context.source, settings.messageFile), settings.messageFile,
            "messageFile", context.report);
    // The channel message is shown only while the channel can be open (for "password", once a
    // token file is there).
    const bool channelCanOpen = plan::channelOpen(settings.authMethod, true);
    if (channelCanOpen && !settings.privateMessageFile.empty())
        check::checkMessage(check::readText(context.source, settings.privateMessageFile),
            settings.privateMessageFile, "privateMessageFile", context.report);
    // Only the "password" method reads the list. The third argument goes into suggested commands,
    // which need a local file: a folder gives the real path, while a web address gives a
    // placeholder such as YOUR_COPY_OF_list.txt for list.txt.
    if (settings.authMethod == "password" && !settings.passwordFile.empty())
        check::checkAccessList(check::readText(context.source, settings.passwordFile), settings.passwordFile,
            context.source.remote ? "YOUR_COPY_OF_" + settings.passwordFile
                                  : check::where(context.source, settings.passwordFile),
            context.report);
}

// A local folder is uploaded whole: a private key in it, under any name, reaches every player.
void checkFolderKeys(const check::Source& source, Report& report)
{
    if (source.remote)
        return;
    const fs::path folder = source.location;
    std::ignore = release::forEachUploadedFile(folder, [&](const fs::path& file) {
        if (signature::fileHoldsPrivateKey(file).value_or(false))
            check::addFinding(report,
                {"folder-private-key", file.lexically_relative(folder).generic_string(),
                    "is a private key (its first bytes say so): uploaded with the folder, anyone can download it, and with the release signing key sign releases every updater installs",
                    "take it out of the folder before the upload; if it is the signing key or was uploaded already, make a new key with 'kestrin-publish keygen --release FILE' and ship updaters with its public key"});
        return true;
    });
}

} // namespace

Report run(const config::Settings& settings, const std::string& location, const Options& options,
    support::Console& console)
{
    Report report;
    check::checkSettings(settings, report);
    // Without the names of the version file and the game archives there is nothing to fetch.
    if (settings.versionFile.empty() || settings.coreArchive.empty() || settings.patchArchive.empty())
        return report;
    const check::Source source = check::openSource(location);
    auto scratch = support::makeTempFolder("check");
    if (!scratch) {
        check::addFinding(report, {"scratch", "", scratch.error(), "free some room in the temporary folder"});
        return report;
    }
    Context context{settings, source, options, scratch->path, console, report};
    checkFolderKeys(source, report);

    const auto versionText = check::readText(source, settings.versionFile);
    // A folder that cannot be reached at all gives one finding, not one per file.
    if (versionText.outcome == check::Outcome::Failed) {
        check::checkPublishedVersion(versionText, settings.versionFile, report);
        return report;
    }
    const auto published = check::checkPublishedVersion(versionText, settings.versionFile, report);
    if (versionText.outcome == check::Outcome::Found)
        check::checkVersionSignature(source, settings, versionText.body,
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), report);
    if (options.expectVersion && published && *published != *options.expectVersion)
        check::addFinding(report,
            {"version-unexpected", settings.versionFile,
                "publishes " + version::display(*published) + " where "
                    + version::display(*options.expectVersion) + " should be live: players are offered "
                    + (*published < *options.expectVersion
                            ? "an older release (rolled back, or a stale upload)"
                            : "a release you did not expect")
                    + ", or nothing new",
                "upload the version file of " + version::display(*options.expectVersion)
                    + " and its signature again, last"});
    checkGameArchives(context, published);
    if (!settings.authMethod.empty())
        checkPrivateArchives(context);
    checkTexts(context);
    return report;
}

} // namespace publish::check
