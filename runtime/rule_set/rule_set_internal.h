// The loaded rule set, bottom of the runtime: the state a load leaves
// (the image, its release, the current global data record and the views
// of it that the checks and the call capture read), and the checks and
// preparation that make an image's bytes safe to follow. Everything above
// reads the rules through this header; only the loader writes them.
#ifndef ORVO_RULE_SET_INTERNAL_H
#define ORVO_RULE_SET_INTERNAL_H

#include <stdint.h>
#include <sys/stat.h>

#include "dumper.h"
#include "fp_list.h"
#include "global_data.h"
#include "map.h"
#include "orvo.h"
#include "rev_ordered_set.h"

// What a descriptor's status said when its file was mapped. A file written
// or truncated in place since (cp over it, rsync --inplace, an editor)
// changes no directory but differs in one of these, and its mapping's
// pages may then fault at their next read.
typedef struct orvo_file_mark {
    int64_t size;
    int64_t sec;  // modification time
    int64_t nsec;
    uint64_t nlink;
} orvo_file_mark;
namespace orvo {

void file_mark_of(const struct stat* st, orvo_file_mark* out);
// 2 when the descriptor's file was written in place since the mark (its
// size or time differ, or its status cannot be read), 1 when only its link
// count differs (renamed over or removed: its pages stay as they were), 0
// when it matches.
int file_changed_since(int fd, const orvo_file_mark* mark);

}  // namespace orvo

// The classic image as loaded.
typedef struct orvo_loading_state {
    void* image;                  // loaded region, or null
    brp_release_cb release;       // how the image goes back: free or mmapdumpfile_free
    global_data_record* record;   // slot 0 of the image, the blank record, or null
    global_data_record* prepared; // root of the loaded image once checked and prepared
    global_data_record blank;     // every list empty; current while the pd database is
    map_record* func_dict;        // views of the current record; null without an image
    map_record* black_urls;
    map_record* writeloggers;
    fp_list_record* fp_list;
    rev_ordered_set* exclude_files;
    char db_path[ORVO_PATH_BUF_SIZE]; // path that the last selection chose
    int32_t database_version;     // 0 classic image, 1 pd database
    int32_t whitelist_written;    // the record's whitelist field holds a read whitelist
    int dump_fd;                  // the mapped dumpfile, kept open to notice writes in place; -1 none
    orvo_file_mark dump_mark;     // its status when it was mapped
} orvo_loading_state;

// The pattern database as loaded: the mapping and what the load-time check
// learnt of it.
typedef struct orvo_pd_state {
    const unsigned char* base; // mapping, or null when nothing is loaded
    uint64_t size;             // mapping size
    int fd;                    // descriptor kept open while loaded, else -1
    void* scratch;             // hs_scratch_t for every database, or null
    int32_t words;             // N, within 1 .. PD_MAX_WORDS
    uint32_t confirm_base;     // B
    uint64_t confirm_count;    // entries of the confirmation table
    // Heap, 3 * confirm_words words, or null: bit i of the first
    // confirm_words words marks entry i as one whose match starts without
    // PCRE's start-up optimisations (its code holds a control verb or a
    // callout); the next two runs of words are entry i's per-scan answer
    // (tried, then confirmed), zero between scans.
    uint64_t* confirm_memo;
    uint64_t confirm_words;
    orvo_file_mark mark;       // the file's status when it was mapped
} orvo_pd_state;

// The script list and the script images loaded from it so far.
typedef struct orvo_script_list_state {
    void* list_image;            // loaded script list image, or null
    brp_release_cb list_release; // how it goes back: free or mmapdumpfile_free
    map_record* list_root;       // its root map, or null when no list is loaded
    uint64_t list_size;          // the list image's region size: the bound of every lookup in it
    map_record loaded;           // heap map: key -> handle address or ORVO_SCRIPT_NO_RULES
    const void* wildcard_token;  // the "*" cache
    uint64_t wildcard_answer;
    const void* script_token;    // the cache of every other key
    uint64_t script_answer;
} orvo_script_list_state;

struct orvo_chain_index;
struct orvo_pd_index;

// One loaded rule set: everything a load produces, owned together and
// released together. The indexes are built on first use and belong to the
// rules they index.
typedef struct orvo_rule_set {
    orvo_loading_state loaded;          // the classic image, its record and views
    orvo_pd_state pd;                   // or the pattern database
    struct orvo_pd_index* pd_index;     // the database's rule index, or null
    orvo_script_list_state scripts;     // the script list and its images
    struct orvo_chain_index* chain_index; // the group walk's function index, or null
    int32_t chain_index_failed;         // 1 after a build failed: plain walks until released
} orvo_rule_set;

// The rule set in use; never null (an empty set while nothing is loaded).
// A load builds into a set and makes it current; a refresh builds into the
// spare set beside the one in use and swaps this one pointer.
namespace orvo {
extern orvo_rule_set* g_rules;
}  // namespace orvo

namespace orvo {

// The set that is not in use, emptied for a build: a refresh builds there.
orvo_rule_set* rule_set_spare(void);
// Empties a set whose contents went back (nothing is released here).
void rule_set_clear(orvo_rule_set* set);
// Hands the classic image or database (with its indexes), or the script
// list part, from one set to the other, leaving the first without it.
void rule_set_move_rules(orvo_rule_set* from, orvo_rule_set* to);
void rule_set_move_scripts(orvo_rule_set* from, orvo_rule_set* to);

// The image's global data record, with every stored expression prepared
// for matching (see prepare_compiled), when the image is one this
// process can use safely: an initialised region whose slot 0 holds a
// record inside it, and whose expression lists, fp lists and stored
// expressions all lie inside it with no cycle. Null otherwise.
global_data_record* prepared_root(void* image);

// walk(image), the walk of an image's check and preparation, made again
// when it prepared any pattern in place: a walk vouches only for the bytes
// it saw, and PCRE's byte-order call rewrites a pattern's header, which a
// hostile image may lay over a record the walk had checked before. The
// second walk sees the bytes as they now stand; preparing again writes
// nothing, so a second walk that writes too gives null, as does a walk
// that found a fault.
void* walk_until_settled(void* (*walk)(void*), void* image);

// Prepares one compiled pattern for matching exactly as
// pcre_pattern_to_host_byte_order (code, study, no tables) does, but calls
// PCRE only where that would change a byte: an untouched page stays
// shared with the other processes that mapped the image. 1 when PCRE was
// called, 0 when nothing needed to change. `code` must hold a whole PCRE
// header, and `study` (or null) a study block as images store them.
int prepare_compiled(void* code, void* study);
// prepare_compiled for a stored expression: its study block is handed
// to PCRE only when it is in the form this tool writes; any other (a plain
// copy of PCRE's own block holds addresses of the building process) is
// never followed, here or when matching.
int prepare_stored(void* code, void* study, uint64_t study_size);
// Marks a sound compiled pattern whose code holds a backtracking control
// verb or a callout so that every match of it starts without PCRE's
// start-up optimisations (PCRE_NO_START_OPTIMIZE in its own options, as
// pcre_compile writes it for that option), which could change its answer.
// Writes, and counts the write like a preparation, only when the option
// is not there yet: the tool compiles every pattern without it. 1 when it
// wrote.
int prepare_plain_start(void* code);

// Views of the current record for the other subsystems; null while no
// classic image is loaded.
map_record* func_dict_view(void);
map_record* black_urls_view(void);
map_record* writeloggers_view(void);
fp_list_record* fp_list_view(void);
rev_ordered_set* exclude_files_view(void);

// The current database path buffer, which the pattern database's selection
// fills as well.
char* current_db_path_buffer(void);

// 1 when the bytes can be kept as the exclude list expression: one whole
// compiled PCRE pattern in host byte order that refers to PCRE's built-in
// tables, whose own header and pcre_fullinfo(PCRE_INFO_SIZE) both give
// exactly size bytes, and whose code is sound (compiled_code_sound;
// controls as there). Else 0.
int exclude_list_acceptable(const void* data, uint64_t size, int* controls);

// 1 when the code of a compiled pattern whose header is sound can be given
// to pcre_exec: every opcode known and inside, every group's alternatives
// ending at its own closing opcode, every recursion, condition and name
// reference where pcre_compile puts them. Else 0. When it is sound and
// controls is not null, *controls is 1 when the code holds a backtracking
// control verb or a callout (a match of it must start without PCRE's
// start-up optimisations), else 0.
int compiled_code_sound(const void* data, uint64_t size, int* controls);

// A stored expression of an image whose blocks lie inside it, as both
// image readers take it: prepared (prepare_stored, and
// prepare_plain_start when its code asks for it), then 1 when its
// code can be handed to pcre_exec: a block that PCRE refuses by its magic
// number or mode, or one whole sound pattern of code_size bytes
// (exclude_list_acceptable); else 0. pcre_exec trusts compiled code
// completely, and a dumpfile carries no checksum.
int stored_expression_usable(void* code, uint64_t code_size, void* study, uint64_t study_size);

}  // namespace orvo

#endif
