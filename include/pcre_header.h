// The header that PCRE 8.x writes at the start of every compiled pattern,
// as images and the exclude list file store it: the readers check it
// before anything hands the pattern to PCRE. 64 bytes, host byte order
// (a pattern written on a machine of the other order has its magic
// number reversed).
#ifndef ORVO_PCRE_HEADER_H
#define ORVO_PCRE_HEADER_H

#include <stdint.h>

#include "orvo_layout.h"

typedef struct ORVO_PACKED pcre_compiled_header {
    uint32_t magic_number;      // ORVO_PCRE_MAGIC
    uint32_t size;              // bytes of the whole compiled pattern
    uint32_t options;           // public options
    uint32_t flags;             // private flags; ORVO_PCRE_MODE8 for 8-bit patterns
    uint32_t limit_match;
    uint32_t limit_recursion;
    uint16_t first_char;
    uint16_t req_char;
    uint16_t max_lookbehind;
    uint16_t top_bracket;       // highest capturing group number
    uint16_t top_backref;       // highest back reference
    uint16_t name_table_offset; // the code starts at name_table_offset + name_count * name_entry_size
    uint16_t name_entry_size;
    uint16_t name_count;
    uint16_t ref_count;
    uint16_t dummy1;
    uint16_t dummy2;
    uint16_t dummy3;
    uint64_t tables;            // character tables of the compiling process; 0 for PCRE's own
    uint64_t nullpad;
} pcre_compiled_header;
ORVO_ASSERT_SIZE(pcre_compiled_header, 64);
ORVO_ASSERT_OFFSET(pcre_compiled_header, size, 4);
ORVO_ASSERT_OFFSET(pcre_compiled_header, flags, 12);
ORVO_ASSERT_OFFSET(pcre_compiled_header, top_bracket, 30);
ORVO_ASSERT_OFFSET(pcre_compiled_header, name_table_offset, 34);
ORVO_ASSERT_OFFSET(pcre_compiled_header, name_entry_size, 36);
ORVO_ASSERT_OFFSET(pcre_compiled_header, name_count, 38);
ORVO_ASSERT_OFFSET(pcre_compiled_header, tables, 48);

#define ORVO_PCRE_MAGIC 0x50435245u          // "PCRE"
#define ORVO_PCRE_MAGIC_REVERSED 0x45524350u // written by a machine of the other byte order
#define ORVO_PCRE_MODE8 0x0001u
// The study data behind a stored study header: size, flags, 32 bytes of
// start bits, minimum length.
#define ORVO_PCRE_STUDY_DATA_SIZE 44

#endif
