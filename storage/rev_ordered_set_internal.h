// Comparisons and bisections behind the reverse-ordered set. The key is
// handed over as a pointer to its last byte and read backwards.
#ifndef ORVO_REV_ORDERED_SET_INTERNAL_H
#define ORVO_REV_ORDERED_SET_INTERNAL_H

#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

int orvo_default_rev_compare_keys(const char* item, const char* key_last, uint32_t length);
int orvo_partial_rev_compare_keys(const char* item, const char* key_last, uint32_t length);
// Slot of the equal item (found = 0), or the insertion slot (found = 1).
uint32_t orvo_rev_ordered_sub_find(const rev_ordered_set* set, const char* key_last, uint32_t length,
                                   int* found);
uint32_t orvo_rev_ordered_sub_find_partial(const rev_ordered_set* set, const char* key_last,
                                           uint32_t length, int* found);

// The same as inserting keys[0..n) (lengths[0..n) bytes each) one after the
// other with orvo_rev_ordered_set_insert: the same item allocations, in the
// same order, and the same array; but sorted once instead of moving the
// array on every insertion.
void orvo_rev_ordered_set_insert_all(rev_ordered_set* set, const char* const* keys, const uint32_t* lengths,
                                     uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
