// The fuzz build's reading of numbered failures and the scratch directory.
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "region.h"
#include "region_alloc.h"

namespace {

// Set ORVO_FUZZ_VERBOSE to see the numbered messages while reproducing.
bool verbose() {
    static const bool v = std::getenv("ORVO_FUZZ_VERBOSE") != nullptr;
    return v;
}

void remove_scratch_dir();

std::string make_scratch_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orvo-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return tmpl;
}

// Never destroyed: the exit handler registered while the name is made
// runs after a static's destructor would, and still needs the name.
const std::string& scratch_dir_once() {
    static const std::string* dir = [] {
        auto* d = new std::string(make_scratch_dir());
        std::atexit(remove_scratch_dir);
        return d;
    }();
    return *dir;
}

void remove_scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir_once(), ec);
}

}  // namespace

bool fuzz_step_passed(const tool_message& message) {
    if (!message) return true;
    if (verbose()) std::fputs(message.text.c_str(), message.on_stdout ? stdout : stderr);
    return false;
}

const std::string& fuzz_scratch_dir() { return scratch_dir_once(); }

std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size) {
    std::string path = fuzz_scratch_dir() + "/" + name;
    // Rewritten in place and cut to length afterwards: a file truncated to
    // 0 and written again is flushed to disk on close by some file
    // systems, which would make every run wait for the disk.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
    ::close(fd);
    return path;
}

int fuzz_lowest_free_fd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

int fuzz_null_fd() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

FreshRegion::FreshRegion(size_t size) {
    // One block per process; every target asks for one size only.
    static void* block = nullptr;
    static size_t block_size = 0;
    if (block == nullptr) {
        block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            std::perror("mmap(region)");
            std::abort();
        }
        block_size = size;
    }
    if (size != block_size) fuzz_fail(__FILE__, __LINE__, "one region size per process");
    base_ = block;
    // An initialised region would be left as it is: forget the header.
    std::memset(base_, 0, sizeof(brp_region_header));
    if (brp_malloc_init2(base_, size) != 0) fuzz_fail(__FILE__, __LINE__, "brp_malloc_init2");
}

void fuzz_fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: reader check failed: %s\n", file, line, what);
    std::abort();
}
