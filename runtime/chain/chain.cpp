// The rule evaluation chain: walks the applicable rule groups and their
// rules, then the per-script rules, and reports the first rule whose tests
// all pass. The cheap tests come first (whitelist bisection, detection);
// the first match ends the walk. Nothing here allocates but the first use
// of some rules: the per-script rules loader on the first use of a key,
// and the function indexes when one is built (chain_index.cpp).
#include <string.h>

#include <initializer_list>

#include "capture/capture_internal.h"
#include "chain/chain_internal.h"
#include "config/config_internal.h"
#include "global_data.h"
#include "regex_run.h"
#include "rule_set/rule_set_internal.h"
#include "trace_event.h"

namespace {

constexpr char kScriptWildcard[] = "*";

bool request_start_rule(const rule_record* rule) {
    return (rule->target & RULE_TARGET_BEFORE_EXECUTION_NEGATIVE) != 0;
}

bool detection_matches(const rule_record* rule, const char* subject, uint64_t length) {
    switch (rule->detection_kind) {
    case DETECTION_KIND_REGEX:
        return orvo_regex_run(rule->detection_code, rule->detection_study, rule->detection_study_size, subject,
                              length, regex_anchor::anchored) == 1;
    case DETECTION_KIND_TEXT:
        return rule->detection_text != nullptr && rule->detection_text_len != 0 &&
               rule->detection_text_len <= length && memcmp(subject, rule->detection_text, rule->detection_text_len) == 0;
    default:
        // The history is NUL-terminated: an empty one begins with 0. The
        // first byte decides whatever length the caller passed.
        return subject[0] == rule->detection_char;
    }
}

// No fp record of the rule's own list (when it has one) or of the record's
// list matches the subject.
bool not_false_positive(const rule_record* rule, const char* subject, uint64_t length, const orvo_call& call) {
    if (rule->no_fp_check == 1) return true;
    const fp_list_record* list = rule->fp_list.rule_count > 0 ? &rule->fp_list : orvo::fp_list_view();
    return orvo_check_fp_inner(subject, length, 0, list, call.script, call.script_len) == 0;
}

bool timed_match(rule_record* rule, const orvo_call& call, int32_t recognizer, int32_t group_id) {
    return orvo::chain_try_rule(rule, call, recognizer, group_id) != 0;
}

global_data_record* current_record() { return orvo_get_global_data(); }

}  // namespace

uint32_t orvo_get_app_id(void) { return 0; }

int orvo_is_group_enabled(const group_record* group, int32_t group_id) {
    // The application id is always 0 here, so app_name_id never restricts.
    return (group_id != 0 && group->group_id == group_id) || group->enabled != 0 ? 1 : 0;
}

// The trace sees the rule after the timing, so a callback's own time is
// never counted against the rule.
int orvo::chain_try_rule(rule_record* rule, const orvo_call& call, int32_t recognizer, int32_t group_id) {
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    const int32_t step = orvo::rule_match_step(rule, call);
    orvo_counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
    if (orvo::trace_callback != nullptr) [[unlikely]]
        orvo::trace_rule(rule, recognizer, step, group_id, call.func_name);
    return step == ORVO_TRACE_STEP_MATCHED ? 1 : 0;
}

int32_t orvo::rule_match_step(rule_record* rule, const orvo_call& call) {
    if (rule == nullptr) return ORVO_TRACE_STEP_NO_EXPRESSION;
    char* subject = call.subject;
    const uint64_t length = call.length;
    if (rule->detection_state <= 0 && rule->detection_kind == DETECTION_KIND_REGEX)
        return ORVO_TRACE_STEP_NO_EXPRESSION;
    if (orvo_is_file_white_listed(static_cast<int32_t>(rule->id)) != 0) return ORVO_TRACE_STEP_WHITELIST;
    if (!detection_matches(rule, subject, length)) return ORVO_TRACE_STEP_DETECTION;

    if (rule->check_block == RULE_CHECK_BLOCK_EXCL || rule->check_block == RULE_CHECK_BLOCK) {
        if (!orvo::precheck_function_name(rule, call)) return ORVO_TRACE_STEP_FUNCTION_NAME;
        // Only the exclusion form also takes a path of the exclude list.
        if (!orvo::precheck_params_for_inclusion(call) &&
            (rule->check_block != RULE_CHECK_BLOCK_EXCL || !orvo_check_exclude_list(call)))
            return ORVO_TRACE_STEP_CHECK_BLOCK;
        return orvo::precheck_susp_file_list(rule, call) ? ORVO_TRACE_STEP_MATCHED : ORVO_TRACE_STEP_SUSP_FILES;
    }
    if (rule->check_mail == 1) return orvo_check_mail_heuristic(call) ? ORVO_TRACE_STEP_MATCHED : ORVO_TRACE_STEP_MAIL;

    if (!orvo::precheck_script_ext(rule, call)) return ORVO_TRACE_STEP_SCRIPT_EXT;
    if (!orvo::precheck_params_ext(rule, call)) return ORVO_TRACE_STEP_PARAMS_EXT;
    if (!orvo::precheck_params(&rule->check_buf, rule->target, call)) return ORVO_TRACE_STEP_CHECK_BUF;
    if (!orvo::precheck_param_fop(&rule->file_op_name, 0, call)) return ORVO_TRACE_STEP_FILE_OP_NAME;
    if (!orvo::precheck_param_fop(&rule->file_op_content, 1, call)) return ORVO_TRACE_STEP_FILE_OP_CONTENT;
    if (!orvo::precheck_function_name(rule, call)) return ORVO_TRACE_STEP_FUNCTION_NAME;
    if (!orvo::precheck_susp_file_list(rule, call)) return ORVO_TRACE_STEP_SUSP_FILES;
    if (!orvo::precheck_target(rule, call)) return ORVO_TRACE_STEP_TARGET;

    // Marks the call as suspicious for the rules that look at the history
    // later; a letter already upper-case (or the empty history) stays.
    if ((rule->has_danger_files != 0 || rule->no_fp_check != 0) && subject[0] >= 'a' && subject[0] <= 'z')
        subject[0] = static_cast<char>(subject[0] - 'a' + 'A');

    return not_false_positive(rule, subject, length, call) ? ORVO_TRACE_STEP_MATCHED : ORVO_TRACE_STEP_FP_LIST;
}

int orvo::default_recognizer_rule_match(rule_record* rule, const orvo_call& call) {
    return orvo::rule_match_step(rule, call) == ORVO_TRACE_STEP_MATCHED ? 1 : 0;
}

rule_record* orvo_script_default_recognizer(const orvo_call& call) {
    const void* token = orvo::cur_php_fname_caller();
    const bool unwatched = orvo::trace_callback == nullptr && orvo_counter_saver_is_active() == 0;
    for (const char* key : {call.script, kScriptWildcard}) {
        orvo_script_rules_handle* rules = orvo_get_script_rules(key, token);
        if (rules == nullptr) continue;
        const int32_t recognizer = key == kScriptWildcard ? ORVO_TRACE_SCRIPT_ANY : ORVO_TRACE_SCRIPT_RULES;
        // The same skip as the group walk's, under the same condition.
        if (const orvo_script_index* index = unwatched ? orvo::script_index_for(rules) : nullptr; index != nullptr) {
            if (rule_record* rule = orvo::script_index_walk(index, call, recognizer))
                return rule;
            continue;
        }
        for (rule_record* rule = rules->first; rule != nullptr; rule = rule->next) {
            if (timed_match(rule, call, recognizer, 0)) return rule;
        }
    }
    return nullptr;
}

rule_record* orvo::default_recognizer(const orvo_call& call, int32_t min_level, int32_t group_id) {
    const global_data_record* record = current_record();
    // Skipping the rules that cannot match is invisible only while nobody
    // watches every rule tried.
    const orvo_chain_index* index = record != nullptr && orvo::trace_callback == nullptr &&
                                            orvo_counter_saver_is_active() == 0
                                        ? orvo::chain_index_for(record)
                                        : nullptr;
    if (index != nullptr) {
        rule_record* rule = orvo::chain_index_walk(index, call, min_level, group_id);
        if (rule != nullptr) return rule;
    } else if (record != nullptr) {
        for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next) {
            if (!orvo_is_group_enabled(group, group_id)) continue;
            for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next) {
                rule_record* rule = link->rule;
                if (rule == nullptr || rule->level < min_level || request_start_rule(rule)) continue;
                if (timed_match(rule, call, ORVO_TRACE_GROUP_WALK, group->group_id)) return rule;
            }
        }
    }
    return orvo_script_default_recognizer(call);
}

int orvo::chain_try_rinit_rule(rule_record* rule, const orvo_call& call, int32_t group_id, const char* script_path) {
    char empty[1] = {'\0'};
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    // A request without a script path has nothing to exclude.
    int32_t step = ORVO_TRACE_STEP_MATCHED;
    if (!orvo::precheck_script_ext(rule, call))
        step = ORVO_TRACE_STEP_SCRIPT_EXT;
    else if (script_path != nullptr && script_path[0] != '\0' && orvo::chain_path_excluded(script_path, call) != 0)
        step = ORVO_TRACE_STEP_EXCLUDED_PATH;
    else if (!not_false_positive(rule, empty, 0, call))
        step = ORVO_TRACE_STEP_FP_LIST;
    orvo_counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
    if (orvo::trace_callback != nullptr) [[unlikely]]
        orvo::trace_rule(rule, ORVO_TRACE_REQUEST_START, step, group_id, nullptr);
    return step == ORVO_TRACE_STEP_MATCHED ? 1 : 0;
}

rule_record* orvo::default_recognizer_rinit(const orvo_call& call, int32_t min_level, int32_t group_id,
                                            const char* script_path) {
    const global_data_record* record = current_record();
    if (record == nullptr) return nullptr;
    // The other rules never reach a counter or the trace here, so the
    // index serves even while they watch; only then it is not built here,
    // which keeps a watched request start from allocating.
    const orvo_chain_index* index = orvo::trace_callback == nullptr && orvo_counter_saver_is_active() == 0
                                        ? orvo::chain_index_for(record)
                                        : orvo::chain_index_built(record);
    if (index != nullptr) return orvo::chain_index_rinit_walk(index, call, min_level, group_id, script_path);
    for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next) {
        if (!orvo_is_group_enabled(group, group_id)) continue;
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next) {
            rule_record* rule = link->rule;
            if (rule == nullptr || rule->level < min_level || !request_start_rule(rule)) continue;
            if (orvo::chain_try_rinit_rule(rule, call, group->group_id, script_path) != 0) return rule;
        }
    }
    return nullptr;
}

int32_t orvo_result_action(const orvo_check_result* result, int32_t action) {
    if (result == nullptr) return 0;
    return result->recognizer == ORVO_RECOGNIZER_INTERNAL || result->rule_id == ORVO_NO_ACTION_RULE_ID ? 0 : action;
}
