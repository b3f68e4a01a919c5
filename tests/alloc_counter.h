// Counts the process's malloc, calloc and realloc calls while g_counting is
// set, by interposing the three functions on glibc's own. Include it in one
// source of a test program only (it defines them). Under AddressSanitizer
// the allocator belongs to the sanitizer: nothing is interposed and
// ORVO_COUNT_ALLOCS is 0, so tests skip.
#ifndef ORVO_TEST_ALLOC_COUNTER_H
#define ORVO_TEST_ALLOC_COUNTER_H

#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_COUNT_ALLOCS 0
#else
#define ORVO_COUNT_ALLOCS 1
#endif

#if ORVO_COUNT_ALLOCS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}

namespace {
bool g_counting = false;
int g_allocs = 0;
}  // namespace

extern "C" {
void* malloc(size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    if (g_counting) ++g_allocs;
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    if (g_counting) ++g_allocs;
    return __libc_realloc(p, n);
}
}
#endif

#endif
