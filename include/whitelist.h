// Layouts of the rules whitelist files: per PHP script name, the rule ids
// that must not fire for that script. The files are written by another
// tool of the product; the reader loads one whole into a process-wide
// buffer and keeps pointers into it, so these layouts are read in place.
// Integers are little-endian and nothing is aligned in the file.
#ifndef ORVO_WHITELIST_H
#define ORVO_WHITELIST_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// The first 4 bytes of every file tell the two layouts apart.
#define ORVO_WL_API_V3 3u
#define ORVO_WL_API_V4 4u

// Script names of version 3 fill a path buffer, terminator included.
#define ORVO_WL_V3_NAME_SIZE 4096
// Version 3 keeps a fixed number of id slots; 0 fills the unused ones.
#define ORVO_WL_V3_ID_SLOTS 32
#define ORVO_WL_V3_RECORD_SIZE (4 + ORVO_WL_V3_NAME_SIZE + 4 * ORVO_WL_V3_ID_SLOTS)

// The buffer starts as a static area of this size and grows only for a
// file that does not fit it.
#define ORVO_WL_STATIC_BUFFER_SIZE 100000
// Start alignment of the buffer: keeps every version 3 id list 4-aligned
// (the header is 4 bytes, the ids sit 4100 bytes into a 4228-byte record).
#define ORVO_WL_BUFFER_ALIGN 16

// Map values and the default entry are one address into the buffer.
#define ORVO_WL_ENTRY_SIZE 8

typedef struct ORVO_PACKED wl_file_header {
    uint32_t api_version;  // ORVO_WL_API_V3 or ORVO_WL_API_V4; others hold no records
} wl_file_header;
ORVO_ASSERT_SIZE(wl_file_header, 4);
ORVO_ASSERT_OFFSET(wl_file_header, api_version, 0);

// Version 3: records of fixed size back to back after the header.
typedef struct ORVO_PACKED wl_v3_record {
    uint32_t reserved;                   // not read
    char name[ORVO_WL_V3_NAME_SIZE];     // NUL-terminated, padded to the field
    uint32_t ids[ORVO_WL_V3_ID_SLOTS];   // rule ids; a v3 entry points here
} wl_v3_record;
ORVO_ASSERT_SIZE(wl_v3_record, 4228);
ORVO_ASSERT_OFFSET(wl_v3_record, reserved, 0);
ORVO_ASSERT_OFFSET(wl_v3_record, name, 4);
ORVO_ASSERT_OFFSET(wl_v3_record, ids, 4100);
ORVO_STATIC_ASSERT(ORVO_WL_V3_RECORD_SIZE == sizeof(wl_v3_record), "v3 record size");
ORVO_STATIC_ASSERT((sizeof(wl_file_header) + offsetof(wl_v3_record, ids)) % 4 == 0 &&
                       sizeof(wl_v3_record) % 4 == 0 && ORVO_WL_BUFFER_ALIGN % 4 == 0,
                   "v3 id lists stay 4-aligned in an aligned buffer");

// Version 4: packed records of variable size up to the end of the file.
// Each is a name part followed by an id list part.
typedef struct ORVO_PACKED wl_v4_name {
    uint16_t name_len;  // L: the name's bytes including its terminating 0
    char name[];        // L bytes; the id list part follows
} wl_v4_name;
ORVO_ASSERT_SIZE(wl_v4_name, 2);
ORVO_ASSERT_OFFSET(wl_v4_name, name_len, 0);
ORVO_ASSERT_OFFSET(wl_v4_name, name, 2);

typedef struct ORVO_PACKED wl_v4_id_list {
    uint8_t count;    // n, 0 to 255; a v4 entry points here
    uint32_t ids[];   // n rule ids, unaligned
} wl_v4_id_list;
ORVO_ASSERT_SIZE(wl_v4_id_list, 1);
ORVO_ASSERT_OFFSET(wl_v4_id_list, count, 0);
ORVO_ASSERT_OFFSET(wl_v4_id_list, ids, 1);

// An entry (map value or default entry): for version 3 the address of a
// record's 32 ids, for version 4 the address of a record's count byte.
// The API version in use says which.
ORVO_STATIC_ASSERT(sizeof(void*) == ORVO_WL_ENTRY_SIZE, "entries are 8-byte addresses");

#ifdef __cplusplus
}
#endif

#endif
