#pragma once

#include <functional>

// How the program ends and how work moves between threads.
namespace gui {

// Thrown by close() to unwind the current thread's work back to its entry point, which then
// ends the event loop. Never caught anywhere else.
struct ProgramEnd {};

// Ends the program with exit status 0. Never returns: on the GUI thread or a worker, the
// current work unwinds to its entry point and the event loop stops.
[[noreturn]] void close();

// True once the program has begun to end; long work polls it to stop early.
bool ending();

// From now on SIGTERM, SIGINT and SIGHUP set the ending flag instead of their default action,
// and are remembered for endOnSignals. Call first, before the display is opened, so that a
// signal while the display connects ends the program as any other does, with status 0.
void catchEndSignals();

// From now on the signals that catchEndSignals caught, since then too, end the program as Close
// does: long work stops at its next check, and the event loop (or a box shown on the GUI thread)
// ends. Call once the application exists, on the GUI thread.
void endOnSignals();

// Runs a command on the GUI thread; close() inside it ends the event loop.
void runCommand(const std::function<void()>& command);

// Starts a worker thread for one long operation, without waiting for an earlier one. close()
// inside it ends that worker and the event loop.
void startWorker(std::function<void()> work);

// Whether a worker's operation is still running.
bool workerRunning();

// Called after the event loop has ended: lets a running worker stop at its next check, then
// ends the process at once if it does not, so the exit status is always 0.
void finishWorkers();

// Clears the ending flag so the program can start again in the same process (tests).
void resetForNextRun();

// Runs `task` on the GUI thread: at once when called there, otherwise queued behind every
// change this thread asked for before (never blocking the caller).
void onGuiThread(std::function<void()> task);

// Runs `task` on the GUI thread and waits for it to return.
void onGuiThreadAndWait(const std::function<void()>& task);

} // namespace gui
