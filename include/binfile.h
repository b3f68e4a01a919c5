// Layout of a binfile: a region written to disk so that it can be restored
// at any address.
//
//   header (21 bytes) | relocation records (16 bytes each) | scrambled content
#ifndef ORVO_BINFILE_H
#define ORVO_BINFILE_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// First byte of every binfile; the format has no other version field.
#define BINFILE_TAG 28u

// Scramble key of every binfile writer and reader, tool and runtime alike.
// Any byte works; changing it makes every published image unreadable.
#define ORVO_SCRAMBLE_KEY ((uint8_t)0xA7)

typedef struct ORVO_PACKED binfile_header {
    uint8_t tag;               // BINFILE_TAG
    uint64_t size;             // content bytes, equal to the region size
    uint32_t crc;              // CRC-32 of the plain content; 0 is never valid
    uint64_t relocation_count; // records that follow the header
} binfile_header;
ORVO_ASSERT_SIZE(binfile_header, 21);
ORVO_ASSERT_OFFSET(binfile_header, tag, 0);
ORVO_ASSERT_OFFSET(binfile_header, size, 1);
ORVO_ASSERT_OFFSET(binfile_header, crc, 9);
ORVO_ASSERT_OFFSET(binfile_header, relocation_count, 13);

typedef struct ORVO_PACKED binfile_relocation {
    uint64_t position; // content offset of a word that holds an address
    uint64_t target;   // content offset that the word points to
} binfile_relocation;
ORVO_ASSERT_SIZE(binfile_relocation, 16);
ORVO_ASSERT_OFFSET(binfile_relocation, position, 0);
ORVO_ASSERT_OFFSET(binfile_relocation, target, 8);

#ifdef __cplusplus
}
#endif

#endif
