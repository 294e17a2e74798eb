#pragma once

#include <cstdio>
#include <memory>

// Ownership of the C libraries' handles (libcurl, libarchive, OpenSSL, stdio): a handle is freed
// with its library's own function once, when its owner goes; a null handle is never freed.
namespace clib {

// The deleter that hands a handle to `free`, whatever that function returns.
template <auto free> struct FreeWith {
    template <typename T> void operator()(T* handle) const { free(handle); }
};

// A handle of type T*, freed with `free`: clib::Handle<CURL, curl_easy_cleanup>.
template <typename T, auto free> using Handle = std::unique_ptr<T, FreeWith<free>>;

// The standard lets no program take std::fclose's address, so a stdio file is closed through this.
inline void closeFile(std::FILE* file)
{
    std::fclose(file);
}

// An open stdio file, closed when its owner goes (a failing close is not reported).
using File = Handle<std::FILE, closeFile>;

} // namespace clib
