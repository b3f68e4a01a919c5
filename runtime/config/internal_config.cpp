// The internal configuration: a key=value file read into a heap map. The
// file is named by the PHP module but read as hostile like every file: a
// line is taken only as a whole, never cut short and never in pieces.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config/config_internal.h"
#include "maps.h"
#include "orvo.h"

namespace {

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads a descriptor in chunks and hands out its lines.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    enum class Line { kText, kTooLong, kEnd };

    // Reads one line, without its end of line, as terminated text into
    // `out` (ORVO_CONFIG_LINE_BUF_SIZE bytes). A line that does not fit is
    // consumed to its end and reported as too long: the tail of a long
    // value must never be taken for a line of its own.
    Line next(char* out) {
        size_t len = 0;
        bool any = false;
        bool too_long = false;
        while (pos_ < len_ || fill()) {
            any = true;
            const unsigned char* start = chunk_ + pos_;
            const size_t avail = len_ - pos_;
            const auto* eol = static_cast<const unsigned char*>(memchr(start, '\n', avail));
            const size_t take = eol != nullptr ? static_cast<size_t>(eol - start) : avail;
            const size_t room = ORVO_CONFIG_LINE_BUF_SIZE - 1 - len;
            if (take > room) too_long = true;
            const size_t copy = take < room ? take : room;
            memcpy(out + len, start, copy);
            len += copy;
            pos_ += take;
            if (eol != nullptr) {
                ++pos_;
                break;
            }
        }
        if (!any) return Line::kEnd;
        out[len] = '\0';
        return too_long ? Line::kTooLong : Line::kText;
    }

private:
    bool fill() {
        for (;;) {
            const ssize_t n = read(fd_, chunk_, sizeof chunk_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            return true;
        }
    }

    int fd_;
    unsigned char chunk_[4096];
    size_t pos_ = 0;
    size_t len_ = 0;
};

// Stores the key=value of one line; the text ends at its first NUL byte.
void store_line(map_record* config, char* line) {
    char* eq = strchr(line, '=');
    if (eq == nullptr) return;
    *eq = '\0';
    char* key = orvo_my_strtrim(line);
    char* value = orvo_my_strtrim(eq + 1);
    if (key != nullptr && value != nullptr) {
        // A shorter value stored before would be overwritten in place past
        // its end: the old node goes first. The last line for a key wins.
        map_remove_(&config->base, key);
        map_set_(&config->base, key, value, static_cast<int32_t>(strlen(value) + 1));
    }
    free(key);
    free(value);
}

}  // namespace

void orvo_read_internal_config(const char* path) {
    orvo_free_internal_config();
    if (path == nullptr) return;
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return;
    map_record* config = orvo::config_map();
    LineReader in(file.get());
    char line[ORVO_CONFIG_LINE_BUF_SIZE];
    for (;;) {
        const LineReader::Line got = in.next(line);
        if (got == LineReader::Line::kEnd) break;
        if (got == LineReader::Line::kText) store_line(config, line);
    }
}

const char* orvo_get_config_key(const char* key) {
    if (key == nullptr) return nullptr;
    return static_cast<const char*>(map_get_(&orvo::config_map()->base, key));
}

void orvo_free_internal_config(void) {
    map_record* config = orvo::config_map();
    map_deinit_(&config->base);
    memset(config, 0, sizeof *config);
}
