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
};

// Shows a modal box and returns once the user has dismissed it. From a worker, the GUI
// thread shows it and the worker waits. Title and text are UTF-8, always shown as plain text.
// Once the program is ending it shows nothing and ends the caller's work with close().
void showBox(BoxKind kind, const std::string& title, const std::string& text, QWidget* parent);

// Shorthands for the standard titles, with the main window as parent unless one is given.
void showError(const std::string& text);
void showError(const std::string& text, QWidget* parent);
void showWarning(const std::string& text);

// Shows an error box (main window as parent), then ends the program with close().
[[noreturn]] void fail(const std::string& text);

// "\n\nContact the {gameTitle} developers.": the closing line of most error boxes.
std::string contactLine();

// Tests: every box is handed to `handler` on the GUI thread instead of being shown.
void setBoxHandler(std::function<void(const Box&)> handler);

} // namespace gui
