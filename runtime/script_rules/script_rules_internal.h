// Per-script rules, the exclude list expression and the malware directory:
// the state that the evaluation chain reads, internal to the runtime (not
// exported), and the steps the tests and fuzz targets drive directly.
#ifndef ORVO_SCRIPT_RULES_INTERNAL_H
#define ORVO_SCRIPT_RULES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "dumper.h"
#ifdef __cplusplus
#include "image_bounds.h"
#endif
#include "map.h"
#include "orvo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fixed names under the runtime's root directory (root_dir.h). The file
// names inside the directory are those of script_list.h.
#define ORVO_SCRIPT_RULES_DIR "phpquillon.compiled.rules/"
#define ORVO_EXCLUDE_LIST_NAME "pd-combined-compiled"

// The value that marks a key of the loaded scripts map, or a cache answer,
// as having no rules.
#define ORVO_SCRIPT_NO_RULES UINT64_MAX

// Process-wide state (one thread per process uses it).
typedef struct orvo_script_rules_state {
    void* list_image;         // loaded script list image, or null
    brp_release_cb list_release; // how it goes back: free or mmapdumpfile_free
    map_record* list_root;    // its root map, or null when no list is loaded
    uint64_t list_size;       // the list image's region size: the bound of every lookup in it
    map_record loaded;        // heap map: key -> handle address or ORVO_SCRIPT_NO_RULES
    const void* wildcard_token; // the "*" cache
    uint64_t wildcard_answer;
    const void* script_token;   // the cache of every other key
    uint64_t script_answer;

    void* exclude_expr;           // heap copy of the exclude list file, or null
    uint64_t exclude_size;        // its size in bytes
    struct timespec exclude_time; // modification time of the file last read; 0 at start
    int exclude_opt;              // 1 at start; 0 turns the exclude-list test off
    char exclude_dir[ORVO_PATH_BUF_SIZE]; // directory of the last load ("/" when none)
    size_t exclude_dir_len;

    const char* malware_path; // pointer last given, not copied, or null
    int malware_fd;           // its directory descriptor, or -1
} orvo_script_rules_state;

extern orvo_script_rules_state g_orvo_script_rules;

// 1 when a is later than b, -1 when earlier, 0 when equal, as seconds times
// 10^9 plus nanoseconds (computed wide, so no value can overflow).
int orvo_compare_timespec_queue(struct timespec a, struct timespec b);

// Read accessors for the evaluation chain.
// The exclude list expression (a compiled pattern in host byte order with
// the built-in tables and no study block), or null; its size.
const void* _orvo_exclude_list_expression(void);
uint64_t _orvo_exclude_list_size(void);
int _orvo_exclude_list_opt(void);
// The directory recorded by the last exclude list load and its length.
const char* _orvo_exclude_list_dir(size_t* length);
// The malware directory path as given (null: none configured) and its
// descriptor (-1 when none or when it could not be opened).
const char* _orvo_malware_directory_path(void);
int _orvo_malware_directory_fd(void);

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

// The slot of a handle given out by orvo_get_script_rules.
static inline orvo_script_rules_slot* _orvo_script_rules_slot(orvo_script_rules_handle* handle) {
    return (orvo_script_rules_slot*)(void*)handle;
}

// The loaded script list's root map, or null; the loaded scripts map.
map_record* _orvo_script_list_root(void);
map_record* _orvo_loaded_scripts(void);

// 1 when the bytes can be kept as the exclude list expression: one whole
// compiled PCRE pattern in host byte order that refers to PCRE's built-in
// tables, whose own header and pcre_fullinfo(PCRE_INFO_SIZE) both give
// exactly size bytes, and whose code is sound (_orvo_compiled_code_sound;
// controls as there). Else 0.
int _orvo_exclude_list_acceptable(const void* data, uint64_t size, int* controls);

// 1 when the code of a compiled pattern whose header is sound can be given
// to pcre_exec: every opcode known and inside, every group's alternatives
// ending at its own closing opcode, every recursion, condition and name
// reference where pcre_compile puts them. Else 0. When it is sound and
// controls is not null, *controls is 1 when the code holds a backtracking
// control verb or a callout (a match of it must start without PCRE's
// start-up optimisations), else 0.
int _orvo_compiled_code_sound(const void* data, uint64_t size, int* controls);

// pcre_exec of the subject with the exclude list expression under that
// bound (no study block); PCRE_ERROR_NULL when there is no expression.
int _orvo_exclude_list_exec(const char* subject, int length, int* ovector, int ovector_size);

// 1 when the base name read from a script list is one the tool writes:
// "autorules." and 64 lower-case hexadecimal digits, then its zero, all
// within the available bytes. Else 0.
int _orvo_script_base_name_valid(const char* name, uint64_t available);

// A stored expression of an image whose blocks lie inside it, as both
// image readers take it: prepared (_orvo_prepare_stored, and
// _orvo_prepare_plain_start when its code asks for it), then 1 when its
// code can be handed to pcre_exec: a block that PCRE refuses by its magic
// number or mode, or one whole sound pattern of code_size bytes
// (_orvo_exclude_list_acceptable); else 0. pcre_exec trusts compiled code
// completely, and a dumpfile carries no checksum.
int _orvo_stored_expression_usable(void* code, uint64_t code_size, void* study, uint64_t study_size);

// The first rule record of a script image when everything the chain
// follows from it lies inside the image (records, texts, stored
// expressions, function maps, suspicious files, fp lists; no cycle), its
// expressions prepared; null otherwise, and for an image without rules.
struct rule_record* _orvo_usable_script_rules(void* image);


#ifdef __cplusplus
}  // extern "C"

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

extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
