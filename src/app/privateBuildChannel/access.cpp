#include "privateBuildChannel/access.h"

#include "channel/access_list.h"
#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/window.h"
#include "platform/login.h"
#include "server/server_text.h"

namespace privateBuildChannel {

std::string authorizationTitle()
{
    return config::get().privateBuildChannelName + " Authorization";
}

std::vector<std::string> fetchAccessList(QWidget* parent)
{
    const auto body = server::fetchText(config::get().passwordFile, parent);
    // fetchText has already shown its box. The dereference below relies on gui::close not
    // returning, as does the [[noreturn]] of failConfiguration.
    if (!body)
        gui::close();
    return accessList::read(*body);
}

std::string currentLogin(QWidget* parent)
{
    const auto login = platform::loginName();
    if (!login) {
        gui::showError(
            "The login name of this user cannot be told: " + login.error() + "." + gui::contactLine(),
            parent);
        gui::close();
    }
    return *login;
}

void showResetWarning()
{
    const config::Settings& settings = config::get();
    const std::string& game = settings.gameTitle;
    const std::string& channel = settings.privateBuildChannelName;
    gui::showBox(gui::BoxKind::Warning, authorizationTitle(),
        "Authorization status for the " + game + " " + channel + " build channel has been reset by the "
            + game + " developers.\n\nYou will need to reauthorize this computer at a later date.",
        gui::mainWindow());
}

void failConfiguration(QWidget* parent)
{
    gui::showError(
        "Error: the encryption key in the program configuration cannot be used." + gui::contactLine(),
        parent);
    gui::close();
}

} // namespace privateBuildChannel
