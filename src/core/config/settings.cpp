#include "config/settings.h"

namespace config {

namespace {
Settings current;
}

const Settings& get()
{
    return current;
}

void load(Settings settings)
{
    current = std::move(settings);
}

std::vector<std::string_view> missingSettings(const Settings& s)
{
    std::vector<std::string_view> missing;
    const auto require = [&missing](std::string_view name, const std::string& value) {
        if (value.empty())
            missing.push_back(name);
    };
    require("gameTitle", s.gameTitle);
    require("urlPath", s.urlPath);
    require("versionFile", s.versionFile);
    require("coreArchive", s.coreArchive);
    require("patchArchive", s.patchArchive);
    // Any channel mode needs the private channel; only "password" needs the access list and key.
    if (!s.authMethod.empty()) {
        require("privateBuildChannelName", s.privateBuildChannelName);
        require("privateCoreArchive", s.privateCoreArchive);
        require("privatePatchArchive", s.privatePatchArchive);
    }
    if (s.authMethod == "password") {
        require("passwordFile", s.passwordFile);
        require("tokenFile", s.tokenFile);
        require("encKey", s.encKey);
    }
    return missing;
}

bool isComplete(const Settings& s)
{
    return missingSettings(s).empty();
}

std::string serverAddress(const Settings& settings, const std::string& name)
{
    return settings.urlPath + "/" + name;
}

} // namespace config
