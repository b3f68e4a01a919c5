// Binfile writer and reader.
//
// The writer stores a region together with the list of its words that hold
// addresses inside it, found by comparing two builds of the same content at
// different addresses. The reader brings the region back into any buffer
// that an allocate callback supplies (the heap, or a file mapping for the
// dumpfile maker) and moves every listed word to the new address.
//
// The reader treats the file as hostile: it checks the file's length
// against its header before it asks for a buffer, checks the CRC before it
// relocates, and checks every relocation record against the buffer before
// it writes through it. Every refusal leaves its reason for
// brp_last_restore_error. The writer checks every write and the close: a
// file cut short by a full disk is a failure, not a binfile.
#include "dumper.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "crc32.h"
#include "region.h"
#include "region_alloc.h"
#include "unaligned.h"

static_assert(std::endian::native == std::endian::little,
              "images hold little-endian words in host order");

namespace {

// Everything the CRC and the reader's indexes count is a signed 32-bit
// quantity, so no image may reach 2 GiB or hold 2^31 records.
constexpr uint64_t max_image_size = INT32_MAX;
constexpr uint64_t max_relocations = INT32_MAX;

// Process-wide, like every state of the readers: one thread per process.
brp_restore_error g_last_restore_error = BRP_RESTORE_NONE;
int g_last_restore_errno = 0;

// Records the reason of a failed restore; for `return fail(...)`.
std::nullptr_t fail(brp_restore_error why) {
    brp_set_restore_error(why);
    return nullptr;
}

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool read_exact(FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

// The writer's file: every write is checked, and once one has failed
// nothing more is written, so the first failure decides the result.
class checked_writer {
public:
    explicit checked_writer(FILE* f) : f_(f) {}
    void write(const void* data, size_t n) {
        if (ok_ && n > 0 && std::fwrite(data, 1, n, f_) != n) ok_ = false;
    }
    bool ok() const { return ok_; }

private:
    FILE* f_;
    bool ok_ = true;
};

// A buffer from the allocate callback, handed to the release callback
// unless the restore succeeds and the caller takes it.
class restore_buffer {
public:
    restore_buffer(void* data, brp_release_cb release) : data_(data), release_(release) {}
    restore_buffer(const restore_buffer&) = delete;
    restore_buffer& operator=(const restore_buffer&) = delete;
    ~restore_buffer() {
        if (data_ != nullptr && release_ != nullptr) release_(data_);
    }
    uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
    void* take() {
        void* d = data_;
        data_ = nullptr;
        return d;
    }

private:
    void* data_;
    brp_release_cb release_;
};

// The relocation scan over the first build `a` and the second build `b`,
// both `n` bytes. Calls visit(position, target) for every word of `a` that
// holds an address inside `a` where the builds differ, in increasing order
// of position.
//
// A differing byte may be any byte of an address but its top one, so the
// word may start up to 6 bytes before it. A candidate that would start
// inside the word just recorded is not tried: two overlapping records
// would corrupt each other when applied.
//
// Most of two builds is equal, so equal bytes are passed over eight at a
// time; that only jumps to the next differing byte, which is where the
// byte-at-a-time walk would stop too.
template <class Visit>
void scan_relocations(const uint8_t* a, const uint8_t* b, uint64_t n, Visit&& visit) {
    const uint8_t* end = a + n;
    uint64_t free_from = 0;  // first position not covered by a record
    uint64_t pos = 0;
    while (pos < n) {
        if (n - pos >= 8) {
            const uint64_t diff = orvo_load_u64(a + pos) ^ orvo_load_u64(b + pos);
            if (diff == 0) {
                pos += 8;
                continue;
            }
            // Little-endian: the lowest set bit is in the first differing byte.
            pos += static_cast<uint64_t>(std::countr_zero(diff)) / 8;
        } else if (a[pos] == b[pos]) {
            ++pos;
            continue;
        }
        bool found = false;
        for (uint64_t d = 0; d <= 6 && d <= pos && pos - d >= free_from; ++d) {
            const uint64_t start = pos - d;
            const int64_t target = get_offset(a + start, a, end, 8);
            if (target >= 0) {
                visit(start, static_cast<uint64_t>(target));
                free_from = start + 8;
                pos = start + 8;
                found = true;
                break;
            }
        }
        if (!found) ++pos;
    }
}

}  // namespace

// Forward scrambling, in place: each byte is mixed with the two scrambled
// bytes before it, so a single changed byte spreads along the chain.
void brp_scramble(uint8_t* data, uint64_t size, uint8_t key) {
    if (size > 0) data[0] ^= key;
    if (size > 1) data[1] ^= key;
    for (uint64_t i = 2; i < size; ++i) data[i] ^= data[i - 1] ^ data[i - 2] ^ key;
}

// Backward unscrambling, in place. Going down from the last byte, the two
// bytes below the current one are still scrambled, which is what each
// step needs; that also makes the steps independent of each other, so
// eight of them are done per word.
void brp_unscramble(uint8_t* data, uint64_t size, uint8_t key) {
    const uint64_t keys = 0x0101010101010101ull * key;
    uint64_t i = size;  // bytes [i, size) are plain
    while (i >= 10) {
        const uint64_t s0 = orvo_load_u64(data + i - 8);
        const uint64_t s1 = orvo_load_u64(data + i - 9);
        const uint64_t s2 = orvo_load_u64(data + i - 10);
        orvo_store_u64(data + i - 8, s0 ^ s1 ^ s2 ^ keys);
        i -= 8;
    }
    while (i > 2) {
        --i;
        data[i] ^= data[i - 1] ^ data[i - 2] ^ key;
    }
    if (i > 1) data[1] ^= key;
    if (i > 0) data[0] ^= key;
}

// candidate: a word to test; [start, end): the region; width: bytes of the
// word, at most 8. Result: the offset from start of the address that the
// word holds, or -1 when the word does not lie wholly before end (a word
// that ends exactly at end does not count) or its address is outside the
// region.
int64_t get_offset(const uint8_t* candidate, const uint8_t* start, const uint8_t* end,
                   uint32_t width) {
    if (width > 8) return -1;
    const auto c = reinterpret_cast<uintptr_t>(candidate);
    const auto s = reinterpret_cast<uintptr_t>(start);
    const auto e = reinterpret_cast<uintptr_t>(end);
    if (c < s || c >= e || e - c <= width) return -1;
    uint64_t address = 0;
    std::memcpy(&address, candidate, width);  // little-endian, zero-extended
    if (address < s || address >= e) return -1;
    return static_cast<int64_t>(address - s);
}

// first, second: the same build in two regions of one size; path: the file
// to create; key: the scramble key. Result: 0 on success and for an
// uninitialised first region (no file then); -1 when the file cannot be
// created, written or closed, or the two regions cannot form an image.
// `first` is scrambled in place: afterwards its memory is only fit to be
// released.
int brp_dump_area(void* first, void* second, const char* path, uint8_t key) {
    const uint64_t size = brp_get_region_size(first);
    if (size == 0) return 0;
    if (size > max_image_size || second == nullptr || brp_get_region_size(second) != size)
        return -1;
    auto* a = static_cast<uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);

    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return -1;
    checked_writer out(f);

    binfile_header header{};
    header.tag = BINFILE_TAG;
    header.size = size;
    header.crc = orvo_crc32(a, static_cast<int32_t>(size), 0);
    scan_relocations(a, b, size, [&](uint64_t, uint64_t) { ++header.relocation_count; });
    out.write(&header, sizeof header);

    scan_relocations(a, b, size, [&](uint64_t position, uint64_t target) {
        binfile_relocation record{};
        record.position = position;
        record.target = target;
        out.write(&record, sizeof record);
    });

    brp_scramble(a, size, key);
    out.write(a, size);
    // Most of the file may still sit in the stream's buffer: a full disk
    // often shows only when the close writes it out.
    const bool closed = std::fclose(f) == 0;
    return out.ok() && closed ? 0 : -1;
}

// path: a binfile; key: the scramble key; allocate(size, allocate_arg):
// the buffer to restore into; release(buffer): gives it back on failure.
// Result: the restored region, owned by the caller, or null.
void* brp_restore_dump_ex(const char* path, uint8_t key, brp_alloc_cb allocate,
                          void* allocate_arg, brp_release_cb release) {
    brp_set_restore_error(BRP_RESTORE_NONE);
    if (path == nullptr || allocate == nullptr) return fail(BRP_RESTORE_ARGUMENT);
    file_ptr file(std::fopen(path, "rb"));
    if (!file) return fail(BRP_RESTORE_OPEN);
    FILE* f = file.get();
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return fail(BRP_RESTORE_NOT_REGULAR);

    binfile_header header;
    if (!read_exact(f, &header, sizeof header)) return fail(BRP_RESTORE_SHORT_READ);
    if (header.tag != BINFILE_TAG) return fail(BRP_RESTORE_TAG);
    if (header.size == 0 || header.crc == 0) return fail(BRP_RESTORE_HEADER);
    if (header.size > max_image_size || header.relocation_count > max_relocations)
        return fail(BRP_RESTORE_SIZE_LIMIT);
    const uint64_t size = header.size;
    const uint64_t count = header.relocation_count;
    const uint64_t records_bytes = count * sizeof(binfile_relocation);

    // A file that cannot hold what its header announces is refused before
    // a buffer of the announced size is asked for.
    if (static_cast<uint64_t>(st.st_size) != sizeof header + records_bytes + size)
        return fail(BRP_RESTORE_FILE_SIZE);
    if (std::fseek(f, static_cast<long>(records_bytes), SEEK_CUR) != 0) return fail(BRP_RESTORE_SEEK);

    restore_buffer buffer(allocate(size, allocate_arg), release);
    uint8_t* const content = buffer.bytes();
    if (content == nullptr) return fail(BRP_RESTORE_ALLOCATION);
    if (!read_exact(f, content, size)) return fail(BRP_RESTORE_SHORT_READ);
    if (std::fseek(f, static_cast<long>(sizeof header), SEEK_SET) != 0) return fail(BRP_RESTORE_SEEK);

    brp_unscramble(content, size, key);
    if (orvo_crc32(content, static_cast<int32_t>(size), 0) != header.crc) return fail(BRP_RESTORE_CRC);
    // The region must agree with the file about its size, or allocations in
    // the restored region would run past the buffer.
    if (size < sizeof(brp_region_header) ||
        orvo_load_u64(content + offsetof(brp_region_header, region_size)) != size)
        return fail(BRP_RESTORE_REGION);

    // The header words in front of the rover (algorithm, mark, size) hold
    // no address, so no record may touch them: one that did would undo the
    // size check above.
    constexpr uint64_t first_relocatable = offsetof(brp_region_header, rover);

    // Records are read in batches, not one library call each.
    const uintptr_t base = reinterpret_cast<uintptr_t>(content);
    binfile_relocation batch[256];
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min<uint64_t>(count - done, std::size(batch));
        if (!read_exact(f, batch, n * sizeof batch[0])) return fail(BRP_RESTORE_SHORT_READ);
        for (uint64_t i = 0; i < n; ++i) {
            const binfile_relocation& record = batch[i];
            if (record.position < first_relocatable || record.position > size - 8 || record.target >= size)
                return fail(BRP_RESTORE_RELOCATION);
            orvo_store_u64(content + record.position, base + record.target);
        }
        done += n;
    }
    return buffer.take();
}

void* brp_restore_dump(const char* path, uint8_t key) {
    return brp_restore_dump_ex(path, key, stateless_calloc, nullptr, std::free);
}

void* stateless_calloc(uint64_t size, void* /*arg*/) { return std::calloc(1, size); }

brp_restore_error brp_last_restore_error(void) { return g_last_restore_error; }

int brp_last_restore_errno(void) { return g_last_restore_errno; }

void brp_set_restore_error(brp_restore_error error) {
    g_last_restore_error = error;
    g_last_restore_errno = 0;
}

void brp_set_restore_errno(int error_number) { g_last_restore_errno = error_number; }

const char* brp_restore_error_text(brp_restore_error error) {
    switch (error) {
    case BRP_RESTORE_NONE: return "none";
    case BRP_RESTORE_ARGUMENT: return "bad argument";
    case BRP_RESTORE_OPEN: return "cannot open";
    case BRP_RESTORE_NOT_REGULAR: return "not a regular file";
    case BRP_RESTORE_SHORT_READ: return "short read";
    case BRP_RESTORE_TAG: return "wrong tag";
    case BRP_RESTORE_HEADER: return "bad header field";
    case BRP_RESTORE_SIZE_LIMIT: return "size beyond limits";
    case BRP_RESTORE_FILE_SIZE: return "file length disagrees with header";
    case BRP_RESTORE_SEEK: return "seek failed";
    case BRP_RESTORE_ALLOCATION: return "no buffer";
    case BRP_RESTORE_CRC: return "CRC mismatch";
    case BRP_RESTORE_REGION: return "region header disagrees";
    case BRP_RESTORE_RELOCATION: return "relocation out of range";
    case BRP_RESTORE_MAP: return "mapping failed";
    case BRP_RESTORE_ADDRESS: return "address range not free";
    }
    return "unknown";
}
