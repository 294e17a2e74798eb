/*
 * Turns UTF-8 texts into a Box and presents it on the GUI thread, through a QMessageBox or a
 * replacement handler. The shorthands and both failure functions go through showBox, which may
 * throw ProgramEnd by way of close(), so code after a call may not run.
 */
#include "gui/boxes.h"

#include "config/settings.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "texts/box_texts.h"

#include <QMessageBox>

#include <algorithm>
#include <cstdio>

namespace gui {

namespace {

// Read on the GUI thread, so set it there or before a worker starts.
std::function<void(const Box&)> boxHandler;

void present(const Box& box)
{
    if (boxHandler) {
        boxHandler(box);
        return;
    }
    QMessageBox message(box.parent);
    message.setIcon(box.kind == BoxKind::Information ? QMessageBox::Information
            : box.kind == BoxKind::Warning           ? QMessageBox::Warning
                                                     : QMessageBox::Critical);
    setTitle(&message, box.title);
    // Qt's default format guesses, and would render text that looks like HTML as markup.
    message.setTextFormat(Qt::PlainText);
    message.setText(box.text);
    if (!box.details.isEmpty())
        message.setDetailedText(box.details); // always plain text
    message.setStandardButtons(QMessageBox::Ok);
    message.exec();
}

} // namespace

void showBox(BoxKind kind, const std::string& title, const std::string& text, QWidget* parent,
    const std::string& details)
{
    // Once the program is ending (Close, or a signal that ended a box's own loop), no box is
    // shown or waited for: the work that asked for it ends instead.
    if (ending())
        close();
    const Box box{kind, fromUtf8(title), fromUtf8(text), parent, fromUtf8(details)};
    // Capturing by reference is sound because this call blocks until present returns.
    onGuiThreadAndWait([&box] { present(box); });
    // Checked here, not in present, so that ProgramEnd unwinds the calling thread's work and not
    // Qt's event dispatch.
    if (ending())
        close();
}

void showError(const std::string& text)
{
    showError(text, mainWindow());
}

void showError(const std::string& text, QWidget* parent)
{
    showBox(BoxKind::Error, "Kestrin Error", text, parent);
}

void showWarning(const std::string& text)
{
    showBox(BoxKind::Warning, "Kestrin Warning", text, mainWindow());
}

void fail(const std::string& text, const std::string& details)
{
    showBox(BoxKind::Error, "Kestrin Error", text, mainWindow(), details);
    close();
}

void failWithReason(const std::string& text, const std::string& where, std::string reason)
{
    // Replaced one for one: "a\r\nb" becomes "a", two spaces, "b".
    std::ranges::replace_if(
        reason, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::fprintf(stderr, "Kestrin: %s: %s\n", where.c_str(), reason.c_str());
    fail(text, where + ": " + reason);
}

std::string contactLine()
{
    return boxTexts::contactLine(config::get().gameTitle);
}

void setBoxHandler(std::function<void(const Box&)> handler)
{
    // An empty function brings the real boxes back.
    boxHandler = std::move(handler);
}

} // namespace gui
