// Loading the rules into a PHP worker and releasing them.
//
// Every file read here lives under the runtime's root directory and comes
// from outside this library: an image is used only after _orvo_usable_root
// has checked that everything the runtime walks lies inside it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_internal.h"
#include "chain_internal.h"
#include "loading_internal.h"
#include "maps.h"
#include "mmap_dump.h"
#include "pattern_db_internal.h"
#include "region_alloc.h"
#include "root_dir.h"

namespace {

orvo_loading_state& g = g_orvo_loading;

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
            _orvo_file_status_of(paths_[slot], &fresh_[slot]);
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
        g.dump_fd = fd;
        _orvo_file_mark_of(&opened, &g.dump_mark);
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
    memcpy(g.db_path, binfile, strlen(binfile) + 1);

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
            g.prepared = _orvo_prepared_root(image);
            if (g.prepared != nullptr) {
                keep_dump_fd(dumpfile, opened);
                return image;
            }
            (*release)(image);
        }
    }
    *release = free;
    if (orvo_restore_dump(binfile, ORVO_SCRAMBLE_KEY) != 0) return nullptr;
    return g.image;
}

void clear_views() {
    g.func_dict = nullptr;
    g.black_urls = nullptr;
    g.writeloggers = nullptr;
    g.fp_list = nullptr;
    g.exclude_files = nullptr;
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

extern "C" {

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
    g.image = brp_restore_dump(path, key);
    g.release = free;
    close(fd);  // and with it the lock
    return 0;
}

void _orvo_file_status_of(const char* path, orvo_file_status* out) {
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
    candidate_status seen(_orvo_refresh_candidate_status(), paths);
    bool stale = false;
    void* image = restore_candidate(seen, paths, release, &stale);
    if (!stale) return image;
    candidate_status now(nullptr, paths);
    return restore_candidate(now, paths, release, &stale);
}

int _orvo_load_rules(const orvo_load_options* options, int mode) {
    g.database_version = 0;
    // The chain's function index points into the rules in use; a refresh
    // loads beside them and may free them afterwards.
    _orvo_chain_index_release();

    // Without a database candidate file the database probe finds nothing:
    // the look just made for this load spares the probe its status reads.
    if (options != nullptr && options->rules_path != nullptr) {
        const int read = orvo_restore_dump(options->rules_path, ORVO_SCRAMBLE_KEY);
        if (read != 0) return read;
        g.release = free;
    } else if (mode != ORVO_LOAD_CLASSIC_ONLY && !_orvo_refresh_saw_no_database() && _orvo_pd_database_load() == 1) {
        g.database_version = 1;
        g.record = &g.blank;
        clear_views();
        return ORVO_LOAD_OK;
    } else if (mode == ORVO_LOAD_PD_ONLY) {
        return ORVO_LOAD_NO_IMAGE;
    } else {
        g.image = orvo_restore_from_options(&g.release);
    }

    if (g.image == nullptr) {
        _orvo_release_rules();
        return ORVO_LOAD_NO_IMAGE;
    }
    global_data_record* record = g.prepared != nullptr ? g.prepared : _orvo_prepared_root(g.image);
    if (record == nullptr) {
        _orvo_release_rules();
        return ORVO_LOAD_NO_ROOT;
    }
    g.record = record;
    g.black_urls = &record->black_urls;
    g.func_dict = &record->func_dict;
    g.writeloggers = &record->writeloggers;
    g.fp_list = reinterpret_cast<fp_list_record*>(record->fp_list);
    g.exclude_files = &record->exclude_files;
    return ORVO_LOAD_OK;
}

void _orvo_read_record_whitelist(const orvo_load_options* options) {
    g.whitelist_written = 0;
    if (g.record == nullptr) return;
    read_whitelist(&g.record->rules_whitelist, options != nullptr ? options->app_id : nullptr);
    // A field left all zero was never written: in a mapped dumpfile its
    // page may still be the file's, which a release must then not read.
    g.whitelist_written = all_zero(&g.record->rules_whitelist, sizeof g.record->rules_whitelist) ? 0 : 1;
}

void _orvo_file_mark_of(const struct stat* st, orvo_file_mark* out) {
    out->size = st->st_size;
    out->sec = st->st_mtim.tv_sec;
    out->nsec = st->st_mtim.tv_nsec;
    out->nlink = st->st_nlink;
}

int _orvo_file_changed_since(int fd, const orvo_file_mark* mark) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 2;
    orvo_file_mark now;
    _orvo_file_mark_of(&st, &now);
    if (now.size != mark->size || now.sec != mark->sec || now.nsec != mark->nsec) return 2;
    return now.nlink != mark->nlink ? 1 : 0;
}

int orvo_make_global_copy(const orvo_load_options* options) {
    // A second load without a release would lose the first image.
    orvo_free_global_copy();
    // What this load chooses between, for orvo_refresh_global_copy.
    _orvo_refresh_before_load(options);
    const int result = _orvo_load_rules(options, ORVO_LOAD_AS_LOADER);
    if (result == ORVO_LOAD_OK) {
        _orvo_read_record_whitelist(options);
        // The release above left no list; without a list file the load
        // would only fail to open both.
        if (!_orvo_refresh_saw_no_script_list()) orvo_load_script_rules();
    }
    _orvo_refresh_after_load(result);
    return result;
}

void _orvo_release_rules(void) {
    _orvo_chain_index_release();
    if (g.record != nullptr) {
        map_record* whitelist = &g.record->rules_whitelist;
        orvo_free_rules_whitelist(whitelist);
        if (!all_zero(whitelist, sizeof *whitelist)) map_deinit_(&whitelist->base);
        // Also empties the blank record for its next use; in a mapped
        // dumpfile it only touches this process's copy.
        memset(g.record, 0, sizeof *g.record);
        g.record = nullptr;
    }
    g.prepared = nullptr;
    clear_views();
    if (g.image != nullptr) {
        g.release(g.image);
        g.image = nullptr;
    }
    g.release = free;
    if (g.dump_fd >= 0) close(g.dump_fd);
    g.dump_fd = -1;
    g.whitelist_written = 0;
    _orvo_pd_database_unload();
}

void orvo_free_global_copy(void) {
    _orvo_release_rules();
    orvo_free_script_rules();
    // The current script's whitelist entry points into the whitelist buffer,
    // which the next load overwrites: the next name set looks it up afresh.
    orvo_capture_forget_current_file();
    // The whitelist buffer stays: the next read reuses it, and an entry a
    // caller still holds keeps pointing into live memory.
    _orvo_refresh_forget();
}

global_data_record* orvo_get_global_data(void) { return g.record; }

const char* orvo_get_current_db_path(void) { return g.db_path; }

int64_t orvo_get_current_db_sig(void) {
    int32_t signature = 0;
    if (_orvo_pd_database_signature(&signature) == 1) return signature;
    if (g.record != nullptr) return g.record->signs;
    return 0;
}

void orvo_set_database_version(int version) { g.database_version = version; }

int orvo_get_database_version(void) { return g.database_version; }

map_record* _orvo_func_dict_view(void) { return g.func_dict; }
map_record* _orvo_black_urls_view(void) { return g.black_urls; }
map_record* _orvo_writeloggers_view(void) { return g.writeloggers; }
fp_list_record* _orvo_fp_list_view(void) { return g.fp_list; }
rev_ordered_set* _orvo_exclude_files_view(void) { return g.exclude_files; }

void* _orvo_loaded_image(void) { return g.image; }
brp_release_cb _orvo_release_operation(void) { return g.release; }

char* _orvo_current_db_path_buffer(void) { return g.db_path; }

}  // extern "C"
