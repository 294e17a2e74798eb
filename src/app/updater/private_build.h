#pragma once

// The private build in the channel folder: install its core, patch it, remove it.
namespace updater {

void privateCore();
void privatePatch();
void removePrivate();

} // namespace updater
