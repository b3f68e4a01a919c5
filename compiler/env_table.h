// The environment table of a rules image: 256 slots in which each name of
// the fixed set of web-server environment variables sits at the slot given
// by an 8-bit CRC of its text, so that a reader finds it without a search.
#ifndef ORVO_ENV_TABLE_H
#define ORVO_ENV_TABLE_H

#include <stddef.h>
#include <stdint.h>

// Number of names in the environment name list.
#define ORVO_ENV_NAME_COUNT 21

#ifdef __cplusplus
extern "C" {
#endif

// CRC-8, polynomial 0x31, initial value 0xFF, MSB first, no final XOR, over
// the text up to its terminating zero.
uint8_t orvo_env_gencrc(const char* text);

// The environment names, in build order.
extern const char* const orvo_env_names[ORVO_ENV_NAME_COUNT];

// `slots` is the table of 256 eight-byte text addresses; it may sit at any
// address, as it does inside a region. With `test` clear: sets every slot
// to null, then stores a region copy of each name at its CRC slot. With
// `test` set: checks that each name is at its slot, leaving the table and
// `region` (which may then be null) untouched. Every fault raises its
// numbered message.
void orvo_make_env_table(void* region, void* slots, int test);

#ifdef __cplusplus
}
#endif

// orvo_make_env_table over any name list: the constant list cannot show
// what happens to two names of one slot.
void env_table_build(void* region, void* slots, const char* const* names, size_t count);
void env_table_check(const void* slots, const char* const* names, size_t count);

#endif
