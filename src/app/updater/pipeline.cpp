#include "updater/pipeline.h"

#include "channel/build_record.h"
#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "updater/download.h"
#include "updater/failure_texts.h"
#include "updater/release_signature.h"
#include "updater/state.h"
#include "version/version.h"
#include "zip/zip.h"

#include <utility>

namespace updater {

namespace {

std::function<std::optional<std::uint64_t>()> freeSpaceProbe;
std::optional<http::Limits> downloadLimitsOverride;

struct Archive {
    std::string name;
    std::string labelSuffix; // " (v19)", " (v19.5)" or nothing
    std::filesystem::path target;
    SignedRole signedAs; // what its signature must state, when releases are signed
    std::function<void(const signature::Statement&)> checkSigned; // ChannelSteps::checkSigned
};

// The archive's role, by the first setting its name equals: core, patch, or a private archive,
// which goes to `privateTarget`, or to the channel folder when that is empty. A private archive
// is signed as the private core when its name is privateCoreArchive, else as the private patch.
Archive describe(const std::string& name, const std::filesystem::path& privateTarget)
{
    using signature::Kind;
    const config::Settings& settings = config::get();
    if (name == settings.coreArchive) {
        const std::string whole = version::whole(remoteVersion());
        return {name, " (v" + whole + ")", ".", {Kind::Core, whole}, {}};
    }
    if (name == settings.patchArchive) {
        const std::string decimal = version::display(remoteVersion());
        return {name, " (v" + decimal + ")", ".", {Kind::Patch, decimal}, {}};
    }
    return {name, "",
        privateTarget.empty() ? std::filesystem::path(settings.privateBuildChannelName) : privateTarget,
        {name == settings.privateCoreArchive ? Kind::PrivateCore : Kind::PrivatePatch,
            settings.privateBuildChannelName},
        {}};
}

// "Downloading latest x.zip (v19) archive.", "Extracting x.zip archive." and the like.
std::string phase(const std::string& verb, const Archive& archive)
{
    return verb + " " + archive.name + archive.labelSuffix + " archive.";
}

// Downloads the archive and returns its file, open: what was written (and, for a signed
// release, checked) is what the guard and the extraction read, whatever its name leads to by then.
files::Fd download(const Archive& archive, plan::Share share)
{
    gui::setProgressLabel(phase("Downloading latest", archive));
    const http::Limits limits = downloadLimitsOverride.value_or(http::downloadLimits());
    std::optional<signature::Statement> signedFor = fetchSignature(archive.name, archive.signedAs, limits);
    if (signedFor && archive.checkSigned)
        archive.checkSigned(*signedFor);
    return downloadArchive({.name = archive.name,
        .signedFor = std::move(signedFor),
        .share = share,
        .limits = limits,
        .freeSpace = freeSpaceProbe});
}

void install(const Archive& archive, const files::Fd& file)
{
    gui::setProgressLabel(phase("Extracting", archive));

    // The self-update guard: every name is checked before anything is written; in the game
    // folder, a member that would land on the archive being read is refused as well. The version
    // file of a core or patch archive is written last, so that it tells of a finished install only.
    // In the channel folder, a member that would land on the folder's record is refused too.
    const std::string& program = programName();
    const bool gameFolder = archive.target == ".";
    const std::string ownName = gameFolder ? archive.name : std::string();
    bool takesRecord = false;
    const auto refuse = [&](std::string_view name) {
        takesRecord = takesRecord
            || (!gameFolder
                && (zip::landsOn(name, buildRecord::fileName)
                    || zip::landsOn(name, buildRecord::temporaryFileName)));
        return zip::overwritesProgram(name, program) || zip::landsOn(name, ownName) || takesRecord;
    };
    const auto extracted = zip::extractAll(zip::LentArchive{file.fd, archive.name}, archive.target,
        {.cancelled = [] { return gui::ending(); },
            .refuse = refuse,
            .commitLast = gameFolder ? config::get().versionFile : std::string(),
            .flush = true});
    if (!extracted && takesRecord)
        gui::fail(extractFailureText(archive.name,
            {zip::ErrorKind::Other,
                "a member would land on " + std::string(buildRecord::fileName) + ", the record of the "
                    + config::get().privateBuildChannelName + " build folder"},
            gui::contactLine()));
    if (!extracted && extracted.error().kind == zip::ErrorKind::Refused) {
        gui::showWarning("Warning: this update must be manually installed. Please extract the " + archive.name
            + " archive directly into the game directory.");
        gui::close();
    }
    // A failure the player's ending may have caused is no failure to report.
    if (!extracted && extracted.error().kind == zip::ErrorKind::Other && gui::ending())
        gui::close();
    if (!extracted) {
        // The box names the damage; libarchive's own reason goes to the terminal and the details.
        const std::string text = extractFailureText(archive.name, extracted.error(), gui::contactLine());
        if (extracted.error().kind == zip::ErrorKind::Corrupted)
            gui::failWithReason(text, archive.name, extracted.error().detail);
        gui::fail(text);
    }
    gui::raiseProgress(5);

    gui::setProgressLabel(phase("Deleting", archive));
    // Only the file extracted is deleted: a name that no longer leads to it (nothing there, or
    // another file or a link in its place) is left as it is, and the archive is not found.
    if (!files::isOpenFile(archive.name, file))
        gui::fail("Local archive " + archive.name + " cannot be found." + gui::contactLine());
    // The record first: an archive left without one is never continued, only made anew.
    forgetDownload(archive.name);
    if (const auto removed = files::removeFile(archive.name); !removed)
        gui::fail("Local archive " + archive.name + " could not be deleted: " + removed.error() + "."
            + gui::contactLine());
    gui::raiseProgress(5);
}

} // namespace

void updateAction(const std::string& updateTarget, plan::Share share, const ChannelSteps& channel)
{
    Archive archive = describe(updateTarget, channel.target);
    archive.checkSigned = channel.checkSigned;
    const files::Fd file = download(archive, share);
    if (channel.beforeExtraction)
        channel.beforeExtraction();
    install(archive, file);
}

void setFreeSpaceProbe(std::function<std::optional<std::uint64_t>()> probe)
{
    freeSpaceProbe = std::move(probe);
}

void setDownloadLimits(const http::Limits& limits)
{
    downloadLimitsOverride = limits;
}

} // namespace updater
