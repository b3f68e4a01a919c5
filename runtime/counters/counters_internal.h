// State of the counters, internal to the runtime (not exported): the two
// counter tables, the totals, the activity switches and the traffic
// counters, gathered in one structure with one definition, and the clock.
#ifndef ORVO_COUNTERS_INTERNAL_H
#define ORVO_COUNTERS_INTERNAL_H

#include <stdint.h>

#include "orvo.h"

// One table: slots found by hash with linear probing, and the slots taken
// in the order in which their keys first arrived.
typedef struct orvo_counter_table {
    orvo_counter_slot slots[ORVO_COUNTER_SLOTS];
    orvo_counter_slot* items[ORVO_COUNTER_SLOTS];
    int32_t item_count;  // keys stored, at most ORVO_COUNTER_SLOTS
} orvo_counter_table;

typedef struct orvo_counter_state {
    orvo_counter_table rules;
    orvo_counter_table debug;
    uint64_t script_total;  // nanoseconds
    uint64_t pd_total;
    int32_t switch_a;  // the counters are active while both are not 0
    int32_t switch_b;
    uint64_t rinit_count;
    uint64_t sent_in_request;
    uint64_t sent_total;
    uint64_t connections_total;
} orvo_counter_state;

// The process-wide counters.
extern orvo_counter_state orvo_counters;

// First slot to probe for the key, 0 to 1023.
uint32_t orvo_counter_saver_hash_long(uint32_t key);

// The monotonic clock in nanoseconds.
uint64_t orvo_rdtsc(void);

#endif
