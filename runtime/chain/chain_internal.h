// The rule evaluation chain, internal side: the recognizers, the rule match
// and every precheck and target as separate steps, for the tests and the
// pattern database's fallback. Not exported from the shared library.
#ifndef ORVO_CHAIN_INTERNAL_H
#define ORVO_CHAIN_INTERNAL_H

#include <stdint.h>

#include "call/call_internal.h"
#include "check_result.h"
#include "fp_list.h"
#include "global_data.h"
#include "group.h"
#include "orvo.h"
#include "rule.h"
#include "trace_event.h"

// The application identifier of this library: always 0.
uint32_t orvo_get_app_id(void);
// 1 when the group applies: the group id argument is not 0 and equals the
// group's, or the group is enabled.
int orvo_is_group_enabled(const group_record* group, int32_t group_id);

// The first matching rule of the applicable groups (skipping rules below
// the level and request-start rules), else of the script default
// recognizer; null when none. Each rule tried is timed under its id.
namespace orvo {
rule_record* default_recognizer(const orvo_call& call, int32_t min_level, int32_t group_id);
}  // namespace orvo
// The first matching rule of the call's script's rules, then of "*".
rule_record* orvo_script_default_recognizer(const orvo_call& call);
// The first request-start rule (target bit 8) of the applicable groups that
// applies to the script path, or null.
namespace orvo {
rule_record* default_recognizer_rinit(const orvo_call& call, int32_t min_level, int32_t group_id,
                                      const char* script_path);

// 1 when the rule matches the call (may upper-case the subject's first
// letter), else 0.
// The step form answers which test decided: ORVO_TRACE_STEP_MATCHED when
// every test passed, else the first that failed.
int32_t rule_match_step(rule_record* rule, const orvo_call& call);

int default_recognizer_rule_match(rule_record* rule, const orvo_call& call);

// Runs the rule match of one rule tried by a walk: timed under the rule's
// id, then handed to the trace; 1 when the rule matched.
int chain_try_rule(rule_record* rule, const orvo_call& call, int32_t recognizer, int32_t group_id);

}  // namespace orvo

// The function index of the group walk (chain_index.cpp): per group and
// function name, the rules that can match a call of that function. Used
// only while the counters are inactive and no trace callback is set, when
// skipping a rule that cannot match is unobservable.
typedef struct orvo_chain_index orvo_chain_index;  // kept in the rule set (orvo::g_rules->chain_index)
namespace orvo {

// Not 0: every call walks plainly (the tests' switch to compare both).
extern int32_t chain_index_plain;
// Walks that went through the index, for the tests.
extern uint64_t chain_index_walks;
// The index for the record, built on first use; null when the plain walk
// must run (switch set, no record, build failed). Allocates when it builds.
const orvo_chain_index* chain_index_for(const global_data_record* record);
// The group walk of orvo::default_recognizer through the index: the same
// rules tried in the same order, less those that cannot match the call's
// function.
rule_record* chain_index_walk(const orvo_chain_index* index, const orvo_call& call, int32_t min_level,
                              int32_t group_id);
// Frees the index; the loader calls it whenever the rules go or change.
void chain_index_release(void);
// The index already built for the record, or null; never builds.
const orvo_chain_index* chain_index_built(const global_data_record* record);

// The request-start check through the index: the index keeps each group's
// request-start rules apart, in link order. Every other rule is passed
// over before any counter or trace sees it, so this walk serves whenever
// the index exists, watched or not.
rule_record* chain_index_rinit_walk(const orvo_chain_index* index, const orvo_call& call, int32_t min_level,
                                    int32_t group_id, const char* script_path);
// Request-start walks that went through the index, for the tests.
extern uint64_t chain_rinit_index_walks;
// Runs the request-start tests of one request-start rule, timed under its
// id, then handed to the trace; 1 when the rule applies.
int chain_try_rinit_rule(rule_record* rule, const orvo_call& call, int32_t group_id, const char* script_path);

}  // namespace orvo

// The function index of one script's rules, kept with its handle (the
// handle's slot, script_rules_internal.h) and released with it. Same skip
// and same conditions as the group index; a script of few rules has none.
typedef struct orvo_script_index orvo_script_index;
namespace orvo {

// The handle's index, built on its first use; null when its rules walk
// plainly (switch set, few rules, build failed). Allocates only when it
// builds.
const orvo_script_index* script_index_for(orvo_script_rules_handle* rules);
// The walk of the script's rules through the index, under the recognizer
// given (ORVO_TRACE_SCRIPT_RULES or ORVO_TRACE_SCRIPT_ANY).
rule_record* script_index_walk(const orvo_script_index* index, const orvo_call& call, int32_t recognizer);
// Script walks that went through an index, for the tests.
extern uint64_t script_index_walks;

}  // namespace orvo

// 1 when an fp record of the list matches the subject (see orvo_check_fp),
// for the script given.
int32_t orvo_check_fp_inner(const char* subject, uint64_t length, int32_t wildcard, const fp_list_record* list,
                            const char* script, uint64_t script_len);

#endif
