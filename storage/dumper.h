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
// cannot be created.
int brp_dump_area(void* first, void* second, const char* path, uint8_t key);

// Reads a binfile into a buffer from `alloc` and relocates it there; null
// on any fault, after handing an obtained buffer to `release`.
void* brp_restore_dump_ex(const char* path, uint8_t key, brp_alloc_cb alloc, void* alloc_arg,
                          brp_release_cb release);
// brp_restore_dump_ex on the heap; release the result with free.
void* brp_restore_dump(const char* path, uint8_t key);
// A zeroed heap block; `arg` is not used.
void* stateless_calloc(uint64_t size, void* arg);

#ifdef __cplusplus
}
#endif

#endif
