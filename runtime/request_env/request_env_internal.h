// Request environment and prepared buffers, internal side: the process-wide
// state (global server, prepared buffer, test flag) and the steps of the
// environment walk, which tests drive with files and arrays of their own.
// Not exported from the shared library.
#ifndef ORVO_REQUEST_ENV_INTERNAL_H
#define ORVO_REQUEST_ENV_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "orvo.h"

// An environment entry is kept cut to this many characters.
#define ORVO_ENV_ENTRY_MAX 1024
// Names of the filter set are 9 to 20 characters long.
#define ORVO_ENV_NAME_MIN 9
#define ORVO_ENV_NAME_MAX 20
// Slots of the filter's perfect hash table.
#define ORVO_ENV_FILTER_SLOTS 32

// Prepared buffer: request data takes slots 0 to 79, dynamic data the rest.
#define ORVO_PREPARED_SLOTS 100
#define ORVO_PREPARED_REQ_SLOTS 80
#define ORVO_PREPARED_SLOT_SIZE 4096  // at most 4095 characters and the terminator

typedef struct orvo_prepared_buffer_state {
    char slots[ORVO_PREPARED_SLOTS][ORVO_PREPARED_SLOT_SIZE];
    int32_t count;        // slots in use
    int32_t fixed_count;  // count saved by orvo_fix_prepared_buffer, 0 until then
} orvo_prepared_buffer_state;

// The process-wide state, one definition each (request_env_state.cpp).
namespace orvo {
extern orvo_param_list g_global_server;
extern orvo_prepared_buffer_state g_prepared;
extern int32_t g_test_env_flag;
}  // namespace orvo

namespace orvo {

// Slot of the filter table for a text of length 9 to 20 (any other length
// gives a slot too, but no name of the set lives at a length outside that
// range): reads only bytes 1 and length - 4.
uint32_t env_filter_hash(const char* text, uint32_t length);

}  // namespace orvo

// Called for one environment entry: its bytes (not necessarily
// NUL-terminated) and their number.
typedef void (*orvo_env_entry_fn)(const char* entry, size_t length, void* arg);

// Keeps the entry in the global server when its name is in the filter set,
// cut to ORVO_ENV_ENTRY_MAX characters.
void orvo_init_global_server_cb(const char* entry, size_t length, void* arg);
// Calls back for every entry of the process environment array, in order.
void iter_environ(orvo_env_entry_fn callback, void* arg);
namespace orvo {

// The same for an array of entries ending with null (iter_environ passes
// the process's own).
void iter_env_array(char* const* entries, orvo_env_entry_fn callback, void* arg);

}  // namespace orvo
// Reads the file (in the form of "/proc/self/environ": entries each ended
// by a 0, the last one perhaps not) and calls back for every non-empty
// entry, never reading past the data's end. 0, or -1 when the file cannot
// be read.
int32_t iter_proc_self_environ(orvo_env_entry_fn callback, const char* path, void* arg);
namespace orvo {

// The same over a block already in memory.
void iter_env_block(const char* data, size_t size, orvo_env_entry_fn callback, void* arg);

}  // namespace orvo
// Reads the whole file into a new heap buffer (*buffer, release with
// free): the number of bytes read, or -1 with *buffer null when the file
// cannot be opened or read or memory runs out. No terminator is added.
int64_t slurp_file(const char* path, char** buffer);

// Allocation of slurp_file's buffer, replaceable for tests of a failed
// growth.
typedef void* (*orvo_env_realloc_fn)(void* block, size_t size);
namespace orvo {

void* request_env_realloc(void* block, size_t size);

}  // namespace orvo

#endif
