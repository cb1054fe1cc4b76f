// Counts the C++ heap allocations of each thread, for benchmarks that show a call allocates
// nothing: replaces the global operator new and delete, so include it in one file of a
// benchmark executable only. Counted per thread: a virtual camera that answers on the
// emulator's own thread allocates there, out of the count.
#pragma once

#include <cstdlib>
#include <new>

inline thread_local long g_news = 0;

// The replacements below pair malloc with free by design; GCC cannot see that across inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    ++g_news;
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
