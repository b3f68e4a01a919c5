// The checksum of every image file: binfile content and dumpfile headers.
#ifndef ORVO_CRC32_H
#define ORVO_CRC32_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32, polynomial 0x04C11DB7, MSB first, no reflection, no final XOR.
ORVO_API uint32_t orvo_crc32(const void* data, int32_t length, uint32_t initial);

#ifdef __cplusplus
}
#endif

#endif
