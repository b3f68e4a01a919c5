// Loading the rules into a PHP worker and releasing them.
//
// Every file read here lives under the runtime's root directory and comes
// from outside this library: an image is used only after orvo::prepared_root
// has checked that everything the runtime walks lies inside it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/capture_internal.h"
#include "chain/chain_internal.h"
#include "loading/loading_internal.h"
#include "maps.h"
#include "mmap_dump.h"
#include "pattern_db/pattern_db_internal.h"
#include "region_alloc.h"
#include "helpers/root_dir.h"

namespace {

// The classic image of the rule set in use.
orvo_loading_state& g() { return orvo::g_rules->loaded; }

bool all_zero(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// A fixed path under the root; false (path empty) when it does not fit.
bool root_path(const char* name, char (&out)[ORVO_PATH_BUF_SIZE]) {
    return orvo_root_path(name, out, sizeof out) != nullptr;
}

void status_from(const struct stat& st, orvo_file_status* out) {
    *out = orvo_file_status{};
    out->present = 1;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->sec = st.st_mtim.tv_sec;
    out->nsec = st.st_mtim.tv_nsec;
}

bool same_file(const orvo_file_status& a, const orvo_file_status& b) {
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.sec == b.sec &&
           a.nsec == b.nsec;
}

// The status of the candidates' files: the one read for this load when
// there is one, else each file's read on first use, so a missing candidate
// costs no read of its dumpfile.
class candidate_status {
public:
    candidate_status(const orvo_file_status* seen, const char* const* paths) : seen_(seen), paths_(paths) {}
    const orvo_file_status& of(int slot) {
        if (seen_ != nullptr) return seen_[slot];
        if (!read_[slot]) {
            orvo::file_status_of(paths_[slot], &fresh_[slot]);
            read_[slot] = true;
        }
        return fresh_[slot];
    }
    bool seen() const { return seen_ != nullptr; }

private:
    const orvo_file_status* seen_;
    const char* const* paths_;
    orvo_file_status fresh_[ORVO_CANDIDATE_SLOTS] = {};
    bool read_[ORVO_CANDIDATE_SLOTS] = {};
};

// A descriptor of the mapped dumpfile, for refresh to read its status
// without a path lookup; none when the path now names another file.
void keep_dump_fd(const char* dumpfile, const struct stat& opened) {
    const int fd = open(dumpfile, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) {
        g().dump_fd = fd;
        orvo::file_mark_of(&opened, &g().dump_mark);
    } else if (fd >= 0) {
        close(fd);
    }
}

// The image of the candidate that `status` chooses, or null. A dumpfile
// that is not the file `status` saw is released unused and sets `stale`:
// the choice is then not the one the files make now.
void* restore_candidate(candidate_status& status, const char* const* paths, brp_release_cb* release, bool* stale) {
    const orvo_file_status& a = status.of(ORVO_SLOT_A_BINFILE);
    const orvo_file_status& b = status.of(ORVO_SLOT_B_BINFILE);
    if (!a.present && !b.present) return nullptr;
    // A wins ties: only a B whose seconds are newer is preferred.
    const bool choose_a = a.present && (!b.present || a.sec >= b.sec);
    const int bin_slot = choose_a ? ORVO_SLOT_A_BINFILE : ORVO_SLOT_B_BINFILE;
    const char* binfile = paths[bin_slot];
    const char* dumpfile = paths[bin_slot + 1];
    const orvo_file_status& bin = choose_a ? a : b;
    memcpy(g().db_path, binfile, strlen(binfile) + 1);

    // A dumpfile older than its binfile holds an older build.
    const orvo_file_status& dump = status.of(bin_slot + 1);
    if (dump.present && dump.sec >= bin.sec) {
        struct stat opened;
        void* image = brp_restore_mmap_dump_st(dumpfile, release, &opened);
        if (image != nullptr) {
            orvo_file_status mapped;
            status_from(opened, &mapped);
            if (status.seen() && !same_file(mapped, dump)) {
                (*release)(image);
                *stale = true;
                return nullptr;
            }
            // A dumpfile carries no checksum: one that its own check
            // refuses leaves the binfile, which does, to decide.
            g().prepared = orvo::prepared_root(image);
            if (g().prepared != nullptr) {
                keep_dump_fd(dumpfile, opened);
                return image;
            }
            (*release)(image);
        }
    }
    *release = free;
    if (orvo_restore_dump(binfile, ORVO_SCRAMBLE_KEY) != 0) return nullptr;
    return g().image;
}

void clear_views() {
    g().func_dict = nullptr;
    g().black_urls = nullptr;
    g().writeloggers = nullptr;
    g().fp_list = nullptr;
    g().exclude_files = nullptr;
}

// The whitelist of the application, or the default one. A path that would
// be cut names some other file, so then nothing is read.
void read_whitelist(map_record* into, const char* app_id) {
    // Clearing what is already clear would still copy the record's page.
    if (!all_zero(into, sizeof *into)) memset(into, 0, sizeof *into);
    char path[ORVO_PATH_BUF_SIZE];
    if (app_id != nullptr && strncmp(app_id, "-1", 2) != 0) {
        char dir[ORVO_PATH_BUF_SIZE];
        if (!root_path(ORVO_APP_WHITELIST_DIR, dir)) return;
        const int n = snprintf(path, sizeof path, "%s%s" ORVO_APP_WHITELIST_SUFFIX, dir, app_id);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
    } else if (!root_path(ORVO_DEFAULT_WHITELIST_NAME, path)) {
        return;
    }
    orvo_read_whitelist_from_file(into, path);
}

}  // namespace

int orvo_restore_dump(const char* path, uint8_t key) {
    char lock_path[ORVO_PATH_BUF_SIZE];
    if (!root_path(ORVO_LOCK_FILE_NAME, lock_path)) return ORVO_LOAD_NO_LOCK_FILE;
    const int fd = open(lock_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ORVO_LOAD_NO_LOCK_FILE;
    // Shared and whole-file: readers never wait for each other, only for a
    // process that holds the file exclusively while it replaces binfiles.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int locked;
    do {
        locked = fcntl(fd, F_SETLKW, &lock);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        close(fd);
        return ORVO_LOAD_NO_LOCK;
    }
    g().image = brp_restore_dump(path, key);
    g().release = free;
    close(fd);  // and with it the lock
    return 0;
}

void orvo::file_status_of(const char* path, orvo_file_status* out) {
    struct stat st;
    if (path[0] != '\0' && stat(path, &st) == 0) {
        status_from(st, out);
    } else {
        *out = orvo_file_status{};
    }
}

void* orvo_restore_from_options(brp_release_cb* release) {
    char files[ORVO_CANDIDATE_SLOTS][ORVO_PATH_BUF_SIZE];
    root_path(ORVO_CANDIDATE_A_BINFILE, files[ORVO_SLOT_A_BINFILE]);
    root_path(ORVO_CANDIDATE_A_DUMPFILE, files[ORVO_SLOT_A_DUMPFILE]);
    root_path(ORVO_CANDIDATE_B_BINFILE, files[ORVO_SLOT_B_BINFILE]);
    root_path(ORVO_CANDIDATE_B_DUMPFILE, files[ORVO_SLOT_B_DUMPFILE]);
    const char* const paths[ORVO_CANDIDATE_SLOTS] = {files[0], files[1], files[2], files[3]};

    // The status the bookkeeping read just before this load spares reading
    // it again, as long as the files are still the ones it saw.
    candidate_status seen(orvo::refresh_candidate_status(), paths);
    bool stale = false;
    void* image = restore_candidate(seen, paths, release, &stale);
    if (!stale) return image;
    candidate_status now(nullptr, paths);
    return restore_candidate(now, paths, release, &stale);
}

int orvo::load_rules(const orvo_load_options* options, int mode) {
    g().database_version = 0;

    // Without a database candidate file the database probe finds nothing:
    // the look just made for this load spares the probe its status reads.
    if (options != nullptr && options->rules_path != nullptr) {
        const int read = orvo_restore_dump(options->rules_path, ORVO_SCRAMBLE_KEY);
        if (read != 0) return read;
        g().release = free;
    } else if (mode != ORVO_LOAD_CLASSIC_ONLY && !orvo::refresh_saw_no_database() && orvo::pd_database_load() == 1) {
        g().database_version = 1;
        g().record = &g().blank;
        clear_views();
        return ORVO_LOAD_OK;
    } else if (mode == ORVO_LOAD_PD_ONLY) {
        return ORVO_LOAD_NO_IMAGE;
    } else {
        g().image = orvo_restore_from_options(&g().release);
    }

    if (g().image == nullptr) {
        orvo::release_rules();
        return ORVO_LOAD_NO_IMAGE;
    }
    global_data_record* record = g().prepared != nullptr ? g().prepared : orvo::prepared_root(g().image);
    if (record == nullptr) {
        orvo::release_rules();
        return ORVO_LOAD_NO_ROOT;
    }
    g().record = record;
    g().black_urls = &record->black_urls;
    g().func_dict = &record->func_dict;
    g().writeloggers = &record->writeloggers;
    g().fp_list = reinterpret_cast<fp_list_record*>(record->fp_list);
    g().exclude_files = &record->exclude_files;
    return ORVO_LOAD_OK;
}

void orvo::read_record_whitelist(const orvo_load_options* options) {
    g().whitelist_written = 0;
    if (g().record == nullptr) return;
    read_whitelist(&g().record->rules_whitelist, options != nullptr ? options->app_id : nullptr);
    // A field left all zero was never written: in a mapped dumpfile its
    // page may still be the file's, which a release must then not read.
    g().whitelist_written = all_zero(&g().record->rules_whitelist, sizeof g().record->rules_whitelist) ? 0 : 1;
}

namespace {

// Everything a load set up: the rules, the script rules and what points
// into them.
void release_loaded(void) {
    orvo::release_rules();
    orvo_free_script_rules();
    // The current script's whitelist entry points into the whitelist buffer,
    // which the next load overwrites: the next name set looks it up afresh.
    orvo_capture_forget_current_file();
    // The whitelist buffer stays: the next read reuses it, and an entry a
    // caller still holds keeps pointing into live memory.
    orvo::refresh_forget();
}

}  // namespace

int orvo_make_global_copy(const orvo_load_options* options) {
    // A second load without a release would lose the first image.
    release_loaded();
    // What this load chooses between, for orvo_refresh_global_copy.
    orvo::refresh_before_load(options);
    const int result = orvo::load_rules(options, ORVO_LOAD_AS_LOADER);
    if (result == ORVO_LOAD_OK) {
        orvo::read_record_whitelist(options);
        // The release above left no list; without a list file the load
        // would only fail to open both.
        if (!orvo::refresh_saw_no_script_list()) orvo_load_script_rules();
    }
    orvo::refresh_after_load(result);
    return result;
}

void orvo::release_rules(void) {
    orvo::chain_index_release();
    if (g().record != nullptr) {
        map_record* whitelist = &g().record->rules_whitelist;
        orvo_free_rules_whitelist(whitelist);
        if (!all_zero(whitelist, sizeof *whitelist)) map_deinit_(&whitelist->base);
        // Also empties the blank record for its next use; in a mapped
        // dumpfile it only touches this process's copy.
        memset(g().record, 0, sizeof *g().record);
        g().record = nullptr;
    }
    g().prepared = nullptr;
    clear_views();
    if (g().image != nullptr) {
        g().release(g().image);
        g().image = nullptr;
    }
    g().release = free;
    if (g().dump_fd >= 0) close(g().dump_fd);
    g().dump_fd = -1;
    g().whitelist_written = 0;
    orvo::pd_database_unload();
}

void orvo::rule_set_release(orvo_rule_set* set) {
    // The release steps work on the set in use: the set goes through them
    // as that for the time of its release.
    orvo_rule_set* in_use = orvo::g_rules;
    orvo::g_rules = set;
    orvo::chain_index_release();
    // A whitelist field never written holds nothing to free, and in a
    // mapped dumpfile written in place its page may no longer be readable;
    // the record itself is not touched.
    if (g().record != nullptr && (g().release != mmapdumpfile_free || g().whitelist_written != 0)) {
        map_record* whitelist = &g().record->rules_whitelist;
        orvo_free_rules_whitelist(whitelist);
        if (!all_zero(whitelist, sizeof *whitelist)) map_deinit_(&whitelist->base);
    }
    if (g().image != nullptr) g().release(g().image);
    if (g().dump_fd >= 0) close(g().dump_fd);
    orvo::pd_database_unload();
    orvo_free_script_rules();
    orvo::g_rules = in_use;
    orvo::rule_set_clear(set);
}

// Called by the module on its own, a load goes as orvo_make_global_copy's
// does when it takes the database: the rules in use go first, the blank
// record becomes current, the database version is 1 and the rules
// whitelist is read; a release takes the rules with it when the database
// is the rules in use. The refresh bookkeeping forgets its last load, so
// the next refresh loads as a first load does.
int orvo_pd_database_init(void) {
    orvo::release_rules();
    orvo::refresh_forget();
    orvo_capture_forget_current_file();
    if (orvo::load_rules(nullptr, ORVO_LOAD_PD_ONLY) != ORVO_LOAD_OK) return 0;
    orvo::read_record_whitelist(nullptr);
    return 1;
}

void orvo_pd_database_deinit(void) {
    if (g().record == &g().blank) {
        orvo::release_rules();
        orvo::refresh_forget();
        orvo_capture_forget_current_file();
    } else {
        orvo::pd_database_unload();
    }
}

void orvo_free_global_copy(void) {
    release_loaded();
    // And what the module stored since: the call, the script, the exclude
    // list, the malware directory, the request environment and the
    // configuration, so that a client tears down with this one call.
    orvo_free_func_params_new();
    orvo_reset_cur_php_fname();
    orvo_free_exclude_list();
    orvo_set_malware_directory_config(nullptr);
    orvo_clean_global_server();
    orvo_free_internal_config();
}

global_data_record* orvo_get_global_data(void) { return g().record; }

const char* orvo_get_current_db_path(void) { return g().db_path; }

int64_t orvo_get_current_db_sig(void) {
    int32_t signature = 0;
    if (orvo::pd_database_signature(&signature) == 1) return signature;
    if (g().record != nullptr) return g().record->signs;
    return 0;
}

void orvo_set_database_version(int version) { g().database_version = version; }

int orvo_get_database_version(void) { return g().database_version; }
