// What a fuzz harness does when an invariant of the code it drives does not hold: says which one
// and aborts, so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stdout, "broken invariant: %s\n", what);
    std::fflush(stdout);
    std::abort();
}
