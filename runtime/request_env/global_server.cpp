// The global server: the entries of the process environment whose names
// describe the web request, kept as a parameter list.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture/capture_internal.h"
#include "request_env/request_env_internal.h"

extern char** environ;

namespace {

constexpr size_t kSlurpFirst = 4096;
constexpr const char* kProcEnviron = "/proc/self/environ";

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

void empty_global_server() {
    orvo_free_func_params(&orvo::g_global_server);
    // The flag speaks of the list's present content, which starts anew.
    orvo::g_global_server.failed = 0;
}

}  // namespace

int64_t slurp_file(const char* path, char** buffer) {
    if (buffer == nullptr) return -1;
    *buffer = nullptr;
    if (path == nullptr) return -1;
    Fd file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return -1;
    size_t size = kSlurpFirst;
    char* data = static_cast<char*>(orvo::request_env_realloc(nullptr, size));
    if (data == nullptr) return -1;
    size_t used = 0;
    for (;;) {
        if (used == size) {
            // Twice the size, unless that would not fit the result type.
            if (size > static_cast<size_t>(INT64_MAX) / 2) {
                free(data);
                return -1;
            }
            char* grown = static_cast<char*>(orvo::request_env_realloc(data, size * 2));
            if (grown == nullptr) {
                free(data);
                return -1;
            }
            data = grown;
            size *= 2;
        }
        // A short read is not the end of a file (pipes, /proc files read
        // in pieces): only a read of 0 bytes is.
        const ssize_t n = read(file.fd, data + used, size - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            free(data);
            return -1;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    *buffer = data;
    return static_cast<int64_t>(used);
}

void orvo::iter_env_block(const char* data, size_t size, orvo_env_entry_fn callback, void* arg) {
    if (data == nullptr || callback == nullptr) return;
    size_t pos = 0;
    while (pos < size) {
        const void* end = memchr(data + pos, 0, size - pos);
        const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - (data + pos))
                                             : size - pos;
        if (length > 0) callback(data + pos, length, arg);
        pos += length + 1;
    }
}

int32_t iter_proc_self_environ(orvo_env_entry_fn callback, const char* path, void* arg) {
    char* data = nullptr;
    const int64_t size = slurp_file(path, &data);
    if (size < 0) return -1;
    orvo::iter_env_block(data, static_cast<size_t>(size), callback, arg);
    free(data);
    return 0;
}

void orvo::iter_env_array(char* const* entries, orvo_env_entry_fn callback, void* arg) {
    if (entries == nullptr || callback == nullptr) return;
    for (char* const* e = entries; *e != nullptr; ++e) callback(*e, strlen(*e), arg);
}

void iter_environ(orvo_env_entry_fn callback, void* arg) { orvo::iter_env_array(environ, callback, arg); }

void orvo_init_global_server_cb(const char* entry, size_t length, void* /*arg*/) {
    if (entry == nullptr) return;
    const size_t kept = length < ORVO_ENV_ENTRY_MAX ? length : ORVO_ENV_ENTRY_MAX;
    // The name lies within the first 21 bytes of an entry worth keeping, so
    // the name test needs no more of a longer one than fits an int.
    const int32_t tested = length < static_cast<size_t>(INT32_MAX) ? static_cast<int32_t>(length) : INT32_MAX;
    if (orvo_need_save_env_variable(entry, tested) != 1) return;
    orvo_add_func_param(&orvo::g_global_server, entry, static_cast<int32_t>(kept));
}

void orvo_init_global_server(void) {
    empty_global_server();
    if (environ != nullptr) {
        iter_environ(orvo_init_global_server_cb, nullptr);
    } else {
        // An unreadable file leaves the list empty.
        (void)iter_proc_self_environ(orvo_init_global_server_cb, kProcEnviron, nullptr);
    }
}

void orvo_init_global_server_no_env(void) { empty_global_server(); }

void orvo_clean_global_server(void) { empty_global_server(); }

void orvo_add_value_to_global_server(const char* text, int32_t length) {
    orvo_add_func_param(&orvo::g_global_server, text, length);
}

orvo_param_list* orvo_get_global_server(void) { return &orvo::g_global_server; }
