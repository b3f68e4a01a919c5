// Public C interface of the runtime detection library.
#ifndef ORVO_H
#define ORVO_H

#include <stdint.h>

#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ORVO_BUILDING_RUNTIME)
#define ORVO_API __attribute__((visibility("default")))
#else
#define ORVO_API
#endif

// CRC-32, polynomial 0x04C11DB7, MSB first, no reflection, no final XOR.
ORVO_API uint32_t orvo_crc32(const void* data, int32_t length, uint32_t initial);

// Reverse-ordered string set. Keys are a pointer and a byte length.
// Sets never grow: the capacity is fixed at initialisation.
ORVO_API void orvo_initialize_rev_ordered_set(rev_ordered_set* set, uint32_t capacity, void* region);
ORVO_API void orvo_deallocated_rev_ordered_set(rev_ordered_set* set);
// Slot of the key (inserted or already present), or -1 when the set is full
// or memory runs out.
ORVO_API int orvo_rev_ordered_set_insert(rev_ordered_set* set, const char* key, uint32_t length);
// Slot of the item equal to the key, or -1.
ORVO_API int orvo_rev_ordered_find(const rev_ordered_set* set, const char* key, uint32_t length);
// Slot of an item on the bisection path that is a suffix of the key, or -1.
ORVO_API int orvo_rev_ordered_find_partial(const rev_ordered_set* set, const char* key, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
