#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds ZIP archives byte by byte for tests: any raw member name, the compression methods
// that Kestrin must read, ZIP64 records, and faults on demand.
namespace testsupport {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Lzma = 14 };
enum class ZipKind { File, Folder, Symlink };

struct ZipMember {
    std::string name; // stored exactly as given
    std::string data; // the content; for a symbolic link, the link's target
    ZipMethod method = ZipMethod::Stored;
    ZipKind kind = ZipKind::File;
    bool utf8Name = false; // general purpose bit 11: the name is UTF-8
    // The stored Unix permission bits (07777); the kind's usual ones (0644, 0755, 0777) when
    // absent. An archive made on MS-DOS (host 0) stores them all the same, where no reader
    // should look.
    std::optional<std::uint16_t> mode;
    bool madeOnUnix = true;

    // Faults.
    bool wrongCrc = false;                     // a CRC-32 that does not match the data, in both headers
    std::optional<std::string> localName;      // the local header's name, when it is another
    bool encrypted = false;                    // the encryption flag set, the data left as it is
    std::optional<std::uint16_t> methodNumber; // written instead of `method`'s number
};

struct ZipLayout {
    bool zip64 = false;                // zip64 extra fields in every header, zip64 end records
    bool omitCentralDirectory = false; // local headers and data only, no end records
    bool cutCentralDirectory = false;  // the second half of the central directory left out
    // CRC-32 and sizes in a data descriptor after each member's data (bit 3), zero in the
    // local header: a stored member's size is then only in the central directory.
    bool dataDescriptors = false;
    bool reversedDirectory = false; // the central directory lists the members last first
    // Bytes before the archive, every offset left as if it started the file (a self-extracting
    // archive's program).
    std::string prefix = {};
    std::string comment = {}; // the archive's comment, after the end record

    // Faults of the central directory and the end records.
    std::optional<std::uint64_t> statedMembers = {};       // the count the end records state
    std::optional<std::uint64_t> statedDirectorySize = {}; // the directory size they state
    std::size_t gapBeforeEnd = 0;                          // zero bytes between the directory and them
    bool damagedFirstRecord = false;                       // the first record's signature garbled
    std::optional<std::size_t> repeatedRecord = {};        // this member's record written twice in a row
};

ZipMember zipFile(std::string name, std::string data, ZipMethod method = ZipMethod::Stored);
ZipMember zipFolder(std::string name);
// A file stored with mode 0755: a shell script that prints `says` when `says` is given.
ZipMember zipScript(std::string name, std::string_view says, ZipMethod method = ZipMethod::Stored);
ZipMember zipSymlink(std::string name, std::string target);

// The whole archive, members in the given order in both the file and the central directory.
std::string makeZip(const std::vector<ZipMember>& members, const ZipLayout& layout = {});

void writeBinary(const std::filesystem::path& path, std::string_view bytes);

// What the heavy samples' member counts and sizes are divided by: KESTRIN_TEST_SCALE, which the
// ThreadSanitizer build sets for its tests (every path still runs, on smaller inputs); else 1.
int sampleScale();

} // namespace testsupport
