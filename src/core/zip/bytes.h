#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <unistd.h>

// Reading the records of a ZIP file byte by byte: the walk of the central directory and the
// check of what the end record states.
namespace zip::detail {

// Reads of the file through one buffer, cheap while they follow on.
class FileBytes {
public:
    FileBytes(int fd, std::int64_t size, std::size_t bufferSize = 1 << 20)
        : fd_(fd),
          size_(size),
          bufferSize_(bufferSize)
    {
    }

    // `count` bytes at `at`, or null when the file ends before them or cannot be read; valid
    // until the next call. A failed read leaves nothing buffered, so no later call returns bytes
    // of the buffer it was replacing.
    const unsigned char* at(std::uint64_t at, std::size_t count)
    {
        if (at > static_cast<std::uint64_t>(size_) || count > static_cast<std::uint64_t>(size_) - at)
            return nullptr;
        if (at < start_ || at + count > start_ + buffer_.size()) {
            buffer_.resize(std::max(count, bufferSize_));
            const std::size_t wanted
                = std::min<std::uint64_t>(buffer_.size(), static_cast<std::uint64_t>(size_) - at);
            std::size_t got = 0;
            while (got < wanted) {
                const ssize_t read
                    = ::pread(fd_, buffer_.data() + got, wanted - got, static_cast<off_t>(at + got));
                if (read < 0 && errno == EINTR)
                    continue;
                if (read <= 0) {
                    buffer_.clear();
                    return nullptr;
                }
                got += static_cast<std::size_t>(read);
            }
            buffer_.resize(got);
            start_ = at;
        }
        return buffer_.data() + (at - start_);
    }

    std::int64_t size() const { return size_; }

private:
    int fd_;
    std::int64_t size_;
    std::size_t bufferSize_;
    std::uint64_t start_ = 0;
    std::vector<unsigned char> buffer_;
};

inline std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

inline std::uint64_t le64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

inline bool isSignature(const unsigned char* p, std::string_view signature)
{
    return std::memcmp(p, signature.data(), 4) == 0;
}

inline constexpr std::string_view localSignature{"PK\3\4", 4};
inline constexpr std::string_view recordSignature{"PK\1\2", 4};
inline constexpr std::string_view endSignature{"PK\5\6", 4};
inline constexpr std::string_view end64Signature{"PK\6\6", 4};
inline constexpr std::string_view locatorSignature{"PK\6\7", 4};
inline constexpr std::size_t localSize = 30;
inline constexpr std::size_t recordSize = 46;
inline constexpr std::size_t endSize = 22;
inline constexpr std::size_t end64Size = 56;
inline constexpr std::size_t locatorSize = 20;
inline constexpr std::uint32_t unknown32 = 0xFFFFFFFF;

} // namespace zip::detail
