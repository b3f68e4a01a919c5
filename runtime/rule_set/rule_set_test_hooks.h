// Test hooks of the rule set: the classic image in use.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_RULE_SET_TEST_HOOKS_H
#define ORVO_RULE_SET_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "rule_set/rule_set_internal.h"

namespace orvo {

// The loaded image and its release operation, for the tests.
void* loaded_image(void);
brp_release_cb release_operation(void);

}  // namespace orvo

#endif
