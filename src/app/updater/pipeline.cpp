#include "updater/pipeline.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "texts/box_texts.h"
#include "updater/state.h"
#include "version/version.h"
#include "zip/zip.h"

#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace updater {

namespace {

std::function<std::optional<std::uint64_t>()> freeSpaceProbe;
std::optional<http::Limits> downloadLimitsOverride;

struct Archive {
    std::string name;
    std::string labelSuffix; // " (v19)", " (v19.5)" or nothing
    std::filesystem::path target;
};

// The archive's role, by the first setting its name equals: core, patch, or a private archive.
Archive describe(const std::string& name)
{
    const config::Settings& settings = config::get();
    if (name == settings.coreArchive)
        return {name, " (v" + version::whole(remoteVersion()) + ")", "."};
    if (name == settings.patchArchive)
        return {name, " (v" + version::display(remoteVersion()) + ")", "."};
    return {name, "", settings.privateBuildChannelName};
}

// "Downloading latest x.zip (v19) archive.", "Extracting x.zip archive." and the like.
QString phase(const std::string& verb, const Archive& archive)
{
    return gui::fromUtf8(verb + " " + archive.name + archive.labelSuffix + " archive.");
}

std::string systemError(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

void download(const Archive& archive, plan::Share share)
{
    gui::setProgressLabel(phase("Downloading latest", archive));

    files::Fd file; // the archive on disk, written through the kernel in the pieces curl delivers
    std::optional<std::string> saveError;
    plan::ChunkCounter counter{.chunk = 1};
    bool announced = false;

    http::Sink sink;
    sink.begin = [&](std::optional<std::uint64_t> length) -> std::optional<std::string> {
        file = files::Fd(::open(archive.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file) {
            saveError = systemError("cannot create the file", errno);
            return saveError;
        }
        if (length) {
            announced = true;
            counter.chunk = plan::chunkSize(*length, share);
            const auto space = freeSpaceProbe ? freeSpaceProbe() : files::freeSpace(".");
            if (space && *length > *space)
                gui::showWarning(
                    QStringLiteral("Warning: your hard drive may not have enough space for this download."));
        }
        return std::nullopt;
    };
    sink.data = [&](std::span<const char> piece) -> std::optional<std::string> {
        const char* at = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            const ssize_t written = ::write(file.fd, at, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                saveError = systemError("cannot write the file", errno);
                return saveError;
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        if (announced) {
            if (const std::uint64_t chunks = counter.append(piece.size()))
                gui::raiseProgress(static_cast<int>(chunks));
        }
        return std::nullopt;
    };
    sink.cancelled = [] { return gui::ending(); };

    const auto result = http::stream(config::serverAddress(config::get(), archive.name),
        downloadLimitsOverride.value_or(http::downloadLimits()), sink);
    if (!result) {
        const http::Failure& failure = result.error();
        const std::string contact = gui::contactLine();
        if (failure.kind == http::FailureKind::Cancelled)
            gui::close();
        if (saveError)
            gui::fail("The " + archive.name + " archive could not be saved: " + *saveError + "." + contact);
        switch (failure.kind) {
        case http::FailureKind::Status:
            gui::fail("HTTP error: #" + failure.description + "." + contact);
        case http::FailureKind::Connection:
            gui::fail("Connection error. " + contact);
        case http::FailureKind::TooManyRedirects:
            gui::fail("Server connection exceeded maximum number of redirects." + contact);
        case http::FailureKind::Timeout:
            gui::fail("Server connection timed out, try again later.");
        case http::FailureKind::BrokenBody:
            gui::fail("The download of the " + archive.name
                + " archive was interrupted: " + failure.description + "." + contact);
        default:
            gui::fail("Error: " + failure.description + "." + contact);
        }
    }

    if (announced) {
        if (counter.finish())
            gui::raiseProgress(1);
    } else {
        gui::raiseProgress(plan::unannouncedPoints(share));
    }
    const int fd = std::exchange(file.fd, -1);
    if (fd >= 0 && ::close(fd) != 0)
        gui::fail("The " + archive.name + " archive could not be saved: "
            + systemError("cannot close the file", errno) + "." + gui::contactLine());
}

[[noreturn]] void failArchive(const Archive& archive, const zip::Error& error)
{
    const std::string local = "Local archive " + archive.name;
    switch (error.kind) {
    case zip::ErrorKind::Missing:
        gui::fail(local + " cannot be found." + gui::contactLine());
    case zip::ErrorKind::Corrupted:
        gui::fail(boxTexts::corruptedArchive(archive.name) + gui::contactLine());
    case zip::ErrorKind::PermissionDenied:
        gui::fail(local
            + " contains files currently being used by other programs or that the program cannot overwrite (including hidden files)."
            + gui::contactLine());
    default:
        if (gui::ending())
            gui::close();
        gui::fail(local + " could not be extracted: " + error.detail + "." + gui::contactLine());
    }
}

void install(const Archive& archive)
{
    gui::setProgressLabel(phase("Extracting", archive));

    // The self-update guard: every name is checked before anything is written.
    const std::string program = programName();
    const auto extracted = zip::extractAll(archive.name, archive.target,
        {.cancelled = [] { return gui::ending(); },
            .refuse = [&program](std::string_view name) { return zip::overwritesProgram(name, program); }});
    if (!extracted && extracted.error().kind == zip::ErrorKind::Refused) {
        gui::showWarning(gui::fromUtf8("Warning: this update must be manually installed. Please extract the "
            + archive.name + " archive directly into the game directory."));
        gui::close();
    }
    if (!extracted)
        failArchive(archive, extracted.error());
    gui::raiseProgress(5);

    gui::setProgressLabel(phase("Deleting", archive));
    if (!files::exists(archive.name))
        gui::fail("Local archive " + archive.name + " cannot be found." + gui::contactLine());
    if (const auto removed = files::removeFile(archive.name); !removed)
        gui::fail("Local archive " + archive.name + " could not be deleted: " + removed.error() + "."
            + gui::contactLine());
    gui::raiseProgress(5);
}

} // namespace

void updateAction(const std::string& updateTarget, plan::Share share)
{
    const Archive archive = describe(updateTarget);
    download(archive, share);
    install(archive);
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
