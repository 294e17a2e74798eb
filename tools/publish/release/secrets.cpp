#include "release/secrets.h"

#include "release/foreign_files.h"
#include "release/release_checks.h"
#include "signature/private_key_text.h"
#include "support/text.h"

#include <algorithm>
#include <compare>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace publish::release {

namespace fs = std::filesystem;
using support::Problem;
namespace exitStatus = support::exitStatus;

namespace {

// A file's identity, the same through every link and hard link to it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return Identity{status.st_dev, status.st_ino};
}

// The gravest first, so that a refusal names it in full.
enum class Gravity { SigningKey, PrivateKey, ServerFile, Named };

struct Secret {
    Gravity gravity = Gravity::Named;
    ForeignKind kind = ForeignKind::AccessList; // orders the files named like another's
    std::string file;
    std::string text;
    std::string fix;
};

// Where a file was found, and what it costs there.
struct Folder {
    const char* name; // "the build folder"
    const char* cost; // what follows when it ships
};
constexpr Folder buildFolder{"the build folder", "every player would get it"};
constexpr Folder outputFolder{
    "the output folder", "the output folder is uploaded whole, so anyone could fetch it from the server"};

const std::string keepKeysOut = "keep keys outside the build and release folders";

// One file as a refusal names it: a link by the file it names.
struct Judged {
    fs::path file;
    std::optional<fs::path> target; // a link's real target
    std::optional<Identity> identity;

    // "B/x is" or "B/x is a link to T, which is", and then `what`.
    std::string says(const std::string& what) const
    {
        return file.string() + (target ? " is a link to " + target->string() + ", which " : " ") + what;
    }
};

// The files of the output folder by identity, each as the folder reaches it.
using OutputFiles = std::map<Identity, Judged>;

Judged judged(const fs::path& file)
{
    std::error_code error;
    Judged one{file, std::nullopt, identityOf(file)};
    if (fs::is_symlink(fs::symlink_status(file, error))) {
        one.target = fs::canonical(file, error);
        if (error)
            one.target.reset();
    }
    return one;
}

// The signing key, a private key or a file of the output folder: what one file is, gravest
// first. The key itself never lies in either folder (keyPlacementProblem), so a file that is it
// and no link is a hard link to it.
std::expected<std::optional<Secret>, Refusal> secretOf(const Judged& one, const Folder& folder,
    const std::optional<fs::path>& keyFile, const std::optional<Identity>& key,
    const OutputFiles& outputFiles)
{
    if (key && one.identity == key)
        return Secret{Gravity::SigningKey, {}, one.file.string(),
            one.says((one.target ? "is the signing key " : "is a hard link to the signing key ")
                + keyFile->string())
                + ": " + folder.cost,
            std::string("take it out of ") + folder.name + "; " + keepKeysOut};
    const auto holds = signature::fileHoldsPrivateKey(one.file);
    if (!holds)
        return std::unexpected(Refusal{{holds.error(), ""}, exitStatus::findings});
    if (*holds)
        return Secret{Gravity::PrivateKey, {}, one.file.string(),
            one.says("holds a private key (a line of its first bytes opens a private key block): ")
                + folder.cost,
            std::string("take it out of ") + folder.name + "; " + keepKeysOut};
    const auto server = one.identity ? outputFiles.find(*one.identity) : outputFiles.end();
    if (server != outputFiles.end())
        return Secret{Gravity::ServerFile, {}, one.file.string(),
            one.says(server->second.target
                    ? "is the file that " + server->second.file.string() + " of the output folder links to"
                    : one.target ? "lies in the output folder (" + server->second.file.string() + ")"
                                 : "is the same file as " + server->second.file.string()
                        + " of the output folder (a hard link)")
                + ": a release never carries the server's files, and " + buildFolder.cost,
            "replace it with a copy of what the game needs, or take it out of the build folder"};
    return std::nullopt;
}

// A file of the build named like a file of the server or of a player; a link also by its target.
std::optional<Secret> namedSecret(
    const Judged& one, const std::string& name, const config::Settings& settings)
{
    auto foreign = foreignFile(name, settings);
    std::string text;
    if (foreign) {
        text = one.file.string() + " is named like " + foreign->what;
    } else if (one.target) {
        foreign = foreignFile(one.target->filename().string(), settings);
        if (!foreign)
            return std::nullopt;
        text = one.says("is named like " + foreign->what);
    } else {
        return std::nullopt;
    }
    const bool partial = foreign->kind == ForeignKind::PartialVersion;
    text += partial
        ? ": a release would hand it to every player, and where it stands beside the version file, every player's install fails on it"
        : ", which belongs to the server or to a player: a release would hand it to every player";
    return Secret{Gravity::Named, foreign->kind, one.file.string(), std::move(text),
        partial
            ? "delete it from the build folder"
            : "check that the build folder comes first and the release folder second, and keep the server's and the players' files out of the build"};
}

// A signing key given inside the build or output folder ships with it, whatever else is there.
std::optional<Problem> keyPlacementProblem(const Request& request)
{
    if (!request.signingKey)
        return std::nullopt;
    const fs::path& key = *request.signingKey;
    const auto lexicallyWithin = [](const fs::path& inner, const fs::path& outer) {
        std::error_code error;
        std::string in = fs::absolute(inner, error).lexically_normal().generic_string();
        std::string out = fs::absolute(outer, error).lexically_normal().generic_string();
        for (std::string* text : {&in, &out})
            if (!text->ends_with('/'))
                *text += '/';
        return in.starts_with(out);
    };
    for (const auto& [folder, path] :
        {std::pair{&buildFolder, &request.build}, {&outputFolder, &request.out}})
        if (!path->empty() && (lexicallyWithin(key, *path) || liesWithin(key, *path)))
            return Problem{"the signing key " + key.string() + " lies inside " + folder->name + " "
                    + path->string() + ": " + folder->cost,
                "move the key out of the build and release folders, such as into your home folder, and give its new path with --signing-key or KESTRIN_SIGNING_KEY"};
    return std::nullopt;
}

Problem told(std::vector<Secret> found)
{
    std::ranges::stable_sort(found, {}, [](const Secret& each) {
        return std::pair{each.gravity, each.kind};
    });
    Problem problem{found.front().text, found.front().fix};
    if (found.size() > 1) {
        std::vector<std::string> more;
        for (auto each = found.begin() + 1; each != found.end(); ++each)
            more.push_back(each->file);
        problem.text += "; also refused: " + support::shortList(more);
    }
    return problem;
}

} // namespace

std::expected<void, std::string> forEachUploadedFile(
    const fs::path& folder, const std::function<bool(const fs::path& file)>& visit)
{
    std::error_code error;
    std::set<Identity> walked;
    if (const auto root = identityOf(folder))
        walked.insert(*root);
    fs::recursive_directory_iterator walk(folder, fs::directory_options::follow_directory_symlink, error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
        std::error_code ignored;
        if (fs::is_directory(walk->path(), ignored)) {
            const auto inner = identityOf(walk->path());
            if (!inner || !walked.insert(*inner).second)
                walk.disable_recursion_pending();
            continue;
        }
        if (fs::is_regular_file(walk->path(), ignored) && !visit(walk->path()))
            return {};
    }
    if (error)
        return std::unexpected("cannot read the folder " + folder.string() + ": " + error.message());
    return {};
}

std::optional<Refusal> secretProblem(const Request& request, const BuildTree& tree)
{
    if (auto problem = keyPlacementProblem(request))
        return Refusal{std::move(*problem), exitStatus::usage};
    const std::optional<Identity> key = request.signingKey ? identityOf(*request.signingKey) : std::nullopt;
    std::vector<Secret> found;
    const auto judge = [&](const Judged& one, const Folder& folder,
                           const OutputFiles& outputFiles) -> std::optional<Refusal> {
        auto secret = secretOf(one, folder, request.signingKey, key, outputFiles);
        if (!secret)
            return secret.error();
        if (*secret)
            found.push_back(std::move(**secret));
        return std::nullopt;
    };

    // The output folder first: the build is then held to its files. It is uploaded whole, and a
    // web server or an upload follows its links: a link is judged by what it leads to, a folder
    // reached through one is walked too (once, whatever the links' loops).
    OutputFiles outputFiles;
    std::error_code error;
    if (fs::is_directory(request.out, error)) {
        std::optional<Refusal> refused;
        const auto walked = forEachUploadedFile(request.out, [&](const fs::path& path) {
            const Judged one = judged(path);
            // A file is named by its own path rather than by a link to it.
            if (one.identity)
                if (const auto [at, added] = outputFiles.emplace(*one.identity, one); !added && !one.target)
                    at->second = one;
            refused = judge(one, outputFolder, {});
            return !refused;
        });
        if (refused)
            return refused;
        if (!walked)
            return Refusal{{walked.error(), ""}, exitStatus::findings};
    }

    for (const auto& [name, entry] : tree) {
        if (entry.kind != EntryKind::File)
            continue;
        const Judged one = judged(request.build / name);
        const std::size_t before = found.size();
        if (auto refusal = judge(one, buildFolder, outputFiles))
            return refusal;
        if (found.size() == before)
            if (auto named = namedSecret(one, name, request.settings))
                found.push_back(std::move(*named));
    }
    if (found.empty())
        return std::nullopt;
    return Refusal{told(std::move(found)), exitStatus::usage};
}

} // namespace publish::release
