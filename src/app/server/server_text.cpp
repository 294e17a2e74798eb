/*
 * Fetches a text file from the game's server and turns each failure into a box. Callers get either
 * valid UTF-8 or nothing, and in the latter case the user has already been told. A fetch cancelled
 * because the program is ending goes to gui::close instead, without a box.
 */
#include "server/server_text.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "texts/box_texts.h"

namespace server {

std::string fetchFailureText(const std::string& file, const http::Failure& failure)
{
    using http::FailureKind;
    // Status 404 without a reason phrase ends in "404"; with the reason "Not Found" the next
    // branch shows that phrase and leaves the number out.
    if (failure.kind == FailureKind::Status && failure.reason.empty())
        return "Server could not fulfill the request.\n\n" + std::to_string(failure.status);
    if (failure.kind == FailureKind::Status)
        return boxTexts::fetchFailed(file) + "\n\n" + failure.reason;
    if (failure.kind == FailureKind::BrokenBody || failure.kind == FailureKind::TooLarge)
        return "The remote server's " + file + " information file could not be received completely.\n\n"
            + failure.description;
    return boxTexts::fetchFailed(file) + "\n\n" + failure.description;
}

std::optional<std::string> fetchText(const std::string& file, QWidget* parent)
{
    const config::Settings& settings = config::get();
    auto body = http::get(config::serverAddress(settings, file), http::textLimits(), gui::ending);
    // Tested before the general failure branch, which would otherwise show an error box while the
    // program is ending.
    if (!body && body.error().kind == http::FailureKind::Cancelled)
        gui::close();
    if (!body) {
        gui::showError(fetchFailureText(file, body.error()), parent);
        return std::nullopt;
    }
    if (!files::isUtf8(*body)) {
        gui::showError(
            "The remote server's " + file + " information file is not valid UTF-8 text." + gui::contactLine(),
            parent);
        return std::nullopt;
    }
    return std::move(*body);
}

} // namespace server
