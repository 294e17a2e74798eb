#pragma once

#include <QString>

#include <optional>
#include <string>

class QWidget;

namespace updater {

// Fetches a server text file named by `file`. On failure shows the fetch-failure box over
// `parent` and returns nothing. A body that is not UTF-8 gets a box of its own.
std::optional<QString> fetchServerText(const std::string& file, QWidget* parent);

} // namespace updater
