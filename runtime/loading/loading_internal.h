// Image loading inside the runtime: the steps behind orvo_make_global_copy
// and orvo_refresh_global_copy, which build a rule set (rule_set/) and
// make it the one in use.
#ifndef ORVO_LOADING_INTERNAL_H
#define ORVO_LOADING_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include "dumper.h"
#include "fp_list.h"
#include "global_data.h"
#include "map.h"
#include "orvo.h"
#include "rev_ordered_set.h"
#include "rule_set/rule_set_internal.h"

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

namespace orvo {

// A status read of `path` (an empty path names no file).
void file_status_of(const char* path, orvo_file_status* out);

}  // namespace orvo

// The candidates' files in the order of a status array.
#define ORVO_SLOT_A_BINFILE 0
#define ORVO_SLOT_A_DUMPFILE 1
#define ORVO_SLOT_B_BINFILE 2
#define ORVO_SLOT_B_DUMPFILE 3
#define ORVO_CANDIDATE_SLOTS 4

// Reads a binfile under a shared lock on the whole lock file; the loaded
// image becomes the result (null when the read failed) and the release
// operation free. 0 the read was made; 1 no lock file; 4 no lock.
int orvo_restore_dump(const char* path, uint8_t key);

// Picks candidate A or B (A on equal seconds), maps its dumpfile when that
// is at least as new as the binfile and its root passes
// orvo::prepared_root (then kept as the prepared root), else reads the
// binfile under the lock. The image, its release operation stored through
// `release`, or null. The candidates' status is the one the refresh
// bookkeeping read for the load now running, when it read one (a dumpfile
// mapped must then be the file it saw, or the choice is made again from
// fresh status reads); else it is read here.
void* orvo_restore_from_options(brp_release_cb* release);

// The steps of orvo_make_global_copy that a refresh also runs on their
// own, around a loader state that holds nothing.
// What orvo::load_rules may try (rules_path, when given, is all it tries):
#define ORVO_LOAD_AS_LOADER 0    // the pattern database, else the classic image
#define ORVO_LOAD_PD_ONLY 1      // the pattern database or nothing
#define ORVO_LOAD_CLASSIC_ONLY 2 // the classic image, the database not looked at
namespace orvo {

// Loads the rules into the loader's state: no whitelist is read and the
// script rules are not touched. An ORVO_LOAD_ code; on failure the state
// holds nothing again.
int load_rules(const orvo_load_options* options, int mode);
// Reads the whitelist of the options' application into the current record.
void read_record_whitelist(const orvo_load_options* options);
// Releases the record's whitelist, the image and the pattern database, and
// nothing else (no script rules, no capture state).
void release_rules(void);

// Releases everything a set that is no longer in use holds (image or
// database, indexes, whitelist map, script list and images) and leaves it
// empty; the set in use stays in use. Unlike a release of the rules in
// use, the record of a mapped dumpfile is not read unless this process
// wrote its whitelist field: the file may have been written in place.
void rule_set_release(orvo_rule_set* set);

// Bookkeeping of orvo_refresh_global_copy (refresh.cpp): a load notes the
// files it is about to choose between, then its result; a release forgets.
void refresh_before_load(const orvo_load_options* options);
void refresh_after_load(int result);
void refresh_forget(void);
// The status of the candidates' files (ORVO_CANDIDATE_SLOTS of them) as
// the bookkeeping read them for the load now running, just before it; null
// outside a load or when it did not read them.
const orvo_file_status* refresh_candidate_status(void);
// 1 when the bookkeeping's look for the load now running found neither
// pattern database candidate (then no database can be loaded), 0 when it
// found one or made no such look.
int refresh_saw_no_database(void);
// The same for the script list's dumpfile and binfile.
int refresh_saw_no_script_list(void);

}  // namespace orvo

#endif
