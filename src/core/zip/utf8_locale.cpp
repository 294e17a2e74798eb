/*
 * Finds a UTF-8 character locale once per process and installs it on the constructing thread, so
 * the destructor must run on that same thread, which gets back the handle uselocale returned.
 */
#include "zip/utf8_locale.h"

#include <initializer_list>

namespace zip {

namespace {

locale_t utf8Locale()
{
    static const locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
            if (const locale_t found = newlocale(LC_CTYPE_MASK, name, locale_t{}))
                return found;
        return locale_t{};
    }();
    return locale;
}

} // namespace

Utf8LocaleScope::Utf8LocaleScope()
{
    if (const locale_t locale = utf8Locale())
        previous = uselocale(locale);
}

Utf8LocaleScope::~Utf8LocaleScope()
{
    if (previous)
        uselocale(previous);
}

} // namespace zip
