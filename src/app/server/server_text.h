#pragma once

#include "net/http.h"

#include <optional>
#include <string>

class QWidget;

// The text files the game's server publishes (the version file, the messages, the access
// list): fetching one, and the box texts of a fetch that fails.
namespace server {

// The box text for a failed fetch of the server text file named by `file`: the reason when the
// failure carries one (a network failure, or an error status with its reason phrase), the
// numeric status otherwise; a body cut short, or stopped for being longer than a server text
// may be, gets a text of its own.
std::string fetchFailureText(const std::string& file, const http::Failure& failure);

// Fetches the server text file named by `file`, as UTF-8 (a byte-order mark at the start is
// kept as part of the text). On failure shows the fetch-failure box over `parent` and returns
// nothing; a body that is not UTF-8 gets a box of its own.
std::optional<std::string> fetchText(const std::string& file, QWidget* parent);

} // namespace server
