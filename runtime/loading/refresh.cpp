// Rules that arrive while a worker runs: at each request start the module
// may ask whether anything newer was published, and only then is it
// loaded, beside the rules in use, which go only once the new ones are in.
//
// What a load saw is the identity of every file it chose between (device,
// inode, size, modification time to the nanosecond). Publishing renames a
// new file into place, which also changes the directory that holds it, so
// an unchanged request start costs one status read per directory (three
// under the default root) instead of one per file. A directory's time
// stamp has the file system's granularity, though: two renames within one
// tick leave it as it was. A directory is therefore trusted only when its
// time is older than the settle time, and every file is looked at anyway
// at least once per full-check interval, which also catches a file written
// in place.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "capture/capture_internal.h"
#include "loading/loading_internal.h"
#include "map.h"
#include "maps.h"
#include "mmap_dump.h"
#include "pattern_db/pattern_db_internal.h"
#include "helpers/root_dir.h"
#include "script_list.h"
#include "script_rules/script_rules_internal.h"
#include "loading/loading_test_hooks.h"

namespace {

constexpr int64_t kDefaultFullCheckNs = 1000000000;  // every file at least once a second
constexpr int64_t kDefaultSettleNs = 2000000000;     // coarser than any time stamp in use

// The identity of a file; all zero for a file that is not there.
using file_id = orvo_file_status;

file_id id_of(const char* path) {
    file_id id;
    orvo::file_status_of(path, &id);
    return id;
}

bool same(const file_id& a, const file_id& b) {
    if (a.present != b.present) return false;
    return !a.present || (a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.sec == b.sec && a.nsec == b.nsec);
}

// The files a load chooses between. The rules path replaces the pattern
// databases and both candidates when it is given. The lock file decides
// nothing, but a binfile read that failed for want of it is tried again
// once it appears.
enum slot : int { kPdA, kPdB, kABin, kADump, kBBin, kBDump, kRulesPath, kLock, kListDump, kListBin, kSlots };
constexpr int kMainEnd = kListDump;
static_assert(kADump == kABin + 1 && kBDump == kBBin + 1, "a candidate's dumpfile follows its binfile");  // slots below it belong to the rules image or database
// The candidates' slots are the loader's status array.
static_assert(kADump - kABin == ORVO_SLOT_A_DUMPFILE && kBBin - kABin == ORVO_SLOT_B_BINFILE &&
                  kBDump - kABin == ORVO_SLOT_B_DUMPFILE && kBDump - kABin + 1 == ORVO_CANDIDATE_SLOTS,
              "the candidates' slots in the loader's order");

struct snapshot {
    file_id file[kSlots];
};

bool same_range(const snapshot& a, const snapshot& b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!same(a.file[i], b.file[i])) return false;
    return true;
}
bool same_main(const snapshot& a, const snapshot& b) { return same_range(a, b, 0, kMainEnd); }
bool same_list(const snapshot& a, const snapshot& b) { return same_range(a, b, kListDump, kSlots); }

// Up to N texts (paths), each cut at ORVO_PATH_BUF_SIZE - 1 bytes, one
// after another in one buffer. A fixed buffer per path made a fresh worker
// fault in a page for every path it wrote, a few dozen page faults in
// all; here only the pages of the bytes written are touched, and a copy
// copies only those. All zero is the empty state, so the process-wide
// state stays in zero-filled memory.
template <int N>
class path_texts {
public:
    path_texts() = default;
    path_texts(const path_texts& other) { *this = other; }
    path_texts& operator=(const path_texts& other) {
        if (this != &other) {
            memcpy(at_, other.at_, sizeof at_);
            used_ = other.used_;
            memcpy(bytes_, other.bytes_, used_);
        }
        return *this;
    }

    // Every entry "" again.
    void clear() {
        memset(at_, 0, sizeof at_);
        used_ = 0;
    }
    // Entry i becomes text; each entry is set at most once after clear(),
    // so the buffer always has room.
    void set(int i, const char* text) {
        const size_t n = strnlen(text, ORVO_PATH_BUF_SIZE - 1);
        if (used_ + n + 1 > sizeof bytes_) return;
        memcpy(bytes_ + used_, text, n);
        bytes_[used_ + n] = '\0';
        at_[i] = used_ + 1;
        used_ += static_cast<uint32_t>(n + 1);
    }
    const char* get(int i) const { return at_[i] == 0 ? "" : bytes_ + at_[i] - 1; }

private:
    uint32_t at_[N] = {};  // an entry's offset + 1; 0 for ""
    uint32_t used_ = 0;
    char bytes_[N * ORVO_PATH_BUF_SIZE];
};

// The options of a load, kept as text: the caller's pointers may not live.
struct options_copy {
    enum : int { kRules, kApp, kTexts };
    bool has_rules;
    bool has_app;
    path_texts<kTexts> text;
};

const char* rules_of(const orvo_load_options* o) { return o != nullptr ? o->rules_path : nullptr; }
// An id starting "-1" means none, exactly as the loader reads it.
const char* app_of(const orvo_load_options* o) {
    if (o == nullptr || o->app_id == nullptr || strncmp(o->app_id, "-1", 2) == 0) return nullptr;
    return o->app_id;
}

void copy_text(char (&out)[ORVO_PATH_BUF_SIZE], const char* text) {
    const size_t n = strnlen(text, sizeof out - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

void copy_options(const orvo_load_options* o, options_copy* out) {
    const char* rules = rules_of(o);
    const char* app = app_of(o);
    out->has_rules = rules != nullptr;
    out->has_app = app != nullptr;
    out->text.clear();
    if (rules != nullptr) out->text.set(options_copy::kRules, rules);
    if (app != nullptr) out->text.set(options_copy::kApp, app);
}

bool same_text(const char* kept, const char* given) {
    return strncmp(kept, given, ORVO_PATH_BUF_SIZE - 1) == 0;
}

bool same_options(const options_copy& kept, const orvo_load_options* o) {
    const char* rules = rules_of(o);
    const char* app = app_of(o);
    if (kept.has_rules != (rules != nullptr) || kept.has_app != (app != nullptr)) return false;
    return (rules == nullptr || same_text(kept.text.get(options_copy::kRules), rules)) &&
           (app == nullptr || same_text(kept.text.get(options_copy::kApp), app));
}

// The paths of the files and of the directories holding them, made again
// only when the root, the database paths or the rules path change.
struct watch_set {
    bool made;
    bool rules_mode;
    const char* pd_a;  // the database paths as last given (null: default)
    const char* pd_b;
    // The root and the rules path as last given, every slot's file (empty:
    // not watched) and the directories holding them.
    enum : int { kRoot, kRules, kFile0, kDir0 = kFile0 + kSlots, kTexts = kDir0 + kSlots };
    path_texts<kTexts> text;
    int dirs;
    int dir_of_file[kSlots];  // index of its directory, -1 for a file not watched

    const char* file(int slot) const { return text.get(kFile0 + slot); }
    void set_file(int slot, const char* path) { text.set(kFile0 + slot, path); }
    const char* dir(int i) const { return text.get(kDir0 + i); }
};

struct refresh_state {
    watch_set watch;
    // The rules in use, and what their files were when they were loaded.
    bool loaded;
    snapshot seen;
    options_copy opts;
    // Loads that failed, not tried again while their files stay the same.
    bool main_failed;
    snapshot main_failed_at;
    options_copy failed_opts;
    bool list_failed;
    snapshot list_failed_at;
    // A load about to run (orvo_make_global_copy).
    snapshot pending;
    options_copy pending_opts;
    // The look that the load now running chooses its candidate by, or null.
    const snapshot* loading_with;
    // The directories at the last full look.
    bool dirs_known;
    bool dirs_trusted;
    file_id dir[kSlots];
    int64_t looked_at;  // monotonic
};

// All zero until used: a fresh process pays only for the pages it writes.
refresh_state r;

struct intervals {
    int64_t full_check_ns = kDefaultFullCheckNs;
    int64_t settle_ns = kDefaultSettleNs;
} g_intervals;

int64_t clock_ns(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void root_file(const char* relative, watch_set* w, int slot) {
    // A path that does not fit is left empty and names no file, as the
    // loader leaves it.
    char path[ORVO_PATH_BUF_SIZE];
    if (orvo_root_path(relative, path, sizeof path) != nullptr) w->set_file(slot, path);
}

// The directory part of a path: "." without a '/', "/" for a name under it.
void dir_of(const char* path, char (&out)[ORVO_PATH_BUF_SIZE]) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        copy_text(out, ".");
        return;
    }
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    memcpy(out, path, n);
    out[n] = '\0';
}

bool watch_current(const watch_set& w, const char* rules) {
    if (!w.made || w.rules_mode != (rules != nullptr)) return false;
    if (rules != nullptr && !same_text(w.text.get(watch_set::kRules), rules)) return false;
    return w.pd_a == orvo::g_pd_paths.path_a && w.pd_b == orvo::g_pd_paths.path_b &&
           strcmp(w.text.get(watch_set::kRoot), orvo_root_dir()) == 0;
}

void make_watch(const orvo_load_options* options) {
    watch_set& w = r.watch;
    const char* rules = rules_of(options);
    if (watch_current(w, rules)) return;
    r.dirs_known = false;
    w.rules_mode = rules != nullptr;
    w.pd_a = orvo::g_pd_paths.path_a;
    w.pd_b = orvo::g_pd_paths.path_b;
    w.text.clear();
    w.text.set(watch_set::kRoot, orvo_root_dir());
    if (rules != nullptr) {
        w.text.set(watch_set::kRules, rules);
        w.set_file(kRulesPath, rules);
    } else {
        if (w.pd_a != nullptr) w.set_file(kPdA, w.pd_a); else root_file(ORVO_PD_CANDIDATE_A, &w, kPdA);
        if (w.pd_b != nullptr) w.set_file(kPdB, w.pd_b); else root_file(ORVO_PD_CANDIDATE_B, &w, kPdB);
        root_file(ORVO_CANDIDATE_A_BINFILE, &w, kABin);
        root_file(ORVO_CANDIDATE_A_DUMPFILE, &w, kADump);
        root_file(ORVO_CANDIDATE_B_BINFILE, &w, kBBin);
        root_file(ORVO_CANDIDATE_B_DUMPFILE, &w, kBDump);
    }
    root_file(ORVO_LOCK_FILE_NAME, &w, kLock);
    root_file(ORVO_SCRIPT_RULES_DIR SCRIPT_LIST_DUMP_NAME, &w, kListDump);
    root_file(ORVO_SCRIPT_RULES_DIR SCRIPT_LIST_NAME, &w, kListBin);
    w.dirs = 0;
    for (int f = 0; f < kSlots; ++f) {
        w.dir_of_file[f] = -1;
        if (w.file(f)[0] == '\0') continue;
        char d[ORVO_PATH_BUF_SIZE];
        dir_of(w.file(f), d);
        int known = -1;
        for (int i = 0; i < w.dirs && known < 0; ++i)
            if (strcmp(w.dir(i), d) == 0) known = i;
        if (known < 0) {
            known = w.dirs++;
            w.text.set(watch_set::kDir0 + known, d);
        }
        w.dir_of_file[f] = known;
    }
    w.made = true;
}

// Every directory, then every file: a rename after the directories were
// read shows in them at the next request.
void look(snapshot* s) {
    const watch_set& w = r.watch;
    const int64_t now = clock_ns(CLOCK_REALTIME);
    bool trusted = true;
    for (int i = 0; i < w.dirs; ++i) {
        r.dir[i] = id_of(w.dir(i));
        const file_id& d = r.dir[i];
        if (d.present && now - (d.sec * 1000000000 + d.nsec) < g_intervals.settle_ns) trusted = false;
    }
    r.dirs_trusted = trusted;
    r.dirs_known = true;
    r.looked_at = clock_ns(CLOCK_MONOTONIC_COARSE);
    // A file in a directory that was not there is not there either: the
    // path through it cannot resolve, and a rename since shows in the
    // directory at the next look.
    for (int i = 0; i < kSlots; ++i) {
        const int d = w.dir_of_file[i];
        s->file[i] = d >= 0 && !r.dir[d].present ? file_id{} : id_of(w.file(i));
    }
}

// Whether a mapped file in use changed since it was mapped (its status
// through the descriptor kept for it): one written or truncated in place
// changes no directory, and the mapping's pages may fault at their next
// read.
// The larger answer of orvo::file_changed_since for the two mappings.
int mapped_rewritten() {
    const orvo_loading_state& g = orvo::g_rules->loaded;
    const orvo_pd_state& db = orvo::g_rules->pd;
    const int dump = g.dump_fd >= 0 ? orvo::file_changed_since(g.dump_fd, &g.dump_mark) : 0;
    const int pd = db.fd >= 0 ? orvo::file_changed_since(db.fd, &db.mark) : 0;
    return dump > pd ? dump : pd;
}

// True when the directories say nothing was published since the last
// full look and that look is recent enough.
bool nothing_published() {
    if (!r.dirs_known || !r.dirs_trusted) return false;
    if (clock_ns(CLOCK_MONOTONIC_COARSE) - r.looked_at >= g_intervals.full_check_ns) return false;
    for (int i = 0; i < r.watch.dirs; ++i)
        if (!same(id_of(r.watch.dir(i)), r.dir[i])) return false;
    return true;
}

// The candidate whose files the loader reads (as it chooses: A unless only
// B exists or B's binfile is newer in whole seconds), -1 for none.
int chosen_candidate(const snapshot& s) {
    const file_id& a = s.file[kABin];
    const file_id& b = s.file[kBBin];
    if (a.present && (!b.present || a.sec >= b.sec)) return kABin;
    return b.present ? kBBin : -1;
}

// The classic image in use is out of date when the loader would now choose
// the other candidate, or the chosen candidate's binfile or dumpfile is not
// the one it read. The other candidate's files do not matter: loading the
// same files again would only trade a shared mapping for a private copy.
bool classic_out_of_date(const snapshot& seen, const snapshot& now) {
    if (!same(seen.file[kRulesPath], now.file[kRulesPath])) return true;
    const int chosen = chosen_candidate(now);
    if (chosen != chosen_candidate(seen)) return true;
    if (chosen < 0) return false;
    return !same(seen.file[chosen], now.file[chosen]) || !same(seen.file[chosen + 1], now.file[chosen + 1]);
}

// Loads the rules image or database into the spare rule set, beside the
// one in use, and swaps them only once the new rules are in: a failed load
// changes nothing. A new dumpfile whose range overlaps the mapped one
// cannot be mapped meanwhile; the loader then reads its binfile, which
// holds the same build. Releasing the old first to map the new would leave
// no rules at all when the new load then failed.
int reload_main(const orvo_load_options* options, int mode) {
    orvo_rule_set* old = orvo::g_rules;
    orvo_rule_set* fresh = orvo::rule_set_spare();
    // The script list stays as it is, and so does what the last selection
    // chose until this one chooses again.
    orvo::rule_set_move_scripts(old, fresh);
    memcpy(fresh->loaded.db_path, old->loaded.db_path, sizeof fresh->loaded.db_path);
    orvo::g_rules = fresh;
    const int result = orvo::load_rules(options, mode);
    if (result != ORVO_LOAD_OK) {
        // The attempt released what it made.
        orvo::rule_set_move_scripts(fresh, old);
        orvo::g_rules = old;
        return result;
    }
    orvo::rule_set_release(old);
    // The current script's entry pointed into the buffer the new whitelist
    // is read into: the next name set looks it up afresh.
    orvo_capture_forget_current_file();
    orvo::read_record_whitelist(options);
    return ORVO_LOAD_OK;
}

// Loads the script list into the spare rule set beside the one in use;
// false, with the old list and its scripts kept, when list files exist and
// none could be loaded.
bool reload_list(const snapshot& now) {
    orvo_rule_set* old = orvo::g_rules;
    orvo_rule_set* fresh = orvo::rule_set_spare();
    orvo::rule_set_move_rules(old, fresh);
    orvo::g_rules = fresh;
    orvo_load_script_rules();
    const bool files = now.file[kListDump].present || now.file[kListBin].present;
    if (fresh->scripts.list_root == nullptr && files) {
        orvo::rule_set_move_rules(fresh, old);
        orvo::g_rules = old;
        orvo::rule_set_release(fresh);
        return false;
    }
    orvo::rule_set_release(old);
    return true;
}

}  // namespace

void orvo::refresh_before_load(const orvo_load_options* options) {
    make_watch(options);
    look(&r.pending);
    copy_options(options, &r.pending_opts);
    r.loading_with = &r.pending;
}

void orvo::refresh_after_load(int result) {
    r.loading_with = nullptr;
    r.list_failed = false;
    if (result == ORVO_LOAD_OK) {
        r.loaded = true;
        r.seen = r.pending;
        r.opts = r.pending_opts;
        r.main_failed = false;
    } else {
        r.loaded = false;
        r.main_failed = true;
        r.main_failed_at = r.pending;
        r.failed_opts = r.pending_opts;
    }
}

// A rules path replaces the candidates and the databases: their slots are
// not watched then.
const orvo_file_status* orvo::refresh_candidate_status(void) {
    return r.loading_with != nullptr && !r.watch.rules_mode ? &r.loading_with->file[kABin] : nullptr;
}

int orvo::refresh_saw_no_database(void) {
    const snapshot* s = r.loading_with;
    return s != nullptr && !r.watch.rules_mode && !s->file[kPdA].present && !s->file[kPdB].present ? 1 : 0;
}

int orvo::refresh_saw_no_script_list(void) {
    const snapshot* s = r.loading_with;
    return s != nullptr && !s->file[kListDump].present && !s->file[kListBin].present ? 1 : 0;
}

void orvo::refresh_forget(void) {
    r.loaded = false;
    r.main_failed = false;
    r.list_failed = false;
    r.dirs_known = false;
}

void orvo::refresh_set_intervals(int64_t full_check_ns, int64_t settle_ns) {
    g_intervals.full_check_ns = full_check_ns < 0 ? kDefaultFullCheckNs : full_check_ns;
    g_intervals.settle_ns = settle_ns < 0 ? kDefaultSettleNs : settle_ns;
}

int orvo_refresh_global_copy(const orvo_load_options* options) {
    // Options of the rules in use, or of the load that failed with them.
    const bool same_opts = r.loaded && same_options(r.opts, options);
    const bool known_opts = same_opts || (r.main_failed && same_options(r.failed_opts, options));
    make_watch(options);
    const int mapped = r.loaded ? mapped_rewritten() : 0;
    const bool rewritten = mapped == 2;
    if (known_opts && mapped == 0 && nothing_published()) return ORVO_REFRESH_UNCHANGED;

    snapshot now;
    look(&now);
    if (!r.loaded) {
        if (known_opts && same_main(r.main_failed_at, now) && same_list(r.main_failed_at, now))
            return ORVO_REFRESH_UNCHANGED;
        const int loaded = orvo_make_global_copy(options);
        return loaded == ORVO_LOAD_OK ? ORVO_REFRESH_RELOADED : -loaded;
    }

    // Which part of the rules in use is out of date, and what to try.
    int mode = -1;
    const bool pd_changed = !same_range(r.seen, now, kPdA, kPdB + 1);
    const bool classic_changed = classic_out_of_date(r.seen, now);
    const bool pd_in_use = orvo::pd_database_signature(nullptr) == 1;
    if (!same_opts || r.watch.rules_mode) {
        if (!same_opts || classic_changed) mode = ORVO_LOAD_AS_LOADER;
    } else if (pd_changed) {
        // A database that is published is what a worker loads now, unless
        // it cannot be loaded: then the rules in use stay, database or
        // classic image, when nothing else of theirs changed.
        const bool pd_present = now.file[kPdA].present || now.file[kPdB].present;
        // A database written in place cannot stay in use: the classic image
        // then takes its place when it cannot be loaded.
        mode = pd_present && (pd_in_use || !classic_changed) && !rewritten ? ORVO_LOAD_PD_ONLY : ORVO_LOAD_AS_LOADER;
    } else if (!pd_in_use && classic_changed) {
        // The database files are as they were: none, or one that failed.
        mode = ORVO_LOAD_CLASSIC_ONLY;
    }
    if (mode >= 0 && r.main_failed && same_options(r.failed_opts, options) && same_main(r.main_failed_at, now))
        mode = -1;

    bool list = !same_list(r.seen, now);
    // A list mapped from its dumpfile does not depend on its binfile.
    if (list && orvo::g_rules->scripts.list_release == mmapdumpfile_free && orvo::g_rules->scripts.list_root != nullptr &&
        same(r.seen.file[kListDump], now.file[kListDump]))
        list = false;
    if (list && r.list_failed && same_list(r.list_failed_at, now)) list = false;

    int result = ORVO_REFRESH_UNCHANGED;
    if (mode >= 0) {
        r.loading_with = &now;
        const int loaded = reload_main(options, mode);
        r.loading_with = nullptr;
        if (loaded == ORVO_LOAD_OK) {
            for (int i = 0; i < kMainEnd; ++i) r.seen.file[i] = now.file[i];
            copy_options(options, &r.opts);
            r.main_failed = false;
            result = ORVO_REFRESH_RELOADED;
        } else {
            // The rules in use lie in a file written in place: past its new
            // end their pages fault, before it they may hold other bytes.
            // With nothing sound in their place, no rules are safer; the
            // release reads nothing of their record.
            if (rewritten) {
                orvo::rule_set_release(orvo::g_rules);
                orvo_capture_forget_current_file();
                r.loaded = false;
                list = false;
            }
            r.main_failed = true;
            r.main_failed_at = now;
            copy_options(options, &r.failed_opts);
            result = -loaded;
        }
    }
    if (list) {
        if (reload_list(now)) {
            for (int i = kListDump; i < kSlots; ++i) r.seen.file[i] = now.file[i];
            r.list_failed = false;
            if (result == ORVO_REFRESH_UNCHANGED) result = ORVO_REFRESH_RELOADED;
        } else {
            r.list_failed = true;
            r.list_failed_at = now;
            if (result == ORVO_REFRESH_UNCHANGED) result = ORVO_REFRESH_BAD_SCRIPT_LIST;
        }
    }
    return result;
}
