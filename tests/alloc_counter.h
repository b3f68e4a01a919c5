// Counts the process's malloc, calloc and realloc calls (and the bytes they
// ask for) while g_counting is set. Include it in one source of a test
// program only (it defines the counters and, in the plain build, the three
// functions). In the plain build the three are interposed on glibc's own;
// under AddressSanitizer the allocator belongs to the sanitizer, which
// reports every allocation to a hook installed at start-up instead. operator
// new reaches malloc in the plain build and the hook under the sanitizer, so
// both count it.
#ifndef ORVO_TEST_ALLOC_COUNTER_H
#define ORVO_TEST_ALLOC_COUNTER_H

#include <stddef.h>
#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVO_ALLOC_COUNTER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVO_ALLOC_COUNTER_ASAN 1
#endif
#endif

namespace {
bool g_counting = false;
int g_allocs = 0;
unsigned long long g_alloc_bytes = 0;

inline void orvo_count_alloc(size_t n) {
    if (g_counting) {
        ++g_allocs;
        g_alloc_bytes += n;
    }
}
// Does the counter see one malloc? The block goes through a volatile
// pointer, or the compiler drops the pair of calls; the barriers keep it
// from moving the flag's stores across them, as it may around a malloc it
// takes to touch no global.
inline bool orvo_alloc_counter_sees_malloc() {
    const int before = g_allocs;
    const bool was = g_counting;
    g_counting = true;
    asm volatile("" ::: "memory");
    void* volatile block = malloc(16);
    free(block);
    asm volatile("" ::: "memory");
    g_counting = was;
    const bool seen = g_allocs == before + 1;
    g_allocs = before;
    return seen;
}
}  // namespace

#ifdef ORVO_ALLOC_COUNTER_ASAN
// The sanitizer's allocator interface (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
namespace {
void orvo_count_malloc_hook(const volatile void*, size_t n) { orvo_count_alloc(n); }
void orvo_count_free_hook(const volatile void*) {}
[[maybe_unused]] const int g_alloc_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(orvo_count_malloc_hook, orvo_count_free_hook);
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
    orvo_count_alloc(n);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    orvo_count_alloc(n * m);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    orvo_count_alloc(n);
    return __libc_realloc(p, n);
}
}
#endif

#endif
