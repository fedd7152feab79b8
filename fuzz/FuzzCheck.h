#pragma once
// What every fuzz target shares: a check that stops the run with a message when something that must hold does
// not, so that wrong results are found as crashes are (the input is then kept as a crash artifact).

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Stops the run when `holds` is false, naming what failed.
inline void Require(bool holds, std::string_view what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
