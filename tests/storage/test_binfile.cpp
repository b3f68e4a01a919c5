// Binfile writer and reader.
//
// Images are built through the allocator twice, in two heap buffers at
// different (and unaligned) addresses, as the tool does. The files are
// checked by a decoder written here from the file layout alone, with its
// own CRC and its own unscrambler, so a fault shared by the writer and the
// reader cannot hide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "binfile_decoder.h"
#include "temp_dir.h"
#include "dumper.h"
#include "region_alloc.h"

namespace {

using namespace binfile_decoder;

// ---------------------------------------------------------------------------
// Files and buffers.

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const uint8_t* data, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    write_bytes(path, data.data(), data.size());
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using HeapPtr = std::unique_ptr<uint8_t, FreeDeleter>;

// A heap block holding a region at a chosen misalignment.
class HeapRegion {
public:
    HeapRegion(uint64_t size, size_t misalign)
        : storage_(static_cast<uint8_t*>(std::calloc(1, size + 32))),
          region_(storage_.get() + misalign) {}
    uint8_t* get() const { return region_; }

private:
    HeapPtr storage_;
    uint8_t* region_;
};

// ---------------------------------------------------------------------------
// The fixture image.

constexpr uint64_t image_size = 1024;
constexpr uint64_t root_magic = 0x1122334455667788ull;
constexpr int node_count = 5;
const char* const title_text = "binfile fixture";

// Packed records of the fixture; region data is never aligned.
struct __attribute__((packed)) Node {
    Node* next;
    uint32_t value;
    char* label;
};
struct __attribute__((packed)) Root {
    uint64_t magic;
    char* title;
    Node* head;
    void* outside;       // an address before the region
    void* one_past_end;  // the address just past the region
};

// One build of the fixture, the same allocations in the same order
// wherever it runs. Returns the offset -> target of every word that holds
// an address inside the region and ends before its end: what the writer
// has to find.
std::map<uint64_t, uint64_t> build_fixture(uint8_t* r) {
    std::map<uint64_t, uint64_t> words;
    // Notes the word at `where` if it is one the writer must record.
    auto note_word = [&](const uint8_t* where) {
        const uint64_t pos = addr(where) - addr(r);
        const uint64_t value = get64(where);
        if (value >= addr(r) && value < addr(r) + image_size && pos + 8 < image_size)
            words[pos] = value - addr(r);
    };
    auto store_ptr = [&](uint8_t* where, const void* value) {
        std::memcpy(where, &value, sizeof value);
        note_word(where);
    };
    EXPECT_EQ(brp_malloc_init2(r, image_size), 0);
    EXPECT_EQ(brp_make_pointers_table(r, 4), 0);
    auto* junk = static_cast<uint8_t*>(brp_malloc(r, 40));
    std::memset(junk, 0x5A, 40);
    auto* root = static_cast<uint8_t*>(brp_calloc(r, 1, sizeof(Root)));
    char* title = brp_strdup(r, title_text);
    std::memcpy(root + offsetof(Root, magic), &root_magic, 8);
    store_ptr(root + offsetof(Root, title), title);

    uint8_t* prev_next = root + offsetof(Root, head);
    std::vector<void*> scratch;
    for (int i = 0; i < node_count; ++i) {
        auto* node = static_cast<uint8_t*>(brp_calloc(r, 1, sizeof(Node)));
        const std::string label = "node-" + std::to_string(i);
        char* text = brp_strdup(r, label.c_str());
        const uint32_t value = 1000u + static_cast<uint32_t>(i);
        std::memcpy(node + offsetof(Node, value), &value, 4);
        store_ptr(node + offsetof(Node, label), text);
        store_ptr(prev_next, node);
        prev_next = node + offsetof(Node, next);
        scratch.push_back(brp_malloc(r, 7));
        std::memset(scratch.back(), 0xC3, 7);
    }
    brp_free(r, junk);
    brp_free(r, scratch[2]);
    // Differ between the builds, but hold no address inside the region.
    store_ptr(root + offsetof(Root, outside), r - 1);
    store_ptr(root + offsetof(Root, one_past_end), r + image_size);

    void** table;
    std::memcpy(&table, r + table_field, sizeof table);
    brp_set_pointer_to_number(r, 0, root);
    brp_set_pointer_to_number(r, 1, title);
    brp_set_pointer_to_number(r, 3, brp_get_pointer_with_number(r, 0));
    for (int slot : {0, 1, 3}) note_word(reinterpret_cast<uint8_t*>(table) + 8 * slot);

    // The last chunk takes all the room that is left, so its last word ends
    // exactly at the region end; an address there is not a relocation.
    brp_chunk_header* rest = brp_get_next_elem(r);
    uint64_t rest_size;
    std::memcpy(&rest_size, reinterpret_cast<uint8_t*>(rest) + 2, 8);
    EXPECT_GE(rest_size, 16u);
    auto* tail = static_cast<uint8_t*>(brp_malloc(r, rest_size));
    EXPECT_EQ(addr(tail) + rest_size, addr(r) + image_size);
    store_ptr(tail + rest_size - 8, r + 100);

    // The allocator's own addresses: the rover (wrapped to the first chunk
    // by the last allocation) and the pointers table.
    note_word(r + rover_field);
    note_word(r + table_field);
    EXPECT_TRUE(words.count(rover_field) && words.count(table_field));
    return words;
}

struct Fixture {
    std::vector<uint8_t> plain;              // the first build as written
    uintptr_t base = 0;                      // where the first build lived
    std::map<uint64_t, uint64_t> addresses;  // position -> target expected
    std::vector<uint8_t> file;
};

// Builds the fixture twice and writes its binfile to path. The builds go
// into two heap blocks, or, with a distance, into one block that far
// apart: a distance that is a multiple of 256^k makes the two builds'
// addresses agree in their k low bytes.
Fixture write_fixture(const std::string& path, uint64_t distance = 0) {
    Fixture fx;
    HeapRegion first(distance + image_size, 3), second_block(distance ? 0 : image_size, 13);
    uint8_t* const a = first.get();
    uint8_t* const b = distance ? a + distance : second_block.get();
    fx.addresses = build_fixture(a);
    const auto second = build_fixture(b);
    EXPECT_EQ(fx.addresses.size(), second.size());
    fx.plain.assign(a, a + image_size);
    fx.base = addr(a);
    EXPECT_EQ(brp_dump_area(a, b, path.c_str(), key), 0);
    fx.file = read_bytes(path);
    return fx;
}

// ---------------------------------------------------------------------------
// A counting allocator for the reader's callbacks. It hands out memory that
// is not zeroed, so the reader cannot lean on a zeroed buffer.

struct AllocStats {
    int calls = 0;
    int granted = 0;
    int releases = 0;
    bool fail = false;
    bool foreign_release = false;
    void* given = nullptr;
};
AllocStats* current_stats = nullptr;

void* counting_alloc(uint64_t size, void* arg) {
    auto* st = static_cast<AllocStats*>(arg);
    ++st->calls;
    if (st->fail) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) return nullptr;
    std::memset(p, 0xCD, size);
    ++st->granted;
    st->given = p;
    return p;
}

void counting_release(void* p) {
    ++current_stats->releases;
    if (p != current_stats->given) current_stats->foreign_release = true;
    std::free(p);
}

HeapPtr restore_counted(const std::string& path, AllocStats& st) {
    current_stats = &st;
    void* r = brp_restore_dump_ex(path.c_str(), key, counting_alloc, &st, counting_release);
    current_stats = nullptr;
    return HeapPtr(static_cast<uint8_t*>(r));
}

// The reader refuses the file, asks for at most one buffer and gives back
// exactly the buffer it got.
void expect_refused(const std::string& path, const std::string& what, bool before_alloc = false) {
    AllocStats st;
    HeapPtr r = restore_counted(path, st);
    EXPECT_EQ(r.get(), nullptr) << what;
    EXPECT_LE(st.calls, 1) << what;
    EXPECT_EQ(st.releases, st.granted) << what;
    EXPECT_FALSE(st.foreign_release) << what;
    if (before_alloc) {
        EXPECT_EQ(st.calls, 0) << what;
    }
}

HeapPtr expect_restored(const std::string& path, const std::string& what) {
    AllocStats st;
    HeapPtr r = restore_counted(path, st);
    EXPECT_NE(r.get(), nullptr) << what;
    EXPECT_EQ(st.calls, 1) << what;
    EXPECT_EQ(st.releases, 0) << what;
    if (r) {
        EXPECT_EQ(r.get(), st.given) << what;
    }
    return r;
}

class BinfileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

// ---------------------------------------------------------------------------
// Scrambler and relocation test.

TEST(Scramble, MatchesChainAndRoundTrips) {
    std::mt19937 rng(11);
    for (uint8_t k : {key, uint8_t{0}, uint8_t{0xFF}}) {
        for (size_t n : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 11u, 17u, 18u, 64u, 1001u}) {
            std::vector<uint8_t> plain(n);
            for (auto& byte : plain) byte = static_cast<uint8_t>(rng());
            std::vector<uint8_t> data = plain;
            brp_scramble(data.data(), n, k);
            EXPECT_EQ(data, reference_scramble(plain, k)) << "length " << n << " key " << int(k);
            brp_unscramble(data.data(), n, k);
            EXPECT_EQ(data, plain) << "length " << n << " key " << int(k);
        }
    }
}

TEST(GetOffset, WordMustLieInsideAndPointInside) {
    alignas(8) uint8_t buf[64] = {};
    const uint8_t* start = buf + 8;
    const uint8_t* end = buf + 56;  // a 48-byte region
    constexpr int64_t none = INT64_MIN;  // the stored value is start - 1
    struct Case {
        const char* what;
        int candidate;   // offset from start
        int64_t value;   // offset from start of the stored address
        uint32_t width;
        int64_t expected;
    };
    const Case cases[] = {
        {"address of the start", 0, 0, 8, 0},
        {"unaligned word, address inside", 3, 21, 8, 21},
        {"last byte of the region", 0, 47, 8, 47},
        {"one past the region end", 0, 48, 8, -1},
        {"one before the region start", 0, none, 8, -1},
        {"word ending one byte before the end", 39, 5, 8, 5},
        {"word ending exactly at the end", 40, 5, 8, -1},
        {"word running past the end", 44, 5, 8, -1},
        {"candidate before the region", -1, 5, 8, -1},
        {"width over 8", 0, 5, 9, -1},
    };
    for (const Case& c : cases) {
        std::memset(buf, 0, sizeof buf);
        uint8_t* cand = buf + 8 + c.candidate;
        const uintptr_t value = c.value == none ? addr(start) - 1 : addr(start) + c.value;
        const size_t room = std::min<size_t>(8, sizeof buf - static_cast<size_t>(cand - buf));
        std::memcpy(cand, &value, room);
        EXPECT_EQ(get_offset(cand, start, end, c.width), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The writer.

TEST_F(BinfileTest, RecordsEveryInRegionAddressWord) {
    // Separate blocks, then builds whose addresses differ first in byte 0,
    // 1, 2 or 3 of each word, so the scan has to back off to find where a
    // word starts.
    const uint64_t distances[] = {0, image_size + 10, 1u << 12, 1u << 16, 1u << 24};
    for (uint64_t distance : distances) {
        SCOPED_TRACE("distance " + std::to_string(distance));
        const Fixture fx = write_fixture(file("image.bin"), distance);
        Decoded d;
        ASSERT_TRUE(decode_binfile(fx.file, &d));
        EXPECT_EQ(d.size, image_size);
        EXPECT_EQ(d.plain, fx.plain) << "content is the first build as it stood";

        std::map<uint64_t, uint64_t> found;
        for (const Record& r : d.records) found[r.position] = r.target;
        EXPECT_EQ(found, fx.addresses);
        // What a record names is what the word held in the writing process.
        for (const Record& r : d.records)
            EXPECT_EQ(get64(&d.plain[r.position]), fx.base + r.target) << "at " << r.position;
        EXPECT_TRUE(check_region_layout(d.plain, fx.base));
    }
}

// An address word followed by bytes that, read one byte earlier, also look
// like an address inside the region: a record there would overlap the one
// before and corrupt it when applied.
TEST_F(BinfileTest, NoRecordOverlapsThePreviousOne) {
    constexpr uint64_t size = 512;
    HeapRegion a(size, 5), b(size, 6);
    uint64_t q = 0;
    for (uint8_t* r : {a.get(), b.get()}) {
        ASSERT_EQ(brp_malloc_init2(r, size), 0);
        auto* c = static_cast<uint8_t*>(brp_malloc(r, 32));
        q = addr(c) - addr(r);
        put64(c, addr(r) + 200);
    }
    // In the first build, bytes q+7..q+14 read as an address inside the
    // region (the address word's top byte is 0); bytes q+8..q+15 do not.
    const uintptr_t lure = addr(a.get()) + ((256 - (addr(a.get()) & 0xFF)) & 0xFF);
    put64(a.get() + q + 8, lure >> 8);
    a.get()[q + 15] = 0xFF;
    std::memcpy(b.get() + q + 8, a.get() + q + 8, 8);
    b.get()[q + 8] ^= 1;
    ASSERT_EQ(get_offset(a.get() + q + 7, a.get(), a.get() + size, 8),
              static_cast<int64_t>(lure - addr(a.get())));

    const std::vector<uint8_t> plain(a.get(), a.get() + size);
    const std::string path = file("overlap.bin");
    ASSERT_EQ(brp_dump_area(a.get(), b.get(), path.c_str(), key), 0);
    Decoded d;
    ASSERT_TRUE(decode_binfile(read_bytes(path), &d));
    std::vector<uint64_t> positions;
    for (const Record& r : d.records) positions.push_back(r.position);
    EXPECT_EQ(positions, (std::vector<uint64_t>{rover_field, q}));

    HeapPtr restored = expect_restored(path, "overlap");
    ASSERT_NE(restored.get(), nullptr);
    EXPECT_EQ(get64(restored.get() + q), addr(restored.get()) + 200);
    EXPECT_EQ(0, std::memcmp(restored.get() + q + 8, plain.data() + q + 8, 8));
}

TEST_F(BinfileTest, WriterRefusals) {
    // An uninitialised region: nothing to write, and no file.
    std::vector<uint8_t> blank(256), other(256);
    const std::string none = file("none.bin");
    EXPECT_EQ(brp_dump_area(blank.data(), other.data(), none.c_str(), key), 0);
    EXPECT_FALSE(std::filesystem::exists(none));

    HeapRegion a(image_size, 1), b(image_size, 2), small(image_size / 2, 3);
    build_fixture(a.get());
    build_fixture(b.get());
    ASSERT_EQ(brp_malloc_init2(small.get(), image_size / 2), 0);
    // Builds of different sizes cannot be compared.
    const std::string mismatch = file("mismatch.bin");
    EXPECT_EQ(brp_dump_area(a.get(), small.get(), mismatch.c_str(), key), -1);
    EXPECT_FALSE(std::filesystem::exists(mismatch));
    // A file that cannot be created.
    EXPECT_EQ(brp_dump_area(a.get(), b.get(), file("no-such-dir/x.bin").c_str(), key), -1);
}

// ---------------------------------------------------------------------------
// The reader.

TEST_F(BinfileTest, RestoreRelocatesIntoTheNewBuffer) {
    const std::string path = file("image.bin");
    const Fixture fx = write_fixture(path);
    HeapPtr owned(static_cast<uint8_t*>(brp_restore_dump(path.c_str(), key)));
    ASSERT_NE(owned.get(), nullptr);
    uint8_t* r = owned.get();
    auto inside = [&](const void* p) {
        return addr(p) >= addr(r) && addr(p) < addr(r) + image_size;
    };

    EXPECT_EQ(brp_get_region_size(r), image_size);
    auto* root = static_cast<uint8_t*>(brp_get_pointer_with_number(r, 0));
    ASSERT_TRUE(inside(root));
    EXPECT_EQ(get64(root + offsetof(Root, magic)), root_magic);
    const auto* title = reinterpret_cast<const char*>(get64(root + offsetof(Root, title)));
    ASSERT_TRUE(inside(title));
    EXPECT_STREQ(title, title_text);
    EXPECT_EQ(brp_get_pointer_with_number(r, 1), title);
    EXPECT_EQ(brp_get_pointer_with_number(r, 3), root);

    auto* node = reinterpret_cast<uint8_t*>(get64(root + offsetof(Root, head)));
    for (int i = 0; i < node_count; ++i) {
        ASSERT_TRUE(inside(node)) << "node " << i;
        EXPECT_EQ(get32(node + offsetof(Node, value)), 1000u + i);
        const auto* label = reinterpret_cast<const char*>(get64(node + offsetof(Node, label)));
        ASSERT_TRUE(inside(label));
        EXPECT_EQ(std::string(label), "node-" + std::to_string(i));
        node = reinterpret_cast<uint8_t*>(get64(node + offsetof(Node, next)));
    }
    EXPECT_EQ(node, nullptr);
    // Addresses outside the region stay as the writer had them.
    EXPECT_EQ(get64(root + offsetof(Root, outside)), fx.base - 1);
    EXPECT_EQ(get64(root + offsetof(Root, one_past_end)), fx.base + image_size);
    EXPECT_EQ(get64(r + image_size - 8), fx.base + 100);

    // The allocator carries on in the restored region: the freed chunks
    // are there to be reused.
    void* more = brp_malloc(r, 30);
    EXPECT_TRUE(inside(more));
}

TEST_F(BinfileTest, TwoRestoresDifferOnlyInRelocatedWords) {
    const std::string path = file("image.bin");
    const Fixture fx = write_fixture(path);
    Decoded d;
    ASSERT_TRUE(decode_binfile(fx.file, &d));
    HeapPtr one = expect_restored(path, "first restore");
    HeapPtr two = expect_restored(path, "second restore");
    ASSERT_TRUE(one && two);

    std::vector<bool> relocated(image_size, false);
    for (const Record& rec : d.records) {
        std::fill_n(relocated.begin() + static_cast<std::ptrdiff_t>(rec.position), 8, true);
        EXPECT_EQ(get64(one.get() + rec.position), addr(one.get()) + rec.target);
        EXPECT_EQ(get64(two.get() + rec.position), addr(two.get()) + rec.target);
    }
    for (uint64_t i = 0; i < image_size; ++i) {
        if (relocated[i]) continue;
        EXPECT_EQ(one.get()[i], fx.plain[i]) << "byte " << i;
        EXPECT_EQ(two.get()[i], fx.plain[i]) << "byte " << i;
    }
}

// Against a byte copy of itself a build shows no differences: no records,
// and the restore is the first build byte for byte, addresses and all.
TEST_F(BinfileTest, NoRelocationsRestoresByteExact) {
    HeapRegion a(image_size, 7);
    build_fixture(a.get());
    std::vector<uint8_t> copy(a.get(), a.get() + image_size);
    const std::vector<uint8_t> plain = copy;
    const std::string path = file("flat.bin");
    ASSERT_EQ(brp_dump_area(a.get(), copy.data(), path.c_str(), key), 0);
    Decoded d;
    ASSERT_TRUE(decode_binfile(read_bytes(path), &d));
    EXPECT_TRUE(d.records.empty());

    HeapPtr r = expect_restored(path, "no relocations");
    ASSERT_NE(r.get(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.get(), r.get() + image_size), plain);
}

TEST_F(BinfileTest, EveryTruncationIsRefused) {
    const Fixture fx = write_fixture(file("image.bin"));
    const std::string cut = file("cut.bin");
    for (size_t n = 0; n < fx.file.size(); ++n) {
        write_bytes(cut, fx.file.data(), n);
        expect_refused(cut, "cut at " + std::to_string(n));
    }
}

TEST_F(BinfileTest, EveryChangedHeaderOrContentByteIsRefused) {
    const Fixture fx = write_fixture(file("image.bin"));
    const size_t content = fx.file.size() - image_size;
    const std::string bad = file("bad.bin");
    for (size_t i = 0; i < fx.file.size(); ++i) {
        if (i >= header_bytes && i < content) continue;  // relocation records
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::vector<uint8_t> f = fx.file;
            f[i] ^= flip;
            write_bytes(bad, f);
            expect_refused(bad, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
        }
    }
}

// The CRC covers only the content: a record changed to another word inside
// the buffer is applied, one pointing outside it is refused.
TEST_F(BinfileTest, RelocationRecordsAreCheckedAgainstTheBuffer) {
    const Fixture fx = write_fixture(file("image.bin"));
    Decoded d;
    ASSERT_TRUE(decode_binfile(fx.file, &d));
    const uint64_t n = image_size;
    struct Case {
        const char* what;
        uint64_t position;
        uint64_t target;
        bool accepted;
    };
    const Case cases[] = {
        {"moved to another word", 100, 5, true},
        {"word ending at the buffer end", n - 8, 0, true},
        {"last byte as target", 100, n - 1, true},
        {"word running past the end", n - 7, 0, false},
        {"word at the end", n, 0, false},
        {"position wrapping around", UINT64_MAX - 3, 0, false},
        {"target at the end", 100, n, false},
        {"target far out", 100, UINT64_MAX, false},
    };
    const std::string path = file("records.bin");
    for (size_t which : {size_t{0}, d.records.size() - 1}) {
        for (const Case& c : cases) {
            std::vector<uint8_t> f = fx.file;
            put64(&f[header_bytes + record_bytes * which], c.position);
            put64(&f[header_bytes + record_bytes * which + 8], c.target);
            write_bytes(path, f);
            const std::string what = std::string(c.what) + ", record " + std::to_string(which);
            if (!c.accepted) {
                expect_refused(path, what);
                continue;
            }
            HeapPtr r = expect_restored(path, what);
            if (r) {
                EXPECT_EQ(get64(r.get() + c.position), addr(r.get()) + c.target) << what;
            }
        }
    }
}

// Changing record bytes at random may or may not leave a usable file; it
// must never make the reader write outside its buffer or lose the buffer.
TEST_F(BinfileTest, ChangedRecordBytesNeverEscapeTheBuffer) {
    const Fixture fx = write_fixture(file("image.bin"));
    const size_t content = fx.file.size() - image_size;
    const std::string path = file("records.bin");
    for (size_t i = header_bytes; i < content; ++i) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
            std::vector<uint8_t> f = fx.file;
            f[i] ^= flip;
            write_bytes(path, f);
            AllocStats st;
            HeapPtr r = restore_counted(path, st);
            EXPECT_EQ(st.calls, 1);
            EXPECT_EQ(st.releases, r ? 0 : 1) << "byte " << i;
        }
    }
}

TEST_F(BinfileTest, CraftedHeadersAreRefused) {
    const Fixture fx = write_fixture(file("image.bin"));
    Decoded d;
    ASSERT_TRUE(decode_binfile(fx.file, &d));
    const std::string path = file("crafted.bin");
    auto with = [&](auto&& change) {
        std::vector<uint8_t> f = fx.file;
        change(f);
        write_bytes(path, f);
    };
    const uint64_t count = d.records.size();

    with([](auto& f) { f[0] = 0; });
    expect_refused(path, "zero tag", true);
    with([](auto& f) { put64(&f[1], 0); });
    expect_refused(path, "zero size", true);
    with([](auto& f) { put32(&f[9], 0); });
    expect_refused(path, "zero CRC", true);
    with([](auto& f) { put32(&f[9], get32(&f[9]) + 1); });
    expect_refused(path, "wrong CRC");
    // Sizes the writer cannot produce are refused before any allocation.
    with([](auto& f) { put64(&f[1], uint64_t{1} << 31); });
    expect_refused(path, "size of 2 GiB", true);
    with([](auto& f) { put64(&f[1], UINT64_MAX); });
    expect_refused(path, "size of 2^64 - 1", true);
    with([](auto& f) { put64(&f[13], uint64_t{1} << 31); });
    expect_refused(path, "2^31 records", true);
    with([](auto& f) { put64(&f[13], UINT64_MAX / 16 + 2); });
    expect_refused(path, "record count overflowing the skip", true);
    // Sizes that do fit but that the file does not hold.
    with([](auto& f) { put64(&f[1], INT32_MAX); });
    expect_refused(path, "size past the file end", true);
    with([&](auto& f) { put64(&f[13], count + 1); });
    expect_refused(path, "one record more than the file holds", true);
    with([](auto& f) { f.push_back(0); });
    expect_refused(path, "a byte after the content", true);

    // A sound file whose region header disagrees with the file about the
    // region size.
    std::vector<uint8_t> plain = fx.plain;
    put64(&plain[8], image_size * 2);
    std::vector<Record> records = d.records;
    write_bytes(path, encode_binfile(plain, records));
    expect_refused(path, "region size field larger than the content");
    // The same encoder with the real header gives a file the reader takes.
    write_bytes(path, encode_binfile(fx.plain, records));
    EXPECT_NE(expect_restored(path, "re-encoded fixture").get(), nullptr);
}

TEST_F(BinfileTest, MissingFileFailedAllocationAndDirectory) {
    const std::string path = file("image.bin");
    write_fixture(path);
    expect_refused(file("absent.bin"), "missing file", true);
    expect_refused(file(""), "a directory", true);
    EXPECT_EQ(brp_restore_dump(file("absent.bin").c_str(), key), nullptr);

    AllocStats st;
    st.fail = true;
    EXPECT_EQ(restore_counted(path, st).get(), nullptr);
    EXPECT_EQ(st.calls, 1);
    EXPECT_EQ(st.releases, 0);

    // The wrong key unscrambles to other bytes, which the CRC refuses.
    AllocStats wrong_key;
    current_stats = &wrong_key;
    void* r = brp_restore_dump_ex(path.c_str(), static_cast<uint8_t>(key ^ 1), counting_alloc,
                                  &wrong_key, counting_release);
    current_stats = nullptr;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(wrong_key.releases, 1);
}

}  // namespace
