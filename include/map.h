// Layout of the string-keyed hash maps. Region maps travel inside images,
// so this layout is a file format.
#ifndef ORVO_MAP_H
#define ORVO_MAP_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ORVO_PACKED map_node {
    uint32_t hash;         // hash of the key, compared before the key
    uint32_t unused;       // never written
    void* value;           // the value bytes, inside this node
    struct map_node* next; // next node of the same bucket
    char key[];            // key and its zero, padded to a multiple of 8; value follows
} map_node;
ORVO_ASSERT_SIZE(map_node, 24);
ORVO_ASSERT_OFFSET(map_node, hash, 0);
ORVO_ASSERT_OFFSET(map_node, value, 8);
ORVO_ASSERT_OFFSET(map_node, next, 16);
ORVO_ASSERT_OFFSET(map_node, key, 24);

// All zero is an empty map; there is no initialisation call.
typedef struct ORVO_PACKED map_base {
    map_node** buckets;    // bucket_count node addresses, or null before the first insertion
    uint32_t bucket_count; // 0 or a power of two
    uint32_t node_count;
} map_base;
ORVO_ASSERT_SIZE(map_base, 16);
ORVO_ASSERT_OFFSET(map_base, buckets, 0);
ORVO_ASSERT_OFFSET(map_base, bucket_count, 8);
ORVO_ASSERT_OFFSET(map_base, node_count, 12);

// The form in which maps are embedded in records.
typedef struct ORVO_PACKED map_record {
    map_base base;
    void* lookup;      // value address of the last lookup made through this record
    uint8_t value[8];  // a value (32-bit integer or address) staged for set
} map_record;
ORVO_ASSERT_SIZE(map_record, 32);
ORVO_ASSERT_OFFSET(map_record, base, 0);
ORVO_ASSERT_OFFSET(map_record, lookup, 16);
ORVO_ASSERT_OFFSET(map_record, value, 24);

// Returned by value; a fresh iterator has bucket 0xFFFFFFFF and no node.
typedef struct map_iter_t {
    uint32_t bucket;
    map_node* node;
} map_iter_t;

#define MAP_ITER_FRESH_BUCKET 0xFFFFFFFFu

#ifdef __cplusplus
}
#endif

#endif
