// Layout of a stored regular expression: a PCRE pattern compiled by the tool
// and kept, compiled, inside the image, with its study block.
// The runtime prepares these at load and runs them in place, so the layout
// is a file format.
#ifndef ORVO_STORED_REGEX_H
#define ORVO_STORED_REGEX_H

#include <string.h>

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values of a stored expression's state word.
#define STORED_REGEX_NONE 0     // nothing was compiled
#define STORED_REGEX_USABLE 1   // code and study may be used
#define STORED_REGEX_FAILED (-1) // compiling, studying or copying failed

// A stored study block is self-contained: PCRE's extra-data header (the
// argument that pcre_exec takes) followed by the study data that the header
// points at. pcre_study hands back the two in one heap block, but a copy of
// that block's first PCRE_INFO_STUDYSIZE bytes would hold only the header,
// with an address in the building process's heap and unset fields. So the
// header is written afresh: only the study-data flag set, the pointer aimed
// at the data behind it (an address inside the image, which the image
// formats relocate), every other field zero. The runtime passes the block
// to pcre_exec as it lies.
typedef struct ORVO_PACKED stored_study_header {
    uint64_t flags;                 // PCRE_EXTRA_STUDY_DATA (0x0001) only
    void* study_data;               // this block + STORED_STUDY_HEADER_SIZE
    uint64_t match_limit;           // 0
    void* callout_data;             // null
    const unsigned char* tables;    // null: PCRE's built-in tables
    uint64_t match_limit_recursion; // 0
    unsigned char** mark;           // null
    void* executable_jit;           // null: never JIT-compiled
} stored_study_header;
ORVO_ASSERT_SIZE(stored_study_header, 64);
ORVO_ASSERT_OFFSET(stored_study_header, flags, 0);
ORVO_ASSERT_OFFSET(stored_study_header, study_data, 8);
ORVO_ASSERT_OFFSET(stored_study_header, match_limit, 16);
ORVO_ASSERT_OFFSET(stored_study_header, callout_data, 24);
ORVO_ASSERT_OFFSET(stored_study_header, tables, 32);
ORVO_ASSERT_OFFSET(stored_study_header, match_limit_recursion, 40);
ORVO_ASSERT_OFFSET(stored_study_header, mark, 48);
ORVO_ASSERT_OFFSET(stored_study_header, executable_jit, 56);

#define STORED_STUDY_HEADER_SIZE 64
#define STORED_STUDY_FLAGS 0x0001u // PCRE_EXTRA_STUDY_DATA

// Writes the header of a study block whose study data already lies behind
// it, aiming the pointer at that data wherever the block now is. Call it
// again after moving a block (a heap block copied into a region, say).
static inline void stored_study_rebase(void* block) {
    stored_study_header h;
    memset(&h, 0, sizeof h);
    h.flags = STORED_STUDY_FLAGS;
    h.study_data = (unsigned char*)block + STORED_STUDY_HEADER_SIZE;
    memcpy(block, &h, sizeof h);
}

// The copied bytes: the compiled pattern exactly as pcre_compile made it
// (with the default tables, so it holds no address), and the study block
// above, or none when pcre_study had nothing to add.
typedef struct ORVO_PACKED stored_regex_blocks {
    void* code;          // region copy of the compiled pattern
    uint64_t code_size;  // PCRE_INFO_SIZE of the pattern
    void* study;         // study block (header and data), or null
    uint64_t study_size; // STORED_STUDY_HEADER_SIZE + PCRE_INFO_STUDYSIZE, or 0
} stored_regex_blocks;
ORVO_ASSERT_SIZE(stored_regex_blocks, 32);
ORVO_ASSERT_OFFSET(stored_regex_blocks, code, 0);
ORVO_ASSERT_OFFSET(stored_regex_blocks, code_size, 8);
ORVO_ASSERT_OFFSET(stored_regex_blocks, study, 16);
ORVO_ASSERT_OFFSET(stored_regex_blocks, study_size, 24);

// The form embedded in rule records and parameter checks: state first.
typedef struct ORVO_PACKED stored_regex {
    int32_t state;    // STORED_REGEX_*
    uint32_t padding; // 0
    stored_regex_blocks blocks;
} stored_regex;
ORVO_ASSERT_SIZE(stored_regex, 40);
ORVO_ASSERT_OFFSET(stored_regex, state, 0);
ORVO_ASSERT_OFFSET(stored_regex, padding, 4);
ORVO_ASSERT_OFFSET(stored_regex, blocks, 8);

#ifdef __cplusplus
}
#endif

#endif
