// Layout of the global data record: the root of every rules image, kept in
// slot 0 of the region's pointers table. Every pointer in it points into
// the same region. It is allocated zero-filled and filled once by the build;
// apart from `rules_whitelist`, which the runtime owns while an image is
// loaded, it is read-only afterwards.
#ifndef ORVO_GLOBAL_DATA_H
#define ORVO_GLOBAL_DATA_H

#include "map.h"
#include "orvo_layout.h"
#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLOBAL_DATA_SIZE 2392
// Entries of the environment table.
#define GLOBAL_ENV_TABLE_ENTRIES 256
// Bytes of the embedded fp list record.
#define GLOBAL_FP_LIST_SIZE 40

struct rce_pattern;

typedef struct ORVO_PACKED global_data_record {
    struct rce_pattern* rce_patterns; // first node of the RCE pattern list, or null
    map_record func_dict;             // function name -> class string
    map_record black_urls;            // black-listed URL -> int32 1
    uint8_t reserved[24];             // zero; nothing writes or reads it
    void* rules;                      // first rule record, in file order, or null
    void* groups;                     // first group record, or null
    map_record group_labels;          // the group label map
    map_record rules_whitelist;       // zero in every image; the runtime's heap map
    map_record old_format;            // function name -> int32 function id
    map_record old_convert;           // one-letter class string -> function name
    map_record writeloggers;
    uint8_t fp_list[GLOBAL_FP_LIST_SIZE];          // fp list record
    char* env_table[GLOBAL_ENV_TABLE_ENTRIES];     // environment table strings
    int64_t signs;
    rev_ordered_set exclude_files;    // suffix set of excluded file names
} global_data_record;
ORVO_ASSERT_SIZE(global_data_record, GLOBAL_DATA_SIZE);
ORVO_ASSERT_OFFSET(global_data_record, rce_patterns, 0);
ORVO_ASSERT_OFFSET(global_data_record, func_dict, 8);
ORVO_ASSERT_OFFSET(global_data_record, black_urls, 40);
ORVO_ASSERT_OFFSET(global_data_record, reserved, 72);
ORVO_ASSERT_OFFSET(global_data_record, rules, 96);
ORVO_ASSERT_OFFSET(global_data_record, groups, 104);
ORVO_ASSERT_OFFSET(global_data_record, group_labels, 112);
ORVO_ASSERT_OFFSET(global_data_record, rules_whitelist, 144);
ORVO_ASSERT_OFFSET(global_data_record, old_format, 176);
ORVO_ASSERT_OFFSET(global_data_record, old_convert, 208);
ORVO_ASSERT_OFFSET(global_data_record, writeloggers, 240);
ORVO_ASSERT_OFFSET(global_data_record, fp_list, 272);
ORVO_ASSERT_OFFSET(global_data_record, env_table, 312);
ORVO_ASSERT_OFFSET(global_data_record, signs, 2360);
ORVO_ASSERT_OFFSET(global_data_record, exclude_files, 2368);

#ifdef __cplusplus
}
#endif

#endif
