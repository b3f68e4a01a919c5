// Layout of a dumpfile: a region ready to be mapped where its writer
// mapped it, with no processing at load time.
//
//   header (32 bytes) | region, plain, its addresses valid at
//                       mapping address + 32
#ifndef ORVO_DUMPFILE_LAYOUT_H
#define ORVO_DUMPFILE_LAYOUT_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// First word of every dumpfile, the same value as the binfile tag.
#define DUMPFILE_TAG 28u
// The region starts this far behind the start of the file and of the
// mapping; readers refuse any other header size.
#define DUMPFILE_HEADER_SIZE 32u

typedef struct ORVO_PACKED dumpfile_header {
    uint32_t tag;             // DUMPFILE_TAG
    uint32_t unused;          // never written; readers ignore it
    uint64_t mapping_address; // where the writer's mapping began; 0 is never valid
    uint64_t header_size;     // DUMPFILE_HEADER_SIZE
    uint64_t data_length;     // region bytes behind the header, the region size
} dumpfile_header;
ORVO_ASSERT_SIZE(dumpfile_header, 32);
ORVO_ASSERT_OFFSET(dumpfile_header, tag, 0);
ORVO_ASSERT_OFFSET(dumpfile_header, unused, 4);
ORVO_ASSERT_OFFSET(dumpfile_header, mapping_address, 8);
ORVO_ASSERT_OFFSET(dumpfile_header, header_size, 16);
ORVO_ASSERT_OFFSET(dumpfile_header, data_length, 24);
ORVO_STATIC_ASSERT(sizeof(dumpfile_header) == DUMPFILE_HEADER_SIZE,
                   "the header fills exactly the room in front of the region");

#ifdef __cplusplus
}
#endif

#endif
