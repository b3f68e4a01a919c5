// Per-script rules, the exclude list expression and the malware directory:
// the state that the evaluation chain reads, internal to the runtime (not
// exported), and the steps the tests and fuzz targets drive directly.
#ifndef ORVO_SCRIPT_RULES_INTERNAL_H
#define ORVO_SCRIPT_RULES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "dumper.h"
#include "image_bounds.h"
#include "map.h"
#include "orvo.h"
#include "rule_set/rule_set_internal.h"

// Fixed names under the runtime's root directory (root_dir.h). The file
// names inside the directory are those of script_list.h.
#define ORVO_SCRIPT_RULES_DIR "phpquillon.compiled.rules/"
#define ORVO_EXCLUDE_LIST_NAME "pd-combined-compiled"

// The value that marks a key of the loaded scripts map, or a cache answer,
// as having no rules.
#define ORVO_SCRIPT_NO_RULES UINT64_MAX

// Process-wide state beyond the loaded rule set, whose script list part
// (orvo::g_rules->scripts) this subsystem loads and reads (one thread per
// process uses it).
typedef struct orvo_script_rules_state {
    void* exclude_expr;           // heap copy of the exclude list file, or null
    uint64_t exclude_size;        // its size in bytes
    struct timespec exclude_time; // modification time of the file last read; 0 at start
    int exclude_opt;              // 1 at start; 0 turns the exclude-list test off
    char exclude_dir[ORVO_PATH_BUF_SIZE]; // directory of the last load ("/" when none)
    size_t exclude_dir_len;

    const char* malware_path; // pointer last given, not copied, or null
    int malware_fd;           // its directory descriptor, or -1
} orvo_script_rules_state;

namespace orvo {
extern orvo_script_rules_state g_script_rules;
}  // namespace orvo

// 1 when a is later than b, -1 when earlier, 0 when equal, as seconds times
// 10^9 plus nanoseconds (computed wide, so no value can overflow).
int orvo_compare_timespec_queue(struct timespec a, struct timespec b);

namespace orvo {

// Read accessors for the evaluation chain.
// The exclude list expression (a compiled pattern in host byte order with
// the built-in tables and no study block), or null.
const void* exclude_list_expression(void);
int exclude_list_opt(void);
// The malware directory path as given (null: none configured) and its
// descriptor (-1 when none or when it could not be opened).
const char* malware_directory_path(void);
int malware_directory_fd(void);

}  // namespace orvo

// What the loaded scripts map's handles point at: the public handle first,
// then what the chain keeps with the script's rules (its function index).
// This subsystem only frees the index, through the function the chain set
// with it, whenever it frees the handle.
typedef struct orvo_script_rules_slot {
    orvo_script_rules_handle handle; // what orvo_get_script_rules gives out
    void* index;                     // the chain's index of these rules, or null
    void (*index_release)(void*);    // frees index; set with it
    int32_t index_decided;           // not 0 once the chain chose index or plain walk
} orvo_script_rules_slot;

namespace orvo {

// The slot of a handle given out by orvo_get_script_rules.
static inline orvo_script_rules_slot* script_rules_slot(orvo_script_rules_handle* handle) {
    return (orvo_script_rules_slot*)(void*)handle;
}

// pcre_exec of the subject with the exclude list expression under that
// bound (no study block); PCRE_ERROR_NULL when there is no expression.
int exclude_list_exec(const char* subject, int length, int* ovector, int ovector_size);

// 1 when the base name read from a script list is one the tool writes:
// "autorules." and 64 lower-case hexadecimal digits, then its zero, all
// within the available bytes. Else 0.
int script_base_name_valid(const char* name, uint64_t available);

// The first rule record of a script image when everything the chain
// follows from it lies inside the image (records, texts, stored
// expressions, function maps, suspicious files, fp lists; no cycle), its
// expressions prepared; null otherwise, and for an image without rules.
struct rule_record* usable_script_rules(void* image);

}  // namespace orvo

// Bounds of the images this subsystem reads.
namespace orvo_script_rules {

// The bounds of one loaded image and the bounded walk over it, shared
// with the rules image's check.
using image_span = orvo_image::span;
using image_walk = orvo_image::walk;

// Slot 0 of an image whose region header and pointers table are sound
// (null otherwise, or when the slot is empty); the image's bounds in span.
void* usable_root(void* image, image_span* span);

// The base name stored under the key in a script list root map that lies
// inside the image, read without writing to the image; null when the key
// is absent, anything on its way leaves the image, or the name is not of
// the tool's form.
const char* find_base_name(const image_span& image, const map_record* root, const char* key);

}  // namespace orvo_script_rules

#endif
