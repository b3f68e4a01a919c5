// Public C interface of the runtime detection library.
#ifndef ORVO_H
#define ORVO_H

#include <stdint.h>

#include "crc32.h"
#include "rev_ordered_set.h"

#ifdef __cplusplus
extern "C" {
#endif

// A PHP module calls the library in this order (each section below says
// what must come before its calls):
//   1. load the rules once per worker           orvo_make_global_copy
//   2. per hooked call: the current script      orvo_set_cur_php_fname
//   3.   the call's parameters                  orvo_free_func_params_new, orvo_add_func_param_new
//   4.   hooked? fast checks, the history       orvo_is_function_hooked, orvo_param_check,
//                                               orvo_queue_buffer_add
//   5.   the check                              orvo_check_chain or orvo_pd_database_check
//   6. per request start: its own check         orvo_check_chain_rinit
//   7.   newer rules published?                 orvo_refresh_global_copy
//   8. at the end: the one release              orvo_free_global_copy
// The helpers, whitelist files, configuration and counters follow; they
// need nothing before them unless said. One thread per process calls the
// library; nothing it holds is locked.

// Size of every path buffer: at most 4095 characters and the terminator.
#define ORVO_PATH_BUF_SIZE 4096
// Length of a SHA-256 digest written as lower-case hexadecimal digits.
#define ORVO_SHA256_HEX_LEN 64

struct map_record;
struct global_data_record;
struct rule_record;
struct orvo_check_result;
struct stat;

// ==== 1. Load ================================================================
// A worker loads the rules once: the pattern database when one can be
// loaded, else the newer of the two rules image candidates under the root
// directory (its dumpfile when that is at least as new as the binfile, else
// the binfile under a shared lock on the lock file). The whitelist of the
// application is read, every stored expression is prepared and the script
// list is loaded. The pattern database, the second form of the rules, is
// one file mapped read-only and checked once at load, holding a record per
// hooked function whose Hyperscan scans set bits of a per-call flag vector
// that the function's rules test. Before the load, only what moves or
// names its files: orvo_set_root_dir (helpers), and
// orvo_pd_set_v2_database_paths; the malware directory and the exclude
// list, which a check reads, may be set before or after it.

// Argument of orvo_make_global_copy, which may also be null.
typedef struct orvo_load_options {
    const char* rules_path; // a binfile to load instead of the candidates, or null
    const char* app_id;     // application id; null or a text starting "-1" means none
} orvo_load_options;

// Results of orvo_make_global_copy. After 2 and 3 everything was released;
// 1 and 4 come only with rules_path.
#define ORVO_LOAD_OK 0
#define ORVO_LOAD_NO_LOCK_FILE 1 // the lock file could not be opened
#define ORVO_LOAD_NO_IMAGE 2     // no image could be restored
#define ORVO_LOAD_NO_ROOT 3      // the image has no usable root record
#define ORVO_LOAD_NO_LOCK 4      // the lock could not be taken

// Loads the rules; anything loaded before is released first. One of the
// ORVO_LOAD_ codes.
ORVO_API int orvo_make_global_copy(const orvo_load_options* options);

// Replaces candidate A and/or B (null keeps that one); the pointers are
// kept, not copied, and are read at the next load.
ORVO_API void orvo_pd_set_v2_database_paths(const char* path_a, const char* path_b);

// Loads the newer candidate as orvo_make_global_copy loads a database: the
// rules in use are released first, then on success the database is the
// rules in use (database version 1, the blank global data record, the
// rules whitelist read). 1 loaded, 0 not (nothing is in use then).
ORVO_API int orvo_pd_database_init(void);

// The current global data record (blank while the pattern database is in
// use), or null while nothing is loaded.
ORVO_API struct global_data_record* orvo_get_global_data(void);

// The binfile or database path that the last selection chose; empty until
// one ran.
ORVO_API const char* orvo_get_current_db_path(void);

// The pattern database's signature while it is loaded, else the record's
// signs, else 0.
ORVO_API int64_t orvo_get_current_db_sig(void);

// 0 the classic rules image, 1 the pattern database.
ORVO_API void orvo_set_database_version(int version);
ORVO_API int orvo_get_database_version(void);

// Names the malware directory (the pointer is kept, not copied: it must
// stay valid) and opens it; null or an empty text leaves no descriptor.
// An earlier descriptor is closed.
ORVO_API void orvo_set_malware_directory_config(const char* path);

// The exclude list expression: one compiled pattern kept in the root's
// "pd-combined-compiled", re-read only when its modification time moves
// forward. A file that is not exactly one compiled pattern in this host's
// byte order leaves no expression.
// 0 turns the exclude-list test off (1 at start).
ORVO_API void orvo_set_exclude_list_opt(int value);

// Records the directory ("/" for null) and reads the file when it changed.
ORVO_API void orvo_load_exclude_list(const char* directory);

// -- Script rules
// Rules that apply to one PHP script live in one image per script under the
// root directory's "phpquillon.compiled.rules/"; the script list image there
// names them. A script's image is loaded when its key is first asked for
// and kept until orvo_reset_script_rules; the key "*" stands for every
// script. Missing or unusable files mean no rules; nothing is reported.

// The rules of one key: 24 bytes on the heap, owned by the library.
typedef struct orvo_script_rules_handle {
    struct rule_record* first; // first rule record, linked through next
    void* image;               // base of the script's loaded image
    void (*release)(void*);    // how that image goes back
} orvo_script_rules_handle;

// Loads the script list image (its dumpfile, else its binfile), releasing
// any list and script images loaded before.
ORVO_API void orvo_load_script_rules(void);

// The rules of the key, or null when it has none or no list is loaded (or
// the key or token is null). The token is the pointer last passed to
// orvo_set_cur_php_fname. CONTRACT: the answer is cached by token alone,
// one token for "*" and one for every other key: a second call with the
// same token answers what the first answered for that kind of key, without
// looking at the key. Pass a new token whenever the script changes.
ORVO_API orvo_script_rules_handle* orvo_get_script_rules(const char* key, const void* token);

// Forgets every loaded script image and empties both caches; handles
// given out before are released.
ORVO_API void orvo_reset_script_rules(void);

// The same as orvo_reset_script_rules.
ORVO_API void orvo_free_queue(void);

// ==== 2. Script ==============================================================
// Before: the load (the name's whitelist entry is looked up in the loaded
// image unless a map is given). Set for every call whose script changed.

// Sets the current name (normalised, at most 4095 characters) and looks up
// its whitelist entry in the map, or in the loaded image's rules whitelist
// when map is null. Null empties the name. A name beginning with '[' is
// never stored: with force it empties the name, else nothing changes.
// Without force, the name already set is not looked up again.
ORVO_API void orvo_set_cur_php_fname(const char* name, struct map_record* map, int32_t force);

// Empties the name (length 0, caller pointer null) and its whitelist entry.
ORVO_API void orvo_reset_cur_php_fname(void);

// The same as orvo_reset_cur_php_fname.
ORVO_API void orvo_free_cur_php_fname(void);

// The first byte of the name (0 when none is set).
ORVO_API int32_t orvo_isset_cur_php_fname(void);

// The name buffer (4096 bytes, NUL-terminated).
ORVO_API const char* orvo_get_cur_php_fname(void);

// Cuts a "path(line) : words" form down to the path, in place; a text
// without ':' is left as it is.
ORVO_API void orvo_extract_correct_php_script_name(char* text);

// ==== 3. Parameters ==========================================================
// What the PHP module stores for every hooked call before it asks for the
// check, after the script: the call's parameters, at most 10 values kept
// in a process-wide table (nothing on these paths allocates), and the
// older heap lists.

// Stores the first length bytes of the value, NUL bytes included, and a 0
// after them (a length above 1024 is cut to 1023); the value must hold
// that many bytes, and null stores zeros. 0, or -1 when 10 values are
// stored already.
ORVO_API int32_t orvo_add_func_param_value_add_new(const char* value, uint64_t length);
ORVO_API int32_t orvo_add_func_param_value_new(const char* value, uint64_t length);
ORVO_API int32_t orvo_add_func_param_new(const char* value, uint64_t length);

// Forgets every value (count 0).
ORVO_API void orvo_free_func_params_new(void);

// Number of values stored.
ORVO_API int32_t orvo_get_params_new_numb(void);

// Value *index and its recorded length in *length; null, with *index -1 and
// *length 0, when *index is not a stored value.
ORVO_API const char* orvo_get_params_index_new(int32_t* index, int32_t* length);

// The same, then raises *index unless it became -1: call it from index 0
// until the index is -1 to walk the values.
ORVO_API const char* orvo_get_params_new(int32_t* index, int32_t* length);

// The whole slot of value index, prefix included ("PHPFP_A=value"), or null.
ORVO_API const char* orvo_get_params_new_raw(int32_t index);

// Writes the values to the debug log at the base path (nothing when the path
// is null or nothing is stored).
ORVO_API void orvo_print_params_new(const char* func_name, const char* log_path);

// -- Parameter lists (the older form): heap nodes in call order
typedef struct orvo_param_node {
    char* value;                  // heap copy, at most 1024 characters
    char* name;                   // heap copy, or null
    int32_t index;                // 1 for the first node, then one more each
    struct orvo_param_node* next; // next node, or null
    int32_t length;               // the length given, clamped to 0..1024
} orvo_param_node;

typedef struct orvo_param_list {
    orvo_param_node* head;
    orvo_param_node* tail;
    int32_t count;
    int32_t failed; // 1 once an addition failed; the list stays usable
} orvo_param_list;

// Appends a copy of at most length bytes of the value (null is the empty
// text; a negative length gives the empty value, one above 1024 is cut to
// 1024) and of the name. 0, or -1 (and failed set) when memory ran out.
ORVO_API int32_t orvo_add_func_param_value_add(orvo_param_list* list, const char* value, const char* name,
                                               int32_t length, int32_t unused);

// The same with no name; the name argument is ignored.
ORVO_API int32_t orvo_add_func_param_value(orvo_param_list* list, const char* value, const char* name,
                                           int32_t length);
ORVO_API int32_t orvo_add_func_param(orvo_param_list* list, const char* value, int32_t length);

// Frees every node and empties the list; failed stays as it was.
ORVO_API void orvo_free_func_params(orvo_param_list* list);

// Writes the values of the list whose head is at *head to the debug log at
// the base path (nothing for a null head address or path).
ORVO_API void orvo_print_params(orvo_param_node* const* head, const char* func_name, const char* log_path);

// ==== 4. Hook and fast checks, history =======================================
// Before: the load (no rules image: nothing is hooked); the fast checks
// read the parameters stored for this call, so they come after them. The
// letter, upper-cased by a hit, then goes into the history that the check
// takes as its subject.

// The first 3 bytes of the function's class string (letter, danger mark,
// list flags digit) in out, and out; null when the function is not hooked
// or no rules image is loaded.
ORVO_API char* orvo_is_function_hooked(const char* func_name, char* out);

// The list flags of a class string: byte 2 minus '0' (0 for a shorter text).
ORVO_API int32_t orvo_get_params_flags(const char* class_str);

// 1 when "eval" is hooked or no rules image is loaded, else 0.
ORVO_API int32_t orvo_is_eval_in_func_list(void);

// Fast checks of the stored parameters by list flags (4 RCE patterns,
// 2 black-listed URLs): upper-cases *letter at the first hit.
ORVO_API void orvo_param_check(char* letter, void* unused, int32_t flags);

// Called per function: name, class string (null for a function that is only
// a write logger), hooked flag, write-log flag, pattern database function
// record (null for the rules image).
typedef void (*orvo_func_callback)(const char* name, const char* class_str, int32_t hooked, int32_t write_log,
                                   const void* pd_record);

// Calls back for every hooked function and every write logger.
ORVO_API void orvo_func_foreach(orvo_func_callback callback);

// Calls back (name, null, hooked, write log, record) for the fopen record,
// then for every listed record: 0 when no database is loaded, else 1.
ORVO_API int orvo_pd_database_func_foreach(void (*callback)(const char* name, const char* class_str, int32_t hooked,
                                                            int32_t write_log, const void* pd_record));

// Bit 0x8000 of the record's flags; 0 for null.
ORVO_API int orvo_pd_database_is_db_func(const void* function);

// The record's class string in out[0..2]: letter, 'd' or '0', then '0',
// '@' or 'P' by its argument and write-log flags.
ORVO_API void orvo_pd_database_make_info(const void* function, char* out);

// The old-format value of an unhooked operation: bytes 1, 0, a, b from the
// lowest.
ORVO_API uint32_t orvo_make_anyop_old(uint8_t a, uint8_t b);

// -- Call history: one class letter and a '|' per hooked call, newest first
// Empties the history; a letter equal to the newest is collapsed into it
// while fewer than max_repeat unhooked operations came between.
ORVO_API void orvo_queue_buffer_init(uint64_t max_repeat);

// Adds a letter (at most 512 entries; the oldest goes).
ORVO_API void orvo_queue_buffer_add(char letter);

// Counts an unhooked operation.
ORVO_API void orvo_queue_buffer_anyop(void);

// Upper-cases the newest letter.
ORVO_API void orvo_queue_buffer_uppercase_last(void);

// The history text, NUL-terminated; checks may upper-case its first letter.
ORVO_API char* orvo_queue_buffer_string(void);

// Its length without the terminator.
ORVO_API uint64_t orvo_queue_buffer_string_len(void);

// ==== 5. Check ===============================================================
// Before: the load, the script, the parameters and the history of this
// call. Judges the call against the rule groups of the loaded image (or
// the function record of the pattern database) and the per-script rules,
// and fills a 40-byte check result record (check_result.h) with the first
// matching rule, the recognizer that found it and a block decision. The
// rule timings go to the rule counters. Nothing is reported as an error.

// The call check: the first argument is not used; the subject is the call
// history (its first letter may be upper-cased in place), of length bytes.
// Rules below min_level are skipped; a group id of 0 means every enabled
// group. With log_flag and no rule found, the log recognizer answers.
ORVO_API void orvo_check_chain(void* unused, struct orvo_check_result* result, int32_t log_flag, const char* func_name,
                               char* subject, uint64_t length, int32_t min_level, int32_t group_id);

// Judges one call of a function record (from the walks of section 4):
// fills the result, falling back on the per-script rules when no rule of
// the record matched and the check left the fallback bit set.
ORVO_API void orvo_pd_database_check(struct orvo_check_result* result, const void* function, char* subject,
                                     uint64_t length, int32_t log_flag, int32_t min_level, int32_t group_id);

// The action to take for a result: 0 for the internal recognizer and the
// rule that never acts (and a null result), else the action given.
ORVO_API int32_t orvo_result_action(const struct orvo_check_result* result, int32_t action);

// 1 for a read-only file read (file_get_contents, or fopen with mode r or rb
// but not r+) hit by the common recognizer (4) with a rule id above 79999
// and at most 119999; else 0. The letter is not used.
ORVO_API int32_t orvo_check_open_read(const char* func_name, char letter, int32_t recognizer, int32_t rule_id);

// 1 when an fp record of the image's fp list for the current script (with
// wildcard, the "***" records when the script has none) matches the
// subject, else 0.
ORVO_API int32_t orvo_check_fp(const char* subject, uint64_t length, int32_t wildcard);

// 1 when the rules whitelist exempts the rule for the current script.
ORVO_API int32_t orvo_is_file_white_listed(int32_t rule_id);

// -- Trace: why a check decided as it did, for the people who write rules.
// The checks hand every rule they try to the callback, with the walk that
// tried it and the test that decided (trace_event.h: the event layout and
// the ORVO_TRACE_ values); the event is valid during the call only. A
// callback changes no result, counter or subject byte.
struct orvo_trace_event;
typedef void (*orvo_trace_fn)(const struct orvo_trace_event* ev, void* arg);

// Sets the callback and the argument it is given; null turns the trace off.
ORVO_API void orvo_set_trace_callback(orvo_trace_fn fn, void* arg);

// Constant texts naming a step ("detection", "matched") and a walk
// ("group walk"); "unknown" for a value outside the lists.
ORVO_API const char* orvo_trace_step_name(int32_t step);
ORVO_API const char* orvo_trace_recognizer_name(int32_t recognizer);

// -- The bound of one expression run. An expression that backtracks badly
// can spend seconds on one parameter an attacker chose, at every call.
// Every run of a stored expression (rule detections and checks, fp
// records, RCE patterns, the exclude list, the pattern database's
// confirmations) stops after match_limit steps plus one per byte of its
// subject at each position where an unanchored match may start (an
// anchored match, which has one start, after 50 times match_limit plus
// one per byte), and at recursion_limit levels (never more than the
// steps, nor than 10000, what a worker's stack holds). A run cut so is no
// match: its rule does not fire, its RCE pattern does not flag. Cuts are
// counted and reported in the trace (orvo_trace_event.cut_runs). 0 for
// either restores its default (1000 steps, 10000 levels), under which no
// answer of the public rule set's injection expressions changes and one
// run on a 1 KB parameter stays near a millisecond with the worst
// expressions measured; a larger bound buys answers for patterns that
// backtrack more (a group repeated over a whole parameter takes about two
// steps a byte) with time. Process-wide, kept across loads and reloads;
// takes effect at the next run.
ORVO_API void orvo_set_match_limit(uint32_t match_limit, uint32_t recursion_limit);
// Expression runs cut by the bound in this process so far.
ORVO_API uint64_t orvo_get_match_limit_cuts(void);

// ==== 6. Request start =======================================================
// Before: the load and the requested script's name; it judges the request
// alone, with the rules that carry before_execution_negative (or the
// database's request-start record). The request's environment and
// prepared buffers are stored here too.

// The request-start check of the requested script's path (may be null).
ORVO_API void orvo_check_chain_rinit(struct orvo_check_result* result, int32_t log_flag, int32_t min_level,
                                     int32_t group_id, const char* script_path);

// The request-start check: 0 when no database is loaded (the rule chain
// then walks its own request-start rules), 1 when the database handled
// the request, hit or not.
ORVO_API int orvo_pd_database_check_rinit(struct orvo_check_result* result, int32_t min_level, int32_t group_id,
                                          const char* subject, uint64_t length);

// 1 when the path is a file marked as dangerous in the malware directory
// (never for an "index.php" path), else 0.
ORVO_API int32_t orvo_precheck_params_for_inclusion_rinit(const char* path);

// 0 when the path (against the current script's directory) is an existing
// file that is not empty, else 1.
ORVO_API int32_t orvo_check_null_file_size(const char* path);

// -- Request environment and prepared buffers
// Per-request data that the PHP module keeps in the library: the global
// server (the environment entries that describe the web request, as a
// parameter list of whole "NAME=value" texts cut to 1024 characters), the
// prepared buffer (100 text slots: request data in 0 to 79, then per-call
// dynamic data) and the test flag. Process-wide, one thread per process.
// The filter set's name when the first length bytes of the text are
// exactly one of the 21 request environment names (case and length
// included), else null.
ORVO_API const char* orvo_env_filter_check(const char* text, uint32_t length);

// 1 when the entry's name (its bytes before the first '=' within length,
// or all length bytes) is in the filter set, else 0.
ORVO_API int32_t orvo_need_save_env_variable(const char* entry, int32_t length);

// Empties the global server, then keeps every entry of the process
// environment (of "/proc/self/environ" when the process has no environment
// array) whose name is in the filter set, in order.
ORVO_API void orvo_init_global_server(void);

// Empties the global server.
ORVO_API void orvo_init_global_server_no_env(void);
ORVO_API void orvo_clean_global_server(void);

// Appends one text (at most 1024 characters) to the global server.
ORVO_API void orvo_add_value_to_global_server(const char* text, int32_t length);

// The global server's list; its failed flag tells of an entry lost to a
// failed allocation since it was last emptied.
ORVO_API orvo_param_list* orvo_get_global_server(void);

// Zeroes every slot; count and fixed count become 0.
ORVO_API void orvo_clear_prepared_buffer(void);

// Stores at most 4095 characters of the text in the next slot: 1, 0 for
// null, -1 (nothing stored) when 80 slots are in use.
ORVO_API int32_t orvo_add_prepared_buffer_req_data(const char* text);

// Marks the request part complete: the fixed count becomes the count.
ORVO_API void orvo_fix_prepared_buffer(void);

// The same as the request data with the limit of 100 slots.
ORVO_API int32_t orvo_add_prepared_buffer_dyn_data(const char* text);

// Drops the previous call's dynamic data: the count becomes the fixed count.
ORVO_API void orvo_restore_buffer_for_dynamic(void);

// The fixed count (0 until fixed with data).
ORVO_API int32_t orvo_is_prepared_buffer_fixed(void);

// Slots in use.
ORVO_API int32_t orvo_prepared_buffer_length(void);

// The text of slot index, or null outside 0 to count - 1.
ORVO_API const char* orvo_prepared_buffer_get(int32_t index);

// Sets the test flag to 0; nothing in the library sets it otherwise.
ORVO_API void orvo_check_test_enabled(void);
ORVO_API int32_t orvo_is_test_env_enabled(void);

// The system stat of the path (-1 with EFAULT for a null argument).
ORVO_API int stat_wrap(const char* path, struct stat* status);

// ==== 7. Refresh =============================================================
// At a request start, after the load, before its checks.

// Results of orvo_refresh_global_copy; a failure is the negative of the
// ORVO_LOAD_ code of the load that failed.
#define ORVO_REFRESH_UNCHANGED 0     // nothing new to load; the rules in use stay
#define ORVO_REFRESH_RELOADED 1      // newer rules are in use
#define ORVO_REFRESH_BAD_SCRIPT_LIST (-5) // a new script list could not be loaded

// For the start of a request: looks at the files a load chooses between
// (pattern databases, both candidates' binfiles and dumpfiles, the script
// list) and loads again only what was published since the last load. The
// new rules replace the old only once loaded; when their load fails the
// old rules stay and the same files are not tried again until they
// change. Without rules in use it loads as orvo_make_global_copy does.
// After 1, whatever the earlier rules handed out is gone: pattern database
// records from orvo_pd_database_func_foreach (walk again) and the
// descriptions of earlier check results.
ORVO_API int orvo_refresh_global_copy(const orvo_load_options* options);

// ==== 8. Release =============================================================
// Once, at the end of the worker: orvo_free_global_copy. The narrower
// calls below release one part and may come at any time after the load.

// The one teardown of a client: releases everything orvo_make_global_copy
// and orvo_refresh_global_copy set up (rules, pattern database, script
// rules) and everything stored since (the call's parameters, the current
// script, the exclude list, the malware directory's descriptor, the global
// server, the internal configuration); harmless twice. The whitelist
// buffer stays for the next read.
ORVO_API void orvo_free_global_copy(void);

// orvo_reset_script_rules, and releases the script list.
ORVO_API void orvo_free_script_rules(void);

// Releases the database; when it was the rules in use, everything
// orvo_make_global_copy set up goes with it. Harmless twice.
ORVO_API void orvo_pd_database_deinit(void);

// Frees the expression and forgets the file's time, so that the next load
// reads the file again.
ORVO_API void orvo_free_exclude_list(void);

// ==== Helpers: strings, paths, digests, SQL text =============================
// Byte strings throughout; "ignoring case" means ASCII only: 'A' to 'Z' are
// lowered, every other byte (0x80 and up included) is compared as it is.
// They need nothing before them.

// 1 when the needle occurs in the text ignoring case; 0 for null texts or an
// empty needle.
ORVO_API int orvo_name_has_ci(const char* text, const char* needle);

// 1 when the text begins with the prefix (exact bytes), 0 when not, -1 when
// either is null.
ORVO_API int orvo_has_prefix(const char* text, const char* prefix);

// New heap copy (release with free) of the text without leading and
// trailing locale white space; null only when memory runs out or for null.
ORVO_API char* orvo_my_strtrim(const char* text);

// Digits of a positive value in base 2 to 36, most significant first and
// terminated; a value of 0 or below writes "0". Number of digits written;
// a base outside 2 to 36 writes an empty text and gives 0. The output must
// hold the digits and the terminator (33 bytes for itoa, 65 for the others,
// in base 2).
ORVO_API int orvo_itoa(int32_t value, char* out, int32_t base);
ORVO_API int orvo_ltoa(long value, char* out, long base);
ORVO_API int orvo_lltoa(long long value, char* out, long long base);

// Significant hexadecimal digits of the value, terminated (at most 17
// bytes); number of digits written, 0 (empty text) for the value 0.
ORVO_API long orvo_hex(uint64_t value, char* out);

// Appends min(*remaining, src_len) bytes at buffer + size - *remaining and
// lowers *remaining; terminates only while free space is left, so an exact
// fill leaves the last byte unterminated. Does nothing when *remaining
// exceeds size.
ORVO_API void orvo_strnadd(char* buffer, const char* src, size_t src_len, size_t size, size_t* remaining);

// The path made absolute against the base and normalised, cut to size - 1
// characters; the output, or null on failure.
ORVO_API char* orvo_realpath_local(const char* path, const char* base, char* out, int size);

// The canonical file-system path of the path taken against the base; 0 on
// success, 1 when it cannot be resolved or does not fit in size bytes.
ORVO_API int orvo_translate_to_real_path(const char* path, const char* base, char* out, int size);

// 1 when the marks directory (open descriptor) holds the mark of the file,
// named against the script's directory, or of the target of that file when
// it is a symbolic link; else 0.
ORVO_API int orvo_check_if_file_marked_as_danger(const char* name, const char* script_path, int marks_dir_fd);

// Moves the root of the runtime's fixed paths (default
// "/usr/share/orvo-php-opts/"), for tests and demos; null restores the
// default. 0, or -1 (root unchanged) for an empty or too long directory.
ORVO_API int orvo_set_root_dir(const char* dir);

// SHA-256 of the data as 64 lower-case hexadecimal digits, not terminated.
ORVO_API void orvo_make_sha256_ex(const void* data, size_t length, char* out);

// 1 when the page holding the address is mapped in this process, else 0.
ORVO_API int orvo_is_valid_ptr(uint64_t address);

// 1 for an INSERT, UPDATE or REPLACE statement (after white space and '('),
// else 0.
ORVO_API int orvo_sql_is_write(const char* sql, size_t length);

// 1 when the text holds an injection marker ("eval(", "<script", ...) or
// eight backslash-x escapes, else 0.
ORVO_API int orvo_sql_has_marker(const char* text, size_t length);

// ==== Rules whitelist files ==================================================
// A whitelist file maps PHP script names to rule ids that must not fire for
// them. A read loads the whole file into one process-wide buffer and adds,
// to a zeroed heap map record (map.h), each script name with an 8-byte
// address into that buffer: version 3 the record's 32 ids, version 4 its
// count byte followed by the ids. Id lists holding a non-zero id are sorted
// largest first. The first record with an empty name and a non-zero id
// becomes the default entry instead. Release the map with
// orvo_free_rules_whitelist before the next read or orvo_free_wl_buffer.
// Nothing is reported: a missing, short or malformed file adds fewer records.

// orvo_read_whitelist_from_file2 with no output.
ORVO_API void orvo_read_whitelist_from_file(struct map_record* map, const char* path);

// Reads the file into the map; with fd not negative, writes its content to
// fd as YAML. The result of closing the file, or 0 when it cannot be opened.
ORVO_API int orvo_read_whitelist_from_file2(struct map_record* map, const char* path, int fd);

// The record parsers, over a whole file image (header included) of size
// bytes; they sort id lists in place and store addresses into the buffer.
ORVO_API void orvo_parse_whitelist_data_ver3(void* buffer, uint32_t size, struct map_record* map, int fd);
ORVO_API void orvo_parse_whitelist_data_ver4(void* buffer, uint32_t size, struct map_record* map, int fd);

// Writes one record as YAML to fd (nothing when fd is negative): the name,
// then the count ids (unaligned 32-bit values) in the given order, zeros
// only with print_zeros; with empty set just the name and an empty list.
ORVO_API void orvo_dump_rules(int fd, int empty, const char* name, const void* ids, uint32_t count,
                              int print_zeros);

// Comparison of two unsigned 32-bit ids (unaligned) for qsort and bsearch,
// largest first: 1 when the first is smaller, -1 when larger, 0 when equal.
ORVO_API int orvo_wl_item_comp(const void* a, const void* b);

// Empties and zeroes the map record and forgets the default entry.
ORVO_API void orvo_free_rules_whitelist(struct map_record* map);

// Returns the buffer to its static area, releasing a heap block.
ORVO_API void orvo_free_wl_buffer(void);

// ==== Configuration, environment values and debug log ========================
// The internal configuration is a key=value file that the PHP module names;
// the library stores its lines and answers lookups, nothing more. One
// thread per process reads it.

// Reads the file into the configuration, replacing what an earlier read
// stored. Each line holds a key, "=" and a value, both trimmed of white
// space; the first "=" separates them, the last line for a key wins. Lines
// without "=" and lines longer than 29999 characters are ignored; a NUL
// byte ends a line's text. An unreadable file leaves the configuration
// empty.
ORVO_API void orvo_read_internal_config(const char* path);

// The value stored under the key, or null. Valid until the next read or
// orvo_free_internal_config.
ORVO_API const char* orvo_get_config_key(const char* key);

// Empties the configuration.
ORVO_API void orvo_free_internal_config(void);

// A heap copy (release with free) of the environment variable when it is
// set, not empty and made only of ASCII letters, digits, '_' and '-';
// otherwise a heap copy of the default when that is neither null nor
// empty; otherwise null. A null or empty name gives null.
ORVO_API char* orvo_getenv(const char* name, const char* default_value);

// Appends one formatted message (cut to 15999 bytes) to the per-process
// debug log "<base>.<pid>", opened and closed for the call. By mode:
// 1 "[<seconds>.<milliseconds>] <message>\n"; 2 the same without the end of
// line, for a line that later calls continue; 0 the message alone; any
// other the message and "\n". The milliseconds have no leading zeros. A
// file that cannot be opened, or a name that does not fit a path buffer,
// writes nothing. Always 0.
ORVO_API int32_t orvo_write_debug_log(const char* base_path, int32_t mode, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The RCE logger mode of the calling thread (off at thread start): an RCE
// pattern marked "log" switches it on, and the check chains then report
// the internal recognizer.
ORVO_API void orvo_set_logger_rce(void);
ORVO_API void orvo_reset_logger_rce(void);

// 1 when this thread's mode is on, else 0.
ORVO_API int32_t orvo_is_rce_logger_log_mode(void);

// ==== Counters and statistics ================================================
// Rule timings: nanoseconds of the monotonic clock summed per key in two
// tables of 1024 slots (the rule counters and the debug counters), counted
// only while both activity switches are on. Keys are the low 32 bits of a
// rule id, 301 for the pd request-start check and 400 plus the class letter
// for a pd call check; key 0 is never stored. The traffic counters always
// count. Plain process-wide values: one thread per process.

// One slot of a counter table, as the read calls hand it out.
typedef struct orvo_counter_slot {
    uint32_t key;    // 0 marks a free slot
    uint32_t unused;
    uint64_t total;  // nanoseconds summed for the key
} orvo_counter_slot;
ORVO_ASSERT_SIZE(orvo_counter_slot, 16);
ORVO_ASSERT_OFFSET(orvo_counter_slot, key, 0);
ORVO_ASSERT_OFFSET(orvo_counter_slot, total, 8);

#define ORVO_COUNTER_SLOTS 1024

// Sets the two activity switches; the counters are active while both are
// not 0 (both 0 at start).
ORVO_API void orvo_counter_saver_set_active(int32_t switch_a, int32_t switch_b);

// 1 when both switches are not 0, else 0.
ORVO_API int32_t orvo_counter_saver_is_active(void);

// When active, zeroes both tables and both totals; when not, nothing.
ORVO_API void orvo_counter_saver_reset(void);

// Stores the clock in *start when active (it stays as it was when not).
ORVO_API void orvo_counter_saver_savetimer(uint64_t* start);

// Stores the clock in *start, active or not.
ORVO_API void orvo_counter_saver_savetimer_alltime(uint64_t* start);

// The clock minus the start, or 0 when the start lies in the future.
ORVO_API uint64_t orvo_counter_saver_get_differ(uint64_t start);

// Adds the time since start to the key's slot, taking a free slot for a
// new key. 1 when counted, when inactive and for key 0 (nothing changes);
// 0 when the table is full, which then takes no time for any key.
ORVO_API int32_t orvo_counter_saver_add_rule(uint32_t key, uint64_t start);
ORVO_API int32_t orvo_dbgcounter_saver_add_rule(uint32_t key, uint64_t start);

// When active, add the time since *start to the pd total or the script
// total and move *start to now, so that calls measure consecutive spans.
ORVO_API void orvo_counter_saver_add_pd(uint64_t* start);
ORVO_API void orvo_counter_saver_add_script(uint64_t* start);

// The slot at position *index of the table's keys in order of arrival,
// raising *index; null when inactive, for a null or negative index, or at
// the end.
ORVO_API const orvo_counter_slot* orvo_counter_saver_iterate(int32_t* index);
ORVO_API const orvo_counter_slot* orvo_dbgcounter_saver_iterate(int32_t* index);

// The slot of the index-th key when active and 0 <= index < item count,
// else null.
ORVO_API const orvo_counter_slot* orvo_counter_saver_index(int32_t index);
ORVO_API const orvo_counter_slot* orvo_dbgcounter_saver_index(int32_t index);

// The number of keys a table holds.
ORVO_API int32_t orvo_counter_saver_get_items(void);
ORVO_API int32_t orvo_dbgcounter_saver_get_items(void);

// The script total and the pd total, in nanoseconds.
ORVO_API uint64_t orvo_counter_saver_global_counter_get(void);
ORVO_API uint64_t orvo_counter_saver_global_counter_in_pd_get(void);

// A request starts: counts it and zeroes the request's sent count.
ORVO_API void orvo_packets_stats_rinit(void);

// One more sent, in the request and in total.
ORVO_API void orvo_packets_stats_new_sent(void);

// The number of request starts.
ORVO_API uint64_t orvo_packets_stats_get_rinit_cnt(void);

// Sent in the current request (index 0) or in total (1); 0 for any other.
ORVO_API uint64_t orvo_packets_stats_by_id(int32_t index);

// One more connection; the total; back to 0.
ORVO_API void orvo_connections_stats_new_conn(void);
ORVO_API uint64_t orvo_connections_stats_get_total(void);
ORVO_API void orvo_connections_stats_reset(void);

// -- Listings of the loaded rules, for diagnostics
// Diagnostic listings, written to the descriptor: "%c\t%s\n" lines of class
// letters and function names, of class letters and their labels, and
// "%d\t%s\n" lines of the enabled rule groups.
ORVO_API void orvo_print_func_dict_letter(int fd);
ORVO_API void orvo_print_func_dict(int fd);
ORVO_API void orvo_print_groups_dict(int fd);

#ifdef __cplusplus
}
#endif

#endif
