#pragma once

#include "config/settings.h"
#include "gui/boxes.h"
#include "gui/window.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;

namespace testsupport {

// A box as recorded: kind, title, text and whether its parent was the main window, none, or
// another window.
struct RecordedBox {
    gui::BoxKind kind;
    std::string title;
    std::string text;
    std::string parent;  // "window", "none", or the parent's object name
    std::string details; // the text under "Show Details...", empty when the box has none
};

// The bar's steps for a download of `length` announced bytes split in `parts` (40 or 90).
int expectedSteps(std::uint64_t length, std::uint64_t parts);

// What every test process of the program sets first: a broken download is retried as often as
// in the field, without its seconds of waiting.
void useTestTimings();

// Records every box and dismisses it at once; `onBox` may act while a box is up.
void recordBoxes(std::function<void(const RecordedBox&)> onBox = {});
std::vector<RecordedBox> boxes();
void clearBoxes();

// The line that ends the error boxes which ask the player to report the problem.
inline constexpr auto contact = "\n\nContact the Tarrowind developers.";

// Complete settings for a build without a channel, fetching from `urlPath`.
config::Settings plainSettings(const std::string& urlPath);

// plainSettings with the "Beta" private build channel (beta-core.zip, beta-patch.zip), open to
// everyone (authorization method "none").
config::Settings channelSettings(const std::string& url);

// channelSettings behind a password: the list access.txt, the token file token.dat sealed
// with `encKey`.
config::Settings passwordSettings(const std::string& url, const std::string& encKey);

// A fresh temporary folder made the current directory for the test, restored afterwards.
struct GameDirectory {
    std::filesystem::path path;
    std::filesystem::path previous;
    GameDirectory();
    ~GameDirectory();
    GameDirectory(const GameDirectory&) = delete;
    GameDirectory& operator=(const GameDirectory&) = delete;
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    // Makes the folder `name` (created when missing) an installed private build: its record
    // names the core beta-core.zip, finished.
    void installChannel(const std::string& name = "Beta") const;
};

// Runs the event loop until `condition` holds or the deadline passes; returns the condition.
bool waitUntil(
    const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Waits until the running operation has ended, then handles the events it left; false when it
// did not end in time.
bool waitForOperation();

// Chooses a menu entry and waits for the operation it started, as waitForOperation does.
bool choose(gui::Entry which);

// Whether the program has ended (close was called or the window asked the loop to stop).
bool programEnded();

// Waits for a running operation to end, then destroys the window and resets the program so
// the next test can start it again.
void resetProgram();

// Access to the window's controls by their names and labels.
QAction* entry(gui::Entry which);
QLabel* labelNamed(const char* name);
QPushButton* buttonNamed(const char* name);
std::string labelText(const char* name);
bool entryEnabled(gui::Entry which);
std::string entryText(gui::Entry which);

} // namespace testsupport
