#include "signature/statement.h"

#include "encoding/base64.h"
#include "fs/files.h"
#include "version/version.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

namespace signature {
namespace {

// The first line names the format and its revision; a later revision gets a new number. The
// second revision added the signing time, the version file's statement and its expiry.
constexpr std::string_view formatName = "kestrin-release-signature ";
constexpr int currentRevision = 2;
constexpr std::size_t signatureSize = 64;

using Context = clib::Handle<EVP_MD_CTX, EVP_MD_CTX_free>;

struct KindText {
    Kind kind;
    std::string_view name;  // in the file
    std::string_view file;  // the field that holds the file's name
    std::string_view label; // the field that holds the label
    std::string_view noun;  // in error texts
};
constexpr std::array<KindText, 5> kinds{{
    {Kind::Core, "core", "archive", "version", "a core archive"},
    {Kind::Patch, "patch", "archive", "version", "a patch archive"},
    {Kind::PrivateCore, "private-core", "archive", "channel", "a private core archive"},
    {Kind::PrivatePatch, "private-patch", "archive", "channel", "a private patch archive"},
    {Kind::Version, "version", "file", "version", "the version file"},
}};

const KindText& textOf(Kind kind)
{
    return *std::ranges::find(kinds, kind, &KindText::kind);
}

// A piece of the file for an error text: printable ASCII only, and not too long.
std::string excerpt(std::string_view text)
{
    constexpr std::size_t most = 60;
    std::string shown;
    for (char c : text.substr(0, most))
        shown += c >= 0x20 && c < 0x7F ? c : '?';
    return "'" + shown + (text.size() > most ? "...'" : "'");
}

// A name or label as the file can hold it unchanged on one line.
std::expected<void, std::string> checkValue(std::string_view field, std::string_view value)
{
    if (value.empty())
        return std::unexpected("the " + std::string(field) + " is empty");
    if (std::ranges::any_of(value, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::unexpected("the " + std::string(field) + " holds a control character");
    if (value.front() == ' ' || value.back() == ' ')
        return std::unexpected("the " + std::string(field) + " begins or ends with a space");
    if (!files::isUtf8(value))
        return std::unexpected("the " + std::string(field) + " is not UTF-8");
    return {};
}

std::string formatLine(int revision)
{
    return std::string(formatName) + std::to_string(revision);
}

std::string statementText(const Statement& statement)
{
    const KindText& kind = textOf(statement.kind);
    std::string text = formatLine(currentRevision);
    text += "\nkind: " + std::string(kind.name) + "\n";
    text += std::string(kind.file) + ": " + statement.archive + "\n";
    text += std::string(kind.label) + ": " + statement.label + "\n";
    text += "size: " + std::to_string(statement.size) + "\n";
    text += "sha256: " + hex(statement.sha256) + "\n";
    text += "signed: " + timeText(*statement.signedAt) + "\n";
    if (statement.expires)
        text += "expires: " + timeText(*statement.expires) + "\n";
    return text;
}

// Fixed-width decimal digits of a time's text.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<std::uint64_t> parseSize(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0')
        || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return size;
}

struct SignedFile {
    Statement statement;
    std::string_view signedText; // the lines before the signature, with their line ends
    std::vector<unsigned char> signature;
};

// The file split into its fields, each where the format puts it, before any key is tried.
std::expected<SignedFile, std::string> parse(std::string_view file)
{
    if (file.size() > signatureFileLimit)
        return std::unexpected(
            "the signature file is larger than " + std::to_string(signatureFileLimit) + " bytes");
    if (file.empty())
        return std::unexpected("the signature file is empty");
    if (file.find('\r') != std::string_view::npos)
        return std::unexpected(
            "the signature file has a CR: its lines end in LF alone (an editor or a text-mode transfer changed it)");
    if (!file.ends_with('\n'))
        return std::unexpected("the signature file is cut short: its last line has no line end");

    std::vector<std::string_view> lines;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t end = file.find('\n', at);
        starts.push_back(at);
        lines.push_back(file.substr(at, end - at));
        at = end + 1;
    }
    int revision = 0;
    for (int known = 1; known <= currentRevision; ++known)
        if (lines[0] == formatLine(known))
            revision = known;
    if (revision == 0) {
        if (lines[0].starts_with(formatName))
            return std::unexpected("the signature file has the format revision "
                + excerpt(lines[0].substr(formatName.size())) + ", which this program does not read");
        return std::unexpected(
            "not a Kestrin release signature: the first line is not '" + formatLine(currentRevision) + "'");
    }

    SignedFile parsed;
    constexpr std::array<std::string_view, 10> known{
        "kind", "archive", "file", "version", "channel", "size", "sha256", "signed", "expires", "signature"};
    std::vector<std::string_view> fields{"kind", "archive", "version", "size", "sha256"};
    if (revision >= 2)
        fields.emplace_back("signed");
    fields.emplace_back("signature");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t number = i + 2;
        const std::string where = "line " + std::to_string(number);
        if (number > lines.size())
            return std::unexpected("the signature file ends before its " + std::string(fields[i]) + " line");
        const std::string_view line = lines[number - 1];
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            return std::unexpected(where + " is not of the form 'field: value'");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 2);
        // The version file's statement may carry an expiry after its signing time.
        if (name == "expires" && fields[i] == "signature" && parsed.statement.kind == Kind::Version
            && !parsed.statement.expires)
            fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(i), "expires");
        if (name != fields[i]) {
            if (std::ranges::find(known, name) != known.end())
                return std::unexpected(where + " holds the " + excerpt(name) + " field where "
                    + excerpt(fields[i]) + " belongs");
            return std::unexpected(where + " holds an unknown field " + excerpt(name));
        }
        if (name == "kind") {
            const auto kind = std::ranges::find(kinds, value, &KindText::name);
            if (kind == kinds.end() || (kind->kind == Kind::Version && revision < 2))
                return std::unexpected(where + " names an unknown kind " + excerpt(value));
            parsed.statement.kind = kind->kind;
            fields[1] = kind->file;  // an archive's name, or the version file's
            fields[2] = kind->label; // a core, patch or version file names its version, a private archive its
                                     // channel
        } else if (name == "archive" || name == "file" || name == "version" || name == "channel") {
            const bool isName = name == "archive" || name == "file";
            if (auto valid = checkValue(name == "archive" ? "archive name"
                        : name == "file"                  ? "file name"
                                                          : name,
                    value);
                !valid)
                return std::unexpected(where + ": " + valid.error());
            (isName ? parsed.statement.archive : parsed.statement.label) = value;
        } else if (name == "size") {
            const auto size = parseSize(value);
            if (!size)
                return std::unexpected(where + " holds no size in bytes (decimal digits, no leading zero)");
            parsed.statement.size = *size;
        } else if (name == "sha256") {
            const auto digest = parseHex(value);
            if (!digest)
                return std::unexpected(where + " holds no SHA-256 (64 lowercase hexadecimal digits)");
            parsed.statement.sha256 = *digest;
        } else if (name == "signed" || name == "expires") {
            const auto time = parseTime(value);
            if (!time)
                return std::unexpected(where + " holds no time of the form 2027-01-31T23:59:59Z (UTC)");
            (name == "signed" ? parsed.statement.signedAt : parsed.statement.expires) = *time;
            if (name == "expires" && *time < *parsed.statement.signedAt)
                return std::unexpected(where + " holds an expiry before the time it was signed");
        } else {
            auto signature = base64::decode(value);
            if (!signature || signature->size() != signatureSize)
                return std::unexpected(
                    where + " holds no Ed25519 signature (the standard Base64 form of 64 bytes)");
            parsed.signature = std::move(*signature);
            parsed.signedText = file.substr(0, starts[number - 1]);
        }
    }
    if (lines.size() > fields.size() + 1)
        return std::unexpected(
            "line " + std::to_string(fields.size() + 2) + " follows the signature, which ends the file");
    return parsed;
}

bool madeBy(const SignedFile& parsed, const PublicKey& key)
{
    const KeyHandle publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    const Context context(EVP_MD_CTX_new());
    const auto* text = reinterpret_cast<const unsigned char*>(parsed.signedText.data());
    return publicKey && context
        && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) == 1
        && EVP_DigestVerify(context.get(), parsed.signature.data(), parsed.signature.size(), text,
               parsed.signedText.size())
        == 1;
}

} // namespace

std::string signatureName(std::string_view archive)
{
    return std::string(archive) + ".sig";
}

std::expected<Statement, std::string> describeArchive(
    const std::filesystem::path& file, Kind kind, std::string archive, std::string label)
{
    const auto digest = hashFile(file);
    if (!digest)
        return std::unexpected(digest.error());
    return Statement{.kind = kind,
        .archive = std::move(archive),
        .label = std::move(label),
        .size = digest->size,
        .sha256 = digest->sha256};
}

std::string timeText(Time time)
{
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    return text;
}

std::optional<Time> parseTime(std::string_view text)
{
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto year = digitsAt(text, 0, 4);
    const auto month = digitsAt(text, 5, 2);
    const auto day = digitsAt(text, 8, 2);
    const auto hour = digitsAt(text, 11, 2);
    const auto minute = digitsAt(text, 14, 2);
    const auto second = digitsAt(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *year < 1970 || *hour > 23 || *minute > 59
        || *second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year},
        std::chrono::month{static_cast<unsigned>(*month)}, std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok())
        return std::nullopt;
    return Time{std::chrono::sys_days{date}} + std::chrono::hours{*hour} + std::chrono::minutes{*minute}
    + std::chrono::seconds{*second};
}

std::expected<std::string, std::string> sign(const Statement& statement, const PrivateKey& key)
{
    const KindText& kind = textOf(statement.kind);
    if (auto valid = checkValue(kind.file == "file" ? "file name" : "archive name", statement.archive);
        !valid)
        return std::unexpected(valid.error());
    if (auto valid = checkValue(kind.label, statement.label); !valid)
        return std::unexpected(valid.error());
    if (!statement.signedAt)
        return std::unexpected("the statement has no signing time");
    if (statement.expires && statement.kind != Kind::Version)
        return std::unexpected("only the version file's statement can expire");
    if (statement.expires && *statement.expires < *statement.signedAt)
        return std::unexpected("the statement would expire before it is signed");
    if (!key.key || EVP_PKEY_get_id(key.key.get()) != EVP_PKEY_ED25519)
        return std::unexpected("the signing key is not an Ed25519 key");

    std::string file = statementText(statement);
    std::array<unsigned char, signatureSize> signature{};
    std::size_t size = signature.size();
    const Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.key.get()) != 1
        || EVP_DigestSign(context.get(), signature.data(), &size,
               reinterpret_cast<const unsigned char*>(file.data()), file.size())
            != 1
        || size != signature.size())
        return std::unexpected("OpenSSL could not sign the statement");
    file += "signature: " + base64::encode(signature) + "\n";
    if (file.size() > signatureFileLimit)
        return std::unexpected("the signature file would be larger than " + std::to_string(signatureFileLimit)
            + " bytes: the archive's name or label is too long");
    return file;
}

std::expected<Statement, std::string> readSigned(std::string_view file, std::span<const PublicKey> keys)
{
    auto parsed = parse(file);
    if (!parsed)
        return std::unexpected(parsed.error());
    if (keys.empty())
        return std::unexpected("there is no release key to check the signature with");
    if (std::ranges::none_of(keys, [&](const PublicKey& key) { return madeBy(*parsed, key); }))
        return std::unexpected(
            keys.size() == 1 ? "not signed by the release key" : "not signed by either release key");
    return std::move(parsed->statement);
}

std::expected<void, std::string> checkArchive(
    const Statement& signedFor, Kind kind, std::string_view archive, std::string_view label)
{
    if (signedFor.kind != kind)
        return std::unexpected("it is signed as " + std::string(textOf(signedFor.kind).noun) + ", not as "
            + std::string(textOf(kind).noun));
    if (signedFor.archive != archive)
        return std::unexpected(
            "it is signed for the archive " + excerpt(signedFor.archive) + ", not " + excerpt(archive));
    if (signedFor.label != label)
        return std::unexpected("it is signed for the " + std::string(textOf(kind).label) + " "
            + excerpt(signedFor.label) + ", not " + excerpt(label));
    return {};
}

std::expected<void, std::string> checkContent(
    const Statement& signedFor, std::uint64_t size, const Digest& sha256)
{
    if (signedFor.size != size)
        return std::unexpected("the archive has " + std::to_string(size) + " bytes, the signed size is "
            + std::to_string(signedFor.size));
    if (signedFor.sha256 != sha256)
        return std::unexpected(
            "the archive's SHA-256 is " + hex(sha256) + ", the signed one is " + hex(signedFor.sha256));
    return {};
}

std::expected<void, std::string> checkExpiry(const Statement& signedFor, Time now)
{
    if (signedFor.expires && now > *signedFor.expires + clockTolerance)
        return std::unexpected("the statement expired at " + timeText(*signedFor.expires)
            + ", and this computer's clock says " + timeText(now));
    return {};
}

std::expected<double, std::string> checkVersionFile(
    const Statement& signedFor, std::string_view versionFile, std::string_view body, Time now)
{
    if (signedFor.kind != Kind::Version)
        return std::unexpected("it is signed as " + std::string(textOf(signedFor.kind).noun) + ", not as "
            + std::string(textOf(Kind::Version).noun));
    if (signedFor.archive != versionFile)
        return std::unexpected(
            "it is signed for the file " + excerpt(signedFor.archive) + ", not " + excerpt(versionFile));
    const auto digest = sha256(body);
    if (!digest)
        return std::unexpected(digest.error());
    if (signedFor.size != body.size())
        return std::unexpected("the version file has " + std::to_string(body.size())
            + " bytes, the signed size is " + std::to_string(signedFor.size));
    if (signedFor.sha256 != *digest)
        return std::unexpected(
            "the version file's SHA-256 is " + hex(*digest) + ", the signed one is " + hex(signedFor.sha256));
    const auto value = version::parse(body);
    if (!value)
        return std::unexpected("the signed version file holds no version");
    if (const std::string shown = version::display(*value); signedFor.label != shown)
        return std::unexpected(
            "it is signed for the version " + excerpt(signedFor.label) + ", not " + excerpt(shown));
    if (auto valid = checkExpiry(signedFor, now); !valid)
        return std::unexpected(valid.error());
    return *value;
}

std::expected<void, std::string> verify(
    std::string_view file, const Statement& expected, std::span<const PublicKey> keys)
{
    const auto signedFor = readSigned(file, keys);
    if (!signedFor)
        return std::unexpected(signedFor.error());
    if (auto matches = checkArchive(*signedFor, expected.kind, expected.archive, expected.label); !matches)
        return matches;
    return checkContent(*signedFor, expected.size, expected.sha256);
}

} // namespace signature
