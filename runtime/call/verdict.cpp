// The verdict of a check, filled in one place for the rule chain and the
// pattern database alike: the found rule (recognizer, block decision,
// description), then the internal-recognizer and log-flag steps that end
// every check. The recognizer names are constant texts that every result
// record points at.
#include "call/call_internal.h"
#include "config/config_internal.h"

const char* const orvo_common_recognizer_name = "Common recognizer";
const char* const orvo_internal_recognizer_name = "Internal recognizer";
const char* const orvo_log_recognizer_name = "Log recognizer";

void orvo::verdict_found(orvo_check_result* result, int64_t rule_id, int64_t action, int exclusive_block,
                         const char* description) {
    const uint64_t id = static_cast<uint64_t>(rule_id);
    result->block = action == RULE_ACTION_BLOCK || (id > ORVO_BLOCK_ID_ABOVE && id <= ORVO_BLOCK_ID_MAX) ? 1 : 0;
    if (action != RULE_ACTION_NO_ACTION && exclusive_block != 0) result->block = 2;
    result->recognizer = ORVO_RECOGNIZER_COMMON;
    result->rule_id = static_cast<int32_t>(static_cast<uint32_t>(id));
    result->matched = 1;
    result->recognizer_name = orvo_common_recognizer_name;
    result->description = description;
}

void orvo::verdict_found_rule(orvo_check_result* result, const rule_record* rule) {
    orvo::verdict_found(result, rule->id, rule->action, rule->check_block == RULE_CHECK_BLOCK_EXCL ? 1 : 0,
                        rule->description);
}

void orvo::verdict_finish(orvo_check_result* result, int32_t log_flag) {
    if (result->rule_id > ORVO_INTERNAL_ID_ABOVE || (*orvo::rce_logger_mode() == 1 && result->matched == 1)) {
        result->recognizer = ORVO_RECOGNIZER_INTERNAL;
        result->recognizer_name = orvo_internal_recognizer_name;
    }
    if (log_flag != 0 && result->matched != 1) {
        result->recognizer_name = orvo_log_recognizer_name;
        result->recognizer = ORVO_RECOGNIZER_LOG;
        result->rule_id = 0;
        result->matched = 1;
    }
}
