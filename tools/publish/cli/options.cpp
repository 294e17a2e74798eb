/*
 * Reads one command's options with getopt_long into a Parsed, or returns a message for the caller
 * to print. parse() builds getopt's table from the options it is given, so an option of another
 * command is unknown to it. The Option value is also getopt's return code, so a new option needs a
 * name in optionName(), a case in parse() and, if it takes a value, a place in takesValue().
 * Getopt keeps its state in globals, so two calls must not overlap.
 */
#include "cli/options.h"

#include <getopt.h>

namespace publish::cli {

namespace {

// An option whose case in parse() reads optarg must be listed: for a flag getopt leaves optarg
// null, which must not reach a std::string.
bool takesValue(Option option)
{
    return option == Settings || option == Version || option == Base || option == BaseVersion
        || option == UpdaterName || option == Add || option == Remove || option == Release
        || option == SigningKey || option == ValidFor || option == ExpectVersion;
}

} // namespace

// There is no default case, so a compiler with warnings on can point out an enumerator without a
// name.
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
    case Json:
        return "json";
    case Add:
        return "add";
    case Remove:
        return "remove";
    case Reset:
        return "reset";
    case Unreset:
        return "unreset";
    case Release:
        return "release";
    case SigningKey:
        return "signing-key";
    case ValidFor:
        return "valid-for";
    case ExpectVersion:
        return "expect-version";
    case Quiet:
        return "quiet";
    case Help:
        return "help";
    }
    return "";
}

// Repeating an option keeps the last value (`--base A --base B` gives B), except --add and
// --remove, which collect each one in order.
std::expected<Parsed, std::string> parse(
    std::string_view name, std::span<const Option> options, std::span<const std::string> arguments)
{
    std::vector<option> longOptions;
    for (Option known : options)
        longOptions.push_back(
            {optionName(known), takesValue(known) ? required_argument : no_argument, nullptr, known});
    longOptions.push_back({"quiet", no_argument, nullptr, Quiet});
    longOptions.push_back({"help", no_argument, nullptr, Help});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes its argv, so it works on copies; argv[0] is the command's name.
    std::vector<std::string> storage{std::string(name)};
    // All strings must be in place before argv takes their addresses; growing `storage` later
    // would leave those pointers dangling.
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    Parsed parsed;
    optind = 0; // a full reset of getopt's state, so that run() can be called again
    opterr = 0;
    const int argc = static_cast<int>(argv.size() - 1);
    // Getopt moves plain arguments behind the options, so `BUILD_DIR OUT_DIR --force` normally
    // reads the same as with --force first.
    for (int found; (found = getopt_long(argc, argv.data(), "hq", longOptions.data(), nullptr)) != -1;) {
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
        case UpdaterName:
            parsed.updaterName = optarg;
            break;
        case Force:
            parsed.force = true;
            break;
        case Json:
            parsed.json = true;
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
        case Release:
            parsed.release = optarg;
            break;
        case SigningKey:
            parsed.signingKey = optarg;
            break;
        case ValidFor:
            parsed.validFor = optarg;
            break;
        case ExpectVersion:
            parsed.expectVersion = optarg;
            break;
        case Private:
            parsed.privateBuild = true;
            break;
        case 'q':
        case Quiet:
            parsed.quiet = true;
            break;
        case 'h':
        case Help:
            parsed.help = true;
            break;
        default: {
            // Getopt has stepped past the element at fault: for an unknown option in argv[1],
            // optind is 2.
            const std::string given
                = optind > 0 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            // optopt tells the faults apart: the character for an unknown short option (-x gives
            // 120), 0 for an unknown long one, and the Option value when a value is missing (a
            // last `--base` gives 1002). Option values start at 1000 so that they cannot meet a
            // character.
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

} // namespace publish::cli
