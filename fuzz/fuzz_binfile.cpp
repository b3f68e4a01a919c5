// Fuzz target of the binfile reader. The input is a whole binfile.
//
// The reader must never write outside the buffer that its allocate callback
// handed out (the buffer is exactly the announced size, so the sanitizer
// sees any stray write), must ask for at most one buffer, must give it back
// on every failure and keep it on success, and must close the file on every
// path.
//
// The CRC covers only the content, so a mutated content byte nearly always
// ends at the CRC check. Each input is therefore read a second time with
// the CRC rewritten to fit its content, which takes the mutations on to the
// region-size check and the relocation records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "fuzz_support.h"
#include "orvo.h"
#include "region.h"

namespace {

struct Calls {
    int allocations = 0;
    int releases = 0;
    void* buffer = nullptr;
    uint64_t size = 0;
};
Calls g_calls;

void* counting_allocate(uint64_t size, void* arg) {
    FUZZ_CHECK(arg == &g_calls);
    ++g_calls.allocations;
    g_calls.size = size;
    // Exactly the size asked for, so that one byte too far is seen.
    g_calls.buffer = size > 0 ? std::calloc(1, size) : nullptr;
    return g_calls.buffer;
}

void counting_release(void* buffer) {
    FUZZ_CHECK(buffer != nullptr && buffer == g_calls.buffer);
    ++g_calls.releases;
    std::free(buffer);
}

bool read_header(const uint8_t* data, size_t size, binfile_header* h) {
    if (size < sizeof *h) return false;
    std::memcpy(h, data, sizeof *h);
    return true;
}

void restore_and_check(const std::string& path, const uint8_t* data, size_t size) {
    g_calls = Calls{};
    const int free_fd = fuzz_lowest_free_fd();
    void* region = brp_restore_dump_ex(path.c_str(), ORVO_SCRAMBLE_KEY, counting_allocate, &g_calls, counting_release);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    FUZZ_CHECK(g_calls.allocations <= 1);
    if (region == nullptr) {
        FUZZ_CHECK(g_calls.releases == (g_calls.buffer != nullptr ? 1 : 0));
        return;
    }
    FUZZ_CHECK(region == g_calls.buffer && g_calls.releases == 0);

    // A restored region is what the header announced, and its own header
    // agrees, or later allocations in it would run past the buffer.
    binfile_header h;
    FUZZ_CHECK(read_header(data, size, &h));
    FUZZ_CHECK(g_calls.size == h.size);
    FUZZ_CHECK(size == sizeof h + h.relocation_count * sizeof(binfile_relocation) + h.size);
    uint64_t region_size = 0;
    FUZZ_CHECK(h.size >= sizeof(brp_region_header));
    std::memcpy(&region_size, static_cast<uint8_t*>(region) + offsetof(brp_region_header, region_size),
                sizeof region_size);
    FUZZ_CHECK(region_size == h.size);
    std::free(region);
}

// The same file with the CRC of its content, or nothing when the file is
// not shaped like a binfile or its CRC already fits.
bool with_fitting_crc(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    binfile_header h;
    if (!read_header(data, size, &h) || h.tag != BINFILE_TAG || h.size == 0) return false;
    if (h.relocation_count > size / sizeof(binfile_relocation)) return false;
    const uint64_t records = h.relocation_count * sizeof(binfile_relocation);
    if (size != sizeof h + records + h.size) return false;
    std::vector<uint8_t> content(data + sizeof h + records, data + size);
    brp_unscramble(content.data(), content.size(), ORVO_SCRAMBLE_KEY);
    const uint32_t crc = orvo_crc32(content.data(), static_cast<int32_t>(content.size()), 0);
    // A CRC of 0 is refused by the reader whatever the content.
    if (crc == h.crc || crc == 0) return false;
    h.crc = crc;
    out->assign(data, data + size);
    std::memcpy(out->data(), &h, sizeof h);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    restore_and_check(fuzz_write_file("input.rules", data, size), data, size);

    std::vector<uint8_t> fitted;
    if (with_fitting_crc(data, size, &fitted)) {
        const std::string path = fuzz_write_file("fitted.rules", fitted.data(), fitted.size());
        restore_and_check(path, fitted.data(), fitted.size());
        // The everyday form, on the heap.
        std::free(brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY));
    }
    return 0;
}
