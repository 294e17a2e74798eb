/*
 * Keeps the process-wide settings record and applies the schema's rules to whichever record is
 * passed in.
 */
#include "config/settings.h"

#include "config/schema.h"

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
    // Overwrites in place without a lock: references from get() stay valid but change, so load
    // before other threads read.
    current = std::move(settings);
}

std::vector<std::string_view> missingSettings(const Settings& s)
{
    std::vector<std::string_view> missing;
    for (const Setting& setting : schema()) {
        if (isRequired(setting, s.authMethod) && (s.*setting.field).empty())
            missing.push_back(setting.name);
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
