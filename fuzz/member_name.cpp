// Archive member names: whatever is stored, the cleaned name is a plain relative path of
// components taken from the stored name, and it lands inside the target.
#include "check.h"
#include "zip/zip.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            return parts;
        start = slash + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string clean = zip::cleanMemberName(name);
    if (clean.empty())
        return 0;

    check(!clean.starts_with('/'), "the cleaned name starts with a root");
    const std::vector<std::string> stored = components(name);
    std::size_t next = 0; // components keep their order and come from the stored name
    for (const std::string& part : components(clean)) {
        check(!part.empty(), "the cleaned name has an empty component");
        check(part != "." && part != "..", "the cleaned name has a . or .. component");
        while (next < stored.size() && stored[next] != part)
            ++next;
        check(next < stored.size(), "the cleaned name has a component the stored name lacks");
        ++next;
    }

    const std::filesystem::path target = "/game";
    const std::filesystem::path landing = (target / clean).lexically_normal();
    check(landing.string().starts_with("/game/"), "the cleaned name lands outside the target");

    // The self-update guard sees what extraction writes: a top-level name is compared as cleaned.
    if (clean.find('/') == std::string::npos)
        check(zip::overwritesProgram(name, clean), "a top-level cleaned name escapes the self-update guard");
    return 0;
}
