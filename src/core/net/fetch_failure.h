#pragma once

#include "net/http.h"

#include <string>

namespace http {

// The box text for a failed fetch of a server text file named by `file`: the reason when the
// failure carries one (a network failure, or an error status with its reason phrase), the
// numeric status otherwise; a body cut short gets a text of its own.
std::string fetchFailureMessage(const std::string& file, const Failure& failure);

} // namespace http
