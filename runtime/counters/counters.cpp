// Rule timings and traffic counters. Timing sits on the rule evaluation
// path: inactive it costs one test of the switches, active two clock reads
// and one probe sequence, and it never allocates.
#include <string.h>

#include "counters/counters_internal.h"

namespace {

// Times rules and scripts and counts traffic, all in the shared orvo_counters. A caller takes a
// start time and later hands it to an add function, which charges the elapsed time to a key's slot
// or to a running total. Both switches must be nonzero for spans to be added, tables to be listed
// or the timings to be reset. The traffic counters ignore the switches.
bool active() { return orvo_counters.switch_a != 0 && orvo_counters.switch_b != 0; }

// A start later than now gives 0, since the unsigned difference would wrap to a huge total.
uint64_t since(uint64_t start, uint64_t now) { return now >= start ? now - start : 0; }

// Returns 0 only when the table is full; inactive counters and key 0 also give 1.
int32_t add_to(orvo_counter_table& table, uint32_t key, uint64_t start) {
    if (!active()) return 1;
    // 0 marks a free slot: stored, it would take a new slot on every call
    // and fill the table.
    if (key == 0) return 1;
    // Must precede the probe: with no free slot left, a search for an absent key would never end.
    if (table.item_count >= ORVO_COUNTER_SLOTS) return 0;
    // Read before the probe, so the search is not charged to the rule.
    const uint64_t now = orvo_rdtsc();
    // A free slot exists while the table is not full, so the probe ends.
    uint32_t i = orvo_counter_saver_hash_long(key);
    while (table.slots[i].key != key && table.slots[i].key != 0) i = (i + 1) % ORVO_COUNTER_SLOTS;
    orvo_counter_slot* slot = &table.slots[i];
    if (slot->key == 0) {
        slot->key = key;
        // The pointer stays valid because slots never move within the table.
        table.items[table.item_count++] = slot;
    }
    slot->total += since(start, now);
    return 1;
}

// Start with *index at 0; each hit advances it, and null ends the walk with *index unchanged.
const orvo_counter_slot* iterate(const orvo_counter_table& table, int32_t* index) {
    if (!active() || index == nullptr || *index < 0 || *index >= table.item_count) return nullptr;
    return table.items[(*index)++];
}

const orvo_counter_slot* at(const orvo_counter_table& table, int32_t index) {
    if (!active() || index < 0 || index >= table.item_count) return nullptr;
    return table.items[index];
}

void clear(orvo_counter_table& table) { memset(&table, 0, sizeof table); }

// Adds the span since *start to the total and starts the next span.
void add_span(uint64_t& total, uint64_t* start) {
    if (!active() || start == nullptr) return;
    const uint64_t now = orvo_rdtsc();
    // One reading ends this span and starts the next, so no time is lost between them: start 100
    // and now 150 add 50 and leave 150.
    total += since(*start, now);
    *start = now;
}

}  // namespace

uint32_t orvo_counter_saver_hash_long(uint32_t key) {
    // Unsigned arithmetic wraps here by design. Key 1 gives h = 0x50045005 and t = 0, so the
    // result is slot 386.
    const uint32_t h = ((key >> 16) - 0x5128012Du) ^ key ^ 0xFED3AED7u;
    const uint32_t t = (h + 0x1FFu) & (h >> 8) & 0x1FFu;
    return ((h ^ 0xFEDCA987u) + 6u * t) & 0x3FFu;
}

// Stored timings survive a switch change.
void orvo_counter_saver_set_active(int32_t switch_a, int32_t switch_b) {
    orvo_counters.switch_a = switch_a;
    orvo_counters.switch_b = switch_b;
}

int32_t orvo_counter_saver_is_active(void) { return active() ? 1 : 0; }

void orvo_counter_saver_reset(void) {
    // Reset before switching off, as an inactive reset leaves the timings in place.
    if (!active()) return;
    clear(orvo_counters.rules);
    clear(orvo_counters.debug);
    orvo_counters.script_total = 0;
    orvo_counters.pd_total = 0;
}

void orvo_counter_saver_savetimer(uint64_t* start) {
    // While inactive, *start keeps its old value.
    if (start != nullptr && active()) *start = orvo_rdtsc();
}

// Reads the clock whatever the switches say, to pair with orvo_counter_saver_get_differ.
void orvo_counter_saver_savetimer_alltime(uint64_t* start) {
    if (start != nullptr) *start = orvo_rdtsc();
}

uint64_t orvo_counter_saver_get_differ(uint64_t start) { return since(start, orvo_rdtsc()); }

int32_t orvo_counter_saver_add_rule(uint32_t key, uint64_t start) { return add_to(orvo_counters.rules, key, start); }

int32_t orvo_dbgcounter_saver_add_rule(uint32_t key, uint64_t start) {
    return add_to(orvo_counters.debug, key, start);
}

void orvo_counter_saver_add_pd(uint64_t* start) { add_span(orvo_counters.pd_total, start); }

void orvo_counter_saver_add_script(uint64_t* start) { add_span(orvo_counters.script_total, start); }

const orvo_counter_slot* orvo_counter_saver_iterate(int32_t* index) { return iterate(orvo_counters.rules, index); }

const orvo_counter_slot* orvo_dbgcounter_saver_iterate(int32_t* index) {
    return iterate(orvo_counters.debug, index);
}

const orvo_counter_slot* orvo_counter_saver_index(int32_t index) { return at(orvo_counters.rules, index); }

const orvo_counter_slot* orvo_dbgcounter_saver_index(int32_t index) { return at(orvo_counters.debug, index); }

// Not gated by the switches, so the count can be positive while the index and iterate calls return
// null.
int32_t orvo_counter_saver_get_items(void) { return orvo_counters.rules.item_count; }

int32_t orvo_dbgcounter_saver_get_items(void) { return orvo_counters.debug.item_count; }

uint64_t orvo_counter_saver_global_counter_get(void) { return orvo_counters.script_total; }

uint64_t orvo_counter_saver_global_counter_in_pd_get(void) { return orvo_counters.pd_total; }

void orvo_packets_stats_rinit(void) {
    ++orvo_counters.rinit_count;
    // Only the per-request count restarts; sent_total runs on.
    orvo_counters.sent_in_request = 0;
}

void orvo_packets_stats_new_sent(void) {
    ++orvo_counters.sent_in_request;
    ++orvo_counters.sent_total;
}

uint64_t orvo_packets_stats_get_rinit_cnt(void) { return orvo_counters.rinit_count; }

uint64_t orvo_packets_stats_by_id(int32_t index) {
    if (index == 0) return orvo_counters.sent_in_request;
    if (index == 1) return orvo_counters.sent_total;
    return 0;
}

void orvo_connections_stats_new_conn(void) { ++orvo_counters.connections_total; }

uint64_t orvo_connections_stats_get_total(void) { return orvo_counters.connections_total; }

void orvo_connections_stats_reset(void) { orvo_counters.connections_total = 0; }
