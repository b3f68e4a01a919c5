// Image files: the binfile writer and reader.
#ifndef ORVO_DUMPER_H
#define ORVO_DUMPER_H

#include <stdint.h>

#include "binfile.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*brp_alloc_cb)(uint64_t size, void* arg);
typedef void (*brp_release_cb)(void* buffer);

// Scrambler, forward (in place, writer) and backward (in place, reader).
void brp_scramble(uint8_t* data, uint64_t size, uint8_t key);
void brp_unscramble(uint8_t* data, uint64_t size, uint8_t key);

// Relocation test of one candidate word: its offset inside [start, end)
// when the 8 bytes at candidate hold an address in that range, else -1.
int64_t get_offset(const uint8_t* candidate, const uint8_t* start, const uint8_t* end,
                   uint32_t width);

// Writes the binfile of the build in `first`, telling addresses by their
// difference from the same build in `second`. Scrambles `first` in place.
// 0 on success (also for an uninitialised region: no file), -1 if the file
// cannot be created or any of it cannot be written or closed (a full disk,
// say); the file is then incomplete and must not be used.
int brp_dump_area(void* first, void* second, const char* path, uint8_t key);

// Reads a binfile into a buffer from `alloc` and relocates it there; null
// on any fault, after handing an obtained buffer to `release`.
void* brp_restore_dump_ex(const char* path, uint8_t key, brp_alloc_cb alloc, void* alloc_arg,
                          brp_release_cb release);
// brp_restore_dump_ex on the heap; release the result with free.
void* brp_restore_dump(const char* path, uint8_t key);
// A zeroed heap block; `arg` is not used.
void* stateless_calloc(uint64_t size, void* arg);

// Why the latest restore answered null. Every call of brp_restore_dump,
// brp_restore_dump_ex and brp_restore_mmap_dump sets it, to
// BRP_RESTORE_NONE when it succeeds; it stays until the next such call.
typedef enum brp_restore_error {
    BRP_RESTORE_NONE = 0,
    BRP_RESTORE_ARGUMENT,    // a null path or allocate callback
    BRP_RESTORE_OPEN,        // the file cannot be opened
    BRP_RESTORE_NOT_REGULAR, // it cannot be examined, or is no regular file
    BRP_RESTORE_SHORT_READ,  // a header, the content or a record cannot be read whole
    BRP_RESTORE_TAG,         // the first word is not the tag
    BRP_RESTORE_HEADER,      // a header field that no writer makes (a size or CRC of 0, say)
    BRP_RESTORE_SIZE_LIMIT,  // the size or record count is past what an image may hold
    BRP_RESTORE_FILE_SIZE,   // the file's length is not what its header announces
    BRP_RESTORE_SEEK,        // a seek failed
    BRP_RESTORE_ALLOCATION,  // the allocate callback gave no buffer
    BRP_RESTORE_CRC,         // the content does not match its CRC
    BRP_RESTORE_REGION,      // the region header disagrees with the file
    BRP_RESTORE_RELOCATION,  // a relocation record points outside the buffer
    BRP_RESTORE_MAP,         // the mapping failed
    BRP_RESTORE_ADDRESS,     // the recorded address range is not free in this process
} brp_restore_error;

brp_restore_error brp_last_restore_error(void);
// A short fixed text for a code (for a log line); "unknown" for others.
const char* brp_restore_error_text(brp_restore_error error);
// The errno of the system call behind BRP_RESTORE_MAP, 0 for every other
// reason: the readers print nothing, so a command that reports the
// failure takes it from here.
int brp_last_restore_errno(void);
// For the image readers of this layer: records the reason of the call that
// is running (and clears the errno above), then the errno where there is one.
void brp_set_restore_error(brp_restore_error error);
void brp_set_restore_errno(int error_number);

#ifdef __cplusplus
}
#endif

#endif
