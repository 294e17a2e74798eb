#pragma once

#include <functional>
#include <string_view>

// The private build in the channel folder: install its core, patch it, remove it.
namespace updater {

void privateCore();
void privatePatch();
void removePrivate();

// Tests: called with the name of each step of the three operations as it is done, on the thread
// that does it ("staging made", "downloaded", "extracted", "recorded", "moved aside", "put in
// place", "game folder flushed"; "started", "marked in progress"; "leftover cleared", "flushed",
// "deleted").
void setStepHook(std::function<void(std::string_view step)> hook);

} // namespace updater
