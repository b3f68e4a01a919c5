// The exclude list expression: one compiled PCRE pattern kept in a file
// that a producer outside this system writes. The chain hands the bytes to
// pcre_exec as they are, and PCRE trusts a compiled pattern completely, so
// the bytes are kept only when they are one whole pattern made for this
// host: PCRE's magic number in host byte order, the built-in tables (a
// table address from the file would be followed), and a size that the
// pattern's header and PCRE itself both give as the file's size. The file
// is re-read only when its modification time moves forward, so an unchanged
// file costs one status read.
#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pcre_header.h"
#include "regex_run.h"
#include "unaligned.h"
#include "helpers/root_dir.h"
#include "rule_set/rule_set_internal.h"
#include "script_rules/script_rules_internal.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

orvo_script_rules_state& g = orvo::g_script_rules;

// Reads exactly size bytes; false on an error or an early end.
bool read_whole(int fd, unsigned char* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

void forget_expression() {
    free(g.exclude_expr);
    g.exclude_expr = nullptr;
    g.exclude_size = 0;
}

void record_directory(const char* directory) {
    if (directory == nullptr) directory = "/";
    const size_t length = strnlen(directory, sizeof g.exclude_dir - 1);
    memcpy(g.exclude_dir, directory, length);
    g.exclude_dir[length] = '\0';
    g.exclude_dir_len = length;
}

// The file's bytes when it is still the regular file of `seen`, else null.
void* read_file(const char* path, const struct stat& seen) {
    // Not blocking: a FIFO put in the file's place must not stall a worker.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st;
    void* data = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == seen.st_size) {
        const auto size = static_cast<uint64_t>(st.st_size);
        data = calloc(1, size);
        if (data != nullptr && !read_whole(fd, static_cast<unsigned char*>(data), size)) {
            free(data);
            data = nullptr;
        }
    }
    close(fd);
    return data;
}

}  // namespace

int orvo_compare_timespec_queue(struct timespec a, struct timespec b) {
    // The file system's times are not bounded, so the products are taken wide.
    const __int128 x = static_cast<__int128>(a.tv_sec) * 1000000000 + a.tv_nsec;
    const __int128 y = static_cast<__int128>(b.tv_sec) * 1000000000 + b.tv_nsec;
    return x > y ? 1 : (x < y ? -1 : 0);
}

int orvo::exclude_list_exec(const char* subject, int length, int* ovector, int ovector_size) {
    if (g.exclude_expr == nullptr) return PCRE_ERROR_NULL;
    // The runner's bound: the code of a file may loop on an empty match,
    // which only the recursion limit ends, or backtrack without end.
    pcre_extra limits;
    memset(&limits, 0, sizeof limits);
    orvo_regex_bound_extra(&limits, length > 0 ? static_cast<uint64_t>(length) : 0, regex_anchor::unanchored);
    const int rc =
        pcre_exec(static_cast<const pcre*>(g.exclude_expr), &limits, subject, length, 0, 0, ovector, ovector_size);
    orvo_regex_note_cut(rc);
    return rc;
}

void orvo_load_exclude_list(const char* directory) {
    record_directory(directory);

    char path[ORVO_PATH_BUF_SIZE];
    if (orvo_root_path(ORVO_EXCLUDE_LIST_NAME, path, sizeof path) == nullptr) return;
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size <= 0) return;
    if (orvo_compare_timespec_queue(st.st_mtim, g.exclude_time) <= 0) return;

    g.exclude_time = st.st_mtim;
    forget_expression();
    // A pattern's header records its size in 32 bits; a larger file cannot
    // be one, so it is not read at all.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return;

    void* data = read_file(path, st);
    if (data == nullptr) return;
    const auto size = static_cast<uint64_t>(st.st_size);
    int controls = 0;
    if (orvo::exclude_list_acceptable(data, size, &controls) == 0) {
        free(data);
        return;
    }
    // A heap copy of this process's own: marking it costs no shared page.
    if (controls != 0) orvo::prepare_plain_start(data);
    g.exclude_expr = data;
    g.exclude_size = size;
}

void orvo_free_exclude_list(void) {
    forget_expression();
    // Forgetting the time too lets the next load read the file again, even
    // when it has not changed since.
    g.exclude_time = timespec{0, 0};
}

void orvo_set_exclude_list_opt(int value) { g.exclude_opt = value; }

const void* orvo::exclude_list_expression(void) { return g.exclude_expr; }

uint64_t orvo::exclude_list_size(void) { return g.exclude_size; }

int orvo::exclude_list_opt(void) { return g.exclude_opt; }

const char* orvo::exclude_list_dir(size_t* length) {
    if (length != nullptr) *length = g.exclude_dir_len;
    return g.exclude_dir;
}
