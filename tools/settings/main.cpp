// kestrin-settings: the build's reader of a deployment's settings file, over core's schema.
//   kestrin-settings generate SETTINGS OUTPUT   checks the file (an empty name: no file, the
//                                               defaults), warns about what cannot work, and
//                                               writes the C++ source of config::builtIn()
//   kestrin-settings value NAME SETTINGS        prints one setting's value as stored
#include "config/schema.h"
#include "fs/files.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

std::expected<config::Settings, std::string> load(const std::string& file)
{
    return file.empty() ? config::defaults() : config::readSettingsFile(file);
}

// Every byte of a value as a hex escape, so that quotes, backslashes, line breaks and
// non-ASCII bytes reach the program unchanged.
std::string literal(const std::string& value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "std::string(\"";
    for (const unsigned char byte : value) {
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out + "\", " + std::to_string(value.size()) + ")";
}

std::string source(const config::Settings& settings)
{
    std::string body;
    for (const config::Setting& setting : config::schema())
        body += "    ." + std::string(setting.name) + " = " + literal(settings.*setting.field) + ",\n";
    return "// Generated from the deployment settings; do not edit.\n"
           "#include \"config/settings.h\"\n\n"
           "namespace config {\n\n"
           "Settings builtIn()\n{\n    return Settings{\n"
        + body + "    };\n}\n\n} // namespace config\n";
}

// Writes `text` to `path` unless it already holds it, so that an unchanged file is not rebuilt.
bool writeIfChanged(const std::filesystem::path& path, const std::string& text)
{
    if (const auto held = files::readAll(path); held && *held == text)
        return true;
    const std::filesystem::path scratch = path.string() + ".tmp";
    std::ofstream out{scratch, std::ios::binary};
    out << text;
    out.close();
    std::error_code error;
    if (!out)
        std::filesystem::remove(scratch, error);
    else
        std::filesystem::rename(scratch, path, error);
    return out && !error;
}

int generate(const std::string& file, const std::filesystem::path& output)
{
    const auto settings = load(file);
    if (!settings) {
        std::cerr << "error: " << settings.error() << "\n";
        std::filesystem::remove(output);
        return 1;
    }
    const std::string named = file.empty() ? "(no settings file: the defaults)" : "'" + file + "'";
    for (const config::SettingsWarning& warning : config::settingsWarnings(*settings))
        std::cerr << "warning: Kestrin settings " << named << ": " << warning.text << "\n";
    if (!writeIfChanged(output, source(*settings))) {
        std::cerr << "error: cannot write " << output.string() << "\n";
        return 1;
    }
    return 0;
}

int value(std::string_view name, const std::string& file)
{
    const auto settings = load(file);
    if (!settings) {
        std::cerr << "error: " << settings.error() << "\n";
        return 1;
    }
    for (const config::Setting& setting : config::schema()) {
        if (setting.name == name) {
            std::cout << (*settings).*setting.field;
            return 0;
        }
    }
    std::cerr << "error: no setting is named '" << name << "'\n";
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "generate" && argc == 4)
        return generate(argv[2], argv[3]);
    if (command == "value" && argc == 4)
        return value(argv[2], argv[3]);
    std::cerr << "usage: kestrin-settings generate SETTINGS OUTPUT\n"
                 "       kestrin-settings value NAME SETTINGS\n";
    return 2;
}
