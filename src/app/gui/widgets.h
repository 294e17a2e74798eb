#pragma once

#include <QMargins>
#include <QString>
#include <Qt>

class QFrame;
class QGridLayout;
class QLabel;
class QWidget;

// Small pieces both windows are built from.
namespace gui {

// Places a widget in the grid inside a transparent holder that gives it its padding, so the
// widget keeps its natural size.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int rowSpan, int columnSpan,
    Qt::Alignment alignment, QMargins padding = {});

// A named frame of a fixed size, laid under a group of widgets.
QFrame* spacerFrame(const char* name, int width, int height);

// A sunken horizontal line.
QFrame* separator();

// A label that shows its text as plain text.
QLabel* label(const QString& content, const char* name = "");

} // namespace gui
