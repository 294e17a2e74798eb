#pragma once

#include <QMainWindow>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QWidget;

// The main window, its menus and widgets. Every setter may be called from any thread: from a
// worker the change is carried out on the GUI thread, in the order the worker made it.
namespace gui {

// Menu entries. `Update` is the first entry of "Actions", whatever its label.
enum class Entry {
    Update,
    DisplayMessages,
    ViewChangelog,
    DownloadCore,
    DownloadPatch,
    Close,
    Authorization,
    PrivateCore,
    PrivatePatch,
    RemovePrivate,
    AboutGame,
    AboutKestrin,
};

// Builds and shows the main window from the loaded settings.
void build();

// Destroys the window and every window it owns.
void teardown();

QMainWindow* mainWindow();

// The entry's action, or null when the channel menu does not exist (tests and binding).
QAction* entry(Entry which);

// Gives an entry or the update button its command (run on the GUI thread).
void bindEntry(Entry which, std::function<void()> command);
void bindUpdateButton(std::function<void()> command);

void setEntryEnabled(Entry which, bool enabled);
void setUpdateButtonEnabled(bool enabled);
// Labels are UTF-8, shown as plain text.
// Relabels the update entry and the update button together.
void setUpdateLabel(const std::string& label);

void setVersionLabels(const std::string& local, const std::string& remote);
void setLocalVersionLabel(const std::string& text);
void setProgressLabel(const std::string& text);
void setProgress(int value);
// Adds to the bar's current value.
void raiseProgress(int points);
// The progress as recorded (GUI thread): it may end a point or two above the bar's 100.
int progress();

// Tests: every change of the progress label, the bar or a control's enabled state is reported
// to `observer` on the GUI thread as (control name, new value), in the order carried out. The
// version labels and the update label are not reported.
void setChangeObserver(std::function<void(const QString& control, const QString& value)> observer);

// Opens an address in the default web browser; the result is not checked.
void openUrl(const std::string& address);
// Tests: addresses are handed to `opener` instead of the browser.
void setUrlOpener(std::function<void(const QString&)> opener);

} // namespace gui
