#include "cli/commands.h"

#include "archive/release.h"
#include "check/check.h"
#include "config/schema.h"
#include "keygen/keygen.h"
#include "passwords/passwords.h"
#include "support/text.h"

#include <getopt.h>

#include <algorithm>
#include <expected>
#include <filesystem>

#include <optional>
#include <vector>

namespace cli {

namespace {

namespace exitStatus = console::exitStatus;

// The options every command may take; each command accepts only its own.
enum Option : int {
    Settings = 1000,
    Version,
    Base,
    BaseVersion,
    UpdaterName,
    Private,
    Force,
    Add,
    Remove,
    Reset,
    Unreset,
    Help
};

struct Parsed {
    std::optional<std::string> settings;
    std::optional<std::string> version;
    std::optional<std::string> base;
    std::optional<std::string> baseVersion;
    std::string updaterName = "kestrin";
    bool force = false;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    bool reset = false;
    bool unreset = false;
    bool privateBuild = false;
    bool help = false;
    std::vector<std::string> positional;
};

struct Command {
    const char* name;
    const char* synopsis;
    std::vector<Option> options;
    std::size_t positionals;
};

const std::vector<Command>& commands()
{
    static const std::vector<Command> table{
        {"keygen", "keygen", {}, 0},
        {"core",
            "core --settings S.json (--version 19 | --private) [--force] [--updater-name NAME] BUILD_DIR "
            "OUT_DIR",
            {Settings, Version, Private, Force, UpdaterName}, 2},
        {"patch",
            "patch --settings S.json (--version 19.5 | --private) --base BASE [--base-version 19] [--force] "
            "[--updater-name NAME] BUILD_DIR OUT_DIR",
            {Settings, Version, Base, BaseVersion, Private, Force, UpdaterName}, 2},
        {"passwords", "passwords OUT_FILE [--add P]... [--remove P]... [--reset | --unreset]",
            {Add, Remove, Reset, Unreset}, 1},
        {"check", "check --settings S.json [--updater-name NAME] FOLDER_OR_URL", {Settings, UpdaterName}, 1},
    };
    return table;
}

const char* optionName(Option option)
{
    switch (option) {
    case Settings:
        return "settings";
    case Version:
        return "version";
    case Base:
        return "base";
    case BaseVersion:
        return "base-version";
    case UpdaterName:
        return "updater-name";
    case Private:
        return "private";
    case Force:
        return "force";
    case Add:
        return "add";
    case Remove:
        return "remove";
    case Reset:
        return "reset";
    case Unreset:
        return "unreset";
    case Help:
        return "help";
    }
    return "";
}

int usageError(console::Console& console, const std::string& text, const Command* command)
{
    console.err << "kestrin-publish: " << text << "\n";
    if (command)
        console.err << "usage: kestrin-publish " << command->synopsis << "\n";
    else
        console.err << "Run 'kestrin-publish help' for the commands.\n";
    return exitStatus::usage;
}

// Reads the options and arguments after the command name with getopt_long.
std::expected<Parsed, std::string> parse(const Command& command, std::span<const std::string> arguments)
{
    std::vector<option> longOptions;
    for (Option known : command.options) {
        const bool takesValue = known != Reset && known != Unreset && known != Private && known != Force;
        longOptions.push_back(
            {optionName(known), takesValue ? required_argument : no_argument, nullptr, known});
    }
    longOptions.push_back({"help", no_argument, nullptr, Help});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its argv, so it works on copies; argv[0] is the command's name.
    std::vector<std::string> storage{command.name};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    Parsed parsed;
    optind = 0; // a full reset of getopt's state, so that run() can be called again
    opterr = 0;
    const int argc = static_cast<int>(argv.size() - 1);
    for (int found; (found = getopt_long(argc, argv.data(), "h", longOptions.data(), nullptr)) != -1;) {
        switch (found) {
        case Settings:
            parsed.settings = optarg;
            break;
        case Version:
            parsed.version = optarg;
            break;
        case Base:
            parsed.base = optarg;
            break;
        case BaseVersion:
            parsed.baseVersion = optarg;
            break;
        case Force:
            parsed.force = true;
            break;
        case UpdaterName:
            parsed.updaterName = optarg;
            break;
        case Add:
            parsed.add.emplace_back(optarg);
            break;
        case Remove:
            parsed.remove.emplace_back(optarg);
            break;
        case Reset:
            parsed.reset = true;
            break;
        case Unreset:
            parsed.unreset = true;
            break;
        case Private:
            parsed.privateBuild = true;
            break;
        case 'h':
        case Help:
            parsed.help = true;
            break;
        default: {
            const std::string given
                = optind > 0 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            if (optopt != 0 && optopt < Settings)
                return std::unexpected("unknown option '-" + std::string(1, static_cast<char>(optopt)) + "'");
            if (optopt >= Settings)
                return std::unexpected("option '" + given + "' needs a value");
            return std::unexpected("unknown option '" + given + "'");
        }
        }
    }
    for (int i = optind; i < argc; ++i)
        parsed.positional.emplace_back(argv[static_cast<std::size_t>(i)]);
    return parsed;
}

std::expected<config::Settings, int> settingsOf(
    const Parsed& parsed, const Command& command, console::Console& console)
{
    if (!parsed.settings)
        return std::unexpected(
            usageError(console, "the settings file is needed: give --settings S.json", &command));
    auto settings = config::readSettingsFile(*parsed.settings);
    if (!settings) {
        console.err << "kestrin-publish: " << settings.error() << "\n";
        return std::unexpected(exitStatus::usage);
    }
    // What the build warns about, in the same words.
    for (const std::string& warning : config::settingsWarnings(*settings))
        console.err << "kestrin-publish: warning: Kestrin settings '" << *parsed.settings << "': " << warning << "\n";
    return *settings;
}

int runRelease(const Command& command, const Parsed& parsed, console::Console& console)
{
    const auto settings = settingsOf(parsed, command, console);
    if (!settings)
        return settings.error();
    if (!parsed.version && !parsed.privateBuild)
        return usageError(console, "the release's version is needed: give --version", &command);
    release::Request request{*settings, parsed.version.value_or(""), parsed.positional[0],
        parsed.positional[1], std::nullopt, parsed.updaterName, parsed.privateBuild, parsed.force,
        parsed.baseVersion};
    if (std::string_view(command.name) == "core")
        return release::core(request, console);
    if (!parsed.base)
        return usageError(console, "the base core is needed: give --base BASE_DIR", &command);
    request.base = *parsed.base;
    return release::patch(request, console);
}

int runCheck(const Command& command, const Parsed& parsed, console::Console& console)
{
    const auto settings = settingsOf(parsed, command, console);
    if (!settings)
        return settings.error();
    const std::string& location = parsed.positional[0];
    std::error_code error;
    if (!location.starts_with("http://") && !location.starts_with("https://")
        && !std::filesystem::is_directory(location, error))
        return usageError(console, "'" + location + "' is neither a folder nor an http(s) address", &command);
    console.out << "checking " << location << "\n";
    const auto found = check::run(*settings, location, {parsed.updaterName}, console);
    report::print(found, location, console);
    return report::exitStatus(found);
}

} // namespace

std::string usage()
{
    std::string text
        = "kestrin-publish: builds, checks and maintains a Kestrin release folder.\n\nCommands:\n";
    for (const Command& command : commands())
        text += "  kestrin-publish " + std::string(command.synopsis) + "\n";
    text += "\n"
            "  keygen     prints a new key for the encKey setting\n"
            "  core       zips BUILD_DIR as the core archive, with the version file inside and beside it\n"
            "  patch      zips what BUILD_DIR adds or changes over BASE (a core build or core archive)\n"
            "             --private: the private build channel's archive instead, without a version\n"
            "  passwords  keeps the access list: CR LF lines, no byte-order mark\n"
            "  check      reads a release folder, or its address, the way the updater will\n"
            "\n"
            "--updater-name is the updater's own file name (default kestrin): no archive may hold it at the "
            "top "
            "level.\n"
            "Exit status: 0 done or sound, 1 findings or failure, 2 usage error.\n";
    return text;
}

int run(std::span<const std::string> arguments, console::Console& console)
{
    if (arguments.empty())
        return usageError(console, "no command given", nullptr);
    const std::string& name = arguments.front();
    if (name == "help" || name == "--help" || name == "-h") {
        console.out << usage();
        return exitStatus::sound;
    }
    const auto& table = commands();
    const auto command = std::ranges::find(table, name, &Command::name);
    if (command == table.end())
        return usageError(console, "unknown command '" + name + "'", nullptr);

    const auto parsed = parse(*command, arguments.subspan(1));
    if (!parsed)
        return usageError(console, parsed.error(), &*command);
    if (parsed->help) {
        console.out << "usage: kestrin-publish " << command->synopsis << "\n";
        return exitStatus::sound;
    }
    if (parsed->positional.size() != command->positionals)
        return usageError(console,
            "expected " + wording::counted(command->positionals, "argument") + " after the options, got "
                + std::to_string(parsed->positional.size()),
            &*command);

    if (name == "keygen")
        return keygen::run(console);
    if (name == "passwords")
        return passwords::run(
            {parsed->positional[0], parsed->add, parsed->remove, parsed->reset, parsed->unreset}, console);
    if (name == "check")
        return runCheck(*command, *parsed, console);
    return runRelease(*command, *parsed, console);
}

} // namespace cli
