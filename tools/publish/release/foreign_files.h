#pragma once

#include "config/settings.h"

#include <optional>
#include <string>
#include <string_view>

// Files that belong to the server folder or to a player's game directory, and that a release
// therefore never carries: the access list, the token file, the archives the settings name,
// signatures, and the file an interrupted update leaves.
namespace publish::release {

enum class ForeignKind { AccessList, TokenFile, Archive, Signature, PartialVersion };

struct ForeignFile {
    ForeignKind kind = ForeignKind::Signature;
    std::string what; // "the access list (passwordFile 'passwords')"
};

// What a file of this "/"-separated name is taken for, judged by its own name (the part after
// the last "/") at any depth and in any letter case: the file name of a setting's value, a name
// ending in ".sig", or the temporary name under which the updater writes the version file
// (zip::temporaryName). Nothing for a game file.
std::optional<ForeignFile> foreignFile(std::string_view name, const config::Settings& settings);

} // namespace publish::release
