// Installs one archive headless through the program's own pipeline, for bench/run:
//   kestrin-bench-install <server folder URL> <archive name> <game directory> [threads]
//   kestrin-bench-install --threads      prints the default number of extraction threads
// The archive is downloaded into the game directory, checked by the self-update guard,
// extracted there and deleted, exactly as Install Game does for a core archive. Every box
// is printed and counts as a failure. `threads` 1 measures the single-threaded extraction.
// SIGTERM, SIGINT and SIGHUP end it as Close ends the program, leaving the partial download.
// Exit status: 0 installed, 1 a box was shown, 3 ended by a signal.
#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "platform/exit.h"
#include "platform/time_zone.h"
#include "updater/pipeline.h"
#include "updater/state.h"
#include "zip/zip.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char* argv[])
{
    if (argc == 2 && std::string(argv[1]) == "--threads") {
        std::printf("%u\n", zip::defaultThreads());
        return 0;
    }
    if (argc < 4 || argc > 5) {
        std::fprintf(
            stderr, "usage: %s <server folder URL> <archive name> <game directory> [threads]\n", argv[0]);
        return 2;
    }
    platform::leaveOpenSslToExit(); // as the program does at start
    platform::settleTimeZone();
    const std::string archive = argv[2];
    if (argc == 5)
        zip::setDefaultThreads(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));

    QCoreApplication application(argc, argv);
    gui::endOnSignals();

    config::Settings settings;
    settings.gameTitle = "Bench";
    settings.urlPath = argv[1];
    settings.versionFile = "version";
    settings.coreArchive = archive;
    settings.patchArchive = archive + ".patch";
    config::load(settings);
    updater::setStartValues(0, 1);
    updater::setProgramName("kestrin");
    std::filesystem::current_path(argv[3]);

    std::atomic<int> shown{0};
    gui::setBoxHandler([&shown](const gui::Box& box) {
        ++shown;
        std::fprintf(stderr, "box: %s\n", box.text.toUtf8().constData());
    });

    gui::startWorker([&archive] {
        updater::updateAction(archive, plan::Share::Single);
        gui::onGuiThread([] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    const bool ended = gui::ending(); // the pipeline called close: it failed
    gui::finishWorkers();
    if (shown > 0)
        return 1;
    return ended ? 3 : 0;
}
