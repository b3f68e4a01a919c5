// Layout of the check result record: the 40-byte answer that every rule
// check fills in a record supplied by the caller (the PHP module, in C).
#ifndef ORVO_CHECK_RESULT_H
#define ORVO_CHECK_RESULT_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CHECK_RESULT_SIZE 40

// `recognizer` values.
#define ORVO_RECOGNIZER_NONE 0
#define ORVO_RECOGNIZER_LOG 2
#define ORVO_RECOGNIZER_COMMON 4
#define ORVO_RECOGNIZER_INTERNAL 5

typedef struct ORVO_PACKED orvo_check_result {
    int32_t matched;             // 1 when a rule was found (or the log recognizer answered)
    int32_t recognizer;          // ORVO_RECOGNIZER_*
    int32_t rule_id;             // the rule's id cut to 32 bits; 0 for the log recognizer
    int32_t spare;               // always 0
    const char* description;     // the rule's description inside the image, or null
    const char* recognizer_name; // a constant text naming the recognizer, or null
    int32_t block;               // 0, 1 block, 2 block as the rule's exclusion check asks
    int32_t padding;             // 0
} orvo_check_result;
ORVO_ASSERT_SIZE(orvo_check_result, CHECK_RESULT_SIZE);
ORVO_ASSERT_OFFSET(orvo_check_result, matched, 0);
ORVO_ASSERT_OFFSET(orvo_check_result, recognizer, 4);
ORVO_ASSERT_OFFSET(orvo_check_result, rule_id, 8);
ORVO_ASSERT_OFFSET(orvo_check_result, spare, 12);
ORVO_ASSERT_OFFSET(orvo_check_result, description, 16);
ORVO_ASSERT_OFFSET(orvo_check_result, recognizer_name, 24);
ORVO_ASSERT_OFFSET(orvo_check_result, block, 32);
ORVO_ASSERT_OFFSET(orvo_check_result, padding, 36);

#ifdef __cplusplus
}
#endif

#endif
