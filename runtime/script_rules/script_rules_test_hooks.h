// Test hooks of the script rules: the exclude list as read, the list and
// the scripts loaded.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_SCRIPT_RULES_TEST_HOOKS_H
#define ORVO_SCRIPT_RULES_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "script_rules/script_rules_internal.h"

namespace orvo {

// The size of the exclude list expression in bytes (0 without one).
uint64_t exclude_list_size(void);

// The directory recorded by the last exclude list load and its length.
const char* exclude_list_dir(size_t* length);

// The loaded script list's root map, or null; the loaded scripts map.
map_record* script_list_root(void);
map_record* loaded_scripts(void);

}  // namespace orvo

#endif
