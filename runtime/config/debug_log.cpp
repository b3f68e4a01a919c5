// The debug log: the only text the runtime writes. One file per process,
// opened, appended to and closed on every call, so a line may be built by
// several calls and nothing stays open across a fork or a reload.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "config/config_internal.h"
#include "orvo.h"

namespace {

// Line forms by mode.
constexpr int32_t kModeMessageOnly = 0;
constexpr int32_t kModeStampedLine = 1;
constexpr int32_t kModeStampedOpen = 2;

// Room for "[<seconds>.<milliseconds>] ": two 64-bit numbers and 4 chars.
constexpr size_t kStampSize = 48;

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int32_t orvo_write_debug_log(const char* base_path, int32_t mode, const char* format, ...) {
    if (base_path == nullptr || format == nullptr) return 0;
    // A name cut short would be some other file, without the process id.
    char name[ORVO_PATH_BUF_SIZE];
    const int name_len = snprintf(name, sizeof name, "%s.%d", base_path, static_cast<int>(getpid()));
    if (name_len < 0 || static_cast<size_t>(name_len) >= sizeof name) return 0;
    const int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return 0;

    struct timeval now;
    orvo::debug_log_now(&now);

    // Stamp, message and end of line in one buffer, so that one write
    // appends the whole piece.
    char line[kStampSize + ORVO_DEBUG_LOG_MSG_SIZE + 1];
    size_t len = 0;
    if (mode == kModeStampedLine || mode == kModeStampedOpen) {
        const int n = snprintf(line, kStampSize, "[%lld.%lld] ", static_cast<long long>(now.tv_sec),
                               static_cast<long long>(now.tv_usec / 1000));
        if (n > 0) len = static_cast<size_t>(n) < kStampSize ? static_cast<size_t>(n) : kStampSize - 1;
    }
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line + len, ORVO_DEBUG_LOG_MSG_SIZE, format, args);
    va_end(args);
    // The message as text: a formatted NUL ends it, as a cut does.
    if (n > 0) len += strnlen(line + len, ORVO_DEBUG_LOG_MSG_SIZE - 1);
    if (mode != kModeStampedOpen && mode != kModeMessageOnly) line[len++] = '\n';
    write_all(fd, line, len);
    close(fd);
    return 0;
}
