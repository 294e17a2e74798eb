#pragma once

namespace updater {

// Installs or updates the game: the opening steps here on the GUI thread, the archives on a
// worker started for this one run.
void updateGame();

} // namespace updater
