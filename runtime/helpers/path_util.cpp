// Path helpers: lexical normalisation, making a path absolute against a base
// directory, canonical paths, and the test whether a file carries a danger
// mark. Every intermediate path lives in a path buffer on the stack and is
// bounded by it.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers/helpers_internal.h"
#include "orvo.h"

static_assert(ORVO_PATH_BUF_SIZE == PATH_MAX, "path buffers must hold what realpath writes");

namespace {

constexpr size_t kMaxPathChars = ORVO_PATH_BUF_SIZE - 1;

// Copies the text into out, cut to size - 1 characters and terminated. The
// two may overlap.
void copy_cut(char* out, const char* text, size_t size) {
    size_t len = strlen(text);
    if (len > size - 1) len = size - 1;
    memmove(out, text, len);
    out[len] = '\0';
}

// Is there a mark named by the digest of the path in the marks directory?
// The entry itself counts, so a mark is not followed if it is a link.
bool has_mark(int marks_dir_fd, const char* path) {
    char name[ORVO_SHA256_HEX_LEN + 1];
    orvo_get_sha256(path, name);
    if (name[0] == '\0') return false;
    struct stat st;
    return fstatat(marks_dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The most links one resolution follows before it gives up, as the C
// library's realpath does (its loop threshold).
constexpr int kMaxLinks = 40;

// Does what follows a component make it a directory that must exist as
// one: a trailing '/', or a "." or ".." component after it?
bool suffix_requires_dir(const char* end) {
    while (*end == '/') {
        do {
            ++end;
        } while (*end == '/');
        switch (*end++) {
            default:
                return false;
            case '\0':
                return true;
            case '.':
                break;
        }
        if (*end == '\0' || (*end == '.' && (end[1] == '\0' || end[1] == '/'))) return true;
    }
    return false;
}

enum class canon { ok, failed, too_big };

// The C library's realpath step by step, in fixed buffers: the same
// lookups in the same order, so the same answer, but glibc's version takes
// heap memory for any path over 1 KiB, which a hooked call with a long
// parameter reaches on every check. too_big: a link target or an expanded
// rest that these buffers cannot hold, left to realpath itself.
canon canonical_fixed(const char* name, char* out) {
    if (name[0] == '\0') return canon::failed;
    // One byte beyond a path buffer: the directory test adds a '/'.
    char rname[ORVO_PATH_BUF_SIZE + 1];
    char link[ORVO_PATH_BUF_SIZE];
    // A link's target followed by the rest of the name.
    char extra[2 * ORVO_PATH_BUF_SIZE];
    size_t dest = 0;
    if (name[0] == '/') {
        rname[0] = '/';
        dest = 1;
    } else {
        if (getcwd(rname, ORVO_PATH_BUF_SIZE) == nullptr) return errno == ERANGE ? canon::too_big : canon::failed;
        dest = strlen(rname);
    }
    int links = 0;
    const char* start = name;
    const char* end = name;
    for (; *start != '\0'; start = end) {
        while (*start == '/') ++start;
        for (end = start; *end != '\0' && *end != '/'; ++end) {
        }
        const size_t len = static_cast<size_t>(end - start);
        if (len == 0) break;
        if (len == 1 && start[0] == '.') continue;
        if (len == 2 && start[0] == '.' && start[1] == '.') {
            // Back to the previous component; nothing above the root.
            if (dest > 1)
                for (--dest; dest > 0 && rname[dest - 1] != '/'; --dest) {
                }
            continue;
        }
        if (rname[dest - 1] != '/') rname[dest++] = '/';
        // The kernel names no path of a buffer's size or more: every
        // lookup of it fails, and so would realpath.
        if (dest + len >= ORVO_PATH_BUF_SIZE) return canon::failed;
        memcpy(rname + dest, start, len);
        dest += len;
        rname[dest] = '\0';
        const ssize_t n = readlink(rname, link, sizeof link - 1);
        if (n >= 0) {
            if (static_cast<size_t>(n) >= sizeof link - 1) return canon::too_big;
            if (++links > kMaxLinks) return canon::failed;
            const size_t rest = strlen(end);
            if (static_cast<size_t>(n) + rest + 1 > sizeof extra) return canon::too_big;
            memmove(extra + n, end, rest + 1);
            memcpy(extra, link, static_cast<size_t>(n));
            end = extra;
            if (link[0] == '/') {
                dest = 1;
            } else if (dest > 1) {
                for (--dest; dest > 0 && rname[dest - 1] != '/'; --dest) {
                }
            }
        } else if (suffix_requires_dir(end)) {
            rname[dest] = '/';
            rname[dest + 1] = '\0';
            const bool is_dir = faccessat(AT_FDCWD, rname, F_OK, AT_EACCESS) == 0;
            rname[dest] = '\0';
            if (!is_dir) return canon::failed;
        } else if (errno != EINVAL) {
            return canon::failed;
        }
    }
    if (dest > 1 && rname[dest - 1] == '/') --dest;
    if (dest >= ORVO_PATH_BUF_SIZE) return canon::failed;
    memcpy(out, rname, dest);
    out[dest] = '\0';
    return canon::ok;
}

}  // namespace

int orvo_canonical_path(const char* name, char* out) {
    if (name == nullptr || out == nullptr) return -1;
    switch (canonical_fixed(name, out)) {
        case canon::ok:
            return 0;
        case canon::failed:
            return -1;
        case canon::too_big:
            break;
    }
    return realpath(name, out) != nullptr ? 0 : -1;
}

char* orvo_resolve_path(const char* path, char* out) {
    if (path == nullptr || out == nullptr) return nullptr;
    size_t o = 0;
    size_t i = 0;
    while (path[i] != '\0') {
        if (path[i] == '/') {
            const char next = path[i + 1];
            if (next == '/') {  // a run of slashes keeps its last one
                ++i;
                continue;
            }
            if (next == '\0') {  // a trailing slash goes, but / stays /
                if (o == 0) out[o++] = '/';
                ++i;
                continue;
            }
            if (next == '.' && path[i + 2] == '/') {  // "/./"
                i += 2;
                continue;
            }
            if (next == '.' && path[i + 2] == '.' && path[i + 3] == '/') {  // "/../"
                while (o > 0 && out[o - 1] != '/') --o;
                if (o > 0) --o;  // drop that slash as well
                i += 3;
                continue;
            }
        }
        if (o >= kMaxPathChars) return nullptr;
        out[o++] = path[i++];
    }
    out[o] = '\0';
    return out;
}

char* orvo_realpath_local(const char* path, const char* base, char* out, int size) {
    if (path == nullptr || out == nullptr || size <= 0) return nullptr;
    char resolved[ORVO_PATH_BUF_SIZE];
    if (path[0] == '/') {
        // An absolute path too long to normalise is still a usable answer.
        copy_cut(out, orvo_resolve_path(path, resolved) ? resolved : path, static_cast<size_t>(size));
        return out;
    }
    if (base == nullptr) return nullptr;
    char joined[ORVO_PATH_BUF_SIZE];
    if (orvo_resolve_path(base, joined) == nullptr) return nullptr;
    size_t base_len = strlen(joined);
    size_t path_len = strlen(path);
    size_t sep = base_len > 0 ? 1 : 0;
    if (base_len + sep + path_len > kMaxPathChars) return nullptr;
    if (sep) joined[base_len] = '/';
    memcpy(joined + base_len + sep, path, path_len + 1);
    if (orvo_resolve_path(joined, resolved) == nullptr) return nullptr;
    copy_cut(out, resolved, static_cast<size_t>(size));
    return out;
}

int orvo_translate_to_real_path(const char* path, const char* base, char* out, int size) {
    if (out == nullptr || size <= 0) return 1;
    // The output is a terminated text whatever the result: the empty text
    // on failure, so a caller that reads it anyway reads nothing stale.
    out[0] = '\0';
    // The absolute path is built in full, not in the caller's output: cut to
    // a short output it could name an existing parent directory instead.
    char local[ORVO_PATH_BUF_SIZE];
    if (orvo_realpath_local(path, base, local, sizeof(local)) == nullptr) return 1;
    char canonical[ORVO_PATH_BUF_SIZE];
    if (orvo_canonical_path(local, canonical) != 0) return 1;
    size_t len = strlen(canonical);
    // A canonical path cut short names another file: refuse it.
    if (len >= static_cast<size_t>(size)) return 1;
    memcpy(out, canonical, len + 1);
    return 0;
}

int orvo_check_if_file_marked_as_danger(const char* name, const char* script_path, int marks_dir_fd) {
    if (marks_dir_fd < 0 || name == nullptr || script_path == nullptr) return 0;

    char script_dir[ORVO_PATH_BUF_SIZE];
    copy_cut(script_dir, script_path, sizeof(script_dir));
    const char* dir = dirname(script_dir);  // may return a static "." or "/"

    char path[ORVO_PATH_BUF_SIZE];
    if (orvo_realpath_local(name, dir, path, sizeof(path)) == nullptr) return 0;
    if (has_mark(marks_dir_fd, path)) return 1;

    // A link is judged by its target too, one level deep.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char target[ORVO_PATH_BUF_SIZE];
    ssize_t n = readlink(path, target, kMaxPathChars);
    if (n <= 0) return 0;
    target[n] = '\0';
    if (target[0] == '/') return has_mark(marks_dir_fd, target) ? 1 : 0;

    // A relative target is relative to the link's own directory. The slash
    // is kept so that a link directly under / keeps / as its base.
    char link_dir[ORVO_PATH_BUF_SIZE];
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        link_dir[0] = '/';
        link_dir[1] = '\0';
    } else {
        size_t len = static_cast<size_t>(slash - path) + 1;
        memcpy(link_dir, path, len);
        link_dir[len] = '\0';
    }
    char target_path[ORVO_PATH_BUF_SIZE];
    if (orvo_realpath_local(target, link_dir, target_path, sizeof(target_path)) == nullptr) return 0;
    return has_mark(marks_dir_fd, target_path) ? 1 : 0;
}
