// Process-wide state of the counters. One thread per process uses the
// runtime, so these are plain values without locks.
#include <string.h>
#include <time.h>

#include "counters/counters_internal.h"
#include "counters/counters_test_hooks.h"

namespace {

uint64_t monotonic_ns() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

orvo_counter_clock_fn g_clock = nullptr;

}  // namespace

orvo_counter_state orvo_counters{};

uint64_t orvo_rdtsc(void) { return g_clock == nullptr ? monotonic_ns() : g_clock(); }

void orvo::counter_set_clock(orvo_counter_clock_fn clock) { g_clock = clock; }

void orvo::counters_clear_all(void) { memset(&orvo_counters, 0, sizeof orvo_counters); }
