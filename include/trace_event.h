// Layout of a trace event: what the rule checks hand to the trace callback
// for every rule they try, so that a verdict can be explained without
// running anything twice. The record lives on the checker's stack for the
// duration of the callback only.
#ifndef ORVO_TRACE_EVENT_H
#define ORVO_TRACE_EVENT_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRACE_EVENT_SIZE 40

// `recognizer`: which walk tried the rule.
#define ORVO_TRACE_GROUP_WALK 1      // the rule groups of the image
#define ORVO_TRACE_SCRIPT_RULES 2    // the per-script rules of the current script
#define ORVO_TRACE_SCRIPT_ANY 3      // the per-script rules of "*"
#define ORVO_TRACE_REQUEST_START 4   // the request-start rules of the groups
#define ORVO_TRACE_PATTERN_DB 5      // the pattern database's rules of the function

// `step`: the test that decided. ORVO_TRACE_STEP_MATCHED means every test
// passed; any other value names the first test that failed.
#define ORVO_TRACE_STEP_MATCHED 0
#define ORVO_TRACE_STEP_NO_EXPRESSION 1   // the detection expression is unusable
#define ORVO_TRACE_STEP_WHITELIST 2       // the rules whitelist exempts the rule
#define ORVO_TRACE_STEP_DETECTION 3
#define ORVO_TRACE_STEP_SCRIPT_EXT 4
#define ORVO_TRACE_STEP_PARAMS_EXT 5
#define ORVO_TRACE_STEP_CHECK_BUF 6
#define ORVO_TRACE_STEP_FILE_OP_NAME 7
#define ORVO_TRACE_STEP_FILE_OP_CONTENT 8
#define ORVO_TRACE_STEP_FUNCTION_NAME 9
#define ORVO_TRACE_STEP_SUSP_FILES 10     // no parameter is a listed suspicious file
#define ORVO_TRACE_STEP_TARGET 11
#define ORVO_TRACE_STEP_MAIL 12           // the mail heuristic said no
#define ORVO_TRACE_STEP_CHECK_BLOCK 13    // neither a marked file nor the exclude list
#define ORVO_TRACE_STEP_FP_LIST 14        // an fp record matched
#define ORVO_TRACE_STEP_EXCLUDED_PATH 15  // request start: the script path is excluded
#define ORVO_TRACE_STEP_MASK 16           // pattern database: the rule's scan mask is not satisfied
#define ORVO_TRACE_STEP_GROUP_FILTERED 17 // pattern database: the rule's group or level filtered it
#define ORVO_TRACE_STEP_COUNT 18

typedef struct ORVO_PACKED orvo_trace_event {
    int64_t rule_id;         // the rule's id as stored
    int32_t recognizer;      // ORVO_TRACE_GROUP_WALK ...
    int32_t step;            // ORVO_TRACE_STEP_*
    int32_t group_id;        // the group being walked (group and request-start walks), else 0
    int32_t cut_runs;        // expression runs the match bound cut since the previous event
                             // (orvo_set_match_limit): this rule's tests, and any check
                             // of the call run between the two events
    const char* func_name;   // the call's function name, null at request start
    const char* description; // the rule's description, or null
} orvo_trace_event;
ORVO_ASSERT_SIZE(orvo_trace_event, TRACE_EVENT_SIZE);
ORVO_ASSERT_OFFSET(orvo_trace_event, rule_id, 0);
ORVO_ASSERT_OFFSET(orvo_trace_event, recognizer, 8);
ORVO_ASSERT_OFFSET(orvo_trace_event, step, 12);
ORVO_ASSERT_OFFSET(orvo_trace_event, group_id, 16);
ORVO_ASSERT_OFFSET(orvo_trace_event, cut_runs, 20);
ORVO_ASSERT_OFFSET(orvo_trace_event, func_name, 24);
ORVO_ASSERT_OFFSET(orvo_trace_event, description, 32);

#ifdef __cplusplus
}
#endif

#endif
