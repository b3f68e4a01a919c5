// What every check shares about the call it judges, below the rule chain
// and the pattern database alike: the verdict fill, the trace of the rules
// tried, and the tests of the call beyond a rule's detection (parameters,
// files, the exclude list, the mail heuristic, the targets).
#ifndef ORVO_CALL_INTERNAL_H
#define ORVO_CALL_INTERNAL_H

#include <stdint.h>

#include "capture/capture_internal.h"
#include "check_result.h"
#include "orvo.h"
#include "rule.h"
#include "trace_event.h"

// Rule ids whose hit always asks the caller to block: above the first, at
// most the second.
#define ORVO_BLOCK_ID_ABOVE 79999
#define ORVO_BLOCK_ID_MAX 119999
// Rule ids above this one are reported by the internal recognizer.
#define ORVO_INTERNAL_ID_ABOVE 119999
// The rule id whose hit never leads to an action.
#define ORVO_NO_ACTION_RULE_ID 127510

// The recognizers' names, constant texts the result record points at.
extern const char* const orvo_common_recognizer_name;
extern const char* const orvo_internal_recognizer_name;
extern const char* const orvo_log_recognizer_name;

namespace orvo {

// Fills the result for a found rule of either form: the common recognizer,
// the rule id, its description, and the block decision (1 for a blocking
// action or an id in the blocking range, 2 for an exclusive block of a rule
// that acts).
void verdict_found(orvo_check_result* result, int64_t rule_id, int64_t action, int exclusive_block,
                   const char* description);
// The same for a rule record of an image.
void verdict_found_rule(orvo_check_result* result, const rule_record* rule);
// The internal-recognizer and log-flag steps that end every check.
void verdict_finish(orvo_check_result* result, int32_t log_flag);

// The trace callback and its argument; null while nobody traces. The
// checks test the pointer once per rule and call trace_rule only
// when it is set.
extern orvo_trace_fn trace_callback;
extern void* trace_arg;
// Hands one tried rule to the trace callback (set, by the caller's test).
void trace_rule(const rule_record* rule, int32_t recognizer, int32_t step, int32_t group_id,
                const char* func_name);
// The same for a rule that is not a rule record (the pattern database's).
void trace_emit(int64_t rule_id, int32_t recognizer, int32_t step, int32_t group_id, const char* func_name,
                const char* description);

}  // namespace orvo

// The prechecks of a rule against the call: 1 passes, 0 fails.
namespace orvo {
int precheck_script_ext(const rule_record* rule, const orvo_call& call);
int precheck_params_ext(const rule_record* rule, const orvo_call& call);
int precheck_params(const pattern_check* check, int32_t first_only, const orvo_call& call);
int precheck_param_fop(const pattern_check* check, int32_t index, const orvo_call& call);
int precheck_function_name(const rule_record* rule, const orvo_call& call);
int precheck_params_for_inclusion(const orvo_call& call);
int precheck_susp_file_list(const rule_record* rule, const orvo_call& call);
}  // namespace orvo
int orvo_check_exclude_list(const orvo_call& call);
int orvo_check_mail_heuristic(const orvo_call& call);
// The target test of the rule's target bits.
namespace orvo {
int precheck_target(const rule_record* rule, const orvo_call& call);
}  // namespace orvo

namespace orvo {

// 1 when the path, resolved against the call's script directory, or its
// parent directory has an entry of the record's exclude_files as a
// suffix; 0 with no exclude_files or for a null or empty path.
int chain_path_excluded(const char* path, const orvo_call& call);

}  // namespace orvo

#endif
