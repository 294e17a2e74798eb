#include "gui/lifecycle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace gui {

namespace {

std::atomic<bool> endingFlag{false};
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
