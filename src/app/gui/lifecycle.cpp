#include "gui/lifecycle.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace gui {

namespace {

std::atomic<bool> endingFlag{false};
std::unique_ptr<QThread> worker;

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
    // The previous worker has finished (one operation at a time); release it first.
    if (worker) {
        worker->wait();
        worker.reset();
    }
    worker.reset(QThread::create([work = std::move(work)] { runCommand(work); }));
    worker->start();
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
    worker.reset();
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
