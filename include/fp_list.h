// Layout of the fp list: the file names of the false-positive rules in a
// reverse-ordered set, and per name a list of fp records holding the
// compiled expressions. The global data record and every rule record embed
// one, so this layout is a file format.
#ifndef ORVO_FP_LIST_H
#define ORVO_FP_LIST_H

#include <string.h>

#include "orvo_layout.h"
#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

// The fp records are rule records (rule.h) of which only the detection
// fields and `next` are used.
struct rule_record;

typedef struct ORVO_PACKED fp_list_record {
    // File names; capacity rule_count. Filled before any record is attached,
    // so a name's slot never moves afterwards.
    rev_ordered_set keys;
    // rule_count 8-byte record addresses, zero-filled; entry i heads the
    // list of the name in slot i of keys, newest record first. The array is
    // unaligned inside a region: go through fp_list_head/fp_list_set_head.
    struct rule_record** record_lists;
    int32_t rule_count; // capacity of keys and length of record_lists
    uint32_t padding;   // 0
} fp_list_record;
ORVO_ASSERT_SIZE(fp_list_record, 40);
ORVO_ASSERT_OFFSET(fp_list_record, keys, 0);
ORVO_ASSERT_OFFSET(fp_list_record, record_lists, 24);
ORVO_ASSERT_OFFSET(fp_list_record, rule_count, 32);
ORVO_ASSERT_OFFSET(fp_list_record, padding, 36);

// Size of one record_lists entry.
#define FP_LIST_ENTRY_SIZE 8

// Head of the list of slot `slot` (0 <= slot < rule_count), or null.
static inline struct rule_record* fp_list_head(const fp_list_record* list, int32_t slot) {
    struct rule_record* head;
    memcpy(&head, (const unsigned char*)list->record_lists + (size_t)slot * FP_LIST_ENTRY_SIZE, sizeof head);
    return head;
}

static inline void fp_list_set_head(fp_list_record* list, int32_t slot, struct rule_record* head) {
    memcpy((unsigned char*)list->record_lists + (size_t)slot * FP_LIST_ENTRY_SIZE, &head, sizeof head);
}

#ifdef __cplusplus
}
#endif

#endif
