// The trace of the rule checks: a callback that sees every rule a check
// tries and the test that decided it, for the people who write rules. It
// only observes: results, counters and the subject are the same with or
// without it.
#include <limits.h>

#include "call/call_internal.h"
#include "regex_run.h"


namespace {

// The cut count at the last event (or when the callback was set): each
// event reports the cuts since.
uint64_t g_cuts_reported = 0;

constexpr const char* kStepNames[ORVO_TRACE_STEP_COUNT] = {
    "matched",         "unusable detection", "whitelist",   "detection",      "script extension",
    "parameter extension", "check_buf",      "file_op_name", "file_op_content", "function name",
    "suspicious files", "target",            "mail heuristic", "check_block paths", "fp list",
    "excluded path",   "mask not satisfied", "group-level filtered",
};

constexpr const char* kRecognizerNames[] = {
    "unknown", "group walk", "script rules", "script rules of \"*\"", "request start", "pattern database",
};

}  // namespace

orvo_trace_fn orvo::trace_callback = nullptr;
void* orvo::trace_arg = nullptr;

void orvo_set_trace_callback(orvo_trace_fn fn, void* arg) {
    // The argument first: a check that sees the new callback sees its argument.
    orvo::trace_arg = fn != nullptr ? arg : nullptr;
    orvo::trace_callback = fn;
    g_cuts_reported = orvo_regex_cut_count();
}

void orvo_set_match_limit(uint32_t match_limit, uint32_t recursion_limit) {
    orvo_regex_set_bound(match_limit, recursion_limit);
}

uint64_t orvo_get_match_limit_cuts(void) { return orvo_regex_cut_count(); }

const char* orvo_trace_step_name(int32_t step) {
    return step >= 0 && step < ORVO_TRACE_STEP_COUNT ? kStepNames[step] : "unknown";
}

const char* orvo_trace_recognizer_name(int32_t recognizer) {
    constexpr int32_t count = static_cast<int32_t>(sizeof kRecognizerNames / sizeof kRecognizerNames[0]);
    return recognizer > 0 && recognizer < count ? kRecognizerNames[recognizer] : kRecognizerNames[0];
}

void orvo::trace_emit(int64_t rule_id, int32_t recognizer, int32_t step, int32_t group_id, const char* func_name,
                      const char* description) {
    const orvo_trace_fn fn = orvo::trace_callback;
    if (fn == nullptr) return;
    orvo_trace_event ev{};
    ev.rule_id = rule_id;
    ev.recognizer = recognizer;
    ev.step = step;
    ev.group_id = group_id;
    ev.func_name = func_name;
    ev.description = description;
    const uint64_t cuts = orvo_regex_cut_count();
    ev.cut_runs = cuts - g_cuts_reported > INT32_MAX ? INT32_MAX : static_cast<int32_t>(cuts - g_cuts_reported);
    g_cuts_reported = cuts;
    fn(&ev, orvo::trace_arg);
}

void orvo::trace_rule(const rule_record* rule, int32_t recognizer, int32_t step, int32_t group_id,
                      const char* func_name) {
    if (rule == nullptr) return;
    orvo::trace_emit(rule->id, recognizer, step, group_id, func_name, rule->description);
}
