#include "gui/boxes.h"

#include "config/settings.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "texts/box_texts.h"

#include <QMessageBox>

namespace gui {

namespace {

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
    message.setTextFormat(Qt::PlainText);
    message.setText(box.text);
    message.setStandardButtons(QMessageBox::Ok);
    message.exec();
}

} // namespace

void showBox(BoxKind kind, const std::string& title, const std::string& text, QWidget* parent)
{
    // Once the program is ending (Close, or a signal that ended a box's own loop), no box is
    // shown or waited for: the work that asked for it ends instead.
    if (ending())
        close();
    const Box box{kind, fromUtf8(title), fromUtf8(text), parent};
    onGuiThreadAndWait([&box] { present(box); });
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

void fail(const std::string& text)
{
    showError(text);
    close();
}

std::string contactLine()
{
    return boxTexts::contactLine(config::get().gameTitle);
}

void setBoxHandler(std::function<void(const Box&)> handler)
{
    boxHandler = std::move(handler);
}

} // namespace gui
