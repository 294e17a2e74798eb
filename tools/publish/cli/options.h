#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The command line of kestrin-publish: the options its commands take, read with getopt_long.
namespace publish::cli {

// The options the commands take; each command accepts only its own, and --help and --quiet.
enum Option : int {
    Settings = 1000,
    Version,
    Base,
    BaseVersion,
    UpdaterName,
    Private,
    Force,
    Json,
    Add,
    Remove,
    Reset,
    Unreset,
    Release,
    SigningKey,
    ValidFor,
    ExpectVersion,
    Quiet,
    Help
};

struct Parsed {
    std::optional<std::string> settings;
    std::optional<std::string> version;
    std::optional<std::string> base;
    std::optional<std::string> baseVersion;
    std::string updaterName = "kestrin";
    bool force = false;
    bool json = false;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool reset = false;
    bool unreset = false;
    std::optional<std::string> release;
    std::optional<std::string> signingKey;
    std::optional<std::string> validFor;
    std::optional<std::string> expectVersion;
    bool privateBuild = false;
    bool quiet = false;
    bool help = false;
    std::vector<std::string> positional;
};

// The long name of an option, without its dashes.
const char* optionName(Option option);

// Reads the options and arguments after the command `name`, which accepts `options` besides
// --help and --quiet (-h, -q); the error names the option at fault.
std::expected<Parsed, std::string> parse(
    std::string_view name, std::span<const Option> options, std::span<const std::string> arguments);

} // namespace publish::cli
