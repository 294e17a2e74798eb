#pragma once

#include "support/problem.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// A game build on disk as the archives will hold it, and what changed between two builds.
namespace publish::release {

enum class EntryKind { File, Folder };

struct Entry {
    EntryKind kind = EntryKind::File;
    std::filesystem::path source; // the file on disk
    std::uint64_t size = 0;
    bool executable = false;
    bool viaLink = false; // a symbolic link to a file: the archive stores the file's content
};

// Every file and folder below a root, by its "/"-separated name relative to the root.
using BuildTree = std::map<std::string, Entry>;

// Refuses what the updater cannot reproduce: links to folders, dangling links, special files,
// and names that are not UTF-8.
std::expected<BuildTree, support::Problem> scanBuild(const std::filesystem::path& root);

struct Diff {
    std::vector<std::string> added;     // files and folders only in the new build
    std::vector<std::string> changed;   // files in both builds whose content differs
    std::vector<std::string> removed;   // only in the base; a removed folder stands for its content
    std::vector<std::string> conflicts; // a file in one build where the other has a folder
};

// Compares files by content (size first, then bytes). Names in `ignored` take no part.
std::expected<Diff, support::Problem> diffBuilds(
    const BuildTree& base, const BuildTree& build, const std::vector<std::string>& ignored = {});

// Whether two files hold the same bytes.
std::expected<bool, std::string> sameContent(
    const std::filesystem::path& first, const std::filesystem::path& second);

} // namespace publish::release
