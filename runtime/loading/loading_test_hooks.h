// Test hooks of the loader: the refresh's intervals.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_LOADING_TEST_HOOKS_H
#define ORVO_LOADING_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

namespace orvo {

// For the tests: how often a refresh looks at every file even when no
// watched directory changed, and how old a directory's modification time
// must be before an unchanged directory is trusted (nanoseconds; negative
// restores the default).
void refresh_set_intervals(int64_t full_check_ns, int64_t settle_ns);

}  // namespace orvo

#endif
