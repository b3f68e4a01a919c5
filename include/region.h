// Layout of a region: the block of memory in which every image lives.
// All bookkeeping sits inside the block so that it can be written to disk
// byte for byte and brought back elsewhere.
#ifndef ORVO_REGION_H
#define ORVO_REGION_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// Value of `init_mark` once a region has been initialised.
#define BRP_INIT_MARK 12345u
// The one allocation algorithm, named "SBRK".
#define BRP_ALG_SBRK 0u

typedef struct ORVO_PACKED brp_chunk_header {
    uint8_t sign[2];  // 'B', 'R': tells a live header from garbage
    uint64_t size;    // data bytes behind the header
    uint8_t status;   // BRP_STATUS_USED or BRP_STATUS_FREE
} brp_chunk_header;
ORVO_ASSERT_SIZE(brp_chunk_header, 11);
ORVO_ASSERT_OFFSET(brp_chunk_header, sign, 0);
ORVO_ASSERT_OFFSET(brp_chunk_header, size, 2);
ORVO_ASSERT_OFFSET(brp_chunk_header, status, 10);

#define BRP_SIGN_0 'B'
#define BRP_SIGN_1 'R'
#define BRP_STATUS_USED 'U'
#define BRP_STATUS_FREE 'F'

typedef struct ORVO_PACKED brp_region_header {
    uint32_t alloc_alg;            // BRP_ALG_SBRK
    uint32_t init_mark;            // BRP_INIT_MARK once initialised
    uint64_t region_size;          // whole region, this header included
    brp_chunk_header* rover;       // where the next allocation search starts; null while empty
    void** pointers_table;         // data of the pointers table chunk, or null
    uint64_t requested_total;      // sum of every allocation request, failed ones too
    uint64_t request_count;        // number of allocation requests
    uint64_t pointers_table_slots; // 8-byte slots in the pointers table
} brp_region_header;
ORVO_ASSERT_SIZE(brp_region_header, 56);
ORVO_ASSERT_OFFSET(brp_region_header, alloc_alg, 0);
ORVO_ASSERT_OFFSET(brp_region_header, init_mark, 4);
ORVO_ASSERT_OFFSET(brp_region_header, region_size, 8);
ORVO_ASSERT_OFFSET(brp_region_header, rover, 16);
ORVO_ASSERT_OFFSET(brp_region_header, pointers_table, 24);
ORVO_ASSERT_OFFSET(brp_region_header, requested_total, 32);
ORVO_ASSERT_OFFSET(brp_region_header, request_count, 40);
ORVO_ASSERT_OFFSET(brp_region_header, pointers_table_slots, 48);

// The first chunk header sits right behind the region header, so the first
// data address of a region is its base + 67.
#define BRP_REGION_HEADER_SIZE 56u
#define BRP_CHUNK_HEADER_SIZE 11u
#define BRP_FIRST_DATA_OFFSET (BRP_REGION_HEADER_SIZE + BRP_CHUNK_HEADER_SIZE)

#ifdef __cplusplus
}
#endif

#endif
