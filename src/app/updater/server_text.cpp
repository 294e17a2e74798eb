#include "updater/server_text.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/text.h"
#include "net/fetch_failure.h"
#include "net/http.h"

namespace updater {

std::optional<QString> fetchServerText(const std::string& file, QWidget* parent)
{
    const config::Settings& settings = config::get();
    const auto body = http::get(config::serverAddress(settings, file));
    if (!body) {
        gui::showError(gui::fromUtf8(http::fetchFailureMessage(file, body.error())), parent);
        return std::nullopt;
    }
    if (!files::isUtf8(*body)) {
        gui::showError(gui::fromUtf8("The remote server's " + file
                           + " information file is not valid UTF-8 text." + gui::contactLine()),
            parent);
        return std::nullopt;
    }
    // Decoded whole: a byte-order mark at the start is part of the text, not skipped.
    return gui::fromUtf8(*body);
}

} // namespace updater
