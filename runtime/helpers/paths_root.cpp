// Root directory of the runtime's fixed paths. The runtime is used by one
// thread per process, so the root is plain process state.
#include <string.h>

#include "orvo.h"
#include "helpers/root_dir.h"

namespace {

// Room for the root, its trailing '/' and the terminator; a root must leave
// space in a path buffer for the names built on it.
char g_root[ORVO_PATH_BUF_SIZE] = ORVO_DEFAULT_ROOT_DIR;

}  // namespace

int orvo_set_root_dir(const char* dir) {
    if (dir == nullptr) {
        memcpy(g_root, ORVO_DEFAULT_ROOT_DIR, sizeof(ORVO_DEFAULT_ROOT_DIR));
        return 0;
    }
    size_t len = strlen(dir);
    if (len == 0) return -1;
    bool add_slash = dir[len - 1] != '/';
    // The root plus at least one character of a name must fit a path buffer.
    if (len + (add_slash ? 1 : 0) + 1 >= sizeof(g_root)) return -1;
    memcpy(g_root, dir, len);
    if (add_slash) g_root[len++] = '/';
    g_root[len] = '\0';
    return 0;
}

const char* orvo_root_dir(void) { return g_root; }

char* orvo_root_path(const char* relative, char* out, size_t size) {
    if (out == nullptr || size == 0) return nullptr;
    if (relative == nullptr) relative = "";
    size_t root_len = strlen(g_root);
    size_t rel_len = strlen(relative);
    if (root_len + rel_len >= size) {
        out[0] = '\0';
        return nullptr;
    }
    memcpy(out, g_root, root_len);
    memcpy(out + root_len, relative, rel_len + 1);
    return out;
}
