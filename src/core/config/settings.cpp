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

bool isComplete(const Settings& s)
{
    const bool base = !s.gameTitle.empty() && !s.urlPath.empty() && !s.versionFile.empty()
        && !s.coreArchive.empty() && !s.patchArchive.empty();
    const bool channel = s.authMethod.empty()
        || (!s.privateBuildChannelName.empty() && !s.privateCoreArchive.empty()
            && !s.privatePatchArchive.empty());
    const bool password = s.authMethod != "password"
        || (!s.passwordFile.empty() && !s.tokenFile.empty() && !s.encKey.empty());
    return base && channel && password;
}

std::string serverAddress(const Settings& settings, const std::string& name)
{
    return settings.urlPath + "/" + name;
}

} // namespace config
