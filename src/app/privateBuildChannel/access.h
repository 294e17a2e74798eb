#pragma once

#include <string>
#include <vector>

class QWidget;

namespace privateBuildChannel {

// The title of the channel's authorization boxes: "{privateBuildChannelName} Authorization".
std::string authorizationTitle();

// Fetches and reads the access list; a failed fetch shows its box over `parent` and ends
// the program.
std::vector<std::string> fetchAccessList(QWidget* parent);

// The login name of the user running the program; ends the program when it cannot be told.
std::string currentLogin(QWidget* parent);

// The reset warning, shown at start and on an authorization attempt.
void showResetWarning();

// An unusable key in the settings: a configuration error box, then the program ends.
[[noreturn]] void failConfiguration(QWidget* parent);

} // namespace privateBuildChannel
