// Dumpfile writer and reader.
//
// The writer is the binfile reader run with an allocate callback that
// creates the dumpfile and maps it shared: the binfile is unscrambled,
// checked and relocated inside the file's own mapping, so every address
// it holds is already right for that mapping. The reader maps the file
// privately at the recorded address and touches nothing else.
//
// The reader treats the file as hostile: the header must agree with the
// file's size before anything is mapped, the mapping may only land at the
// recorded address and may never replace a mapping that is already there,
// and every failure leaves no mapping and no descriptor behind.
#include "mmap_dump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "region.h"

namespace {

// A descriptor closed on every path out of a function.
class fd_holder {
public:
    explicit fd_holder(int fd) : fd_(fd) {}
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    ~fd_holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Whole-file length of a mapping whose header is `h`.
inline uint64_t mapping_length(const dumpfile_header& h) { return h.header_size + h.data_length; }

inline dumpfile_header header_before(const void* data) {
    dumpfile_header h;
    std::memcpy(&h, static_cast<const uint8_t*>(data) - DUMPFILE_HEADER_SIZE, sizeof h);
    return h;
}

bool read_header(int fd, dumpfile_header* h) {
    auto* dst = reinterpret_cast<uint8_t*>(h);
    size_t done = 0;
    while (done < sizeof *h) {
        const ssize_t n = ::pread(fd, dst + done, sizeof *h - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The header must describe exactly this file (a regular one, read whole:
// st.st_size is at least the header's size), at an address that a mapping
// can start at. BRP_RESTORE_NONE when it does, else the first fault.
brp_restore_error check_header(const dumpfile_header& h, const struct stat& st) {
    if (h.tag != DUMPFILE_TAG) return BRP_RESTORE_TAG;
    if (h.header_size != DUMPFILE_HEADER_SIZE || h.mapping_address == 0) return BRP_RESTORE_HEADER;
    if (h.data_length != static_cast<uint64_t>(st.st_size) - DUMPFILE_HEADER_SIZE) return BRP_RESTORE_FILE_SIZE;
    // Too short to hold a region header, the data cannot be a region.
    if (h.data_length < sizeof(brp_region_header)) return BRP_RESTORE_REGION;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || h.mapping_address % static_cast<uint64_t>(page) != 0) return BRP_RESTORE_HEADER;
    if (h.mapping_address > UINT64_MAX - mapping_length(h)) return BRP_RESTORE_HEADER;
    return BRP_RESTORE_NONE;
}

// Records the reason of a failed read; for `return fail(...)`.
std::nullptr_t fail(brp_restore_error why) {
    brp_set_restore_error(why);
    return nullptr;
}

// The region header inside the data must agree with the dumpfile about the
// region's size, or allocations in the mapped region would run past it.
bool region_fits_mapping(const uint8_t* data, uint64_t data_length) {
    brp_region_header r;
    std::memcpy(&r, data, sizeof r);
    return r.init_mark == BRP_INIT_MARK && r.region_size == data_length;
}

}  // namespace

// size: region bytes the binfile reader needs; dumpfile_path: the file to
// create (a const char*). Result: the zeroed data area, 32 bytes into a
// shared mapping of the whole file, or null after a perror-form message.
void* mmapdumpfile_calloc(uint64_t size, void* dumpfile_path) {
    const auto* path = static_cast<const char*>(dumpfile_path);
    if (path == nullptr || size > static_cast<uint64_t>(INT64_MAX) - DUMPFILE_HEADER_SIZE) return nullptr;
    const uint64_t length = size + DUMPFILE_HEADER_SIZE;

    fd_holder fd(::open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        std::perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return nullptr;
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
        std::perror("ftruncate()");
        return nullptr;
    }
    // Reserve the blocks now: on a full disk, writing into a sparse shared
    // mapping would end the process with SIGBUS instead of failing here.
    if (const int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(length)); err != 0) {
        errno = err;
        std::perror("posix_fallocate()");
        return nullptr;
    }
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap()");
        return nullptr;
    }

    dumpfile_header h{};
    h.tag = DUMPFILE_TAG;
    h.mapping_address = reinterpret_cast<uintptr_t>(mapping);
    h.header_size = DUMPFILE_HEADER_SIZE;
    h.data_length = size;
    auto* bytes = static_cast<uint8_t*>(mapping);
    std::memcpy(bytes, &h, sizeof h);
    // An existing file keeps its old bytes through open and ftruncate.
    std::memset(bytes + DUMPFILE_HEADER_SIZE, 0, size);
    return bytes + DUMPFILE_HEADER_SIZE;
}

// data: a data address from mmapdumpfile_calloc or brp_restore_mmap_dump,
// or null. The mapping starts 32 bytes before it; its length is in the
// mapped header. Silent: the runtime releases its images through it.
void mmapdumpfile_free(void* data) {
    if (data == nullptr) return;
    const dumpfile_header h = header_before(data);
    ::munmap(static_cast<uint8_t*>(data) - DUMPFILE_HEADER_SIZE, mapping_length(h));
}

// binfile: the binfile to read; dumpfile: the file to write. Result: 0, or
// -1 when the binfile cannot be read or the dumpfile cannot be written.
int brp_create_mmap_dump(const char* binfile, const char* dumpfile) {
    if (binfile == nullptr || dumpfile == nullptr) return -1;
    void* data = brp_restore_dump_ex(binfile, ORVO_SCRAMBLE_KEY, mmapdumpfile_calloc,
                                     const_cast<char*>(dumpfile), mmapdumpfile_free);
    if (data == nullptr) return -1;
    // The file is published by a rename right after this; it must be on
    // disk by then, or a crash could leave a dumpfile of stale pages.
    const dumpfile_header h = header_before(data);
    int result = 0;
    if (::msync(static_cast<uint8_t*>(data) - DUMPFILE_HEADER_SIZE, mapping_length(h), MS_SYNC) != 0) {
        std::perror("msync()");
        result = -1;
    }
    mmapdumpfile_free(data);
    return result;
}

// path: a dumpfile; release: where the release operation is stored on
// success (may be null). Result: the mapped region, or null.
void* brp_restore_mmap_dump(const char* path, brp_release_cb* release) {
    return brp_restore_mmap_dump_st(path, release, nullptr);
}

// As brp_restore_mmap_dump; `opened` (may be null) receives the status of
// the file that was mapped, on success only.
void* brp_restore_mmap_dump_st(const char* path, brp_release_cb* release, struct stat* opened) {
    brp_set_restore_error(BRP_RESTORE_NONE);
    if (path == nullptr) return fail(BRP_RESTORE_ARGUMENT);
    fd_holder fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(BRP_RESTORE_OPEN);

    dumpfile_header h;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(BRP_RESTORE_NOT_REGULAR);
    if (st.st_size < static_cast<off_t>(DUMPFILE_HEADER_SIZE) || !read_header(fd.get(), &h))
        return fail(BRP_RESTORE_SHORT_READ);
    if (const brp_restore_error why = check_header(h, st); why != BRP_RESTORE_NONE) return fail(why);
    const uint64_t length = mapping_length(h);

    // The recorded range must be free: NOREPLACE makes the kernel refuse
    // an occupied range instead of clobbering what is mapped there. A
    // kernel that does not know the flag takes the address as a hint, and
    // the address check below catches a mapping placed elsewhere.
    void* const wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(h.mapping_address));
    void* mapping = ::mmap(wanted, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED_NOREPLACE,
                           fd.get(), 0);
    if (mapping == MAP_FAILED) {
        // An occupied range is a dumpfile unusable here, not a fault.
        if (errno == EEXIST) return fail(BRP_RESTORE_ADDRESS);
        // The runtime reads dumpfiles inside every worker and never prints:
        // the errno goes with the reason, for a command that reports it.
        const int error_number = errno;
        fail(BRP_RESTORE_MAP);
        brp_set_restore_errno(error_number);
        return nullptr;
    }
    auto* bytes = static_cast<uint8_t*>(mapping);
    const bool placed = mapping == wanted;
    if (!placed || !region_fits_mapping(bytes + DUMPFILE_HEADER_SIZE, h.data_length)) {
        // Our own fresh mapping of a length that the kernel accepted.
        ::munmap(mapping, length);
        return fail(placed ? BRP_RESTORE_REGION : BRP_RESTORE_ADDRESS);
    }
    if (release != nullptr) *release = mmapdumpfile_free;
    if (opened != nullptr) *opened = st;
    return bytes + DUMPFILE_HEADER_SIZE;
}
