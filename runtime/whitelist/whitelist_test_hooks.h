// Test hooks of the whitelist reader: its buffer, allocation and read.
// Only the tests, fuzz targets and benchmarks call these; the runtime
// defines them and never calls them.
#ifndef ORVO_WHITELIST_TEST_HOOKS_H
#define ORVO_WHITELIST_TEST_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "whitelist/whitelist_internal.h"

namespace orvo {

// Start and capacity of the whitelist buffer, and 1 when it is a heap block.
const void* wl_buffer(void);
size_t wl_buffer_capacity(void);
int wl_buffer_is_heap(void);

}  // namespace orvo

// Replaces the allocation of the heap block for large files (null restores
// the default), so that a failed allocation can be exercised. The block is
// released with free and must start at a multiple of ORVO_WL_BUFFER_ALIGN.
typedef void* (*orvo_wl_block_alloc_fn)(size_t size);
namespace orvo {

void wl_set_block_allocator(orvo_wl_block_alloc_fn alloc);

}  // namespace orvo

// Replaces the read of the file's bytes (null restores read), so that a
// file yielding fewer bytes than the size it reports can be exercised.
typedef ssize_t (*orvo_wl_read_fn)(int fd, void* buf, size_t count);
namespace orvo {

void wl_set_reader(orvo_wl_read_fn reader);

}  // namespace orvo

#endif
