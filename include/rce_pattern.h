// Layout of an RCE pattern node: one compiled expression of the RCE pattern
// list, linked in file order from the global data record. The runtime
// matches call parameters against the usable ones, so the layout is a file
// format.
#ifndef ORVO_RCE_PATTERN_H
#define ORVO_RCE_PATTERN_H

#include "orvo_layout.h"
#include "stored_regex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ORVO_PACKED rce_pattern {
    char* text;                   // the pattern text, NUL-terminated
    stored_regex_blocks compiled; // code, code_size, study, study_size
    int32_t state;                // STORED_REGEX_USABLE or STORED_REGEX_FAILED
    int32_t log;                  // 1 when the line's mode field is exactly "log"
    struct rce_pattern* next;     // next node in file order, or null
} rce_pattern;
ORVO_ASSERT_SIZE(rce_pattern, 56);
ORVO_ASSERT_OFFSET(rce_pattern, text, 0);
ORVO_ASSERT_OFFSET(rce_pattern, compiled, 8);
ORVO_ASSERT_OFFSET(rce_pattern, compiled.code, 8);
ORVO_ASSERT_OFFSET(rce_pattern, compiled.code_size, 16);
ORVO_ASSERT_OFFSET(rce_pattern, compiled.study, 24);
ORVO_ASSERT_OFFSET(rce_pattern, compiled.study_size, 32);
ORVO_ASSERT_OFFSET(rce_pattern, state, 40);
ORVO_ASSERT_OFFSET(rce_pattern, log, 44);
ORVO_ASSERT_OFFSET(rce_pattern, next, 48);

#define RCE_PATTERN_SIZE 56

#ifdef __cplusplus
}
#endif

#endif
