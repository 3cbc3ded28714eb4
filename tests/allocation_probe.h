// The largest single allocation a test binary makes while tracking is on, so that a test can tell
// that a reader did not try to obtain a buffer for an absurd length it was told. Replaces the
// global operator new: include it from one file of a test binary only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

inline std::atomic<bool> trackAllocations{false};
inline std::atomic<std::size_t> largestAllocation{0};

// Kept out of line so that the compiler does not pair the malloc and free across the replaced
// operators and take them for a mismatch.
[[gnu::noinline]] static void release(void* p) noexcept {
    std::free(p);
}

void* operator new(std::size_t n) {
    if (trackAllocations.load()) {
        std::size_t seen = largestAllocation.load();
        while (n > seen && !largestAllocation.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
