#pragma once

#include "net/http.h"
#include "zip/zip.h"

#include <optional>
#include <string>

// The box texts of an archive that cannot be brought into place. `contact` is the closing
// contact line.
namespace updater {

// A download that failed: `saveError` says why the file could not be written, when that
// stopped it; otherwise the failure's kind decides. A cancelled download has no box.
std::string downloadFailureText(const std::string& archive, const http::Failure& failure,
    const std::optional<std::string>& saveError, const std::string& contact);

// An extraction that failed for any reason but a refused member name.
std::string extractFailureText(
    const std::string& archive, const zip::Error& error, const std::string& contact);

} // namespace updater
