#include "privateBuildChannel/auth_window.h"

#include "channel/access_list.h"
#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/lifecycle.h"
#include "gui/states.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "gui/window.h"
#include "privateBuildChannel/access.h"
#include "privateBuildChannel/channel_message.h"
#include "privateBuildChannel/notification.h"
#include "token/fernet.h"
#include "token/token_file.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

namespace privateBuildChannel {

void createAuthWindow()
{
    const config::Settings& settings = config::get();
    const QString channel = gui::fromUtf8(settings.privateBuildChannelName);

    // Qt::Window makes this a top-level window although it has a parent; the parent still owns it
    // and destroys it along with itself.
    auto* authWindow = new QWidget(gui::mainWindow(), Qt::Window);
    authWindow->setObjectName(QStringLiteral("authWindow"));
    // Closing also deletes the window, so each call of createAuthWindow builds a new one with
    // empty fields.
    authWindow->setAttribute(Qt::WA_DeleteOnClose);
    // Closing this window does not count towards Qt's quitting when the last window is closed.
    authWindow->setAttribute(Qt::WA_QuitOnClose, false);
    gui::setTitle(authWindow, channel + QStringLiteral(" Build Channel Authorization"));
    authWindow->resize(300, 250);

    auto* grid = new QGridLayout(authWindow);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    const Qt::Alignment top = Qt::AlignTop | Qt::AlignHCenter;
    const QMargins pad{0, 10, 0, 10};

    // Each section puts a spacer frame across two rows and both columns, then places its widgets
    // in the same cells. The frame is added first so that it lies beneath them. Rows 0-1 hold the
    // explanation, 3-4 the fields and 6-7 the buttons, with separators in rows 2 and 5.
    grid->addWidget(gui::spacerFrame("expFrame", 300, 50), 0, 0, 2, 2, top);
    QLabel* explanation = gui::label(QStringLiteral(
        "Please enter your information below in order to authorize your computer for the %1 build channel release. If successfully authorized, you may install and update the new build via the menubar. Your information may also be sent to the developer.")
                                         .arg(channel));
    // Must be set before heightForWidth is asked below, since the height wanted is that of the
    // text wrapped at 250 pixels.
    explanation->setWordWrap(true);
    explanation->setFixedWidth(250);
    // The grid would squeeze the wrapped text into the frame's 50 pixels; it keeps the height it
    // needs, and the window grows beyond its first 300 x 250 as far as that requires.
    explanation->setMinimumHeight(explanation->heightForWidth(250));
    gui::place(grid, explanation, 0, 0, 2, 2, Qt::AlignCenter, pad);
    grid->addWidget(gui::separator(), 2, 0, 1, 2, top);

    grid->addWidget(gui::spacerFrame("entryFrame", 300, 50), 3, 0, 2, 2, top);
    gui::place(grid, gui::label(QStringLiteral("Name:")), 3, 0, 1, 1, Qt::AlignCenter, pad);
    auto* nameEntry = new QLineEdit;
    nameEntry->setObjectName(QStringLiteral("nameEntry"));
    gui::place(grid, nameEntry, 3, 1, 1, 1, Qt::AlignCenter, pad);
    gui::place(grid, gui::label(QStringLiteral("Password:")), 4, 0, 1, 1, Qt::AlignCenter, pad);
    auto* pwdEntry = new QLineEdit;
    pwdEntry->setObjectName(QStringLiteral("pwdEntry"));
    pwdEntry->setEchoMode(QLineEdit::Password);
    gui::place(grid, pwdEntry, 4, 1, 1, 1, Qt::AlignCenter, pad);
    grid->addWidget(gui::separator(), 5, 0, 1, 2, top);

    grid->addWidget(gui::spacerFrame("submitFrame", 300, 50), 6, 0, 2, 2, top);
    auto* authButton = new QPushButton(QStringLiteral("Authorize"));
    authButton->setObjectName(QStringLiteral("authButton"));
    authButton->setAutoDefault(false);
    gui::place(grid, authButton, 6, 0, 1, 1, top, pad);
    auto* cancelButton = new QPushButton(QStringLiteral("Close"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setAutoDefault(false);
    gui::place(grid, cancelButton, 6, 1, 1, 1, top, pad);

    // authWindow is the context object, so the connection ends with the window. The inner lambda
    // captures by reference and therefore relies on runCommand calling it before returning.
    QObject::connect(authButton, &QPushButton::clicked, authWindow, [authWindow, nameEntry, pwdEntry] {
        gui::runCommand([&] { authorization(authWindow, nameEntry->text(), pwdEntry->text()); });
    });
    QObject::connect(cancelButton, &QPushButton::clicked, authWindow, [authWindow] { authWindow->close(); });
    authWindow->show();
}

void authorization(QWidget* authWindow, const QString& name, const QString& password)
{
    const config::Settings& settings = config::get();
    const std::vector<std::string> list = fetchAccessList(authWindow);

    if (accessList::holdsReset(list)) {
        showResetWarning();
        authWindow->close();
        return;
    }

    const std::string game = settings.gameTitle;
    const std::string channel = settings.privateBuildChannelName;
    if (!accessList::accepts(list, password.toStdString())) {
        discordNotification(name.toStdString(), discord::AttemptResult::Failure);
        gui::showBox(gui::BoxKind::Warning, authorizationTitle(),
            "Authorization Failed: your computer has not been authorized for the " + game + " " + channel
                + " build channel.\n\nIf you believe this is in error, contact the " + game + " developers.",
            authWindow);
        return;
    }

    if (!fernet::parseKey(settings.encKey))
        failConfiguration(authWindow);
    const std::string login = currentLogin(authWindow);
    const auto written = tokenFile::write(
        settings.tokenFile, settings.encKey, name.toStdString(), password.toStdString(), login);
    if (!written) {
        // Nothing has changed yet: the window stays open for another attempt.
        gui::showError("The " + settings.tokenFile + " file could not be written: " + written.error() + "."
                + gui::contactLine(),
            authWindow);
        return;
    }
    discordNotification(name.toStdString(), discord::AttemptResult::Success);
    gui::setEntryEnabled(gui::Entry::Authorization, false);
    // While an operation runs, the idle state that ends it offers the channel entries; enabling
    // Core now would let a second operation start meanwhile.
    if (!gui::busy())
        gui::setEntryEnabled(gui::Entry::PrivateCore, true);
    gui::showBox(gui::BoxKind::Information, authorizationTitle(),
        "Authorization Successful: your computer has been authorized for the " + game + " " + channel
            + " build channel.\n\nPlease use the menu options to install & update the build as necessary.",
        authWindow);
    messages();
    authWindow->close();
}

} // namespace privateBuildChannel
