// orvo-replay: replays recorded or hand-written calls against a rules image
// through the runtime library itself, and prints for every call the verdict
// and the trace of the rules the chain tried, so that a rule author sees
// why a rule fired or did not. It judges with the library's own checks; it
// only sets up the state a PHP worker would have set up before asking.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binfile.h"
#include "check_result.h"
#include "dumpfile.h"
#include "global_data.h"
#include "orvo.h"
#include "pattern_db_format.h"
#include "rule.h"
#include "script_list.h"
#include "trace_event.h"

namespace {

// Parses the command line, loads one rules image through the library, then streams the calls file
// and prints a trace and a verdict for each call. run drives it: load_image picks a loading route
// by the file's header or takes a prepared root, CallReader yields one Call at a time, and
// Replayer sets the library's state for that call, asks for the check and prints what came back.
// The library's state is process-wide, so order matters: the root directory is set before loading,
// parameters are stored before the history letter is worked out, and the trace callback is
// withdrawn before the image is freed.
constexpr const char* kProgram = "orvo-replay";
// What the call capture keeps: 10 parameters of at most 1023 bytes, and a
// history of 512 entries of a letter and a bar.
constexpr size_t kMaxParams = 10;
constexpr size_t kMaxParamLen = 1023;
constexpr size_t kMaxHistory = 1024;
// Progress goes to stderr through message, so a redirected stdout holds the replay output alone.
constexpr uint64_t kProgressEvery = 10000;
constexpr size_t kTopFired = 10;

// The values are the process exit statuses that the help text promises, so renumbering them
// changes the command's interface. Helpers return them as well, with kOk as the one value that
// lets run go on.
enum Status { kOk = 0, kWarned = 1, kUsage = 2, kBadImage = 3, kBadCalls = 4 };

constexpr const char* kHelp = R"(usage: orvo-replay [options] IMAGE CALLS.yaml
       orvo-replay [options] --root DIR CALLS.yaml

Replays the calls of CALLS.yaml against the rules image IMAGE (a binfile
".rules", a dumpfile ".rulesdump" or a pattern database, told apart by their
headers) through the runtime library, and prints for every call the rules
the checks tried, the test that decided each, and the verdict: rule id,
recognizer, block decision and action. Each call is set up as a PHP worker
sets it up: its class letter comes from the image and is upper-cased when a
parameter matches an RCE pattern or names a black-listed host.

options:
  --coverage          end with the rules (of the image and the per-script
                      rules) that never fired and the rules that fired most
  --no-trace          print the verdicts only
  --script-rules DIR  also replay the per-script rules compiled in DIR (the
                      directory where make-storage mksbins wrote autorules.slist)
  --whitelist FILE    judge with the rules whitelist FILE (version 3 or 4)
  --root DIR          judge under a runtime root prepared as for the workers:
                      the image a worker would load there (pattern database,
                      or the newer candidate), its rules_whitelist,
                      pd-combined-compiled, phpquillon.compiled.rules/ and,
                      when there, marks/ as the malware directory
  --help              this text

CALLS.yaml is a YAML list; each item is one call:
  - script: /var/www/site/upload.php   # current PHP file name (optional)
    function: move_uploaded_file       # the hooked function (required)
    parameters: [/tmp/php1, shell.php] # at most 10, each cut to 1023 bytes
    history: "f|n|"                    # call history, newest first, as text,
                                       # or a list of class letters: [f, n];
                                       # the first is this call's letter
    level: 0                           # minimum rule level (default 0)
    group: 0                           # a group judged besides the enabled
                                       # ones (default 0: none)
    log: no                            # the log flag (default no)
  - request: yes                       # a request start of the script
    script: /var/www/site/index.php    # (function, parameters and history
                                       # are not used)

The first letter of a history is replaced by the letter a worker would add
for the call, with a warning when the file's letter is of another class, or
upper case where no list hit; an empty history becomes that letter alone.
A function that the image does not hook is judged anyway, with a warning (a
pattern database judges only the functions it has records of); an
over-long parameter or history is cut with a warning; more than 10
parameters are dropped with a warning. Warnings name the call's line.
Every call is judged as the first of a request: a log-mode RCE
pattern that one call hits does not change the verdicts of the next. With
--coverage the per-script rules counted are those of the scripts the calls
name and of "*", and a pattern database's rules are those its checks tried.

exit status: 0 every call replayed; 1 replayed with warnings; 2 bad command
line; 3 the image could not be loaded; 4 the calls file is malformed (the
message names its line and column; the calls before it were replayed).
)";

// The format attribute lets the compiler check the arguments against the format. The program name
// and the newline are added here, so callers pass neither.
void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "%s: ", kProgram);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

// ---- The image, loaded through the library from a private root ----------

const char* action_name(int32_t action) {
    switch (action) {
    case RULE_ACTION_LOG: return "log";
    case RULE_ACTION_BLOCK: return "block";
    case RULE_ACTION_KILL: return "kill";
    case RULE_ACTION_DISABLED: return "disabled";
    case RULE_ACTION_NO_ACTION: return "no_action";
    default: return "unknown";
    }
}

// A directory laid out as loading expects, removed with everything in it.
class PrivateRoot {
public:
    // mkdtemp overwrites the X characters in place, hence the writable copy with its own
    // terminator. dir_ is set before the lock file is created, so the destructor still removes the
    // directory when that last step fails. An empty TMPDIR counts as unset.
    bool make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvo-replay-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return false;
        dir_ = buf.data();
        return touch(".orvo-lock");
    }
    // Removal works from the recorded names, because rmdir succeeds on an empty directory alone;
    // an entry made there without being added to made_ would leave the directory behind. Unlinking
    // a symbolic link removes the link and leaves the user's image or whitelist in place.
    ~PrivateRoot() {
        if (dir_.empty()) return;
        for (const std::string& name : made_) unlink(path(name).c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }
    // The name is recorded after the file exists, so a failed open leaves nothing for the
    // destructor to unlink. The file is created empty, or emptied if it was there.
    bool touch(const std::string& name) {
        const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        close(fd);
        made_.push_back(name);
        return true;
    }
    // The target is stored in the link as given, and a relative one would be resolved from the
    // private directory instead of the working directory. Callers therefore pass it through
    // absolute first.
    bool link_to(const std::string& name, const std::string& target) {
        if (symlink(target.c_str(), path(name).c_str()) != 0) return false;
        made_.push_back(name);
        return true;
    }

private:
    std::string dir_;
    std::vector<std::string> made_;
};

// The kind decides the loading route in load_image; unknown comes with a reason in the caller's
// string and stops the run before a private root is made.
enum class ImageKind { binfile, dumpfile, pattern_db, unknown };

// Tells the two image files apart by their headers: a dumpfile's first
// word is the tag and its header size is 32; a binfile starts with the tag
// byte and is at least as long as its header.
ImageKind image_kind(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return ImageKind::unknown;
    }
    unsigned char head[DUMPFILE_HEADER_SIZE] = {};
    ssize_t got = 0;
    // read may return fewer bytes than asked for, so the loop goes on until the header is full,
    // the file ends or an error other than an interruption occurs. A short file is no error here:
    // got then limits which of the tests below may run.
    while (got < static_cast<ssize_t>(sizeof head)) {
        const ssize_t n = read(fd, head + got, sizeof head - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    // Opening a directory for reading succeeds and the read then fails, so the file type is tested
    // separately; without it a directory would be reported as an unknown header.
    struct stat st {};
    const bool stated = fstat(fd, &st) == 0;
    close(fd);
    if (!stated || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return ImageKind::unknown;
    }
    // The eight bytes are copied out because the buffer has no alignment guarantee for a 64-bit
    // read. The test needs got to be 8 at least, or it would compare the zero filling of head.
    if (got >= 8) {
        uint64_t magic;
        std::memcpy(&magic, head, sizeof magic);
        if (magic == PD_MAGIC) return ImageKind::pattern_db;
    }
    if (got == static_cast<ssize_t>(sizeof head)) {
        dumpfile_header h;
        std::memcpy(&h, head, sizeof h);
        if (h.tag == DUMPFILE_TAG && h.header_size == DUMPFILE_HEADER_SIZE) return ImageKind::dumpfile;
    }
    // This test looks at a single byte and a minimum length, the weakest evidence of the three, so
    // it comes after the pattern database and dumpfile tests. Placed first, it could claim a file
    // of another kind that happens to begin with the same byte.
    if (got >= static_cast<ssize_t>(sizeof(binfile_header)) && head[0] == BINFILE_TAG) return ImageKind::binfile;
    *why = "neither a binfile, a dumpfile nor a pattern database (unknown header)";
    return ImageKind::unknown;
}

// A path that cannot be resolved comes back unchanged, so the step that uses it meets the failure.
// The result is also free of symbolic links, since realpath follows them.
std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

const char* load_error(int code) {
    switch (code) {
    case ORVO_LOAD_NO_LOCK_FILE: return "the lock file could not be opened";
    case ORVO_LOAD_NO_IMAGE: return "the image could not be restored (damaged, cut short or not a rules image)";
    case ORVO_LOAD_NO_ROOT: return "the image has no usable root record";
    case ORVO_LOAD_NO_LOCK: return "the lock could not be taken";
    default: return "unknown load failure";
    }
}

// An empty string stands for an option that was not given, which is why run refuses empty option
// values.
struct Options {
    bool coverage = false, trace = true;
    std::string script_rules, whitelist, root;
    std::string image, calls;
};

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The options that name inputs, checked before anything is loaded: the
// library takes a missing or unusable file for an absent one and would say
// nothing. 0, or a message and kUsage.
int check_inputs(const Options& o) {
    // Either form of the script list is enough, the image or its dumpfile; the message names the
    // first, the one that the mksbins command writes.
    if (!o.script_rules.empty() && !is_file(o.script_rules + "/" + SCRIPT_LIST_NAME) &&
        !is_file(o.script_rules + "/" + SCRIPT_LIST_DUMP_NAME)) {
        message("%s: holds no script list %s (make-storage mksbins writes it there)", o.script_rules.c_str(),
                SCRIPT_LIST_NAME);
        return kUsage;
    }
    if (!o.whitelist.empty()) {
        const int fd = open(o.whitelist.c_str(), O_RDONLY | O_CLOEXEC);
        uint32_t version = 0;
        // The version is read in the machine's byte order. A file shorter than 4 bytes gives a
        // short read, so read_version is false and the file is refused whatever the partly filled
        // number holds.
        const bool read_version = fd >= 0 && read(fd, &version, sizeof version) == sizeof version;
        // close is skipped after a failed open, so errno still holds the reason that the message
        // below prints.
        if (fd >= 0) close(fd);
        if (fd < 0) {
            message("%s: cannot be read: %s", o.whitelist.c_str(), std::strerror(errno));
            return kUsage;
        }
        if (!read_version || (version != 3 && version != 4)) {
            message("%s: not a rules whitelist file (its first 4 bytes give version 3 or 4)", o.whitelist.c_str());
            return kUsage;
        }
    }
    if (!o.root.empty() && !is_directory(o.root)) {
        message("%s: not a directory", o.root.c_str());
        return kUsage;
    }
    return kOk;
}

// Under a prepared root the library finds everything itself, as in a
// worker; the malware directory is the module's to name, and marks/ is
// where the demos and the tests keep it.
int load_under_root(const Options& o, std::string* loaded, bool* pattern_db) {
    // The library is handed bare pointers to these texts, so static storage keeps them at hand
    // after this function has returned. PrivateRoot is not used on this route, and nothing is
    // created in the user's directory here.
    static std::string root, marks;
    root = absolute(o.root);
    if (orvo_set_root_dir(root.c_str()) != 0) {
        message("%s: too long for a root directory", o.root.c_str());
        return kBadImage;
    }
    const int code = orvo_make_global_copy(nullptr);
    if (code != ORVO_LOAD_OK) {
        message("%s: no rules could be loaded there (a pattern database .rules.v2, or a binfile .rules or "
                "sigs/PA_RULES_VERSION/.rules with the lock file .orvo-lock): %s",
                o.root.c_str(), load_error(code));
        return kBadImage;
    }
    *pattern_db = orvo_get_database_version() == 1;
    *loaded = orvo_get_current_db_path();
    marks = root + "/marks";
    // A root without marks is accepted: the malware directory is then left as it was, and no
    // warning is given.
    if (is_directory(marks)) orvo_set_malware_directory_config(marks.c_str());
    orvo_load_exclude_list(nullptr);
    return kOk;
}

// Loads the image the way a worker does; 0, or a message on stderr and
// kBadImage.
int load_image(PrivateRoot& root, const Options& o, std::string* loaded, bool* pattern_db) {
    if (!o.root.empty()) return load_under_root(o, loaded, pattern_db);
    const std::string& image = o.image;
    std::string why;
    const ImageKind kind = image_kind(image, &why);
    if (kind == ImageKind::unknown) {
        message("%s: cannot be replayed: %s", image.c_str(), why.c_str());
        return kBadImage;
    }
    // From here on the library looks for its files in the private directory. The links for the
    // per-script rules and the whitelist are laid under the names the library expects, before the
    // load call that may read them.
    if (!root.make() || orvo_set_root_dir(root.dir().c_str()) != 0) {
        message("cannot make a private root directory: %s", std::strerror(errno));
        return kBadImage;
    }
    if (!o.script_rules.empty() && !root.link_to("phpquillon.compiled.rules", absolute(o.script_rules))) {
        message("%s: cannot be used for the per-script rules: %s", o.script_rules.c_str(), std::strerror(errno));
        return kBadImage;
    }
    if (!o.whitelist.empty() && !root.link_to("rules_whitelist", absolute(o.whitelist))) {
        message("%s: cannot be used as the rules whitelist: %s", o.whitelist.c_str(), std::strerror(errno));
        return kBadImage;
    }
    int code;
    // The library keeps the database path's pointer until the next load.
    static std::string full;
    full = absolute(image);
    *loaded = full;
    *pattern_db = kind == ImageKind::pattern_db;
    if (kind == ImageKind::pattern_db) {
        // The image path is given for both database paths, so the library has no second file to
        // choose from.
        orvo_pd_set_v2_database_paths(full.c_str(), full.c_str());
        code = orvo_make_global_copy(nullptr);
        // A load code of success does not tell which kind of rules was loaded. The database
        // version must also be 1, or the calls would be judged by something other than the file
        // named on the command line.
        if (code == ORVO_LOAD_OK && orvo_get_database_version() != 1) {
            message("%s: the pattern database could not be loaded (damaged, cut short or made for another version)",
                    image.c_str());
            return kBadImage;
        }
    } else if (kind == ImageKind::binfile) {
        const orvo_load_options options{full.c_str(), nullptr};
        code = orvo_make_global_copy(&options);
    } else {
        // Loading maps a dumpfile only when it is at least as new as its
        // binfile; the stand-in binfile is empty and dated 1970, so a
        // dumpfile that cannot be mapped leaves nothing readable.
        const struct timespec epoch[2] = {{0, 0}, {0, 0}};
        // The order matters: utimensat needs .rules to exist, so it comes after touch. The two
        // zero times set the access and the modification time to the epoch, which makes the linked
        // dumpfile count as the newer one.
        if (!root.link_to(".rulesdump", full) || !root.touch(".rules") ||
            utimensat(AT_FDCWD, root.path(".rules").c_str(), epoch, 0) != 0) {
            message("cannot lay out the private root directory: %s", std::strerror(errno));
            return kBadImage;
        }
        code = orvo_make_global_copy(nullptr);
    }
    if (code != ORVO_LOAD_OK) {
        message("%s: %s", image.c_str(),
                kind == ImageKind::pattern_db
                    ? "the pattern database could not be loaded (damaged, cut short or made for another version)"
                : kind == ImageKind::dumpfile && code == ORVO_LOAD_NO_IMAGE
                    ? "the dumpfile could not be mapped where it was made, or is damaged"
                    : load_error(code));
        return kBadImage;
    }
    // Replayer's constructor follows the record's rule list without testing the record, so a load
    // that yields no record has to end here.
    if (orvo_get_global_data() == nullptr) {
        message("%s: loaded, but holds no rules record", image.c_str());
        return kBadImage;
    }
    return kOk;
}

// The action of every rule of a pattern database, by rule id (the first
// record of an id), read from the file the library loaded: the library
// keeps a database rule's action to itself. Offsets are checked against
// the file; what does not fit is left out.
std::unordered_map<int32_t, uint32_t> pd_rule_actions(const std::string& path) {
    // The whole file is read into memory once. If it cannot be opened the text is empty, the
    // header test below fails and an empty map is returned; action_word then has no database entry
    // to go by.
    std::unordered_map<int32_t, uint32_t> actions;
    std::ifstream in(path, std::ios::binary);
    const std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Comparing size with what is left after off avoids the overflow that off + size could have.
    // With a 100-byte file, off 96 and size 8, off passes but 8 exceeds the remaining 4, so the
    // entry is refused. Zero and the all-ones value mean no offset.
    const auto fits = [&](uint64_t off, uint64_t size) {
        return off != 0 && off != PD_EMPTY_ALL_ONES && off <= f.size() && size <= f.size() - off;
    };
    // The caller must have checked the offset with fits. memcpy is used because an offset in the
    // file need not be a multiple of 8.
    const auto word = [&](uint64_t off) {
        uint64_t v;
        std::memcpy(&v, f.data() + off, sizeof v);
        return v;
    };
    // The offsets of a list that starts at `at` and ends with an empty
    // entry; the offset after that entry, or 0 when the list runs off.
    const auto each = [&](uint64_t at, const auto& fn) -> uint64_t {
        // The position grows by 8 on each turn, so even a list without an end entry stops at the
        // end of the file. With entries at 200 and 208 and the end entry at 216, fn runs twice and
        // the result is 224.
        for (; fits(at, sizeof(uint64_t)); at += sizeof(uint64_t)) {
            const uint64_t off = word(at);
            if (off == 0 || off == PD_EMPTY_ALL_ONES) return at + sizeof(uint64_t);
            fn(off);
        }
        return 0;
    };
    const auto function = [&](uint64_t off) {
        if (!fits(off, sizeof(pd_function))) return;
        // Two lists follow the function record back to back. The first is walked with an empty
        // callback just to learn where it ends, which is where the list of rules starts. If the
        // first one runs off the file the result is 0, which fits refuses, so no rule is read from
        // a wrong place.
        const uint64_t rules = each(off + sizeof(pd_function), [](uint64_t) {});
        each(rules, [&](uint64_t r) {
            if (!fits(r, sizeof(pd_rule))) return;
            pd_rule rule;
            std::memcpy(&rule, f.data() + r, sizeof rule);
            // emplace leaves an existing entry alone, so of several records with one id the first
            // met decides the action.
            actions.emplace(int32_t{rule.id}, uint32_t{rule.action});
        });
    };
    if (f.size() < sizeof(pd_header)) return actions;
    pd_header h;
    std::memcpy(&h, f.data(), sizeof h);
    // The function list starts right after the header. The two functions named in the header are
    // read separately by their offsets, and an absent one, zero or all ones, is dropped by fits.
    each(sizeof(pd_header), function);
    function(h.rinit_function);
    function(h.fopen_function);
    return actions;
}

// ---- The calls file ------------------------------------------------------

struct Call {
    size_t line = 0;
    bool request = false;
    std::string script;
    // Optional, so that a missing key can be told from an empty name: next refuses the first and
    // accepts the second.
    std::optional<std::string> function;
    std::vector<std::string> params;
    // Runs parallel to params, one line for each entry, so that a warning can name the line of the
    // very parameter it is about.
    std::vector<size_t> param_lines;
    std::string history;
    int32_t level = 0, group = 0, log = 0;
};

// Line and column count from 1, as editors show them; libyaml's marks count from 0 and are raised
// by one where they are read.
struct YamlError {
    size_t line, column;
    std::string text;
};

// Reads the calls one by one with libyaml's event parser, so that a large
// file is never held whole and every error knows its place.
class CallReader {
public:
    explicit CallReader(FILE* f) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (ok_) yaml_parser_set_input_file(&parser_, f);
    }
    // have_ tells whether ev_ holds an event that still owns memory, and ok_ whether the parser
    // was set up; without them the destructor could release something that was never made.
    ~CallReader() {
        if (have_) yaml_event_delete(&ev_);
        if (ok_) yaml_parser_delete(&parser_);
    }
    CallReader(const CallReader&) = delete;
    CallReader& operator=(const CallReader&) = delete;

    // true with a call, false at the end; an error sets *err.
    bool next(Call* call, std::optional<YamlError>* err) {
        if (!ok_) return fail(err, 1, 1, "the YAML parser could not be set up");
        // The first request also consumes the opening events: stream, document and start of the
        // list. Later requests begin at the next list item.
        if (!started_) {
            started_ = true;
            if (!pull(err)) return false;
            if (ev_.type == YAML_STREAM_START_EVENT && !pull(err)) return false;
            if (ev_.type == YAML_STREAM_END_EVENT) return false;  // an empty file: no calls
            if (ev_.type != YAML_DOCUMENT_START_EVENT) return unexpected(err, "a document");
            if (!pull(err)) return false;
            if (ev_.type == YAML_SCALAR_EVENT && ev_.data.scalar.length == 0) return false;  // "---" alone
            if (ev_.type != YAML_SEQUENCE_START_EVENT) return unexpected(err, "a list of calls");
        }
        if (finished_) return false;
        if (!pull(err)) return false;
        if (ev_.type == YAML_SEQUENCE_END_EVENT) {
            // Reading goes on after the list so that a second document or a syntax error behind it
            // is reported instead of passing unseen. finished_ keeps a later request from pulling
            // events beyond the end of the stream.
            finished_ = true;
            if (!pull(err)) return false;
            if (ev_.type != YAML_DOCUMENT_END_EVENT) return unexpected(err, "the end of the document");
            if (!pull(err)) return false;
            if (ev_.type != YAML_STREAM_END_EVENT) return unexpected(err, "the end of the file (one list only)");
            return false;
        }
        if (ev_.type != YAML_MAPPING_START_EVENT) return unexpected(err, "a call (a mapping of keys)");
        *call = Call{};
        // The position of the mapping is kept now, because ev_ will have moved to the end of the
        // mapping when the missing function is noticed.
        call->line = line();
        const size_t call_column = column();
        // The event parser hands out repeated keys without complaint. The names seen in this call
        // are kept so that a second parameters list, for example, is an error and does not add to
        // the first.
        std::vector<std::string> seen;
        for (;;) {
            if (!pull(err)) return false;
            if (ev_.type == YAML_MAPPING_END_EVENT) break;
            if (ev_.type != YAML_SCALAR_EVENT) return unexpected(err, "a key");
            const std::string key = scalar();
            const size_t key_line = line(), key_col = column();
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                return fail(err, key_line, key_col, "the key \"" + key + "\" is given twice");
            seen.push_back(key);
            if (!value(key, call, err)) return false;
        }
        // The check waits for the end of the mapping, since keys may come in any order and request
        // may follow the others.
        if (!call->request && !call->function)
            return fail(err, call->line, call_column, "the call has no \"function\" (or \"request: yes\")");
        return true;
    }

private:
    bool value(const std::string& key, Call* call, std::optional<YamlError>* err) {
        if (!pull(err)) return false;
        if (key == "parameters") {
            // A key with nothing after it arrives as an empty scalar, which is taken as no
            // parameters.
            if (ev_.type == YAML_SCALAR_EVENT && ev_.data.scalar.length == 0) return true;
            // The entry's event is still current when the callback runs, so line gives the line of
            // that entry and not of the list.
            return list(err, [&](const std::string& v) {
                call->params.push_back(v);
                call->param_lines.push_back(line());
                return true;
            });
        }
        if (key == "history") {
            if (ev_.type == YAML_SCALAR_EVENT) {
                // The text is taken as it stands, without a test of its form; is_letter_history
                // later decides how it is judged.
                call->history = scalar();
                return true;
            }
            return list(err, [&](const std::string& v) {
                // A list builds the same text that could be written directly: [f, n] becomes
                // "f|n|". The size test counts bytes, so one character that takes several bytes in
                // UTF-8 is refused.
                if (v.size() != 1) return fail(err, line(), column(), "a history entry is one class letter");
                call->history += v;
                call->history += '|';
                return true;
            });
        }
        if (ev_.type != YAML_SCALAR_EVENT) return unexpected(err, "a plain value for \"" + key + "\"");
        const std::string v = scalar();
        if (key == "script") {
            call->script = v;
        } else if (key == "function") {
            call->function = v;
        } else if (key == "level" || key == "group") {
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so a leftover value
            // would reject a good number.
            errno = 0;
            // Base 0 accepts prefixes: 0x10 is 16 and 010 is 8. An empty text needs its own test,
            // because strtol then stops at the terminator just as it does after a whole number.
            // The range test matters where long is wider than 32 bits.
            const long n = std::strtol(v.c_str(), &end, 0);
            if (v.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
                return fail(err, line(), column(), "\"" + key + "\" needs a whole number, not \"" + v + "\"");
            (key == "level" ? call->level : call->group) = static_cast<int32_t>(n);
        } else if (key == "log" || key == "request") {
            // The comparison is exact, so spellings such as "Yes" or "on" are errors and not a
            // silent no.
            int32_t flag;
            if (v == "yes" || v == "true" || v == "1")
                flag = 1;
            else if (v == "no" || v == "false" || v == "0")
                flag = 0;
            else
                return fail(err, line(), column(), "\"" + key + "\" needs yes or no, not \"" + v + "\"");
            if (key == "log")
                call->log = flag;
            else
                call->request = flag != 0;
        } else {
            // An unknown key is an error, so a misspelled level or group cannot quietly leave its
            // default in force.
            return fail(err, line(), column(),
                        "unknown key \"" + key +
                            "\" (a call has script, function, parameters, history, level, group, log, request)");
        }
        return true;
    }

    // Expects the list's start event to be current already, as value has pulled it. An empty list
    // succeeds without calling add; a nested list or mapping is an error. add returns false after
    // it has set the error itself.
    template <class Add>
    bool list(std::optional<YamlError>* err, Add add) {
        if (ev_.type != YAML_SEQUENCE_START_EVENT) return unexpected(err, "a list");
        for (;;) {
            if (!pull(err)) return false;
            if (ev_.type == YAML_SEQUENCE_END_EVENT) return true;
            if (ev_.type != YAML_SCALAR_EVENT) return unexpected(err, "a plain list entry");
            if (!add(scalar())) return false;
        }
    }

    bool pull(std::optional<YamlError>* err) {
        if (have_) yaml_event_delete(&ev_);
        // Cleared before parsing, because a failed parse leaves no event to free; the destructor
        // would otherwise delete the old one a second time.
        have_ = false;
        if (yaml_parser_parse(&parser_, &ev_) == 0) {
            const yaml_mark_t m = parser_.problem_mark;
            std::string text = parser_.problem != nullptr ? parser_.problem : "malformed YAML";
            if (parser_.context != nullptr) text += std::string(" ") + parser_.context;
            return fail(err, m.line + 1, m.column + 1, text);
        }
        have_ = true;
        // An alias refers back to an earlier node, and the reader keeps no nodes to look it up in.
        if (ev_.type == YAML_ALIAS_EVENT) return fail(err, line(), column(), "aliases are not taken in a calls file");
        return true;
    }
    bool unexpected(std::optional<YamlError>* err, const std::string& wanted) {
        return fail(err, line(), column(), "expected " + wanted);
    }
    static bool fail(std::optional<YamlError>* err, size_t l, size_t c, const std::string& text) {
        // The first error stays, being the one nearest to the cause. The constant false result
        // lets callers report and leave in one statement.
        if (!*err) *err = YamlError{l, c, text};
        return false;
    }
    std::string scalar() const {
        // Built from pointer and length, since a double-quoted YAML scalar may contain zero bytes
        // that would end a C string early.
        return std::string(reinterpret_cast<const char*>(ev_.data.scalar.value), ev_.data.scalar.length);
    }
    size_t line() const { return ev_.start_mark.line + 1; }
    size_t column() const { return ev_.start_mark.column + 1; }

    yaml_parser_t parser_{};
    yaml_event_t ev_{};
    bool ok_ = false, have_ = false, started_ = false, finished_ = false;
};

// ---- Replaying -----------------------------------------------------------

struct Event {
    int64_t rule_id;
    int32_t recognizer, step, group_id, cut_runs;
};

// arg is the address of Replayer's events_, as registered in its constructor. The library calls
// this while a check runs, so the order in the vector is the order in which the rules were tried.
void collect(const orvo_trace_event* ev, void* arg) {
    static_cast<std::vector<Event>*>(arg)->push_back(
        {ev->rule_id, ev->recognizer, ev->step, ev->group_id, ev->cut_runs});
}

// A printable form of a text: quotes, backslashes and bytes outside
// printable ASCII escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The class letter a worker adds to the history for a call, and why it
// may differ from the letter a calls file gives.
struct Letter {
    char letter = 0;  // 0: the function is not hooked
    char klass = 0;   // the function's class letter, before the checks
};

// Covers A to Z alone and does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A history made of a letter and a bar per call, which the library's own
// history holds as it stands.
bool is_letter_history(const std::string& h) {
    if (h.size() % 2 != 0) return false;
    for (size_t i = 0; i < h.size(); i += 2)
        if (h[i] == '|' || h[i] == '\0' || h[i + 1] != '|') return false;
    return true;
}

// Holds what lasts from call to call: lookup tables of the loaded image, the current script and
// the counts for the coverage. It keeps pointers to the image's rule records and functions and
// gives the library the address of events_, so it must be destroyed before the image is freed and
// must stay in one place.
class Replayer {
public:
    Replayer(bool trace, bool coverage, bool pattern_db, const std::string& loaded)
        : trace_(trace), coverage_(coverage), pd_(pattern_db) {
        if (pd_) {
            // The library takes a plain function, to which a lambda converts only without
            // captures. A static pointer is not captured, so it carries the target map in; it is
            // set again whenever a Replayer is built.
            static std::unordered_map<std::string, const void*>* functions;
            functions = &functions_;
            orvo_pd_database_func_foreach([](const char* name, const char*, int32_t, int32_t, const void* rec) {
                if (name != nullptr) functions->emplace(name, rec);
            });
            pd_actions_ = pd_rule_actions(loaded);
        }
        const auto* record = orvo_get_global_data();
        for (auto* rule = static_cast<const rule_record*>(record->rules); rule != nullptr; rule = rule->next) {
            // Results carry 32-bit ids, so the low half is the key, and the first of two rules
            // that share it is kept. order_ takes the full id of both, so the coverage counts them
            // both.
            rules_.emplace(low_id(rule->id), rule);
            order_.push_back(rule->id);
        }
        events_.reserve(64);
        orvo_set_trace_callback(collect, &events_);
    }
    // Without this the library would go on writing events into a vector that no longer exists.
    ~Replayer() { orvo_set_trace_callback(nullptr, nullptr); }

    // The order is fixed: prepare stores script and parameters, history then derives the letter
    // from those parameters, and the check reads both. The events of the call before are cleared
    // ahead of the check, so that the trace shows this call alone.
    void replay(Call& call) {
        ++count_;
        prepare(call);
        events_.clear();
        orvo_check_result r{};
        // Every call starts a request of its own: a log-mode RCE pattern
        // hit by an earlier call does not carry over.
        orvo_reset_logger_rce();
        char* subject = nullptr;
        uint64_t length = 0;
        if (call.request) {
            orvo_check_chain_rinit(&r, call.log, call.level, call.group,
                                   call.script.empty() ? nullptr : call.script.c_str());
            std::printf("call %llu (line %zu): request start of %s\n", static_cast<unsigned long long>(count_),
                        call.line, quoted(call.script).c_str());
        } else {
            history(call, &subject, &length);
            // The check may change the history in place, as a pattern database hit does when it
            // upper-cases a letter. The copy taken before lets the "history now" line appear only
            // when something changed.
            const std::string before(subject, length);
            const char* func = call.function->c_str();
            std::printf("call %llu (line %zu): %s", static_cast<unsigned long long>(count_), call.line, func);
            if (!call.script.empty()) std::printf(" in %s", quoted(call.script).c_str());
            std::printf(", history %s\n", quoted(before).c_str());
            if (pd_) {
                // A function without a record is passed as null and still judged; history has
                // already warned that only the log flag can answer then.
                const auto it = functions_.find(*call.function);
                orvo_pd_database_check(&r, it != functions_.end() ? it->second : nullptr, subject, length, call.log,
                                       call.level, call.group);
            } else {
                orvo_check_chain(nullptr, &r, call.log, func, subject, length, call.level, call.group);
            }
            trace_and_verdict(r);
            const std::string after(subject, length);
            if (after != before) std::printf("  history now %s\n", quoted(after).c_str());
        }
        if (call.request) trace_and_verdict(r);
        // Notes the full id of each rule in the trace, whether or not it fired. For a pattern
        // database this is the sole source of the rule list that the coverage counts against.
        for (const Event& e : events_) tried_.emplace(low_id(e.rule_id), e.rule_id);
        // An id of 0 stands for no rule, as in an answer by the log flag, and must not count as a
        // firing.
        if (r.rule_id != 0) ++fired_[r.rule_id];
        if (count_ % kProgressEvery == 0)
            message("%llu calls replayed", static_cast<unsigned long long>(count_));
    }

    void report_coverage() const {
        if (!coverage_) return;
        // A pattern database has no rule list to walk: its rules are those
        // the checks tried.
        std::vector<int64_t> all = order_;
        if (pd_)
            for (const auto& [low, id] : tried_) all.push_back(id);
        // The image's rules come first in the list and the per-script rules after them, so an
        // index below this bound identifies an image rule in the loop below.
        const size_t image_rules = all.size();
        for (const int64_t id : script_order_) all.push_back(id);
        std::vector<int64_t> never;
        size_t image_fired = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (fired_.find(low_id(all[i])) == fired_.end())
                never.push_back(all[i]);
            else if (i < image_rules)
                ++image_fired;
        }
        // What is neither unfired nor an image rule must be a fired per-script rule. With 3 image
        // rules and 2 per-script rules, of which 2 never fired and 2 image rules did, 5 - 2 - 2
        // leaves 1.
        const size_t script_fired = all.size() - never.size() - image_fired;
        std::printf("coverage: %zu of %zu rules %s", image_fired, image_rules,
                    pd_ ? "the database's checks tried" : "of the image");
        if (!script_order_.empty()) std::printf(" and %zu of %zu per-script rules", script_fired, script_order_.size());
        std::printf(" fired in %llu calls\n", static_cast<unsigned long long>(count_));
        std::printf("never fired:");
        if (never.empty()) std::printf(" none");
        for (const int64_t id : never) std::printf(" %lld", static_cast<long long>(id));
        std::printf("\n");
        std::vector<std::pair<int32_t, uint64_t>> most(fired_.begin(), fired_.end());
        // Highest count first, and equal counts by rising id, so that the same input gives the
        // same report. The cut to ten follows the sort; earlier it would keep the lowest ids.
        std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (most.size() > kTopFired) most.resize(kTopFired);
        std::printf("fired most:%s\n", most.empty() ? " none" : "");
        for (const auto& [id, n] : most)
            std::printf("  rule %d: %llu call%s\n", id, static_cast<unsigned long long>(n), n == 1 ? "" : "s");
    }

    bool warned() const { return warned_; }

private:
    // Keeps the low 32 bits, the part a check result reports: 4294967301, which is 2 to the 32nd
    // plus 5, becomes 5. Keys of the tables and of fired_ must be formed alike, or a fired rule
    // would be listed as never fired.
    static int32_t low_id(int64_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }

    // Besides printing, this sets the flag that turns a completed run's exit status into 1.
    void warn(size_t line, const std::string& text) {
        message("line %zu: %s", line, text.c_str());
        warned_ = true;
    }

    // The state a PHP worker sets before it asks: script, parameters.
    void prepare(Call& call) {
        // The per-script rules are looked up anew only when the script differs from the previous
        // call's, so runs of calls for one script reuse the library's cache. A call without a
        // script after one with a script also counts as a change and clears the name.
        if (call.script != script_) {
            // A fresh pointer per script: the per-script rules are cached
            // by the pointer last given.
            script_ = call.script;
            orvo_reset_script_rules();
            // The new string is built before the assignment frees the old one, so its address is
            // certain to differ from the one the library was last given. Assigning into the
            // existing string could reuse the buffer, and the cache would take the new script for
            // the old.
            script_buf_ = std::make_unique<std::string>(call.script);
            if (script_.empty())
                orvo_reset_cur_php_fname();
            else
                orvo_set_cur_php_fname(script_buf_->c_str(), nullptr, 1);
            note_script_rules();
        }
        // Runs for a request start too, so that the previous call's parameters are not left in
        // place for it.
        orvo_free_func_params_new();
        if (call.request) return;
        if (call.params.size() > kMaxParams) {
            // Index 10 is the eleventh parameter, the first one dropped, so the warning names the
            // line where the excess begins.
            warn(call.param_lines[kMaxParams], "more than 10 parameters; the rest are dropped");
            call.params.resize(kMaxParams);
        }
        for (size_t i = 0; i < call.params.size(); ++i) {
            std::string& p = call.params[i];
            if (p.size() > kMaxParamLen) {
                warn(call.param_lines[i], "parameter " + std::to_string(i + 1) + " is " + std::to_string(p.size()) +
                                              " bytes long; cut to 1023");
                p.resize(kMaxParamLen);
            }
            orvo_add_func_param_new(p.data(), p.size());
        }
        // The limit is even, so a cut between letter and bar cannot happen in a well-formed
        // history: the first 512 pairs, the newest ones, remain.
        if (call.history.size() > kMaxHistory) {
            warn(call.line, "the history is " + std::to_string(call.history.size()) + " bytes long; cut to 1024");
            call.history.resize(kMaxHistory);
        }
    }

    // The per-script rules of the current script and of "*", in the order
    // the checks walk them, for the coverage.
    void note_script_rules() {
        if (script_buf_ == nullptr) return;
        for (const char* key : {script_buf_->c_str(), "*"}) {
            // A null handle gives an empty walk. When the script itself is named "*", both keys
            // give the same rules, and the emplace below lets each id into the order once.
            const orvo_script_rules_handle* h = orvo_get_script_rules(key, script_buf_->c_str());
            for (const rule_record* rule = h != nullptr ? h->first : nullptr; rule != nullptr; rule = rule->next)
                if (script_actions_.emplace(low_id(rule->id), rule->action).second) script_order_.push_back(rule->id);
        }
    }

    // The letter a worker adds: the function's class letter, which the
    // fast parameter checks upper-case on an RCE pattern or a black-listed
    // host.
    Letter worker_letter(const std::string& function) const {
        char cls[4] = {};
        if (pd_) {
            const auto it = functions_.find(function);
            if (it == functions_.end()) return {};
            orvo_pd_database_make_info(it->second, cls);
        } else if (orvo_is_function_hooked(function.c_str(), cls) == nullptr) {
            return {};
        }
        Letter l{cls[0], cls[0]};
        if (l.letter != 0) orvo_param_check(&l.letter, nullptr, orvo_get_params_flags(cls));
        return l;
    }

    // The history the check reads, its newest letter the worker's. A
    // history of letters and bars goes through the library's own history,
    // as in a worker (a pattern database hit upper-cases it there); any
    // other text is judged as it stands.
    void history(const Call& call, char** subject, uint64_t* length) {
        const std::string& given = call.history;
        const Letter l = worker_letter(*call.function);
        // Without a letter the file's history is left untouched, since there is nothing to put in
        // its first place.
        if (l.letter == 0) {
            warn(call.line, "function " + quoted(*call.function) +
                                (pd_ ? " has no record in the pattern database; only the log flag can answer"
                                     : " is not hooked by the image; judged anyway"));
        } else if (!given.empty() && given[0] != l.letter) {
            // The upper case that the fast checks give is theirs to give: a
            // lower-case letter in the file is no mistake, an upper-case
            // one that they do not give is.
            const char g = given[0];
            // Suppose a worker adds f. A file that says n gets the first warning, and one that
            // says F the second. If a worker adds F, a file that says f gets none, as the author
            // cannot be expected to foresee the list hit.
            if (ascii_lower(g) != ascii_lower(l.klass))
                warn(call.line, std::string("the history gives '") + g + "' for this call, but " + *call.function +
                                    " is of class '" + l.klass + "': a worker adds '" + l.letter + "'");
            else if (g != ascii_lower(g))
                warn(call.line, std::string("the history gives '") + g +
                                    "' for this call, but no parameter matches an RCE pattern or names a "
                                    "black-listed host: a worker adds '" + l.letter + "'");
        }
        std::string judged = given;
        // The first letter is replaced, not added in front, because the file's history already
        // includes this call: "f|n|" with a list hit becomes "F|n|". An empty history with the
        // same hit becomes "F|".
        if (l.letter != 0) {
            if (judged.empty())
                judged = std::string(1, l.letter) + "|";
            else
                judged[0] = l.letter;
        }
        if (is_letter_history(judged)) {
            orvo_queue_buffer_init(0);
            // The library's history puts the newest entry first, so letters are added from the
            // oldest on. For "F|n|r|" the index i takes 6, 4 and 2 and adds r, n and F. Stopping
            // at 2 keeps the unsigned i - 2 from wrapping.
            for (size_t i = judged.size(); i >= 2; i -= 2) orvo_queue_buffer_add(judged[i - 2]);
            *subject = orvo_queue_buffer_string();
            *length = orvo_queue_buffer_string_len();
            return;
        }
        // Copied into a member because the caller uses the pointer after this function returns,
        // and the check needs text it may write to.
        text_ = judged;
        *subject = text_.data();
        *length = text_.size();
    }

    void trace_and_verdict(const orvo_check_result& r) const {
        if (trace_) {
            // The events are still those of the current call, since replay clears them before the
            // check. --no-trace skips the printing, while the events are collected all the same
            // for the coverage.
            for (const Event& e : events_) {
                std::printf("  rule %lld, %s", static_cast<long long>(e.rule_id),
                            orvo_trace_recognizer_name(e.recognizer));
                if (e.group_id != 0) std::printf(" of group %d", e.group_id);
                std::printf(": %s", orvo_trace_step_name(e.step));
                // A cut run answered no match: the rule may have missed.
                if (e.cut_runs > 0) std::printf(" (%d expression runs cut by the match bound)", e.cut_runs);
                std::printf("\n");
            }
        }
        verdict(r);
    }

    void verdict(const orvo_check_result& r) const {
        // Rule id, description and action are looked at only for a match of exactly 1.
        if (r.matched != 1) {
            std::printf("  verdict: no rule\n");
            return;
        }
        const char* name = r.recognizer_name != nullptr ? r.recognizer_name : "?";
        // The log flag can answer as a match without a rule behind it, so it is told apart before
        // a rule id is printed.
        if (r.recognizer == ORVO_RECOGNIZER_LOG) {
            std::printf("  verdict: no rule, answered by the %s\n", name);
            return;
        }
        std::printf("  verdict: rule %d", r.rule_id);
        if (r.description != nullptr) std::printf(" %s", quoted(r.description).c_str());
        std::printf(" by the %s, block %d, action %s\n", name, r.block, action_word(r).c_str());
    }

    // What orvo_result_action gives for the rule's own action, in words;
    // the same for a rule of the image and of a pattern database.
    std::string action_word(const orvo_check_result& r) const {
        // 0 for any action: the library says that no action follows.
        if (orvo_result_action(&r, RULE_ACTION_BLOCK) == 0 && orvo_result_action(&r, RULE_ACTION_KILL) == 0)
            return "none";
        const std::optional<int32_t> action = rule_action(r.rule_id);
        if (!action) return "unknown";
        return action_name(orvo_result_action(&r, *action));
    }

    // The action of the rule behind a result's 32-bit id: the database's,
    // the image's (the first of equal ids), else a per-script rule's.
    std::optional<int32_t> rule_action(int32_t id) const {
        // The database comes first, then the image, then the per-script rules. An id in two tables
        // is thus answered from the earlier one, even when a per-script rule with that id fired.
        if (const auto it = pd_actions_.find(id); it != pd_actions_.end()) return static_cast<int32_t>(it->second);
        if (const auto it = rules_.find(id); it != rules_.end()) return it->second->action;
        if (const auto it = script_actions_.find(id); it != script_actions_.end()) return it->second;
        return std::nullopt;
    }

    bool trace_, coverage_, pd_;
    std::unordered_map<std::string, const void*> functions_;
    std::unordered_map<int32_t, uint32_t> pd_actions_;
    // From the low 32 bits to the full id. An ordered map, so the never-fired list of a pattern
    // database comes out in a stable order.
    std::map<int32_t, int64_t> tried_;
    bool warned_ = false;
    uint64_t count_ = 0;
    std::string script_;
    // Owns the text behind the script name pointer held by the library, so it must live as long as
    // that name is set.
    std::unique_ptr<std::string> script_buf_;
    std::string text_;
    std::vector<Event> events_;
    std::unordered_map<int32_t, const rule_record*> rules_;
    std::vector<int64_t> order_;
    // The actions of the per-script rules met so far, by id (the first
    // seen): their records go with their script images, which a change of
    // script releases.
    std::unordered_map<int32_t, int32_t> script_actions_;
    std::vector<int64_t> script_order_;
    std::map<int32_t, uint64_t> fired_;
};

struct FileCloser {
    void operator()(FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};

constexpr const char* kUsageLine =
    "usage: orvo-replay [--coverage] [--no-trace] [--script-rules DIR] [--whitelist FILE] IMAGE CALLS.yaml\n"
    "       orvo-replay [--coverage] [--no-trace] --root DIR CALLS.yaml (see --help)";

int run(int argc, char** argv) {
    Options o;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Points at the field that an option with a value fills, and is null for other arguments.
        // If such an option is repeated, the last value stands.
        std::string* value = a == "--script-rules" ? &o.script_rules
                             : a == "--whitelist"  ? &o.whitelist
                             : a == "--root"       ? &o.root
                                                   : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return kOk;
        } else if (a == "--coverage") {
            o.coverage = true;
        } else if (a == "--no-trace") {
            o.trace = false;
        } else if (value != nullptr) {
            // An empty value is refused because check_inputs and load_image read an empty field as
            // an option that was not given.
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                message("%s needs a value (see --help)", a.c_str());
                return kUsage;
            }
            *value = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            message("unknown option %s (see --help)", a.c_str());
            return kUsage;
        } else {
            files.push_back(a);
        }
    }
    // With --root the image comes from the directory and the calls file is the single argument;
    // otherwise the image comes first and the calls file second. In both cases the calls file is
    // the last one.
    if (files.size() != (o.root.empty() ? 2u : 1u)) {
        message("%s", kUsageLine);
        return kUsage;
    }
    if (!o.root.empty() && (!o.script_rules.empty() || !o.whitelist.empty())) {
        message("--root takes the per-script rules and the whitelist from its directory; "
                "--script-rules and --whitelist go without it");
        return kUsage;
    }
    o.calls = files.back();
    if (o.root.empty()) o.image = files.front();
    if (const int bad = check_inputs(o); bad != kOk) return bad;
    // Opened before the image is loaded, so that a mistyped name ends the run before a private
    // directory is made.
    std::unique_ptr<FILE, FileCloser> calls(std::fopen(o.calls.c_str(), "rb"));
    if (!calls) {
        message("%s: cannot be read: %s", o.calls.c_str(), std::strerror(errno));
        return kBadCalls;
    }
    // Declared here so that the directory outlasts the replay; its destructor removes it on the
    // ways out below, a failed load included.
    PrivateRoot root;
    bool pattern_db = false;
    std::string loaded;
    int status = load_image(root, o, &loaded, &pattern_db);
    if (status == kOk) {
        if (!o.root.empty()) std::printf("rules: %s\n", loaded.c_str());
        {
            // The inner block ends the Replayer's life before orvo_free_global_copy, so that its
            // callback is withdrawn and its pointers into the image are gone before the records
            // are.
            Replayer replayer(o.trace, o.coverage, pattern_db, loaded);
            CallReader reader(calls.get());
            Call call;
            std::optional<YamlError> err;
            while (reader.next(&call, &err)) replayer.replay(call);
            // Brings the verdicts of the replayed calls out before a message on stderr, so that
            // the two appear in order on a terminal or in a shared log.
            std::fflush(stdout);
            if (err) {
                message("%s:%zu:%zu: %s", o.calls.c_str(), err->line, err->column, err->text.c_str());
                // A malformed file outranks earlier warnings in the exit status, and the coverage
                // is left out because not all calls were counted.
                status = kBadCalls;
            } else {
                replayer.report_coverage();
                if (replayer.warned()) status = kWarned;
            }
        }
        orvo_free_global_copy();
    }
    // Runs after a failed load too. The library was given a pointer to the private root's path,
    // and this takes it back before the PrivateRoot object goes away.
    orvo_set_root_dir(nullptr);
    return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
