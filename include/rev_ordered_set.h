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

#ifdef __cplusplus
}
#endif

#endif
