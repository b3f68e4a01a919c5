// Call capture, internal side: the process-wide state that the PHP module
// fills for every hooked call (current PHP file name, parameter table, call
// history) and the accessors through which the rule chain and the pattern
// database read it. Not exported from the shared library.
#ifndef ORVO_CAPTURE_INTERNAL_H
#define ORVO_CAPTURE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "global_data.h"
#include "orvo.h"
#include "rce_pattern.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Current PHP file name ------------------------------------------------

// Name buffer size: at most 4095 characters and the terminator.
#define ORVO_FNAME_BUF_SIZE 4096

typedef struct orvo_cur_fname_state {
    char name[ORVO_FNAME_BUF_SIZE]; // normalised, NUL-terminated; "" when none
    uint64_t length;                // strlen(name)
    const void* caller;             // pointer last passed to orvo_set_cur_php_fname
    void* wl_entry;                 // whitelist entry of the name, or null
    // Set when the whitelist entry was dropped because the buffer it
    // pointed into went away: the next set looks the name up again even
    // when it equals the stored one.
    int wl_stale;
} orvo_cur_fname_state;

extern orvo_cur_fname_state g_orvo_cur_fname;

// Length and caller pointer of the current name, for the rule chain and
// the script rules cache.
uint64_t _orvo_cur_php_fname_len(void);
const void* _orvo_cur_php_fname_caller(void);
// The rules whitelist entry of the current name (null when none, or after
// orvo_capture_forget_current_file until the next set).
void* _orvo_cur_whitelist_entry(void);

// Drops the current whitelist entry, which points into the whitelist
// buffer: the release of a loaded image calls it, since the next whitelist
// read overwrites or frees that buffer. The name stays; the next
// orvo_set_cur_php_fname looks it up afresh even when it is the same name.
void orvo_capture_forget_current_file(void);

// The directory of the current script for resolving relative parameters:
// the name cut at its last '/', where a script directly under '/' has the
// directory "/" (not the empty text, which would resolve against the
// worker's working directory). A name without any '/' (or no name) gives
// `no_slash`. Written into out, cut to size - 1 characters; the output.
char* _orvo_cur_php_dir(char* out, size_t size, const char* no_slash);

// ---- Parameter table ------------------------------------------------------

#define ORVO_PARAM_SLOTS 11       // 10 values and the module's own slot
#define ORVO_PARAM_MAX 10         // values the library stores
#define ORVO_PARAM_SLOT_SIZE 1035 // 0x40B
#define ORVO_PARAM_PREFIX_LEN 8   // "PHPFP_A="
#define ORVO_PARAM_MAX_LEN 1024   // characters of a stored value
#define ORVO_PARAM_CUT_LEN 1023   // what a longer value is cut to

typedef struct orvo_param_table {
    char slots[ORVO_PARAM_SLOTS][ORVO_PARAM_SLOT_SIZE];
    int32_t count;
    int32_t lengths[ORVO_PARAM_MAX];
} orvo_param_table;

extern orvo_param_table g_orvo_params;

// Reads of the table for the checks: count, value (after its prefix,
// NUL-terminated, zero-padded up to its recorded length) and recorded
// length; null and 0 for an index outside 0 to count - 1. A parameter is
// non-empty when its first byte is not 0.
int32_t _orvo_param_count(void);
const char* _orvo_param_value(int32_t index);
int32_t _orvo_param_len(int32_t index);
int _orvo_param_nonempty(int32_t index);

// Heap copies for the parameter lists; null in gives null.
char* orvo_inner_strdup(const char* text);
char* orvo_inner_strndup(const char* text, size_t max_len);

// Replaces the allocation of parameter nodes and their texts (null
// restores malloc), so that failed allocations can be exercised.
typedef void* (*orvo_capture_alloc_fn)(size_t size);
void _orvo_capture_set_allocator(orvo_capture_alloc_fn alloc);

// ---- Call history ---------------------------------------------------------

#define ORVO_QUEUE_AREA_SIZE 4096
#define ORVO_QUEUE_HEADER_SIZE 48
#define ORVO_QUEUE_MAX_ENTRIES 512

// The 4096-byte history area: a 48-byte header, then the data area whose
// end holds the history text, newest entry first.
typedef struct ORVO_PACKED orvo_queue_area {
    uint64_t max_repeat;
    uint64_t entries;
    uint64_t anyops;
    uint64_t length; // text length with its terminator
    char* head;      // first character of the text, inside data
    uint64_t capacity;
    char data[ORVO_QUEUE_AREA_SIZE - ORVO_QUEUE_HEADER_SIZE];
} orvo_queue_area;
ORVO_ASSERT_SIZE(orvo_queue_area, ORVO_QUEUE_AREA_SIZE);
ORVO_ASSERT_OFFSET(orvo_queue_area, max_repeat, 0);
ORVO_ASSERT_OFFSET(orvo_queue_area, entries, 8);
ORVO_ASSERT_OFFSET(orvo_queue_area, anyops, 16);
ORVO_ASSERT_OFFSET(orvo_queue_area, length, 24);
ORVO_ASSERT_OFFSET(orvo_queue_area, head, 32);
ORVO_ASSERT_OFFSET(orvo_queue_area, capacity, 40);
ORVO_ASSERT_OFFSET(orvo_queue_area, data, 48);

extern orvo_queue_area g_orvo_queue;

// The steps on an initialised area; size is the whole area's (4096 for the
// process history, never more is used); init leaves an area too small for
// 512 entries alone.
void _orvo_queue_buffer_init(void* area, size_t size, uint64_t max_repeat);
void _orvo_queue_buffer_prepend(void* area, char letter);
void _orvo_queue_buffer_anyop(void* area);
void _orvo_queue_buffer_uppercase_last(void* area);

// ---- Rules the checks read ------------------------------------------------

// The current global data record and its views (null while none is
// loaded; the views also while the pattern database is active).
global_data_record* _orvo_capture_record(void);
map_record* _orvo_capture_func_dict(void);
map_record* _orvo_capture_black_urls(void);
map_record* _orvo_capture_writeloggers(void);

// Makes the capture read the given record (views on its fields, or none
// with views 0) instead of the loaded one; null goes back to the loaded
// one. For tests that build a record in memory.
void _orvo_capture_use_record(global_data_record* record, int views);

// The walk over the pattern database's functions that orvo_func_foreach
// tries first: its result is 1 when it walked (a database is loaded), and
// then the classic walk is skipped. Null (the start) means none.
typedef int (*orvo_pd_func_walk_fn)(orvo_func_callback callback);
void _orvo_capture_set_pd_walk(orvo_pd_func_walk_fn walk);
orvo_pd_func_walk_fn _orvo_capture_pd_walk(void);

// ---- Fast checks ------------------------------------------------------------

// 1 when a parameter of at least 2 bytes matches a usable pattern of the
// list, anchored (parameters outer, patterns inner); a matching pattern
// marked "log" switches the RCE logger mode on.
int32_t orvo_fast_bad_syscall_detection_files(void* unused, rce_pattern* first);
// 1 when the domain name of a parameter longer than 4 bytes is a key of
// the map.
int32_t orvo_fast_bad_syscall_detection_by_map_domain(void* unused, map_record* map);
// 1 when a parameter longer than 4 bytes has an entry of the set as suffix.
int32_t orvo_fast_bad_syscall_detection_by_map_reverse(const rev_ordered_set* set);
// The host part of a URL-like text (scheme and a leading "www." skipped,
// cut at ':' or '/'), at most size - 1 characters, always terminated.
void orvo_extract_domain_name(const char* text, char* out, size_t size);
// The same for the len bytes at text (a parameter as recorded, NUL bytes
// included).
void _orvo_extract_domain_name_n(const char* text, size_t len, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
