// Layout of a rule record: the compiled form of one rule of "rules.yaml".
// The compiler builds records on the heap, copies them into the region, and
// the runtime matches calls against the region copies; fp records share
// the layout with only their detection fields and `next` set. Records are
// written out byte for byte, so this layout is a file format.
//
// The compiled expressions sit in each record in the stored_regex form
// (state, padding, code, sizes, study), so one copy routine serves all of
// them; the anonymous unions give the same bytes both their own field names
// and that shared view.
#ifndef ORVO_RULE_H
#define ORVO_RULE_H

#include "fp_list.h"
#include "map.h"
#include "orvo_layout.h"
#include "rev_ordered_set.h"
#include "stored_regex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RULE_RECORD_SIZE 464
#define PATTERN_CHECK_SIZE 56
// Both forms of a prefixed check take the text after "x:".
#define RULE_PREFIX_LEN 2

// `kind` of a pattern_check and `script_ext_kind`.
#define PATTERN_KIND_ABSENT 0
#define PATTERN_KIND_TEXT 1
#define PATTERN_KIND_REGEX 2

// `detection_kind`.
#define DETECTION_KIND_REGEX 0
#define DETECTION_KIND_TEXT 1
#define DETECTION_KIND_CHAR 2

// `action`.
#define RULE_ACTION_LOG 0
#define RULE_ACTION_BLOCK 1
#define RULE_ACTION_KILL 2
#define RULE_ACTION_DISABLED 3 // only ever set outside the compiler
#define RULE_ACTION_NO_ACTION 4

// `check_block`.
#define RULE_CHECK_BLOCK_NONE 0
#define RULE_CHECK_BLOCK 1
#define RULE_CHECK_BLOCK_EXCL 2

// `target` bits.
#define RULE_TARGET_FPA_NOTBLOCK_POSITIVE_SCRIPT_NEGATIVE 1
#define RULE_TARGET_FPA_NEGATIVE 2
#define RULE_TARGET_FPA_NEGATIVE_ONLY 4
#define RULE_TARGET_BEFORE_EXECUTION_NEGATIVE 8

// A test of one text of the call (the buffer, a file operation's name or
// content) or, in the same shape, of the script name.
typedef struct ORVO_PACKED pattern_check {
    int32_t kind;     // PATTERN_KIND_*
    int32_t text_len; // length of text
    char* text;       // the text after the two-character prefix, or null
    union ORVO_PACKED {
        struct ORVO_PACKED {
            int32_t state;       // compile_pcre result when kind is REGEX, else 0
            uint32_t padding;    // 0
            void* code;          // compiled expression copy, or null
            uint64_t code_size;  // its size in bytes
            void* study;         // study block copy, or null
            uint64_t study_size; // its size in bytes
        };
        stored_regex re;
    };
} pattern_check;
ORVO_ASSERT_SIZE(pattern_check, PATTERN_CHECK_SIZE);
ORVO_ASSERT_OFFSET(pattern_check, kind, 0);
ORVO_ASSERT_OFFSET(pattern_check, text_len, 4);
ORVO_ASSERT_OFFSET(pattern_check, text, 8);
ORVO_ASSERT_OFFSET(pattern_check, state, 16);
ORVO_ASSERT_OFFSET(pattern_check, padding, 20);
ORVO_ASSERT_OFFSET(pattern_check, code, 24);
ORVO_ASSERT_OFFSET(pattern_check, code_size, 32);
ORVO_ASSERT_OFFSET(pattern_check, study, 40);
ORVO_ASSERT_OFFSET(pattern_check, study_size, 48);
ORVO_ASSERT_OFFSET(pattern_check, re, 16);

typedef struct ORVO_PACKED rule_record {
    int64_t id;
    char* description; // or null
    char* detection;   // expression text of a REGEX detection, or null
    union ORVO_PACKED {
        struct ORVO_PACKED {
            int32_t detection_state; // compile_pcre result: 1 usable, -1 failed, 0 not compiled
            uint32_t padding_28;
            void* detection_code;
            uint64_t detection_code_size;
            void* detection_study; // or null
            uint64_t detection_study_size;
        };
        stored_regex detection_re;
    };
    int32_t no_fp_check; // 1 when the rule's fp check is off
    uint32_t padding_68;
    pattern_check check_buf;       // the call buffer
    pattern_check file_op_name;    // a file operation's name
    pattern_check file_op_content; // a file operation's content
    char* check_ext;               // extension text, or null
    uint64_t check_ext_len;
    int32_t script_ext_kind; // PATTERN_KIND_*
    uint32_t padding_260;
    char* script_ext; // text after the two-character prefix, or null
    uint64_t script_ext_len;
    union ORVO_PACKED {
        struct ORVO_PACKED {
            int32_t script_ext_state; // compile_pcre result when the kind is REGEX
            uint32_t padding_284;
            void* script_ext_code;
            uint64_t script_ext_code_size;
            void* script_ext_study; // or null
            uint64_t script_ext_study_size;
        };
        stored_regex script_ext_re;
    };
    int32_t check_mail;
    int32_t level;
    int32_t group_id; // links the rule to group records
    uint32_t padding_332;
    // Function name -> s32 1; a heap map while compiling, a region map once
    // copied. Null only in fp records.
    map_record* funcs;
    int32_t has_funcs;        // 1 once a function name was added
    int32_t action;           // RULE_ACTION_*
    int32_t check_block;      // RULE_CHECK_BLOCK_*
    int32_t has_danger_files; // 1 when the rule has a danger files key
    rev_ordered_set danger_files; // suspicious file name suffixes
    fp_list_record fp_list;       // the rule's own fp list
    struct rule_record* next;     // next record, or null
    int32_t target;               // RULE_TARGET_* bits
    char detection_char;          // the character of a CHAR detection
    uint8_t padding_437[3];
    char* detection_text; // text of a TEXT detection, or null
    uint64_t detection_text_len;
    int32_t detection_kind; // DETECTION_KIND_*
    uint32_t padding_460;
} rule_record;
ORVO_ASSERT_SIZE(rule_record, RULE_RECORD_SIZE);
ORVO_ASSERT_OFFSET(rule_record, id, 0);
ORVO_ASSERT_OFFSET(rule_record, description, 8);
ORVO_ASSERT_OFFSET(rule_record, detection, 16);
ORVO_ASSERT_OFFSET(rule_record, detection_state, 24);
ORVO_ASSERT_OFFSET(rule_record, padding_28, 28);
ORVO_ASSERT_OFFSET(rule_record, detection_code, 32);
ORVO_ASSERT_OFFSET(rule_record, detection_code_size, 40);
ORVO_ASSERT_OFFSET(rule_record, detection_study, 48);
ORVO_ASSERT_OFFSET(rule_record, detection_study_size, 56);
ORVO_ASSERT_OFFSET(rule_record, detection_re, 24);
ORVO_ASSERT_OFFSET(rule_record, no_fp_check, 64);
ORVO_ASSERT_OFFSET(rule_record, padding_68, 68);
ORVO_ASSERT_OFFSET(rule_record, check_buf, 72);
ORVO_ASSERT_OFFSET(rule_record, file_op_name, 128);
ORVO_ASSERT_OFFSET(rule_record, file_op_content, 184);
ORVO_ASSERT_OFFSET(rule_record, check_ext, 240);
ORVO_ASSERT_OFFSET(rule_record, check_ext_len, 248);
ORVO_ASSERT_OFFSET(rule_record, script_ext_kind, 256);
ORVO_ASSERT_OFFSET(rule_record, padding_260, 260);
ORVO_ASSERT_OFFSET(rule_record, script_ext, 264);
ORVO_ASSERT_OFFSET(rule_record, script_ext_len, 272);
ORVO_ASSERT_OFFSET(rule_record, script_ext_state, 280);
ORVO_ASSERT_OFFSET(rule_record, padding_284, 284);
ORVO_ASSERT_OFFSET(rule_record, script_ext_code, 288);
ORVO_ASSERT_OFFSET(rule_record, script_ext_code_size, 296);
ORVO_ASSERT_OFFSET(rule_record, script_ext_study, 304);
ORVO_ASSERT_OFFSET(rule_record, script_ext_study_size, 312);
ORVO_ASSERT_OFFSET(rule_record, script_ext_re, 280);
ORVO_ASSERT_OFFSET(rule_record, check_mail, 320);
ORVO_ASSERT_OFFSET(rule_record, level, 324);
ORVO_ASSERT_OFFSET(rule_record, group_id, 328);
ORVO_ASSERT_OFFSET(rule_record, padding_332, 332);
ORVO_ASSERT_OFFSET(rule_record, funcs, 336);
ORVO_ASSERT_OFFSET(rule_record, has_funcs, 344);
ORVO_ASSERT_OFFSET(rule_record, action, 348);
ORVO_ASSERT_OFFSET(rule_record, check_block, 352);
ORVO_ASSERT_OFFSET(rule_record, has_danger_files, 356);
ORVO_ASSERT_OFFSET(rule_record, danger_files, 360);
ORVO_ASSERT_OFFSET(rule_record, fp_list, 384);
ORVO_ASSERT_OFFSET(rule_record, fp_list.keys, 384);
ORVO_ASSERT_OFFSET(rule_record, fp_list.record_lists, 408);
ORVO_ASSERT_OFFSET(rule_record, fp_list.rule_count, 416);
ORVO_ASSERT_OFFSET(rule_record, fp_list.padding, 420);
ORVO_ASSERT_OFFSET(rule_record, next, 424);
ORVO_ASSERT_OFFSET(rule_record, target, 432);
ORVO_ASSERT_OFFSET(rule_record, detection_char, 436);
ORVO_ASSERT_OFFSET(rule_record, padding_437, 437);
ORVO_ASSERT_OFFSET(rule_record, detection_text, 440);
ORVO_ASSERT_OFFSET(rule_record, detection_text_len, 448);
ORVO_ASSERT_OFFSET(rule_record, detection_kind, 456);
ORVO_ASSERT_OFFSET(rule_record, padding_460, 460);

#ifdef __cplusplus
}
#endif

#endif
