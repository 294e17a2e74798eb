#include "gui/lifecycle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <tuple>
#include <unistd.h>

namespace gui {

namespace {

std::atomic<bool> endingFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the ending flag");
// The self-pipe: the signal handler writes a byte, the GUI thread reads it.
int signalPipe[2] = {-1, -1};
// The latest worker; each deletes itself once finished.
QPointer<QThread> worker;

// Asks the event loop to stop; safe from any thread.
void requestQuit()
{
    endingFlag = true;
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool onGui()
{
    return QThread::currentThread() == qApp->thread();
}

// Only async-signal-safe work: the flag, so that long work stops at once, even while the GUI
// thread waits in a fetch, and a byte that wakes the GUI thread for the rest.
void onEndSignal(int)
{
    const int saved = errno;
    endingFlag = true;
    const char byte = 1;
    std::ignore = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void close()
{
    endingFlag = true;
    throw ProgramEnd{};
}

bool ending()
{
    return endingFlag;
}

void catchEndSignals()
{
    if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    // A second signal takes the default action: it ends a program that is stuck before it could
    // notice the first, which is safe since the version file is written last.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

void endOnSignals()
{
    static bool watching = false;
    if (signalPipe[0] < 0 || watching)
        return;
    watching = true;
    // A byte written before the notifier existed wakes it as soon as the event loop runs.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {}
        runCommand([] { close(); });
    });
}

void runCommand(const std::function<void()>& command)
{
    try {
        command();
    } catch (const ProgramEnd&) {
        requestQuit();
    }
}

void startWorker(std::function<void()> work)
{
    // A finished worker is released by its own finished signal: the GUI thread never waits for
    // a worker, which may itself be waiting for the GUI thread.
    QThread* thread = QThread::create([work = std::move(work)] { runCommand(work); });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    worker = thread;
    thread->start();
}

bool workerRunning()
{
    return worker && worker->isRunning();
}

void finishWorkers()
{
    endingFlag = true;
    if (!worker)
        return;
    // A worker waiting in a transfer or an extraction notices the end within a moment; one
    // held by something else must not keep the process alive.
    if (!worker->wait(QDeadlineTimer(5000))) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // The event loop has ended, so its deleteLater may never run.
    delete worker.data();
}

void resetForNextRun()
{
    endingFlag = false;
}

void onGuiThread(std::function<void()> task)
{
    if (onGui())
        task();
    else
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

void onGuiThreadAndWait(const std::function<void()>& task)
{
    if (onGui())
        task();
    else
        QMetaObject::invokeMethod(qApp, task, Qt::BlockingQueuedConnection);
}

} // namespace gui
