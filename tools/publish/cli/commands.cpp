/*
 * Turns a command line into a call of one handler and an exit status. run() looks the command up
 * in the table of commands(), has parse() read the options that row accepts, checks the number of
 * arguments and calls the row's handler with a console that carries --quiet. Handlers that need
 * the settings load them through settingsOf(), fill a request where the work needs one, and leave
 * the work itself to the release, check, keygen and passwords code. settingsOf() and requestOf()
 * print their own errors and hand back an exit status, so a handler returns that status without
 * printing again.
 */
#include "cli/commands.h"

#include "cli/options.h"

#include "check/check.h"
#include "config/schema.h"
#include "config/settings.h"
#include "keygen/keygen.h"
#include "passwords/passwords.h"
#include "release/release.h"
#include "support/text.h"
#include "version/program.h"
#include "version/version.h"

#include <algorithm>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace publish::cli {

namespace {

namespace exitStatus = support::exitStatus;

struct Command;
using Handler = int (*)(const Command&, const Parsed&, support::Console&);

struct Command {
    // The word typed on the command line: find() matches it, parse() gets it as argv[0], and
    // runRelease() compares it with "core", so renaming that command needs a change there too.
    const char* name;
    const char* synopsis;
    const char* summary; // one line in the overview
    std::string help;    // what `help NAME` and `NAME --help` print after the synopsis
    // Options accepted besides --quiet and --help, which parse() adds itself; one not listed here
    // is an unknown option to the command.
    std::vector<Option> options;
    // The exact number of arguments, neither a minimum nor a maximum. run() checks it before the
    // handler starts, which is what lets handlers index Parsed::positional without a test.
    std::size_t positionals;
    Handler run;
};

const std::vector<Command>& commands();

// Prints the fault and then one hint: the command's synopsis, or a pointer to the general help
// when `command` is null because no command was recognized. It returns the status so that callers
// can write `return usageError(...)`; where the result is a std::expected they wrap it in
// std::unexpected.
int usageError(support::Console& console, const std::string& text, const Command* command)
{
    console.err << "kestrin-publish: " << text << "\n";
    if (command)
        console.err << "usage: kestrin-publish " << command->synopsis << "\n";
    else
        console.err << "Run 'kestrin-publish help' for the commands.\n";
    return exitStatus::usage;
}

// The settings file; what the build warns about is told in the same words, on the error
// stream, unless the command reports it itself (`warn` false).
std::expected<config::Settings, int> settingsOf(
    const Parsed& parsed, const Command& command, support::Console& console, bool warn = true)
{
    if (!parsed.settings)
        return std::unexpected(
            usageError(console, "the settings file is needed: give --settings S.json", &command));
    auto settings = config::readSettingsFile(*parsed.settings);
    // A file that cannot be used ends with the usage status (2), not the findings status (1), so a
    // script can tell a bad settings file from a bad release folder.
    if (!settings) {
        console.err << "kestrin-publish: " << settings.error() << "\n";
        return std::unexpected(exitStatus::usage);
    }
    if (warn) {
        for (const config::SettingsWarning& warning : config::settingsWarnings(*settings)) {
            // The build's advice to sign is not repeated: without releaseKey a release publishes
            // as it always did.
            if (!warning.advisory)
                console.err << "kestrin-publish: warning: Kestrin settings '" << *parsed.settings
                            << "': " << warning.text << "\n";
        }
    }
    return *settings;
}

int runKeygen(const Command&, const Parsed& parsed, support::Console& console)
{
    return parsed.release ? keygen::runRelease(*parsed.release, console) : keygen::run(console);
}

int runPasswords(const Command&, const Parsed& parsed, support::Console& console)
{
    // The braces fill the first parameter by position: add and remove have the same type, and so
    // do reset and unreset, so a swapped pair would still compile.
    return passwords::run(
        {parsed.positional[0], parsed.add, parsed.remove, parsed.reset, parsed.unreset}, console);
}

// --valid-for DAYS: a whole number of days, from one to ten years' worth.
std::expected<std::optional<int>, std::string> validForOf(const Parsed& parsed)
{
    // Success with an empty value, not an error: without the option the signature has no expiry.
    if (!parsed.validFor)
        return std::nullopt;
    constexpr int most = 3650;
    const std::string& text = *parsed.validFor;
    // Four digits at most keep std::stoi within int, and the leading-zero test rules out both "0"
    // and "007". "3650" passes; "3651" passes here and fails the comparison with `most`; "-5",
    // "1.5" and an empty text fail here, and the short-circuit then keeps std::stoi from seeing
    // them.
    const bool digits = !text.empty() && text.size() <= 4 && text.front() != '0'
        && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(text) > most)
        return std::unexpected("--valid-for takes a whole number of days from 1 to " + std::to_string(most)
            + ", not '" + text + "'");
    return std::stoi(text);
}

// The request every command that signs shares: the settings, the output folder and the key.
std::expected<release::Request, int> requestOf(
    const Command& command, const Parsed& parsed, support::Console& console)
{
    const auto settings = settingsOf(parsed, command, console);
    if (!settings)
        return std::unexpected(settings.error());
    const auto validFor = validForOf(parsed);
    if (!validFor)
        return std::unexpected(usageError(console, validFor.error(), &command));
    // Holds only what the signing commands have in common; version, build folder, base and force
    // are left for the handler to fill in.
    release::Request request;
    request.settings = *settings;
    // The output folder is the last argument of each command that comes here: the second of two
    // for core and patch, the only one for sign-version. run() has checked the count, so back()
    // has an element.
    request.out = parsed.positional.back();
    request.validForDays = *validFor;
    // The option, else the file the environment names; an empty variable names none.
    if (parsed.signingKey)
        request.signingKey = *parsed.signingKey;
    else if (const char* named = std::getenv("KESTRIN_SIGNING_KEY"); named && *named)
        request.signingKey = named;
    return request;
}

// Serves both core and patch. The checks here are about which options go together; the form of the
// version and its order against the published one are left to the release code, which gets the raw
// text and `force`.
int runRelease(const Command& command, const Parsed& parsed, support::Console& console)
{
    auto request = requestOf(command, parsed, console);
    if (!request)
        return request.error();
    if (!parsed.version && !parsed.privateBuild)
        return usageError(console, "the release's version is needed: give --version", &command);
    // Compared as std::string_view because `name` is a const char*, and == on two of those would
    // compare addresses.
    const bool core = std::string_view(command.name) == "core";
    if (!core && !parsed.base)
        return usageError(console, "the base core is needed: give --base BASE", &command);
    if (parsed.privateBuild && parsed.validFor)
        return usageError(
            console, "--valid-for is for the version file, which a private build has not", &command);
    request->version = parsed.version.value_or("");
    request->build = parsed.positional[0];
    // Empty for core, whose option list has neither --base nor --base-version; the same holds for
    // baseVersion below.
    request->base = parsed.base;
    request->updaterName = parsed.updaterName;
    request->privateBuild = parsed.privateBuild;
    request->force = parsed.force;
    request->baseVersion = parsed.baseVersion;
    return core ? release::core(*request, console) : release::patch(*request, console);
}

// Takes no version option: the request carries the settings, folder, key, expiry and force, and
// the version comes from the file already in OUT_DIR.
int runSignVersion(const Command& command, const Parsed& parsed, support::Console& console)
{
    auto request = requestOf(command, parsed, console);
    if (!request)
        return request.error();
    request->force = parsed.force;
    return release::signVersion(*request, console);
}

int runCheck(const Command& command, const Parsed& parsed, support::Console& console)
{
    // The check reports the settings warnings as findings.
    const auto settings = settingsOf(parsed, command, console, false);
    if (!settings)
        return settings.error();
    const std::string& location = parsed.positional[0];
    std::error_code error;
    // An address is known by its prefix and is not looked up here; anything else must be an
    // existing folder. The error_code overload keeps is_directory from throwing, so a path that
    // cannot be examined counts as not a folder.
    if (!location.starts_with("http://") && !location.starts_with("https://")
        && !std::filesystem::is_directory(location, error)) {
        console.err << "kestrin-publish: " << location << " is neither a folder nor an http(s) address\n";
        // Status 1, not 2: the command line is well formed, and the work could not be done.
        return exitStatus::findings;
    }
    // Left out with --json, which promises a single JSON document on standard output.
    if (!parsed.json)
        support::report(console) << "checking " << location << "\n";
    std::optional<double> expected;
    if (parsed.expectVersion) {
        expected = version::parse(*parsed.expectVersion);
        if (!expected)
            return usageError(console,
                "--expect-version takes a version such as 19 or 19.5, not '" + *parsed.expectVersion + "'",
                &command);
    }
    const auto found = check::run(*settings, location, {parsed.updaterName, expected}, console);
    if (parsed.json)
        check::printReportJson(found, location, console);
    else
        check::printReport(found, location, console);
    return check::reportStatus(found);
}

// The signing options of core and patch, which both commands' help ends with.
const std::string signingHelp
    = "  --signing-key FILE   signs the archive with the release key in FILE ('keygen --release') into\n"
      "                       ARCHIVE.sig beside it, and the version file into VERSION.sig; without the\n"
      "                       option, the file that the environment variable KESTRIN_SIGNING_KEY names.\n"
      "                       Needed when the settings have a releaseKey, and its public key must be\n"
      "                       one of releaseKey's; with releaseKey empty the archive is signed all the\n"
      "                       same, and updaters do not check it\n"
      "  --valid-for DAYS     the version file's signature expires DAYS days after it is signed (1 to\n"
      "                       3650); refresh it before then with 'sign-version'. Without it, it never\n"
      "                       expires\n";

// The table that dispatch, the general help and the help of one command all read. A command's
// synopsis, help text and option list are separate entries of its row, so a new option has to be
// added to each.
const std::vector<Command>& commands()
{
    // Built on the first call and kept until exit, so the pointers find() returns stay valid. The
    // rows of core and patch append signingHelp, a namespace-scope string that has to be
    // constructed before that first call, so run() and usage() are not for use in another file's
    // static initializers.
    static const std::vector<Command> table{
        {"keygen", "keygen [--release FILE]",
            "prints a new key for the encKey setting, or writes a release signing key",
            "Prints a new key for the encKey setting: 44 characters, the URL-safe Base64 form of 32 random\n"
            "bytes. Make it once and keep it for good: token files open only under the key that wrote them.\n"
            "\n"
            "  --release FILE       writes a new Ed25519 release signing key to FILE instead (PEM, mode 0600,\n"
            "                       never over an existing file) and prints its public key for the\n"
            "                       releaseKey setting: 44 characters of standard Base64. FILE stays with\n"
            "                       the studio, never in the settings, an archive or the server folder.\n",
            {Release}, 0, runKeygen},
        {"core",
            "core --settings S.json (--version 19 | --private) [--signing-key FILE] [--force] [--updater-name NAME] BUILD_DIR OUT_DIR",
            "zips BUILD_DIR as the core archive, with the version file inside and beside it",
            "Zips every file and folder of BUILD_DIR as the core archive (coreArchive) into OUT_DIR, with the\n"
            "version file holding the version inside the archive and beside it.\n"
            "\n"
            "  --settings S.json    the game's settings file, read by the build's own rules\n"
            "  --version N          the core release: a whole number above 0, written as the updater shows\n"
            "                       it, and above the version OUT_DIR publishes\n"
            "  --private            the private build channel's core (privateCoreArchive), without a version\n"
            "  --force              publish a version that is not its own form, or not above the published\n"
            "  --updater-name NAME  the updater's file name (default kestrin): the build may not hold it at\n"
            "                       its top level, since the updater refuses such an archive\n"
                + signingHelp,
            {Settings, Version, Private, Force, UpdaterName, SigningKey, ValidFor}, 2, runRelease},
        {"patch",
            "patch --settings S.json (--version 19.5 | --private) --base BASE [--base-version 19] [--signing-key FILE] [--force] [--updater-name NAME] BUILD_DIR OUT_DIR",
            "zips what BUILD_DIR adds or changes over BASE (a core build or core archive)",
            "Zips the files of BUILD_DIR that are new or changed since BASE as the patch archive\n"
            "(patchArchive) into OUT_DIR, with the version file, and lists what BUILD_DIR no longer has\n"
            "(players keep those files: the updater never deletes).\n"
            "\n"
            "  --settings S.json    the game's settings file\n"
            "  --version N.F        the patch release: a fraction on the base's core, written as the updater\n"
            "                       shows it, and above the version OUT_DIR publishes\n"
            "  --base BASE          the core build folder, or the core archive, the patch applies to\n"
            "  --base-version N     the base's core when neither BASE nor OUT_DIR holds a version file\n"
            "  --private            the private build channel's patch (privatePatchArchive), no version\n"
            "  --force              publish a version that is not its own form, or not above the published\n"
            "  --updater-name NAME  the updater's file name (default kestrin)\n"
                + signingHelp,
            {Settings, Version, Base, BaseVersion, Private, Force, UpdaterName, SigningKey, ValidFor}, 2,
            runRelease},
        {"sign-version",
            "sign-version --settings S.json [--signing-key FILE] [--valid-for DAYS] [--force] OUT_DIR",
            "signs the version file OUT_DIR publishes again, with a new expiry",
            "Signs the version file in OUT_DIR again into VERSION.sig beside it, with a new signing time and,\n"
            "with --valid-for, a new expiry; no archive is rebuilt or changed. A studio whose version\n"
            "signatures expire runs it on a schedule and uploads VERSION.sig.\n"
            "\n"
            "  --settings S.json    the game's settings file\n"
            "  --signing-key FILE   the release key in FILE ('keygen --release'); without the option, the file\n"
            "                       that the environment variable KESTRIN_SIGNING_KEY names\n"
            "  --valid-for DAYS     the signature expires DAYS days after it is signed (1 to 3650); without it,\n"
            "                       it never expires\n"
            "  --force              sign a version file that is not the number's own form, or that holds a\n"
            "                       lower version than the signature it replaces\n",
            {Settings, SigningKey, ValidFor, Force}, 1, runSignVersion},
        {"passwords", "passwords OUT_FILE [--add P]... [--remove P]... [--reset | --unreset]",
            "keeps the access list: CR LF lines, no byte-order mark",
            "Keeps the access list OUT_FILE (created when absent) as the updater reads it: UTF-8, one password\n"
            "a line, every line ending in CR LF, no byte-order mark; a list saved by another editor is mended.\n"
            "\n"
            "  --add P      adds a password (no empty one, no line break, not 'reset', no blanks at its ends)\n"
            "  --remove P   removes a password; computers it authorized stay authorized\n"
            "  --reset      puts in the line 'reset': no authorization succeeds, token files are deleted\n"
            "  --unreset    takes the line 'reset' out again\n",
            {Add, Remove, Reset, Unreset}, 1, runPasswords},
        {"check", "check --settings S.json [--json] [--expect-version V] [--updater-name NAME] FOLDER_OR_URL",
            "reads a release folder, or its address, the way the updater will",
            "Reads a release folder, or the folder at an http(s) address, the way the updater will: the\n"
            "version file, the core and patch installed into a scratch game directory, the private archives,\n"
            "the messages, the access list and the settings. Each finding says what players would see and\n"
            "how to fix it.\n"
            "\n"
            "  --settings S.json    the game's settings file\n"
            "  --json               one JSON document on standard output instead of the text report:\n"
            "                       {\"location\", \"sound\", \"findings\": [{\"severity\", \"code\", \"what\",\n"
            "                       \"where\", \"fix\"}]}, severity \"finding\" or \"note\"\n"
            "  --expect-version V   the version that should be live: a folder that publishes another one\n"
            "                       (rolled back, or a stale upload) is a finding\n"
            "  --updater-name NAME  the updater's file name (default kestrin)\n",
            {Settings, Json, ExpectVersion, UpdaterName}, 1, runCheck},
    };
    return table;
}

// Null when no row has that name. The projection reads each row's `name`, and the comparison with
// the std::string_view is by characters and exact: "Core" and "cor" find nothing.
const Command* find(std::string_view name)
{
    const auto& table = commands();
    const auto found = std::ranges::find(table, name, &Command::name);
    return found == table.end() ? nullptr : &*found;
}

// Appends what the commands share, --quiet in the synopsis and the two option lines at the end, so
// a row's help leaves them out and must end with a line break.
std::string commandHelp(const Command& command)
{
    return "usage: kestrin-publish " + std::string(command.synopsis) + " [--quiet]\n\n" + command.help
        + "\n  --quiet              prints nothing but results (check: each finding on one line) and failures\n"
          "  --help               prints this help\n";
}

} // namespace

// The command list comes from the table, in its order, so a new row shows up here without further
// work. The exit statuses are written out by hand and have to follow support::exitStatus.
std::string usage()
{
    std::string text = "kestrin-publish: builds, checks and maintains a Kestrin release folder.\n\n"
                       "usage: kestrin-publish COMMAND [OPTIONS] ARGUMENTS\n"
                       "       kestrin-publish help [COMMAND] | --help | --version\n\nCommands:\n";
    for (const Command& command : commands()) {
        std::string name = command.name;
        // Pads the name to a column of 14: "core" gets ten blanks; "sign-version", the longest,
        // gets two. resize() also cuts, so a name above 14 characters would lose its end.
        name.resize(14, ' ');
        text += "  " + name + command.summary + "\n";
    }
    text
        += "\n"
           "Every command takes --quiet (nothing but results and failures) and --help.\n"
           "Exit status: 0 done or sound; 1 findings, or the work could not be done (a path that cannot be\n"
           "read or written, named with the system's reason); 2 a usage error or an unusable settings file.\n";
    return text;
}

std::string versionText()
{
    return "kestrin-publish " + std::string(program::version) + ", built for " + config::builtIn().gameTitle
        + "\n";
}

// The first argument decides: a word about the tool itself is answered here, otherwise it must
// name a command and the rest goes to parse(). Options therefore cannot stand before the command;
// `--quiet core` is reported as an unknown command.
int run(std::span<const std::string> arguments, support::Console& console)
{
    if (arguments.empty())
        return usageError(console, "no command given", nullptr);
    const std::string& name = arguments.front();
    // Only as the first argument: in `core --version 19` the word comes after the command, and
    // parse() reads it as that command's option.
    if (name == "--version") {
        console.out << versionText();
        return exitStatus::sound;
    }
    if (name == "help" || name == "--help" || name == "-h") {
        if (arguments.size() == 1) {
            console.out << usage();
            return exitStatus::sound;
        }
        const Command* topic = find(arguments[1]);
        if (!topic || arguments.size() > 2)
            return usageError(console, "no help on '" + arguments[1] + "': it is not a command", nullptr);
        console.out << commandHelp(*topic);
        return exitStatus::sound;
    }
    const Command* command = find(name);
    if (!command)
        return usageError(console, "unknown command '" + name + "'", nullptr);

    const auto parsed = parse(command->name, command->options, arguments.subspan(1));
    if (!parsed)
        return usageError(console, parsed.error(), command);
    // Comes before the argument count, so that `core --help` works without folders and without
    // settings. A faulty option on the same line is still reported first, since parse() has then
    // failed.
    if (parsed->help) {
        console.out << commandHelp(*command);
        return exitStatus::sound;
    }
    if (parsed->positional.size() != command->positionals)
        return usageError(console,
            "expected " + support::counted(command->positionals, "argument") + " after the options, got "
                + std::to_string(parsed->positional.size()),
            command);
    // The quiet flag goes on a copy, so it ends with this command and the caller's console is
    // unchanged for a later run(). Quiet set by the caller holds even without --quiet.
    support::Console used = console;
    used.quiet = console.quiet || parsed->quiet;
    return command->run(*command, *parsed, used);
}

} // namespace publish::cli
