// Test hooks of the request environment: the allocation of file reads.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_REQUEST_ENV_TEST_HOOKS_H
#define ORVO_REQUEST_ENV_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "request_env/request_env_internal.h"

namespace orvo {

// Replaces that allocation (null restores realloc).
void request_env_set_realloc(orvo_env_realloc_fn fn);

}  // namespace orvo

#endif
