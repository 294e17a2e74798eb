#include "gui/window.h"

#include "config/settings.h"
#include "fs/files.h"
#include "gui/lifecycle.h"
#include "gui/text.h"
#include "gui/widgets.h"
#include "version/program.h"

#include <QAction>
#include <QDesktopServices>
#include <QFile>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <map>
#include <memory>

namespace gui {

namespace {

// The program's project page, opened by "About Kestrin".
constexpr auto projectPage = "https://kestrin-updater.org/";

// Owns the widgets and actions through Qt's parent chain. The QPointers below become null when it
// is destroyed, which is what the null checks in the setters rely on.
std::unique_ptr<QMainWindow> window;
std::map<Entry, QPointer<QAction>> entries;
QPointer<QLabel> localVersion;
QPointer<QLabel> remoteVersion;
QPointer<QProgressBar> bar;
QPointer<QLabel> status;
QPointer<QPushButton> updateButton;
int progressValue = 0; // may pass 100 by a point or two; the bar shows at most 100
std::function<void(const QString&)> urlOpener;
std::function<void(const QString&, const QString&)> changeObserver;

// Runs inside the setters' GUI thread tasks, so the observer is called there too. The control is
// given by its object name or the same fixed text.
void changed(const QString& control, const QString& value)
{
    if (changeObserver)
        changeObserver(control, value);
}

// Menu texts treat "&" as a shortcut mark; a setting's "&" must show as itself.
QString literal(QString label)
{
    // "Hide & Seek" becomes "Hide && Seek", which the menu shows with a single "&".
    return label.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// Records the progress and shows it on the bar (GUI thread).
void showProgress(int value)
{
    // The unclamped value is kept and reported: raising 98 by 4 stores 102 while the bar shows
    // 100.
    progressValue = value;
    if (bar)
        bar->setValue(std::clamp(value, 0, 100));
    changed(QStringLiteral("progressBar"), QString::number(value));
}

// Registers the action under its Entry value, by which the other functions find it. The label is
// escaped here, so callers pass it raw.
QAction* addEntry(QMenu* menu, Entry which, const QString& label, bool enabled, const char* name)
{
    QAction* action = menu->addAction(literal(label));
    action->setObjectName(QString::fromLatin1(name));
    action->setEnabled(enabled);
    entries[which] = action;
    return action;
}

// A link entry builds its address when chosen.
void linkTo(QAction* action, std::function<std::string()> address)
{
    // The settings are read at the click, not when the menu is built. The action is also the
    // connection's context, so the link ends with it.
    QObject::connect(
        action, &QAction::triggered, action, [address = std::move(address)] { openUrl(address()); });
}

void buildMenus(const config::Settings& settings)
{
    QMenuBar* menubar = window->menuBar();
    menubar->setObjectName(QStringLiteral("menubar"));

    QMenu* actions = menubar->addMenu(QStringLiteral("Actions"));
    actions->setObjectName(QStringLiteral("actions"));
    addEntry(actions, Entry::Update, QStringLiteral("Update Game"), false, "updateEntry");
    addEntry(actions, Entry::DisplayMessages, QStringLiteral("Display Game Developer Messages"), false,
        "displayMessagesEntry");
    actions->addSeparator();
    QAction* changelog = addEntry(actions, Entry::ViewChangelog, QStringLiteral("View Changelog"),
        !settings.changelogURL.empty(), "viewChangelogEntry");
    // The enabled state stands for "an address is set"; without one the entry stays disabled and
    // gets no link.
    if (changelog->isEnabled())
        linkTo(changelog, [] { return config::get().changelogURL; });
    linkTo(addEntry(actions, Entry::DownloadCore, QStringLiteral("Download Latest Core"), true,
               "downloadCoreEntry"),
        [] { return config::serverAddress(config::get(), config::get().coreArchive); });
    linkTo(addEntry(actions, Entry::DownloadPatch, QStringLiteral("Download Latest Patch"), true,
               "downloadPatchEntry"),
        [] { return config::serverAddress(config::get(), config::get().patchArchive); });
    actions->addSeparator();
    QAction* closeEntry = addEntry(actions, Entry::Close, QStringLiteral("Close"), true, "closeEntry");
    // close() throws ProgramEnd, so it has to run inside runCommand, which catches it before it
    // can pass through Qt's signal code.
    QObject::connect(closeEntry, &QAction::triggered, closeEntry, [] { runCommand([] { close(); }); });

    // With no authorization method these entries are never made; entry() then gives null for them,
    // and setEntryEnabled and bindEntry do nothing.
    if (!settings.authMethod.empty()) {
        const QString channel = gui::fromUtf8(settings.privateBuildChannelName);
        // A menu title does not pass through addEntry, so it is escaped here. The channel name
        // itself stays raw: escaped before addEntry, "R&D" would end up with four "&".
        QMenu* channelMenu = menubar->addMenu(literal(channel + QStringLiteral(" Build Channel")));
        channelMenu->setObjectName(QStringLiteral("privateBuildChannel"));
        addEntry(
            channelMenu, Entry::Authorization, QStringLiteral("Authorization"), false, "authorizationEntry");
        channelMenu->addSeparator();
        addEntry(channelMenu, Entry::PrivateCore, QStringLiteral("Install Latest %1 Build Core").arg(channel),
            false, "privateCoreEntry");
        addEntry(channelMenu, Entry::PrivatePatch,
            QStringLiteral("Install Latest %1 Build Patch").arg(channel), false, "privatePatchEntry");
        addEntry(channelMenu, Entry::RemovePrivate, QStringLiteral("Remove %1 Build").arg(channel), false,
            "removePrivateEntry");
    }

    QMenu* about = menubar->addMenu(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("about"));
    QAction* aboutGame
        = addEntry(about, Entry::AboutGame, QStringLiteral("About ") + gui::fromUtf8(settings.gameTitle),
            !settings.gameURL.empty(), "aboutGameEntry");
    if (aboutGame->isEnabled())
        linkTo(aboutGame, [] { return config::get().gameURL; });
    linkTo(addEntry(about, Entry::AboutKestrin, QStringLiteral("About Kestrin"), true, "aboutKestrinEntry"),
        [] { return std::string(projectPage); });
}

void buildWidgets()
{
    auto* central = new QWidget;
    auto* grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(0, 1);

    const Qt::Alignment top = Qt::AlignTop | Qt::AlignHCenter;
    const Qt::Alignment bottom = Qt::AlignBottom | Qt::AlignHCenter;

    // Frames first, so they lie beneath the widgets that share their cells.
    place(grid, spacerFrame("versionFrame", 300, 50), 0, 0, 2, 2, top);
    place(grid, label(QStringLiteral("My Version:")), 0, 0, 1, 1, Qt::AlignCenter, {0, 10, 0, 10});
    localVersion = label(QStringLiteral("0"), "localVersionLabel");
    place(grid, localVersion, 0, 1, 1, 1, Qt::AlignCenter, {50, 10, 50, 10});
    place(grid, label(QStringLiteral("Current Version:")), 1, 0, 1, 1, top, {0, 10, 0, 10});
    remoteVersion = label(QStringLiteral("0"), "remoteVersionLabel");
    place(grid, remoteVersion, 1, 1, 1, 1, top, {50, 10, 50, 10});
    place(grid, separator(), 2, 0, 1, 2, top);

    place(grid, spacerFrame("updateFrame", 300, 50), 3, 0, 2, 2, top);
    bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("progressBar"));
    bar->setOrientation(Qt::Horizontal);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedWidth(200);
    place(grid, bar, 3, 0, 1, 2, top, {0, 10, 0, 10});
    status = label(QStringLiteral("Select an option below."), "progressLabel");
    place(grid, status, 4, 0, 1, 2, top, {0, 3, 0, 3});
    updateButton = new QPushButton(QStringLiteral("Update Game"));
    updateButton->setObjectName(QStringLiteral("updateButton"));
    updateButton->setEnabled(false);
    updateButton->setAutoDefault(false);
    place(grid, updateButton, 5, 0, 1, 2, top, {0, 10, 0, 10});
    auto* closeButton = new QPushButton(QStringLiteral("Close"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAutoDefault(false);
    QObject::connect(closeButton, &QPushButton::clicked, closeButton, [] { runCommand([] { close(); }); });
    place(grid, closeButton, 6, 0, 1, 2, top, {0, 10, 0, 10});
    place(grid, separator(), 7, 0, 1, 2, Qt::AlignCenter);
    place(grid, spacerFrame("creditFrame", 300, 25), 8, 0, 1, 2, bottom);
    place(grid, label(fromUtf8(program::poweredBy)), 8, 0, 1, 2, bottom, {0, 10, 0, 10});

    window->setCentralWidget(central);
}

} // namespace

void build()
{
    const config::Settings& settings = config::get();
    // Assigning the new window destroys an earlier one together with its controls.
    window = std::make_unique<QMainWindow>();
    window->setObjectName(QStringLiteral("window"));
    setTitle(window.get(), gui::fromUtf8(settings.gameTitle) + QStringLiteral(" Updater"));
    // An icon path that is empty or names no existing file leaves the default icon.
    if (!settings.iconPath.empty() && files::exists(settings.iconPath))
        window->setWindowIcon(QIcon(QFile::decodeName(QByteArray::fromStdString(settings.iconPath))));
    window->resize(300, 300);
    progressValue = 0;
    // Drops the keys of an earlier window, whose channel entries the new settings may not have.
    // This has to come before buildMenus, which fills the map.
    entries.clear();
    buildMenus(settings);
    buildWidgets();
    window->show();
}

// Tasks still queued afterwards find null controls and leave them alone. The observer and the URL
// opener stay set for a later window.
void teardown()
{
    window.reset();
    entries.clear();
}

QMainWindow* mainWindow()
{
    return window.get();
}

// Gives null both for an entry that was never added and for one whose action has been destroyed.
QAction* entry(Entry which)
{
    const auto found = entries.find(which);
    return found == entries.end() ? nullptr : found->second.data();
}

// Call after build: a missing entry is skipped and the command dropped. Binding twice connects
// both commands, and a click runs both.
void bindEntry(Entry which, std::function<void()> command)
{
    if (QAction* action = entry(which))
        QObject::connect(
            action, &QAction::triggered, action, [command = std::move(command)] { runCommand(command); });
}

// Call after build, since the button must exist to be connected.
void bindUpdateButton(std::function<void()> command)
{
    QObject::connect(updateButton, &QPushButton::clicked, updateButton,
        [command = std::move(command)] { runCommand(command); });
}

void setEntryEnabled(Entry which, bool enabled)
{
    onGuiThread([which, enabled] {
        // An entry that does not exist is not reported to the observer either.
        if (QAction* action = entry(which)) {
            action->setEnabled(enabled);
            changed(action->objectName(), enabled ? QStringLiteral("on") : QStringLiteral("off"));
        }
    });
}

void setUpdateButtonEnabled(bool enabled)
{
    onGuiThread([enabled] {
        if (updateButton)
            updateButton->setEnabled(enabled);
        // Reported even when there is no button, unlike a missing menu entry.
        changed(QStringLiteral("updateButton"), enabled ? QStringLiteral("on") : QStringLiteral("off"));
    });
}

void setUpdateLabel(const std::string& text)
{
    // The text is converted before the task is queued, so the task does not depend on the caller's
    // string. The menu entry and the button get the same label.
    onGuiThread([label = fromUtf8(text)] {
        if (QAction* action = entry(Entry::Update))
            action->setText(label);
        if (updateButton)
            updateButton->setText(label);
    });
}

void setVersionLabels(const std::string& localText, const std::string& remoteText)
{
    // One task sets both labels, so no other GUI work comes between the two changes.
    onGuiThread([local = fromUtf8(localText), remote = fromUtf8(remoteText)] {
        if (localVersion)
            localVersion->setText(local);
        if (remoteVersion)
            remoteVersion->setText(remote);
    });
}

void setLocalVersionLabel(const std::string& text)
{
    onGuiThread([label = fromUtf8(text)] {
        if (localVersion)
            localVersion->setText(label);
    });
}

void setProgressLabel(const std::string& text)
{
    onGuiThread([label = fromUtf8(text)] {
        if (status)
            status->setText(label);
        changed(QStringLiteral("progressLabel"), label);
    });
}

void setProgress(int value)
{
    onGuiThread([value] { showProgress(value); });
}

void raiseProgress(int points)
{
    // The sum is made inside the task, so calls queued by one worker add up in order:
    // setProgress(40) and then raiseProgress(5) give 45.
    onGuiThread([points] { showProgress(progressValue + points); });
}

int progress()
{
    // Read this on the GUI thread, where the value is written. Changes a worker has queued that
    // have not run yet are not included.
    return progressValue;
}

// Runs on the calling thread, without going through onGuiThread; the menu links call it from the
// GUI thread.
void openUrl(const std::string& address)
{
    if (urlOpener)
        urlOpener(fromUtf8(address));
    else
        QDesktopServices::openUrl(QUrl(fromUtf8(address)));
}

// An empty function stops the reports.
void setChangeObserver(std::function<void(const QString&, const QString&)> observer)
{
    changeObserver = std::move(observer);
}

// An empty function brings back the desktop's own handler.
void setUrlOpener(std::function<void(const QString&)> opener)
{
    urlOpener = std::move(opener);
}

} // namespace gui
