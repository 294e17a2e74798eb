#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A broken invariant is a finding: say which one, then abort so libFuzzer keeps the input.
inline void check(bool holds, std::string_view invariant)
{
    if (holds)
        return;
    std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
    std::abort();
}
