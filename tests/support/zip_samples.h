#pragma once

#include "test_archives.h"

#include <map>
#include <string>
#include <vector>

// The archives several ZIP tests share: the comparison set of the parallel extraction, the
// integrity fixtures' members, and archives that fuzzing found faults with. The walk of the
// central directory is held against libarchive on each of them (zip_walk_test.cpp).
namespace testsupport {

// Compressible text and random bytes, past the extractor's 1 MiB buffer.
std::string sampleData();

// 2,500 members (divided by the sample scale) in several directory windows: small files of every
// method, three folders, a larger file for the helpers every hundredth.
std::vector<ZipMember> manyMembers();

// Members part/0 ... part/<count - 1> of 1,000 + 97 i bytes; the one at `wrongCrcAt` with a
// CRC-32 that does not match.
std::string numbered(int count, ZipMethod method, int wrongCrcAt = -1);

// Two members of sampleData (5,000 deflated bytes, then 4,000 stored): the archive the tests damage.
std::vector<ZipMember> damageablePair();

// `bytes` with `count` bytes from `at` flipped (XOR 0x5A).
std::string garbled(std::string bytes, std::size_t at, std::size_t count);

// An archive of the comparison set, with what the target holds before the extraction.
struct Sample {
    std::string what;
    std::string bytes;
    std::map<std::string, std::string> existing; // files written into the target first
    // Whether the parallel extraction reads it through windows of its directory, rather than
    // leaving it to the single-threaded one.
    bool windowed = true;
};

// Archives that extract, and archives that fail part way, of every kind the tests know.
std::vector<Sample> comparisonSet();

// Members m0 ... m<count - 1> of 50 i bytes, stored and deflated by turns: the directory tests'.
std::vector<ZipMember> steppedMembers(int count);

// The integrity fixtures' five members (three methods, a folder), and the tree they extract to.
std::vector<ZipMember> fiveMembers();
std::map<std::string, std::string> fiveMembersTree();

// A file, then a member that needs that file to be a folder, as another ZIP writer made it
// (the extraction fuzzer's seed), byte for byte.
std::string fileThenFolderOfAnotherWriter();
// Two LZMA members, the first asking for a dictionary of almost 4 GiB (found by the fuzzer).
std::string lzmaAskingForAHugeDictionary();

} // namespace testsupport
