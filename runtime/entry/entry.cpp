// The entry points that choose between the two forms of the rules: the
// pattern database when one is loaded, else the classic chain. The checks
// below never call each other; what one form hands the other (the
// per-script rules behind a database record) goes through here.
#include <string.h>

#include "call/call_internal.h"
#include "capture/capture_internal.h"
#include "chain/chain_internal.h"
#include "pattern_db/pattern_db_internal.h"

void orvo_check_chain(void* /*unused*/, orvo_check_result* result, int32_t log_flag, const char* func_name,
                      char* subject, uint64_t length, int32_t min_level, int32_t group_id) {
    if (result == nullptr) return;
    memset(result, 0, sizeof *result);
    const orvo_call call = orvo::stored_call(func_name, subject, length);
    const rule_record* rule = orvo::default_recognizer(call, min_level, group_id);
    if (rule != nullptr) orvo::verdict_found_rule(result, rule);
    orvo::verdict_finish(result, log_flag);
}

void orvo_pd_database_check(orvo_check_result* result, const void* function, char* subject, uint64_t length,
                            int32_t log_flag, int32_t min_level, int32_t group_id) {
    if (result == nullptr) return;
    memset(result, 0, sizeof *result);
    orvo_call call = orvo::stored_call(nullptr, subject, length);
    if (const char* fallback = orvo::pd_check(result, function, call, min_level, group_id)) {
        call.func_name = fallback;
        const rule_record* found = orvo_script_default_recognizer(call);
        if (found != nullptr) orvo::verdict_found_rule(result, found);
    }
    orvo::verdict_finish(result, log_flag);
}

void orvo_check_chain_rinit(orvo_check_result* result, int32_t log_flag, int32_t min_level, int32_t group_id,
                            const char* script_path) {
    if (result == nullptr) return;
    memset(result, 0, sizeof *result);
    if (orvo_pd_database_check_rinit(result, min_level, group_id, "", 0) == 0) {
        const rule_record* rule =
            orvo::default_recognizer_rinit(orvo::stored_call(nullptr, nullptr, 0), min_level, group_id, script_path);
        if (rule != nullptr) orvo::verdict_found_rule(result, rule);
    }
    orvo::verdict_finish(result, log_flag);
}

void orvo_func_foreach(orvo_func_callback callback) {
    if (callback == nullptr) return;
    if (orvo_pd_database_func_foreach(callback) == 0) orvo::capture_func_walk(callback);
}
