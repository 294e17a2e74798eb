#pragma once

#include <locale.h>

namespace zip {

// Switches this thread to a UTF-8 locale for as long as the scope lives. libarchive converts
// names between UTF-8 and the thread's locale, and fails on every non-ASCII name under "C":
// - reading, names flagged as UTF-8 are converted into the thread's locale; names without the
//   flag come back as the stored bytes in any locale;
// - writing, names are turned into UTF-8 from the thread's locale, and the names given are
//   UTF-8 already.
// The locale is made once and kept; without any UTF-8 locale the thread's is left as it is.
struct Utf8LocaleScope {
    locale_t previous{};

    Utf8LocaleScope();
    Utf8LocaleScope(const Utf8LocaleScope&) = delete;
    Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;
    ~Utf8LocaleScope();
};

} // namespace zip
