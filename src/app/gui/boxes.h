#pragma once

#include <QString>

#include <functional>
#include <string>

class QWidget;

// Modal message boxes: every box of the program goes through showBox.
namespace gui {

enum class BoxKind { Information, Warning, Error };

struct Box {
    BoxKind kind;
    QString title;
    QString text;
    QWidget* parent; // the main window, an authorization window, or none
    // The reason behind the text, for a player's report: shown under "Show Details...", which
    // lets it be copied. Empty: none.
    QString details;
};

// Shows a modal box and returns once the user has dismissed it. From a worker, the GUI
// thread shows it and the worker waits. Title and text are UTF-8, always shown as plain text.
// Once the program is ending it shows nothing and ends the caller's work with close().
void showBox(BoxKind kind, const std::string& title, const std::string& text, QWidget* parent,
    const std::string& details = {});

// Shorthands for the standard titles, with the main window as parent unless one is given.
void showError(const std::string& text);
void showError(const std::string& text, QWidget* parent);
void showWarning(const std::string& text);

// Shows an error box (main window as parent), with `details` when given, then ends the program
// with close().
[[noreturn]] void fail(const std::string& text, const std::string& details = {});

// The same, for a failure whose reason the box does not tell: the reason goes, on one line, to
// standard error as "Kestrin: {where}: {reason}" and into the box's details as
// "{where}: {reason}", so that a player who never sees the terminal can copy it into a report.
[[noreturn]] void failWithReason(const std::string& text, const std::string& where, std::string reason);

// "\n\nContact the {gameTitle} developers.": the closing line of most error boxes.
std::string contactLine();

// Tests: every box is handed to `handler` on the GUI thread instead of being shown.
void setBoxHandler(std::function<void(const Box&)> handler);

} // namespace gui
