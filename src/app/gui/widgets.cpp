/*
 * Makes small widgets and puts them into grid cells, with optional padding. They are created
 * without a parent and get one when a layout takes them.
 */
#include "gui/widgets.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

namespace gui {

void place(QGridLayout* grid, QWidget* widget, int row, int column, int rowSpan, int columnSpan,
    Qt::Alignment alignment, QMargins padding)
{
    if (padding.isNull()) {
        grid->addWidget(widget, row, column, rowSpan, columnSpan, alignment);
        return;
    }
    auto* holder = new QWidget;
    auto* box = new QHBoxLayout(holder);
    // The margins run left, top, right, bottom: {0, 10, 0, 10} leaves 10 pixels above and below.
    box->setContentsMargins(padding);
    box->setSpacing(0);
    box->addWidget(widget);
    grid->addWidget(holder, row, column, rowSpan, columnSpan, alignment);
}

QFrame* spacerFrame(const char* name, int width, int height)
{
    auto* frame = new QFrame;
    frame->setObjectName(QString::fromLatin1(name));
    frame->setFixedSize(width, height);
    return frame;
}

QFrame* separator()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* label(const QString& content, const char* name)
{
    auto* widget = new QLabel(content);
    // Without this QLabel guesses the format, and text that looks like HTML would be rendered as
    // markup.
    widget->setTextFormat(Qt::PlainText);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace gui
