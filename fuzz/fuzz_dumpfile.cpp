// Fuzz target of the dumpfile reader. The input is a whole dumpfile.
//
// A dumpfile maps at the address that its header records; the seeds record
// the address at which the tool's mapping happened to lie, which is free in
// this process as a rule (and where it is not, the reader must refuse).
// After a successful read the mapping is given back through the release
// operation that the reader returned, so the next input finds the range
// free again.
//
// Checked for every input: no descriptor is left open; a successful read
// maps the file's bytes privately at exactly the recorded address; after a
// failure, and after the release, nothing is left mapped in the recorded
// range when that range was free before the call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "dumpfile.h"
#include "fuzz_support.h"
#include "mmap_dump.h"

namespace {

enum class Range { free, taken, unknown };

// Whether [address, address + length) holds no mapping at all: a probe
// mapping that may not replace anything succeeds only then.
Range probe(uint64_t address, uint64_t length) {
    const long page = sysconf(_SC_PAGESIZE);
    if (address == 0 || length == 0 || page <= 0 || address % static_cast<uint64_t>(page) != 0 ||
        address > UINT64_MAX - length)
        return Range::unknown;
    void* const wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    void* got = mmap(wanted, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got == MAP_FAILED) return errno == EEXIST ? Range::taken : Range::unknown;
    munmap(got, length);
    // A kernel without the no-replace flag takes the address as a hint.
    return got == wanted ? Range::free : Range::unknown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file("input.rulesdump", data, size);

    dumpfile_header h{};
    const bool has_header = size >= sizeof h;
    if (has_header) std::memcpy(&h, data, sizeof h);
    // The range the reader would map: the whole file at the recorded address.
    const Range before = has_header ? probe(h.mapping_address, size) : Range::unknown;

    const int free_fd = fuzz_lowest_free_fd();
    brp_release_cb release = nullptr;
    void* region = brp_restore_mmap_dump(path.c_str(), &release);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);

    if (region == nullptr) {
        if (before == Range::free) FUZZ_CHECK(probe(h.mapping_address, size) == Range::free);
        return 0;
    }
    FUZZ_CHECK(has_header && before != Range::taken);
    FUZZ_CHECK(release == mmapdumpfile_free);
    auto* bytes = static_cast<uint8_t*>(region);
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(bytes) == h.mapping_address + DUMPFILE_HEADER_SIZE);
    FUZZ_CHECK(h.header_size + h.data_length == size);
    FUZZ_CHECK(std::memcmp(bytes - DUMPFILE_HEADER_SIZE, data, size) == 0);

    // The mapping is private: a write stays in this process.
    bytes[0] ^= 0xFF;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    uint8_t on_disk = 0;
    FUZZ_CHECK(pread(fd, &on_disk, 1, DUMPFILE_HEADER_SIZE) == 1);
    close(fd);
    FUZZ_CHECK(on_disk == data[DUMPFILE_HEADER_SIZE]);

    release(region);
    FUZZ_CHECK(probe(h.mapping_address, size) == Range::free);
    return 0;
}
