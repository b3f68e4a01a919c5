// Where the memory of a stored structure comes from: a region, so that it
// travels in an image, or the process heap. Code that serves both takes one
// of these policies instead of testing for a region at every allocation.
//
// The region policy makes exactly the allocator calls that a hand-written
// "region ? brp_...(region, ..) : ...(..)" made, in the same order, so
// images built through it keep their bytes.
#ifndef ORVO_MEMORY_POLICY_H
#define ORVO_MEMORY_POLICY_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "region_alloc.h"

namespace orvo_memory {

struct heap_memory {
    void* allocate(uint64_t size) const { return malloc(static_cast<size_t>(size)); }
    void* zeroed(uint64_t size) const { return calloc(1, static_cast<size_t>(size)); }
    void* reallocate(void* data, uint64_t size) const { return realloc(data, static_cast<size_t>(size)); }
    void release(void* data) const { free(data); }
    char* copy_text(const char* text) const { return strdup(text); }
};

struct region_memory {
    void* region;
    void* allocate(uint64_t size) const { return brp_malloc(region, size); }
    // The allocator counts zeroed blocks in signed 32 bits; a larger one
    // cannot be had, rather than wrap to a smaller one.
    void* zeroed(uint64_t size) const {
        return size > INT32_MAX ? nullptr : brp_calloc(region, 1, static_cast<int32_t>(size));
    }
    void* reallocate(void* data, uint64_t size) const { return brp_realloc(region, data, size); }
    void release(void* data) const { brp_free(region, data); }
    char* copy_text(const char* text) const { return brp_strdup(region, text); }
};

// The choice made by the caller's region argument: null means the heap.
struct region_or_heap {
    void* region;
    void* allocate(uint64_t size) const {
        return region != nullptr ? region_memory{region}.allocate(size) : heap_memory{}.allocate(size);
    }
    void* zeroed(uint64_t size) const {
        return region != nullptr ? region_memory{region}.zeroed(size) : heap_memory{}.zeroed(size);
    }
    void* reallocate(void* data, uint64_t size) const {
        return region != nullptr ? region_memory{region}.reallocate(data, size)
                                 : heap_memory{}.reallocate(data, size);
    }
    void release(void* data) const {
        if (region != nullptr) {
            region_memory{region}.release(data);
        } else {
            heap_memory{}.release(data);
        }
    }
    char* copy_text(const char* text) const {
        return region != nullptr ? region_memory{region}.copy_text(text) : heap_memory{}.copy_text(text);
    }
};

}  // namespace orvo_memory

#endif
