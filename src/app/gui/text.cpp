/*
 * Turns UTF-8 bytes into Qt text and escapes window titles.
 */
#include "gui/text.h"

#include <QStringDecoder>
#include <QWidget>

namespace gui {

QString fromUtf8(std::string_view utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

void setTitle(QWidget* window, QString title)
{
    // "Mod[*]" is stored as "Mod[*][*]", which Qt shows as "Mod[*]".
    window->setWindowTitle(title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
}

} // namespace gui
