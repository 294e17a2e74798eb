#include "program_test.h"

#include "gui/window.h"
#include "updater/pipeline.h"
#include "updater/startup.h"
#include "version/version.h"

#include <QString>

#include <utility>

namespace testsupport {

std::string channelEntries()
{
    std::string on;
    for (const auto& [which, name] :
        {std::pair{gui::Entry::Authorization, "auth"}, std::pair{gui::Entry::PrivateCore, "core"},
            std::pair{gui::Entry::PrivatePatch, "patch"}, std::pair{gui::Entry::RemovePrivate, "remove"}})
        if (entryEnabled(which))
            on += (on.empty() ? "" : " ") + std::string(name);
    return on;
}

bool Gate::wait(std::chrono::milliseconds deadline)
{
    std::unique_lock lock(mutex_);
    // The flag is checked before sleeping, so a gate that is already open lets its callers through
    // at once.
    return opened_.wait_for(lock, deadline, [this] { return open_; });
}

void Gate::open()
{
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

void ProgramTest::SetUp()
{
    recordBoxes([this](const RecordedBox& box) {
        if (whileBoxUp)
            whileBoxUp(box);
    });
    gui::setChangeObserver([this](const QString& control, const QString& value) {
        changes.push_back(control.toStdString() + "=" + value.toStdString());
        if (control == QStringLiteral("progressLabel"))
            labels.push_back(value.toStdString());
    });
    server.handle("/hook", [this](const httplib::Request& request, httplib::Response& response) {
        // atNotification runs with this lock held, so it must not call notifications() or
        // clearNotifications(), which take the same mutex.
        std::lock_guard lock{hookMutex_};
        hooks_.push_back(nlohmann::json::parse(request.body));
        if (atNotification)
            atNotification();
        response.status = 204;
    });
}

void ProgramTest::TearDown()
{
    // A handler still waiting at the gate would otherwise keep its request unanswered until its
    // deadline.
    gate.open();
    resetProgram();
    gui::setChangeObserver({});
    updater::setFreeSpaceProbe({});
    updater::setDownloadLimits(http::downloadLimits());
    whileBoxUp = {};
    std::lock_guard lock{hookMutex_};
    atNotification = {};
}

void ProgramTest::start(const std::string& local, const std::string& remote, const config::Settings& settings)
{
    game.write("version", local);
    server.reply("/version", {.body = remote});
    if (versionKey)
        server.reply("/version.sig",
            {.body = signBytes(*versionKey, signature::Kind::Version, "version",
                 version::display(version::parse(remote).value_or(0)), remote)});
    ASSERT_TRUE(updater::start(settings));
    changes.clear();
    labels.clear();
}

std::vector<nlohmann::json> ProgramTest::notifications()
{
    std::lock_guard lock{hookMutex_};
    return hooks_;
}

void ProgramTest::clearNotifications()
{
    std::lock_guard lock{hookMutex_};
    hooks_.clear();
}

} // namespace testsupport
