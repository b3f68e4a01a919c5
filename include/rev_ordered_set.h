// Layout of the reverse-ordered string set: a sorted array of strings kept
// with their bytes reversed, so that a suffix lookup is a prefix lookup.
// It lies inside other image records, so this layout is a file format.
#ifndef ORVO_REV_ORDERED_SET_H
#define ORVO_REV_ORDERED_SET_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ORVO_PACKED rev_ordered_set {
    char** items;      // capacity item pointers; slots from count on are null
    uint32_t count;    // items in use, in strictly ascending signed-byte order
    uint32_t capacity; // fixed at initialisation: sets never grow
    void* region;      // owning region, or null for the process heap
} rev_ordered_set;
ORVO_ASSERT_SIZE(rev_ordered_set, 24);
ORVO_ASSERT_OFFSET(rev_ordered_set, items, 0);
ORVO_ASSERT_OFFSET(rev_ordered_set, count, 8);
ORVO_ASSERT_OFFSET(rev_ordered_set, capacity, 12);
ORVO_ASSERT_OFFSET(rev_ordered_set, region, 16);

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
