#include "updater/private_build.h"

#include "channel/build_record.h"
#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/text.h"
#include "gui/window.h"
#include "privateBuildChannel/status.h"
#include "updater/pipeline.h"
#include "updater/release_signature.h"
#include "updater/state.h"
#include "updater/versions.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>

namespace updater {

namespace {

std::function<void(std::string_view)> stepHook; // tests only

void step(std::string_view name)
{
    if (stepHook)
        stepHook(name);
}

const std::string& channelName()
{
    return config::get().privateBuildChannelName;
}

std::filesystem::path channelFolder()
{
    return config::get().privateBuildChannelName;
}

// The box that asks for the channel's core first.
void askForCore()
{
    gui::showError("Error: please install the " + channelName() + " build core first.");
}

// A folder failure the pipeline does not cover: its box names the folder and the reason, and the
// program ends rather than leave the window in the busy state.
[[noreturn]] void failFolder(const std::string& what, const std::string& reason)
{
    gui::fail("The " + config::get().privateBuildChannelName + " build folder " + what + ".\n\n" + reason
        + "." + gui::contactLine());
}

// The end of an operation: the idle state, then the after-operation check's changes to the
// game's own update controls. The installed version is read first, so that a box of that reading
// comes while the operation is still busy; the changes then reach the GUI thread as one step,
// the worker's last, and no entry is enabled while the worker still has work to do.
void finishOperation(bool patchInstalled)
{
    const bool differs = getLocalVersion() != remoteVersion();
    const plan::ChannelEntries channel = privateBuildChannel::idleEntries();
    gui::onGuiThread([patchInstalled, differs, channel] {
        gui::enable(channel);
        if (patchInstalled)
            gui::setEntryEnabled(gui::Entry::PrivatePatch, false);
        if (differs)
            gui::setEntryEnabled(gui::Entry::Update, true);
        else
            gui::setUpdateButtonEnabled(false);
    });
}

// A hidden folder beside the channel folder: one rename on one file system moves a folder
// between the two names, and the leading dot and the suffix never make the channel's own name.
std::filesystem::path besideChannel(const std::string& suffix)
{
    std::filesystem::path channel = channelFolder();
    if (!channel.has_filename())
        channel = channel.parent_path(); // "Beta/"
    return channel.parent_path() / ("." + channel.filename().string() + suffix);
}

// Where the private core is unpacked before it becomes the channel folder.
std::filesystem::path stagingFolder()
{
    return besideChannel(".staging");
}

// Where the channel folder goes to be deleted, so that a deletion cut short never leaves a
// partial build under the channel's name.
std::filesystem::path removedFolder()
{
    return besideChannel(".removing");
}

// A folder that an earlier operation left to be deleted.
void clearLeftover(const std::filesystem::path& folder)
{
    if (const auto cleared = files::removeTree(folder); !cleared)
        failFolder("could not be prepared", cleared.error());
}

// With signed releases: the statement of the archive about to be downloaded, held against what
// the channel's record names, so that nobody without the key can move the build back to an older
// signed archive. Its signing time is what the record will name.
std::function<void(const signature::Statement&)> refuseOlder(
    const std::optional<buildRecord::Record>& installed, buildRecord::Installed& archive, bool patch)
{
    return [&installed, &archive, patch](const signature::Statement& signedFor) {
        if (installed) {
            if (const auto older = buildRecord::rollBack(*installed, patch, signedFor.signedAt))
                failSignature(archive.archive, *older);
        }
        archive.signedAt = signedFor.signedAt;
    };
}

// Writes the channel's record in `folder`. Once it has its name, a folder that cannot be
// flushed loses nothing that counts: at worst a power cut brings the earlier record back, and
// a record that does not say complete has the core offered again.
void writeRecord(const std::filesystem::path& folder, const buildRecord::Record& record)
{
    const auto written = buildRecord::write(folder, record);
    if (!written && !(written.error().replaced && record.complete))
        failFolder("could not be written to disk", written.error().detail);
}

// The private core goes to the staging folder, which becomes the channel folder only once the
// archive is unpacked, on the disk and recorded: the channel folder never holds a partial one.
// What stood at the channel's name (a build of unknown state) is moved aside only then, so that
// its record still guards against an older core until the new one is in place.
void installPrivateCore(const buildRecord::Channel& before)
{
    const config::Settings& settings = config::get();
    const std::filesystem::path staging = stagingFolder();
    clearLeftover(staging);
    clearLeftover(removedFolder());
    if (const auto made = files::makeFolder(staging); !made)
        failFolder("could not be created", made.error());
    step("staging made");
    buildRecord::Installed core{settings.privateCoreArchive, std::nullopt};
    updateAction(settings.privateCoreArchive, plan::Share::Single,
        {.target = staging, .checkSigned = refuseOlder(before.record, core, false), .beforeExtraction = [] {
             step("downloaded");
         }});
    step("extracted");
    writeRecord(staging, {.complete = true, .core = core, .patch = std::nullopt});
    step("recorded");
    if (before.state != buildRecord::State::Absent) {
        if (const auto moved = files::renameWithoutReplacing(channelFolder(), removedFolder()); !moved)
            failFolder("could not be replaced", moved.error());
        step("moved aside");
    }
    if (const auto placed = files::renameWithoutReplacing(staging, channelFolder()); !placed)
        failFolder("could not be put in place", placed.error());
    step("put in place");
    // Installed from here on: a game folder that cannot be flushed may lose the new name at a
    // power cut, which leaves no channel folder and the core offered again.
    std::ignore = files::syncFolder(files::folderOf(channelFolder()));
    step("game folder flushed");
    std::ignore = files::removeTree(removedFolder()); // else removed by the next operation
}

// The patch is unpacked into the channel folder itself, so its record says "in progress" from
// before the first member until every member is on the disk.
void installPrivatePatch(buildRecord::Record record)
{
    const config::Settings& settings = config::get();
    clearLeftover(removedFolder());
    const std::optional<buildRecord::Record> installed = record;
    buildRecord::Installed patch{settings.privatePatchArchive, std::nullopt};
    const auto markInProgress = [&record] {
        step("downloaded");
        buildRecord::Record marked = record;
        marked.complete = false;
        writeRecord(channelFolder(), marked);
        step("marked in progress");
    };
    step("started");
    updateAction(settings.privatePatchArchive, plan::Share::Single,
        {.target = {},
            .checkSigned = refuseOlder(installed, patch, true),
            .beforeExtraction = markInProgress});
    step("extracted");
    record.patch = patch;
    record.complete = true;
    writeRecord(channelFolder(), record);
    step("recorded");
}

void beginInstall()
{
    gui::disable();
    gui::setEntryEnabled(gui::Entry::Update, false);
    gui::setProgress(0);
}

void installedLabel(const std::string& archive)
{
    gui::setProgressLabel("Latest " + channelName() + " build " + archive + " is now installed!");
}

} // namespace

void privateCore()
{
    const buildRecord::Channel before = buildRecord::read(channelFolder());
    if (before.state == buildRecord::State::Installed) {
        gui::showError("Error: you cannot install the " + channelName()
            + " build without removing the previous version first.");
        return;
    }
    beginInstall();
    gui::startWorker([before] {
        installPrivateCore(before);
        installedLabel(config::get().privateCoreArchive);
        finishOperation(false);
    });
}

void privatePatch()
{
    const buildRecord::Channel before = buildRecord::read(channelFolder());
    if (before.state != buildRecord::State::Installed) {
        askForCore();
        return;
    }
    beginInstall();
    gui::startWorker([record = *before.record] {
        installPrivatePatch(record);
        installedLabel(config::get().privatePatchArchive);
        finishOperation(true);
    });
}

// The channel folder leaves its name in one flushed rename before anything in it is deleted, so
// an ending at any moment leaves either the whole build or none under that name.
void removePrivate()
{
    if (!files::exists(channelFolder())) {
        askForCore();
        return;
    }
    gui::disable();
    gui::setProgress(0);
    clearLeftover(removedFolder());
    step("leftover cleared");
    if (const auto moved = files::renameWithoutReplacing(channelFolder(), removedFolder()); !moved)
        failFolder("could not be removed", moved.error());
    step("moved aside");
    if (const auto synced = files::syncFolder(files::folderOf(channelFolder())); !synced)
        failFolder("could not be removed", synced.error());
    step("flushed");
    if (const auto removed = files::removeTree(removedFolder()); !removed)
        failFolder("could not be removed completely", removed.error());
    step("deleted");
    gui::setProgressLabel("Successfully removed the " + channelName() + " build.");
    gui::setProgress(100);
    finishOperation(false);
}

void setStepHook(std::function<void(std::string_view step)> hook)
{
    stepHook = std::move(hook);
}

} // namespace updater
