/*
 * Turns version text into a number and words the refusal when a release may not carry it.
 * coreVersion and patchVersion both pass through positiveVersion and then test the fraction. The
 * two functions that end in Problem take the number already parsed and return nothing when it is
 * acceptable. Versions are doubles, so order and equality are numeric, not textual.
 */
#include "release/release.h"

#include "version/version.h"

#include <cmath>

// The versions a release may carry, and the texts that tell why one may not.
namespace publish::release {

std::expected<double, std::string> positiveVersion(std::string_view text)
{
    const auto value = version::parse(text);
    // NaN must be stopped here: it compares false with everything, so the test against 0 below
    // would let it through.
    if (!value || !std::isfinite(*value))
        return std::unexpected(
            "'" + std::string(text) + "' is not a version: give a decimal number such as 19 or 19.5");
    if (*value <= 0)
        return std::unexpected("version " + std::string(text)
            + " is not above 0, and 0 means that nothing is installed: give 1 or more");
    return *value;
}

std::optional<std::string> versionFormProblem(std::string_view text, double value)
{
    const std::string shown = version::display(value);
    const bool whole = std::trunc(value) == value;
    // The text must read back as the program writes the number, except that a whole number may
    // also be given in its whole form. "1.10" parses to 1.1 and so does not match.
    if (text == shown || (whole && text == version::whole(value)))
        return std::nullopt;
    const std::string own = whole ? version::whole(value) : shown;
    return "version '" + std::string(text) + "' is the number " + own + ": players would see " + shown
        + ", and the updater compares versions as numbers (1.10 is 1.1, below 1.9). Write " + own
        + " if that is the release you mean";
}

std::optional<std::string> publishedVersionProblem(double value, std::optional<double> published)
{
    // Without a published version any value passes. An equal value is refused like a lower one;
    // only the wording differs.
    if (!published || value > *published)
        return std::nullopt;
    const std::string given = version::display(value);
    const std::string held = version::display(*published);
    return "the folder already publishes " + held + ", and " + given + " is not above it: players who have "
        + held + (value == *published ? " would get nothing new" : " would be moved back to " + given)
        + ". Give a version above " + held;
}

std::expected<double, std::string> coreVersion(std::string_view text)
{
    const auto value = positiveVersion(text);
    // A parse failure skips this test and is returned below with its own message.
    if (value && std::trunc(*value) != *value)
        return std::unexpected("a core release is a whole number, and " + std::string(text)
            + " has a fraction: publish " + version::whole(*value) + " as the core and the rest as a patch");
    return value;
}

std::expected<double, std::string> patchVersion(std::string_view text, double core)
{
    const auto value = positiveVersion(text);
    if (!value)
        return value;
    // Tested before the core is compared, so 19 against core 19 is told about the missing
    // fraction.
    if (std::trunc(*value) == *value)
        return std::unexpected("a patch release has a fraction, such as " + version::whole(*value)
            + ".5; the updater never fetches a patch while the published version is whole");
    // With core 19, 19.5 truncates to 19 and passes, while 20.5 gives 20 and is refused. The
    // comparison is exact, so `core` has to be whole itself.
    if (std::trunc(*value) != core)
        return std::unexpected("version " + std::string(text) + " does not belong to core "
            + version::whole(core) + ": a patch's whole part is its core's. Give " + version::whole(core)
            + ".x, or publish " + version::whole(*value) + " as a core first");
    return value;
}

} // namespace publish::release
