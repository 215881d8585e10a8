// SPDX-License-Identifier: MIT
// Invariant checks for the fuzz targets. Unlike assert() they stay on in every build type;
// a broken invariant is reported with its text and ends the run like a crash, so libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarvik_fuzz {

[[noreturn]] inline void invariantBroken(const char* invariant, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", file, line, invariant);
    std::abort();
}

}  // namespace tarvik_fuzz

#define FUZZ_REQUIRE(condition)                                             \
    do {                                                                    \
        if (!(condition)) {                                                 \
            ::tarvik_fuzz::invariantBroken(#condition, __FILE__, __LINE__); \
        }                                                                   \
    } while (false)
