#pragma once

#include <QString>

class QWidget;

namespace privateBuildChannel {

// Builds and shows a new, non-modal authorization window owned by the main window.
void createAuthWindow();

// Decides an attempt from the access list, as the Authorize button of `authWindow` asks.
void authorization(QWidget* authWindow, const QString& name, const QString& password);

} // namespace privateBuildChannel
