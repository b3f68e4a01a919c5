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

namespace orvo {
extern orvo_cur_fname_state g_cur_fname;
}  // namespace orvo

namespace orvo {

// Length and caller pointer of the current name, for the rule chain and
// the script rules cache.
uint64_t cur_php_fname_len(void);
const void* cur_php_fname_caller(void);
// The rules whitelist entry of the current name (null when none, or after
// orvo_capture_forget_current_file until the next set).
void* cur_whitelist_entry(void);

}  // namespace orvo

// Drops the current whitelist entry, which points into the whitelist
// buffer: the release of a loaded image calls it, since the next whitelist
// read overwrites or frees that buffer. The name stays; the next
// orvo_set_cur_php_fname looks it up afresh even when it is the same name.
void orvo_capture_forget_current_file(void);

namespace orvo {

// The directory of the current script for resolving relative parameters:
// the name cut at its last '/', where a script directly under '/' has the
// directory "/" (not the empty text, which would resolve against the
// worker's working directory). A name without any '/' (or no name) gives
// `no_slash`. Written into out, cut to size - 1 characters; the output.
char* cur_php_dir(char* out, size_t size, const char* no_slash);

}  // namespace orvo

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

namespace orvo {
extern orvo_param_table g_params;
}  // namespace orvo

// The checks read the table through the view of the call (orvo_call,
// below).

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

namespace orvo {
extern orvo_queue_area g_queue;
}  // namespace orvo

namespace orvo {

// The steps on an initialised area; size is the whole area's (4096 for the
// process history, never more is used); init leaves an area too small for
// 512 entries alone.
void queue_buffer_init(void* area, size_t size, uint64_t max_repeat);
void queue_buffer_prepend(void* area, char letter);
void queue_buffer_anyop(void* area);
void queue_buffer_uppercase_last(void* area);

}  // namespace orvo

// ---- Rules the checks read ------------------------------------------------

namespace orvo {

// The current global data record and its views (null while none is
// loaded; the views also while the pattern database is active).
global_data_record* capture_record(void);
map_record* capture_func_dict(void);
map_record* capture_black_urls(void);
map_record* capture_writeloggers(void);

// The classic walk of orvo_func_foreach: every hooked function of the
// func dict view, then every write logger that is not hooked.
void capture_func_walk(orvo_func_callback callback);

}  // namespace orvo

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
namespace orvo {

// The same for the len bytes at text (a parameter as recorded, NUL bytes
// included).
void extract_domain_name_n(const char* text, size_t len, char* out, size_t size);

// The directory of a script name for resolving relative parameters, as
// cur_php_dir gives it for the current name.
char* script_dir_of(const char* script, char* out, size_t size, const char* no_slash);

}  // namespace orvo

// ---- The call as the checks see it (C++ only, as every user of this
// header is) ---------------------------------------

// One hooked call, built by an entry point from what the module stored and
// handed to every check as an argument: the function, the parameters with
// their recorded lengths, the history (the subject, whose first letter a
// check may upper-case) and the script. It only points at the stored data:
// building it costs a few stores, and it is valid until the module stores
// the next call.
struct orvo_call {
    const char* func_name;          // may be null
    char* subject;                  // the history, NUL-terminated; never null
    uint64_t length;                // its length
    const orvo_param_table* params; // the stored parameters
    const char* script;             // the current script's name ("" for none)
    uint64_t script_len;

    int32_t param_count() const { return params->count; }
    bool has_param(int32_t index) const {
        return index >= 0 && index < params->count && index < ORVO_PARAM_MAX;
    }
    // The value after its prefix, a 0 after its recorded length; null
    // outside 0 to count - 1.
    const char* param(int32_t index) const {
        return has_param(index) ? params->slots[index] + ORVO_PARAM_PREFIX_LEN : nullptr;
    }
    int32_t param_len(int32_t index) const { return has_param(index) ? params->lengths[index] : 0; }
    // Its first byte is not 0.
    bool param_nonempty(int32_t index) const { return has_param(index) && param(index)[0] != '\0'; }
    // The read-only fopen tests, of the mode in parameter 1. Plain: exactly
    // "r" or "rb" (the targets of the rule chain, the database's fopen
    // bit). Not writing: one or two bytes, the first 'r' or 'R', the second
    // not '+' (orvo_check_open_read).
    bool fopen_mode_plain_read() const {
        if (param_count() < 2) return false;
        const char* mode = param(1);
        const int32_t n = param_len(1);
        return (n == 1 && mode[0] == 'r') || (n == 2 && mode[0] == 'r' && mode[1] == 'b');
    }
    bool fopen_mode_not_writing() const {
        if (param_count() < 2) return false;
        const char* mode = param(1);
        const int32_t n = param_len(1);
        if (n < 1 || n > 2 || (mode[0] != 'r' && mode[0] != 'R')) return false;
        return n == 1 || mode[1] != '+';
    }
    // The script's directory (see orvo::script_dir_of).
    char* script_dir(char* out, size_t size, const char* no_slash) const {
        return orvo::script_dir_of(script, out, size, no_slash);
    }
};

namespace orvo {

// The call now stored, with the function and the subject given (a null
// subject is the empty history).
orvo_call stored_call(const char* func_name, char* subject, uint64_t length);

}  // namespace orvo

// The domain scan of both forms of the rules: fn(domain) with the host part
// (orvo_extract_domain_name) of every parameter longer than 4 bytes, in
// order, until fn answers true; true when it did.
template <class Fn>
bool orvo_each_param_domain(const orvo_call& call, Fn&& fn) {
    char domain[256];
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t length = call.param_len(i);
        if (length <= 4) continue;
        orvo::extract_domain_name_n(call.param(i), static_cast<size_t>(length), domain, sizeof domain);
        if (fn(static_cast<const char*>(domain))) return true;
    }
    return false;
}

#endif
