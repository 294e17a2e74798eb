#pragma once

#include "support/console.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `kestrin-publish passwords`: keeps the access list as the updater reads it: UTF-8, one
// password a line, every line ending in CR LF, no byte-order mark.
namespace publish::passwords {

struct Request {
    std::filesystem::path file;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool reset = false;   // add the line "reset": no authorization succeeds, token files go
    bool unreset = false; // take the line "reset" out again
};

// Why a password cannot stand on the list, or nothing when it can.
std::optional<std::string> refusal(std::string_view password);

// The lines of an existing list, mended where the updater would misread it: a byte-order mark
// dropped, lone LF and CR taken as line ends, empty lines dropped. Each mend is told in `mended`.
std::vector<std::string> readExisting(std::string_view body, std::vector<std::string>& mended);

// Applies the request to the file (creating it when absent); returns the exit status.
int run(const Request& request, support::Console& console);

} // namespace publish::passwords
