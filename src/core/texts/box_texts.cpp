/*
 * Each function builds its sentence afresh from the caller's game title or file name and returns
 * it by value, so nothing is shared between calls.
 */
#include "texts/box_texts.h"

namespace boxTexts {

std::string contactLine(std::string_view gameTitle)
{
    return "\n\nContact the " + std::string(gameTitle) + " developers.";
}

std::string incompleteConfiguration(std::string_view gameTitle)
{
    // The contact line brings its own two line feeds, so no blank or line break is put before it
    // here.
    return "Error: data is missing from the program configuration." + contactLine(gameTitle);
}

std::string fetchFailed(std::string_view file)
{
    return "Failed to reach the remote server's " + std::string(file) + " information file.";
}

std::string invalidRemoteVersion(std::string_view file)
{
    return "Remote " + std::string(file) + " information file contains invalid contents.";
}

std::string unverifiedVersion(std::string_view gameTitle)
{
    return "Error: the published version of " + std::string(gameTitle) + " could not be verified.";
}

std::string corruptedArchive(std::string_view archive)
{
    return "Local archive " + std::string(archive) + " is corrupted.";
}

} // namespace boxTexts
