// Test hooks of the debug log: its clock.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_CONFIG_TEST_HOOKS_H
#define ORVO_CONFIG_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "config/config_internal.h"

// Wall-clock time of the debug log lines. Replaceable (null restores
// gettimeofday) so that the time stamp form can be checked at chosen times.
typedef void (*orvo_wall_clock_fn)(struct timeval* now);
namespace orvo {

void debug_log_set_clock(orvo_wall_clock_fn clock);

}  // namespace orvo

#endif
