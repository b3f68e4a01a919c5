// Image loading inside the runtime: the steps behind orvo_make_global_copy,
// the views of the current global data record that the other subsystems
// read, and the checks and preparation of a loaded image.
#ifndef ORVO_LOADING_INTERNAL_H
#define ORVO_LOADING_INTERNAL_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "dumper.h"
#include "fp_list.h"
#include "global_data.h"
#include "map.h"
#include "orvo.h"
#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fixed names under the runtime's root directory (root_dir.h).
#define ORVO_LOCK_FILE_NAME ".orvo-lock"
#define ORVO_CANDIDATE_A_BINFILE "sigs/PA_RULES_VERSION/.rules"
#define ORVO_CANDIDATE_A_DUMPFILE "sigs/PA_RULES_VERSION/.rulesdump"
#define ORVO_CANDIDATE_B_BINFILE ".rules"
#define ORVO_CANDIDATE_B_DUMPFILE ".rulesdump"
#define ORVO_DEFAULT_WHITELIST_NAME "rules_whitelist"
#define ORVO_APP_WHITELIST_DIR "applications/"
#define ORVO_APP_WHITELIST_SUFFIX "_rules_whitelist"

// What a status read saw of a file; all zero for a file that is not there.
typedef struct orvo_file_status {
    int32_t present;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t sec;  // modification time
    int64_t nsec;
} orvo_file_status;

// A status read of `path` (an empty path names no file).
void _orvo_file_status_of(const char* path, orvo_file_status* out);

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
void _orvo_file_mark_of(const struct stat* st, orvo_file_mark* out);
// 2 when the descriptor's file was written in place since the mark (its
// size or time differ, or its status cannot be read), 1 when only its link
// count differs (renamed over or removed: its pages stay as they were), 0
// when it matches.
int _orvo_file_changed_since(int fd, const orvo_file_mark* mark);

// The candidates' files in the order of a status array.
#define ORVO_SLOT_A_BINFILE 0
#define ORVO_SLOT_A_DUMPFILE 1
#define ORVO_SLOT_B_BINFILE 2
#define ORVO_SLOT_B_DUMPFILE 3
#define ORVO_CANDIDATE_SLOTS 4

// Process-wide state of the loader (one thread per process uses it).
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

extern orvo_loading_state g_orvo_loading;

// Reads a binfile under a shared lock on the whole lock file; the loaded
// image becomes the result (null when the read failed) and the release
// operation free. 0 the read was made; 1 no lock file; 4 no lock.
int orvo_restore_dump(const char* path, uint8_t key);

// Picks candidate A or B (A on equal seconds), maps its dumpfile when that
// is at least as new as the binfile and its root passes
// _orvo_prepared_root (then kept as the prepared root), else reads the
// binfile under the lock. The image, its release operation stored through
// `release`, or null. The candidates' status is the one the refresh
// bookkeeping read for the load now running, when it read one (a dumpfile
// mapped must then be the file it saw, or the choice is made again from
// fresh status reads); else it is read here.
void* orvo_restore_from_options(brp_release_cb* release);

// The image's global data record, with every stored expression prepared
// for matching (see _orvo_prepare_compiled), when the image is one this
// process can use safely: an initialised region whose slot 0 holds a
// record inside it, and whose expression lists, fp lists and stored
// expressions all lie inside it with no cycle. Null otherwise.
global_data_record* _orvo_prepared_root(void* image);

// walk(image), the walk of an image's check and preparation, made again
// when it prepared any pattern in place: a walk vouches only for the bytes
// it saw, and PCRE's byte-order call rewrites a pattern's header, which a
// hostile image may lay over a record the walk had checked before. The
// second walk sees the bytes as they now stand; preparing again writes
// nothing, so a second walk that writes too gives null, as does a walk
// that found a fault.
void* _orvo_walk_until_settled(void* (*walk)(void*), void* image);

// Prepares one compiled pattern for matching exactly as
// pcre_pattern_to_host_byte_order (code, study, no tables) does, but calls
// PCRE only where that would change a byte: an untouched page stays
// shared with the other processes that mapped the image. 1 when PCRE was
// called, 0 when nothing needed to change. `code` must hold a whole PCRE
// header, and `study` (or null) a study block as images store them.
int _orvo_prepare_compiled(void* code, void* study);
// _orvo_prepare_compiled for a stored expression: its study block is handed
// to PCRE only when it is in the form this tool writes; any other (a plain
// copy of PCRE's own block holds addresses of the building process) is
// never followed, here or when matching.
int _orvo_prepare_stored(void* code, void* study, uint64_t study_size);
// Marks a sound compiled pattern whose code holds a backtracking control
// verb or a callout so that every match of it starts without PCRE's
// start-up optimisations (PCRE_NO_START_OPTIMIZE in its own options, as
// pcre_compile writes it for that option), which could change its answer.
// Writes, and counts the write like a preparation, only when the option
// is not there yet: the tool compiles every pattern without it. 1 when it
// wrote.
int _orvo_prepare_plain_start(void* code);

// Views of the current record for the other subsystems; null while no
// classic image is loaded.
map_record* _orvo_func_dict_view(void);
map_record* _orvo_black_urls_view(void);
map_record* _orvo_writeloggers_view(void);
fp_list_record* _orvo_fp_list_view(void);
rev_ordered_set* _orvo_exclude_files_view(void);

// The loaded image and its release operation, for the tests.
void* _orvo_loaded_image(void);
brp_release_cb _orvo_release_operation(void);

// The current database path buffer, which the pattern database's selection
// fills as well.
char* _orvo_current_db_path_buffer(void);

// The steps of orvo_make_global_copy that a refresh also runs on their
// own, around a loader state that holds nothing.
// What _orvo_load_rules may try (rules_path, when given, is all it tries):
#define ORVO_LOAD_AS_LOADER 0    // the pattern database, else the classic image
#define ORVO_LOAD_PD_ONLY 1      // the pattern database or nothing
#define ORVO_LOAD_CLASSIC_ONLY 2 // the classic image, the database not looked at
// Loads the rules into the loader's state: no whitelist is read and the
// script rules are not touched. An ORVO_LOAD_ code; on failure the state
// holds nothing again.
int _orvo_load_rules(const orvo_load_options* options, int mode);
// Reads the whitelist of the options' application into the current record.
void _orvo_read_record_whitelist(const orvo_load_options* options);
// Releases the record's whitelist, the image and the pattern database, and
// nothing else (no script rules, no capture state).
void _orvo_release_rules(void);

// Bookkeeping of orvo_refresh_global_copy (refresh.cpp): a load notes the
// files it is about to choose between, then its result; a release forgets.
void _orvo_refresh_before_load(const orvo_load_options* options);
void _orvo_refresh_after_load(int result);
void _orvo_refresh_forget(void);
// The status of the candidates' files (ORVO_CANDIDATE_SLOTS of them) as
// the bookkeeping read them for the load now running, just before it; null
// outside a load or when it did not read them.
const orvo_file_status* _orvo_refresh_candidate_status(void);
// 1 when the bookkeeping's look for the load now running found neither
// pattern database candidate (then no database can be loaded), 0 when it
// found one or made no such look.
int _orvo_refresh_saw_no_database(void);
// The same for the script list's dumpfile and binfile.
int _orvo_refresh_saw_no_script_list(void);
// For the tests: how often a refresh looks at every file even when no
// watched directory changed, and how old a directory's modification time
// must be before an unchanged directory is trusted (nanoseconds; negative
// restores the default).
void _orvo_refresh_set_intervals(int64_t full_check_ns, int64_t settle_ns);

#ifdef __cplusplus
}
#endif

#endif
