// The pattern database, internal side: the process state of the loaded
// file, the load-time check that makes every later offset safe to follow,
// the scans with their match callbacks and the rule match. The loader and
// the rule chain call the public half (orvo.h); the tests call the steps.
#ifndef ORVO_PATTERN_DB_INTERNAL_H
#define ORVO_PATTERN_DB_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "capture/capture_internal.h"
#include "check_result.h"
#include "orvo.h"
#include "pattern_db_format.h"
#include "rule_set/rule_set_internal.h"

// Candidate paths under the runtime's root directory (root_dir.h) while no
// orvo_pd_set_v2_database_paths replaced them.
#define ORVO_PD_CANDIDATE_A "sigs/PA_RULES_VERSION/.rules.v2"
#define ORVO_PD_CANDIDATE_B ".rules.v2"

// The candidates that orvo_pd_set_v2_database_paths gave (kept, not
// copied), or null. The mapping loaded is part of the rule set in use
// (orvo::g_rules->pd).
typedef struct orvo_pd_paths {
    const char* path_a;
    const char* path_b;
} orvo_pd_paths;

namespace orvo {
extern orvo_pd_paths g_pd_paths;
}  // namespace orvo

namespace orvo {

// The steps of orvo_pd_database_init and _deinit that the loader runs
// inside its own bookkeeping. Loads the newest candidate: 1 loaded, 0 not
// (the loader then takes the classic rules image); a database loaded
// before is released first.
int pd_database_load(void);
// Releases the loaded database, if any; harmless twice.
void pd_database_unload(void);
// 1 and the database's signature in *signature while one is loaded, else 0.
int pd_database_signature(int32_t* signature);

// 1 when the bytes are a database this library can follow without another
// check: header, every offset and every record inside, names and texts
// terminated inside, bit numbers inside the flag vector, every Hyperscan
// database accepted by Hyperscan where it lies, every confirmation pattern
// a sound compiled PCRE pattern. `base` must be aligned as a mapping is
// (64 bytes at least). On success the word count, confirmation base and
// count are stored in *state, with the confirmations' memory
// (confirm_memo, the caller's to free; null when it could not be had).
int pd_validate(const unsigned char* base, uint64_t size, orvo_pd_state* state);

}  // namespace orvo

// Address of an offset inside the mapping, or null for an empty one (0 or
// all bits set) or when nothing is loaded.
const unsigned char* orvo_pd_database_ptr(uint64_t offset);
// 1 when any flag of 0x7DE8 is set.
int orvo_pd_database_is_args_requirde(const void* function);
// The write-log flag 0x1 as 0 or 1.
int orvo_pd_database_is_write_log(const void* function);

// The scan context every match callback receives.
typedef struct orvo_pd_scan_context {
    uint64_t* vector; // N words
    const char* data; // the scanned text, for a confirmation
    uint64_t length;
    // Words of the memo's per-scan answers this scan set, so that only they
    // are cleared; more than fit clear all.
    uint32_t touched_count;
    uint32_t touched[8];
} orvo_pd_scan_context;

// Hyperscan match callbacks (match id, start, end, flags, context).
typedef int (*orvo_pd_match_fn)(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                                void* context);
namespace orvo {
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags,
                    void* context);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                      unsigned int flags, void* context);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from, unsigned long long to,
                                        unsigned int flags, void* context);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                          unsigned int flags, void* context);
}  // namespace orvo

// Scans data with the database at the offset: -1 for no database (or none
// loaded), else hs_scan's result (0 complete, non-zero stopped or failed).
namespace orvo {
int match_scan(uint64_t database, const char* data, uint64_t length, orvo_pd_match_fn callback, uint64_t* vector);
}  // namespace orvo

// The first pd rule of the function record that matches the call, or null;
// with no match and a non-null word0, the vector's word 0 is stored there.
namespace orvo {
const pd_rule* match_rules(const void* function, const orvo_call& call, int32_t min_level, int32_t group_id,
                           uint64_t* word0);
}  // namespace orvo

namespace orvo {

// The check of one call of a function record, without its verdict's last
// steps: fills the result when a rule of the record matched. When none did
// and the check left the fallback bit set, the function's name, for the
// per-script rules to judge the call; else null.
const char* pd_check(orvo_check_result* result, const void* function, const orvo_call& call,
                     int32_t min_level, int32_t group_id);

}  // namespace orvo

// ---- The rule index: per function record, each rule under one bit of its
// mask (its anchor) that must be set for the rule to match, so that a check
// tries only the rules whose anchor is set in the final vector, and the
// rules with no anchor, in rule order. Built on this process's heap once a
// file is loaded and validated; without it every rule is tried.

// The index of one function record. Positions count the record's rules
// from 0; each bit's positions and the anchorless ones ascend.
typedef struct orvo_pd_function_index {
    uint64_t function;         // offset of the record
    uint64_t rule_entries;     // offset of its first rule entry
    uint32_t rule_count;
    const uint64_t* anchors;   // N words: the bits some rule is anchored on
    const uint32_t* prefix;    // N: anchored bits in the words before each
    const uint32_t* starts;    // anchored bits + 1: where each bit's positions begin
    const uint32_t* positions; // per anchored bit ascending, then the anchorless
    uint32_t always_start;     // the anchorless rules' positions
    uint32_t always_end;
} orvo_pd_function_index;

namespace orvo {

// Non-zero makes every check try every rule, as without the index (for the
// tests and the benchmark that compare both).
extern int pd_index_plain;

// Builds the index of the loaded file, replacing any earlier one: 1 built,
// 0 none (allocation failed, the file's records overlap beyond what a
// written file holds, or nothing is loaded).
int pd_index_build(void);
// Releases the index; harmless twice.
void pd_index_release(void);
// The index of a function record inside the loaded file, or null.
const orvo_pd_function_index* pd_index_find(const void* function);
// The anchor of the rule at a position: its bit number, or -1 when the rule
// is tried on every check. -2 when there is no such index or rule.
int32_t pd_index_anchor(const void* function, uint32_t position);

}  // namespace orvo

#endif
