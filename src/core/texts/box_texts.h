#pragma once

#include <string>
#include <string_view>

// Texts of the program's message boxes that kestrin-publish quotes too, so that what the tool
// tells a studio is what its players will read.
namespace boxTexts {

// "\n\nContact the {gameTitle} developers.": the closing line of most error boxes.
std::string contactLine(std::string_view gameTitle);

// The box of a build whose settings leave a required one empty.
std::string incompleteConfiguration(std::string_view gameTitle);

// The first sentence of the box of a server text file that cannot be fetched.
std::string fetchFailed(std::string_view file);

// The box of a published version file that holds no version, without the contact line.
std::string invalidRemoteVersion(std::string_view file);

// The box of a published version whose signature does not hold, without the contact line.
std::string unverifiedVersion(std::string_view gameTitle);

// The box of a downloaded archive that cannot be read as a ZIP, without the contact line.
std::string corruptedArchive(std::string_view archive);

} // namespace boxTexts
