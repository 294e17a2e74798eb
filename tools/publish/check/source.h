#pragma once

#include "support/console.h"

#include <filesystem>
#include <string>

// The release folder under check: a local folder, or the folder's address on a web server
// fetched the way the updater fetches it (one GET of address + "/" + name).
namespace publish::check {

struct Source {
    std::string location; // the folder's path or address, as given
    bool remote = false;  // an http:// or https:// address
};

Source openSource(const std::string& location);

// Where a file of the folder is: its path or its address.
std::string where(const Source& source, const std::string& name);

enum class Outcome { Found, Missing, Failed };

struct Text {
    Outcome outcome = Outcome::Missing;
    std::string body;  // the whole file, when found
    std::string error; // one line, when it failed
};

// Reads a whole file of the folder. An HTTP 404 or 410 counts as missing.
Text readText(const Source& source, const std::string& name);

struct File {
    Outcome outcome = Outcome::Missing;
    std::filesystem::path path; // the file on disk, when found
    std::string error;
};

// A file of the folder on disk: a local one where it is, a remote one downloaded into
// `scratch` with its progress shown.
File fetchFile(const Source& source, const std::string& name, const std::filesystem::path& scratch,
    support::Console& console);

} // namespace publish::check
