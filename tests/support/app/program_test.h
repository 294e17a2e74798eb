#pragma once

#include "config/settings.h"
#include "loopback_server.h"
#include "program.h"
#include "release_keys.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The channel menu as a word per enabled entry, e.g. "auth core" or "patch remove".
std::string channelEntries();

// A door that server handlers wait at until the test opens it, never past a deadline.
class Gate {
public:
    // Waits until the gate is open; false when the deadline passed first.
    bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void open();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A test of the whole program against a loopback server, from a fresh game directory. Every box
// is recorded and dismissed, the progress labels and control changes are recorded, and the
// webhook's notifications arrive at "/hook"; after each test the program is ended and reset.
// Handlers the tests add may use the gate, which is opened before the program is reset.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the program with `local` installed and `remote` published, then forgets the labels
    // and changes the start made. With `versionKey` set, the version file's signature is
    // published beside it, signed with that key now.
    void start(const std::string& local, const std::string& remote, const config::Settings& settings);

    const ReleaseKey* versionKey = nullptr;

    // The webhook notifications received so far.
    std::vector<nlohmann::json> notifications();
    void clearNotifications();

    // Called while each box is up (GUI thread), and as each notification arrives (server thread).
    std::function<void(const RecordedBox&)> whileBoxUp;
    std::function<void()> atNotification;

    GameDirectory game;
    std::vector<std::string> labels;  // the progress labels, in order
    std::vector<std::string> changes; // every reported change, as "control=value"
    Gate gate;

private:
    std::mutex hookMutex_;
    std::vector<nlohmann::json> hooks_;

protected:
    // Last, so it stops before the state its handlers use goes away.
    LoopbackServer server;
};

} // namespace testsupport
