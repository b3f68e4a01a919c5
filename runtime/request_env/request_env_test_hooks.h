// Test hooks of the request environment: the allocation of file reads.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_REQUEST_ENV_TEST_HOOKS_H
#define ORVO_REQUEST_ENV_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "request_env/request_env_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

// Replaces that allocation (null restores realloc).
void _orvo_request_env_set_realloc(orvo_env_realloc_fn fn);

#ifdef __cplusplus
}
#endif

#endif
