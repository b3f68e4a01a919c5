// Test hooks of the counters: the clock and a full reset.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_COUNTERS_TEST_HOOKS_H
#define ORVO_COUNTERS_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "counters/counters_internal.h"

// Replaces the clock (null restores the monotonic clock), so that totals
// can be checked exactly.
typedef uint64_t (*orvo_counter_clock_fn)(void);
namespace orvo {

void counter_set_clock(orvo_counter_clock_fn clock);

// Zeroes every counter, the switches and the traffic counters included.
void counters_clear_all(void);

}  // namespace orvo

#endif
