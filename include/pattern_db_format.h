// Layout of the pattern database file, which another tool of the product
// writes and the library maps read-only and follows in place. Little-endian;
// every reference is an 8-byte offset from the start of the file, where 0
// and all bits set refer to nothing ("empty").
#ifndef ORVO_PATTERN_DB_FORMAT_H
#define ORVO_PATTERN_DB_FORMAT_H

#include <stdint.h>

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PD_MAGIC 0x3600360036003600ULL
#define PD_VERSION 0x700ULL
#define PD_EMPTY_ALL_ONES UINT64_MAX

// Word count of the flag vector the check accepts: it lives on the stack,
// so a file that asks for more (or for none) is refused.
#define PD_MAX_WORDS 64

// Hyperscan wants a database in memory 8-byte aligned, and the engine block
// inside it on a 64-byte boundary relative to the database's own address
// (the boundary Hyperscan chose where the database was laid out). A file
// offset that keeps that boundary works in any mapping, which starts on a
// page.
#define PD_HS_DATABASE_ALIGN 64

typedef struct ORVO_PACKED pd_header {
    uint64_t magic;          // PD_MAGIC
    uint64_t version;        // PD_VERSION
    int32_t signature;       // reported by orvo_get_current_db_sig
    int32_t word_count;      // N: 64-bit words of the flag vector
    uint32_t confirm_base;   // B: match ids from B up need a PCRE confirmation
    uint32_t reserved;       // not read
    uint64_t initial_vector; // N words every check starts from (empty: zeros)
    uint64_t unused;         // not read
    uint64_t confirm_table;  // offsets of confirmation entries, id B + i at i
    uint64_t database_list;  // offsets of every Hyperscan database, empty-ended
    uint64_t exclude_db;     // excluded parameters and scripts
    uint64_t domain_db;      // black-listed domains
    uint64_t rinit_function; // function record of the request-start check
    uint64_t fopen_function; // function record of the read-only fopen test
    // Offsets of the function records follow, ended by an empty entry.
} pd_header;
ORVO_ASSERT_SIZE(pd_header, 96);
ORVO_ASSERT_OFFSET(pd_header, signature, 16);
ORVO_ASSERT_OFFSET(pd_header, word_count, 20);
ORVO_ASSERT_OFFSET(pd_header, confirm_base, 24);
ORVO_ASSERT_OFFSET(pd_header, initial_vector, 32);
ORVO_ASSERT_OFFSET(pd_header, confirm_table, 48);
ORVO_ASSERT_OFFSET(pd_header, database_list, 56);
ORVO_ASSERT_OFFSET(pd_header, exclude_db, 64);
ORVO_ASSERT_OFFSET(pd_header, domain_db, 72);
ORVO_ASSERT_OFFSET(pd_header, rinit_function, 80);
ORVO_ASSERT_OFFSET(pd_header, fopen_function, 88);

// Function flags.
#define PD_FUNC_WRITE_LOG 0x1ULL
#define PD_FUNC_SCAN_HISTORY 0x4ULL
#define PD_FUNC_SCAN_PARAMS 0x8ULL
#define PD_FUNC_SCAN_SCRIPT 0x10ULL
#define PD_FUNC_SCAN_PARAM0 0x20ULL
#define PD_FUNC_SCAN_PARAM1 0x40ULL
#define PD_FUNC_EXCLUDE_ARGS 0x180ULL // either bit
#define PD_FUNC_EXCLUDE_SCRIPT 0x200ULL
#define PD_FUNC_DOMAINS 0x400ULL
#define PD_FUNC_MAIL 0x800ULL
#define PD_FUNC_FOPEN_READ 0x1000ULL
#define PD_FUNC_INCLUSION 0x6000ULL // either bit
#define PD_FUNC_EXCLUDE_LIST 0x4000ULL
#define PD_FUNC_DB_FUNC 0x8000ULL
#define PD_FUNC_NEEDS_ARGS 0x7DE8ULL // the tests that read parameters
#define PD_FUNC_COPIED_BITS 0x1CULL  // copied into word 0 before scanning

typedef struct ORVO_PACKED pd_function {
    uint64_t name;      // NUL-terminated PHP function name
    uint8_t letter;     // class letter; 0 when none
    uint8_t pad[7];
    uint64_t flags;     // PD_FUNC_*
    uint64_t history_db;
    uint64_t param_db;  // every parameter
    uint64_t script_db; // current PHP file name
    uint64_t param0_db;
    uint64_t param1_db;
    // e exclusion offsets, an empty entry, r rule offsets, an empty entry.
} pd_function;
ORVO_ASSERT_SIZE(pd_function, 64);
ORVO_ASSERT_OFFSET(pd_function, letter, 8);
ORVO_ASSERT_OFFSET(pd_function, flags, 16);
ORVO_ASSERT_OFFSET(pd_function, history_db, 24);
ORVO_ASSERT_OFFSET(pd_function, param1_db, 56);

typedef struct ORVO_PACKED pd_exclusion {
    int32_t bit; // cleared when the mask is satisfied
    uint32_t pad;
    // N mask words follow.
} pd_exclusion;
ORVO_ASSERT_SIZE(pd_exclusion, 8);

typedef struct ORVO_PACKED pd_rule {
    int32_t id;           // rule id; the whitelist test's key
    uint32_t action;      // 1 block, 4 no_action, ...
    int32_t level;
    uint32_t pad;
    uint64_t group;       // pd group record
    uint64_t description; // NUL-terminated text
    // N mask words follow; word 0 also carries the rule flags below.
} pd_rule;
ORVO_ASSERT_SIZE(pd_rule, 32);
ORVO_ASSERT_OFFSET(pd_rule, action, 4);
ORVO_ASSERT_OFFSET(pd_rule, level, 8);
ORVO_ASSERT_OFFSET(pd_rule, group, 16);
ORVO_ASSERT_OFFSET(pd_rule, description, 24);

// Rule flags in mask word 0.
#define PD_RULE_UPPERCASE 0x7DE8ULL // upper-case the newest history letter
#define PD_RULE_BLOCK_KIND2 0x4000ULL

typedef struct ORVO_PACKED pd_group {
    uint32_t group_id;
    uint32_t app_id;
    int32_t enabled;
} pd_group;
ORVO_ASSERT_SIZE(pd_group, 12);

typedef struct ORVO_PACKED pd_confirmation {
    int32_t bit;    // set when the pattern confirms the hit
    uint32_t pad;
    uint64_t study; // PCRE extra data of the producer; not used here
    // The compiled PCRE pattern follows, host byte order, built-in tables.
} pd_confirmation;
ORVO_ASSERT_SIZE(pd_confirmation, 16);

// Bits of word 0 that the check sets or clears.
#define PD_BIT_FALLBACK 0x2ULL
#define PD_BIT_EXCLUDE_ARG_HIT 0x80ULL
#define PD_BIT_EXCLUDE_ARG_MISS 0x100ULL
#define PD_BIT_EXCLUDE_SCRIPT_MISS 0x200ULL
#define PD_BIT_DOMAIN_HIT 0x400ULL
#define PD_BIT_MAIL 0x800ULL
#define PD_BIT_NOT_READ_ONLY 0x1000ULL
#define PD_BIT_INCLUSION 0x2000ULL
#define PD_BIT_EXCLUDE_LIST 0x4000ULL

#ifdef __cplusplus
}
#endif

#endif
