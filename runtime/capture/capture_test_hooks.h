// Test hooks of the call capture: allocation and a record built in memory.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_CAPTURE_TEST_HOOKS_H
#define ORVO_CAPTURE_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "capture/capture_internal.h"

// Replaces the allocation of parameter nodes and their texts (null
// restores malloc), so that failed allocations can be exercised.
typedef void* (*orvo_capture_alloc_fn)(size_t size);
namespace orvo {

void capture_set_allocator(orvo_capture_alloc_fn alloc);

// Makes the capture read the given record (views on its fields, or none
// with views 0) instead of the loaded one; null goes back to the loaded
// one. For tests that build a record in memory.
void capture_use_record(global_data_record* record, int views);

}  // namespace orvo

#endif
