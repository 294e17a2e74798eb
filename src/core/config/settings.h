#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace config {

// The twenty settings of one deployment, fixed for the build. Values are used exactly as
// stored: nothing trims, escapes or changes their case.
struct Settings {
    std::string gameTitle;
    std::string urlPath;
    std::string versionFile;
    std::string coreArchive;
    std::string patchArchive;
    std::string gameURL;
    std::string changelogURL;
    std::string iconPath;
    std::string installMessage;
    std::string messageFile;
    std::string authMethod;
    std::string privateBuildChannelName;
    std::string privateCoreArchive;
    std::string privatePatchArchive;
    std::string privateMessageFile;
    std::string passwordFile;
    std::string tokenFile;
    std::string encKey;
    std::string discordWebhookURL;
    std::string releaseKey;
};

// The settings compiled into this build from the deployment's settings file.
Settings builtIn();

// The record every module reads. Loaded once at start, read-only afterwards.
const Settings& get();
void load(Settings settings);

// The names of the settings the channel mode requires that are empty, in the record's order.
std::vector<std::string_view> missingSettings(const Settings& settings);

// True when every setting the channel mode requires is non-empty.
bool isComplete(const Settings& settings);

// Address of a file in the developers' server folder: urlPath, "/", name, joined as they are.
std::string serverAddress(const Settings& settings, const std::string& name);

} // namespace config
