#pragma once

#include <QString>

#include <string_view>

class QWidget;

namespace gui {

// The text of a widget or a box from UTF-8 bytes, every character kept: a byte-order mark at
// the start is shown like any other character, where QString::fromStdString drops it. The one
// way the program turns its settings and the server's texts into Qt text.
QString fromUtf8(std::string_view utf8);

// Sets a window's title as written: Qt reads "[*]" in a title as the place of the "modified"
// mark and hides it; each is doubled, which Qt shows as one.
void setTitle(QWidget* window, QString title);

} // namespace gui
