// The fast paths of image building and loading against straightforward
// versions written here from the rules they must keep: the CRC, the
// backward unscramble, the relocation scan of the binfile writer, the
// bulk build of a reverse-ordered set and the pruning of suspicious-file
// lists. Every input is seeded random, with the awkward cases planted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "binfile_decoder.h"
#include "dumper.h"
#include "list_files.h"
#include "orvo.h"
#include "region_alloc.h"
#include "rev_ordered_set_internal.h"
#include "temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(std::mt19937_64& rng, size_t n) {
    bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// ---- CRC -------------------------------------------------------------------

// One bit at a time, top bit first: the definition.
uint32_t bitwise_crc(const uint8_t* p, size_t n, uint32_t reg) {
    for (size_t i = 0; i < n; ++i) {
        reg ^= static_cast<uint32_t>(p[i]) << 24;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 0x80000000u) ? (reg << 1) ^ 0x04C11DB7u : reg << 1;
    }
    return reg;
}

TEST(CrcEquivalence, EveryLengthUpTo4096AtEveryAlignment) {
    std::mt19937_64 rng(101);
    const bytes data = random_bytes(rng, 4096 + 8);
    for (size_t n = 0; n <= 4096; ++n) {
        // Each length at one of the eight alignments, all of them in turn.
        const size_t start = (n + rng()) % 8;
        const auto initial = static_cast<uint32_t>(rng());
        const uint8_t* p = data.data() + start;
        ASSERT_EQ(orvo_crc32(p, static_cast<int32_t>(n), initial), bitwise_crc(p, n, initial))
            << "length " << n << " from offset " << start;
    }
    // Short lengths, where the word loop and the byte tail meet, at every
    // alignment.
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; n <= 40; ++n)
            ASSERT_EQ(orvo_crc32(data.data() + start, static_cast<int32_t>(n), 0), bitwise_crc(data.data() + start, n, 0))
                << "length " << n << " from offset " << start;
}

TEST(CrcEquivalence, ContinuesAcrossAnySplitLikeOnePass) {
    std::mt19937_64 rng(102);
    const bytes data = random_bytes(rng, 3001);
    const uint32_t whole = bitwise_crc(data.data(), data.size(), 0);
    for (int i = 0; i < 200; ++i) {
        const size_t cut = rng() % (data.size() + 1);
        const uint32_t head = orvo_crc32(data.data(), static_cast<int32_t>(cut), 0);
        EXPECT_EQ(orvo_crc32(data.data() + cut, static_cast<int32_t>(data.size() - cut), head), whole) << "cut " << cut;
    }
    // Non-positive lengths read nothing and answer the initial value.
    EXPECT_EQ(orvo_crc32(data.data(), -5, 0x1234u), 0x1234u);
}

// ---- unscramble ---------------------------------------------------------------

// Backward, one byte at a time, in place.
void reference_unscramble(uint8_t* s, size_t n, uint8_t key) {
    for (size_t i = n; i-- > 0;) s[i] ^= (i >= 2 ? s[i - 1] ^ s[i - 2] : 0) ^ key;
}

TEST(UnscrambleEquivalence, RandomBuffersAtEveryAlignment) {
    std::mt19937_64 rng(201);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
    for (int i = 0; i < 100; ++i) lengths.push_back(65 + rng() % 2000);
    lengths.push_back(65536 + 3);
    for (const size_t n : lengths) {
        const size_t start = rng() % 8;
        const auto key = static_cast<uint8_t>(rng());
        bytes buf = random_bytes(rng, n + 16);
        bytes want = buf;
        brp_unscramble(buf.data() + start, n, key);
        reference_unscramble(want.data() + start, n, key);
        ASSERT_EQ(buf, want) << "length " << n << " from offset " << start << " key " << int(key);
    }
}

TEST(UnscrambleEquivalence, UndoesTheForwardScramble) {
    std::mt19937_64 rng(202);
    for (const size_t n : {0u, 1u, 2u, 3u, 9u, 10u, 11u, 17u, 1000u}) {
        const bytes plain = random_bytes(rng, n);
        bytes buf = plain;
        brp_scramble(buf.data(), n, ORVO_SCRAMBLE_KEY);
        EXPECT_EQ(buf, binfile_decoder::reference_scramble(plain, ORVO_SCRAMBLE_KEY)) << n;
        brp_unscramble(buf.data(), n, ORVO_SCRAMBLE_KEY);
        EXPECT_EQ(buf, plain) << n;
    }
}

// ---- relocation scan ---------------------------------------------------------------

using binfile_decoder::Record;

uint64_t load_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void store_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The relocations of two builds, from what the format says they are: the
// builds hold the same content at two bases, so a word holds an address
// exactly where the first build has an address inside its own region and
// the second the same offset from its own base. A word counts only when it
// ends before the region's end, and a record covers its eight bytes, so
// going left to right no word starts inside one already recorded.
std::vector<Record> reference_relocations(const bytes& a, const bytes& b, uint64_t base_a, uint64_t base_b) {
    const uint64_t n = a.size();
    std::vector<Record> out;
    uint64_t p = 0;
    while (p + 8 < n) {
        // Offsets from each base; below the base they wrap to huge values.
        const uint64_t offset_a = load_le(&a[p]) - base_a;
        const uint64_t offset_b = load_le(&b[p]) - base_b;
        if (offset_a < n && offset_a == offset_b) {
            out.push_back({p, offset_a});
            p += 8;
        } else {
            p += 1;
        }
    }
    return out;
}

// Two initialised regions of one size, at unaligned addresses, with the
// same random content behind their headers.
struct RegionPair {
    uint64_t n;
    bytes block_a, block_b;
    uint8_t* a;
    uint8_t* b;
    RegionPair(std::mt19937_64& rng, uint64_t size) : n(size), block_a(size + 8), block_b(size + 8) {
        a = block_a.data() + 1 + rng() % 7;
        b = block_b.data() + rng() % 8;
        brp_malloc_init2(a, n);
        brp_malloc_init2(b, n);
        const bytes fill = random_bytes(rng, n - sizeof(brp_region_header));
        std::memcpy(a + sizeof(brp_region_header), fill.data(), fill.size());
        std::memcpy(b + sizeof(brp_region_header), fill.data(), fill.size());
    }
    uint64_t base_a() const { return reinterpret_cast<uintptr_t>(a); }
    uint64_t base_b() const { return reinterpret_cast<uintptr_t>(b); }
    // An address of offset t in both builds.
    void plant(uint64_t pos, uint64_t t) {
        store_le(a + pos, base_a() + t);
        store_le(b + pos, base_b() + t);
    }
};

// Two builds of one content: addresses anywhere, packed one after the
// other, at the very end, and just outside the region. A build writes each
// word whole, so no two words overlap. Builds that differ in other ways
// (partly overwritten words among them) are the fixed cases of
// OddDifferences below.
void plant_all(std::mt19937_64& rng, RegionPair& r) {
    const uint64_t n = r.n;
    const uint64_t lo = sizeof(brp_region_header);
    std::vector<bool> taken(n, false);
    // Claims `span` bytes from `p` when they are all still free.
    auto claim = [&](uint64_t p, uint64_t span) {
        for (uint64_t i = p; i < p + span; ++i)
            if (taken[i]) return false;
        for (uint64_t i = p; i < p + span; ++i) taken[i] = true;
        return true;
    };
    // A free position with `span` bytes behind it inside the region (n >= 128),
    // or n when a few tries find none.
    auto free_pos = [&](uint64_t span) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const uint64_t p = lo + rng() % (n - lo - span);
            if (claim(p, span)) return p;
        }
        return n;
    };
    const int words = 4 + static_cast<int>(rng() % 24);
    for (int i = 0; i < words; ++i) {
        const uint64_t t = rng() % n;
        switch (rng() % 5) {
            case 0:
            case 1:
                if (const uint64_t p = free_pos(8); p < n) r.plant(p, t);
                break;
            case 2:  // a run of adjacent words
                if (const uint64_t p = free_pos(40); p < n)
                    for (uint64_t k = 0; k < 5; ++k) r.plant(p + 8 * k, rng() % n);
                break;
            case 3:  // out of the region: one past the end, or farther
                if (const uint64_t p = free_pos(8); p < n) {
                    const uint64_t past = n + (rng() % 2 == 0 ? 0 : rng() % 4096);
                    store_le(r.a + p, r.base_a() + past);
                    store_le(r.b + p, r.base_b() + past);
                }
                break;
            case 4:  // at the end: ending exactly there, or one byte before
                if (const uint64_t p = n - 8 - rng() % 2; claim(p, 8)) r.plant(p, t);
                break;
        }
    }
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RelocationScanEquivalence, RandomRegionPairsWithPlantedWords) {
    TempDir dir;
    std::mt19937_64 rng(301);
    for (int round = 0; round < 300; ++round) {
        const uint64_t n = 128 + rng() % (round < 150 ? 400 : 6000);
        RegionPair r(rng, n);
        plant_all(rng, r);
        const bytes a(r.a, r.a + n), b(r.b, r.b + n);
        const std::vector<Record> want = reference_relocations(a, b, r.base_a(), r.base_b());

        const std::string path = dir.file("scan.bin");
        ASSERT_EQ(brp_dump_area(r.a, r.b, path.c_str(), ORVO_SCRAMBLE_KEY), 0);
        binfile_decoder::Decoded got;
        ASSERT_TRUE(binfile_decoder::decode_binfile(read_file(path), &got)) << "round " << round;
        ASSERT_EQ(got.plain, a) << "round " << round;
        ASSERT_EQ(got.records.size(), want.size()) << "round " << round << ", size " << n;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got.records[i].position, want[i].position) << "round " << round << " record " << i;
            ASSERT_EQ(got.records[i].target, want[i].target) << "round " << round << " record " << i;
        }
    }
}

TEST(RelocationScanEquivalence, WordsAtTheRegionEnd) {
    // The last eight bytes never form a record; the word one byte before
    // them does. Both stand alone and behind a run of equal bytes longer
    // than a word.
    TempDir dir;
    std::mt19937_64 rng(302);
    for (const uint64_t n : {72u, 73u, 79u, 80u, 81u, 200u, 207u}) {
        for (const uint64_t back : {8u, 9u, 10u, 15u, 16u}) {
            RegionPair r(rng, n);
            r.plant(n - back, rng() % n);
            const bytes a(r.a, r.a + n), b(r.b, r.b + n);
            const std::vector<Record> want = reference_relocations(a, b, r.base_a(), r.base_b());
            const std::string path = dir.file("end.bin");
            ASSERT_EQ(brp_dump_area(r.a, r.b, path.c_str(), ORVO_SCRAMBLE_KEY), 0);
            binfile_decoder::Decoded got;
            ASSERT_TRUE(binfile_decoder::decode_binfile(read_file(path), &got));
            ASSERT_EQ(got.records.size(), want.size()) << "size " << n << ", word " << back << " from the end";
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.records[i].position, want[i].position);
            EXPECT_EQ(want.empty(), back == 8) << "size " << n << ", word " << back << " from the end";
        }
    }
}

// Builds that differ other than by their bases. Only the first build's
// word says whether it is an address; the second only shows where the two
// differ, through any byte of the word but its top one, which is never
// looked at, and a record once made covers all eight bytes of its word.
TEST(RelocationScanEquivalence, OddDifferences) {
    struct Case {
        const char* name;
        void (*make)(RegionPair&);     // edits after the common fill
        std::vector<Record> expected;  // (position, target)
    };
    constexpr uint64_t n = 256, p = 80, t = 100;
    const std::vector<Case> cases = {
        {"nothing planted: equal builds", [](RegionPair&) {}, {}},
        {"equal words hold no address to move",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, r.base_a() + t);
         },
         {}},
        {"only byte 0 differs",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, (r.base_a() + t) ^ 0x5A);
         },
         {{p, t}}},
        {"only byte 3 differs",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, (r.base_a() + t) ^ (uint64_t{0x5A} << 24));
         },
         {{p, t}}},
        {"only byte 6 differs: the farthest a difference reaches back",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, (r.base_a() + t) ^ (uint64_t{0x5A} << 48));
         },
         {{p, t}}},
        {"only the top byte differs",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, (r.base_a() + t) ^ (uint64_t{0x5A} << 56));
         },
         {}},
        {"the second build's word is no address at all",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + t);
             store_le(r.b + p, 0);
         },
         {{p, t}}},
        {"an address only in the second build",
         [](RegionPair& r) {
             store_le(r.a + p, r.base_a() + n + 5);
             store_le(r.b + p, r.base_b() + t);
         },
         {}},
        {"a differing byte that belongs to no address", [](RegionPair& r) { r.b[120] ^= 0x77; }, {}},
        {"an address partly overwritten by the next: only the whole one is recorded",
         [](RegionPair& r) {
             r.plant(p, t);
             r.plant(p + 3, t + 50);
         },
         {{p + 3, t + 50}}},
        {"a word starting inside the one just recorded is not recorded",
         [](RegionPair& r) {
             // The first word's top byte, 0, is the low byte of a second
             // address seven bytes on; the second differs only past the
             // first word.
             const uint64_t t2 = (0x100 - (r.base_a() & 0xFF)) & 0xFF;
             store_le(r.a + p, r.base_a() + t);
             store_le(r.a + p + 7, r.base_a() + t2);
             std::memcpy(r.b + p, r.a + p, 15);
             r.b[p] ^= 0x01;
             r.b[p + 8] ^= 0x01;
         },
         {{p, t}}},
    };
    TempDir dir;
    std::mt19937_64 rng(303);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegionPair r(rng, n);
        c.make(r);
        const std::string path = dir.file("odd.bin");
        ASSERT_EQ(brp_dump_area(r.a, r.b, path.c_str(), ORVO_SCRAMBLE_KEY), 0);
        binfile_decoder::Decoded got;
        ASSERT_TRUE(binfile_decoder::decode_binfile(read_file(path), &got));
        ASSERT_EQ(got.records.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(got.records[i].position, c.expected[i].position) << "record " << i;
            EXPECT_EQ(got.records[i].target, c.expected[i].target) << "record " << i;
        }
    }
}

// ---- bulk set build ---------------------------------------------------------------

// Keys from few symbols, so that they repeat and share suffixes: signed
// high bytes, a 0 byte now and then, the empty key.
std::vector<std::string> random_keys(std::mt19937_64& rng, size_t count) {
    static const char symbols[] = {'a', 'b', '.', '/', 'p', '\x80', '\xE9', '\xFF', '\0', '\x7F'};
    std::vector<std::string> keys;
    for (size_t i = 0; i < count; ++i) {
        if (!keys.empty() && rng() % 4 == 0) {
            keys.push_back(keys[rng() % keys.size()]);  // a duplicate
            continue;
        }
        std::string k(rng() % 7, 'a');
        for (char& c : k) c = symbols[rng() % (rng() % 3 == 0 ? sizeof symbols : 5)];
        keys.push_back(k);
    }
    return keys;
}

// A region in one fixed block, so that two builds in it can be compared
// byte for byte.
struct SetBuild {
    rev_ordered_set set{};
    bytes region;
};

SetBuild build_set(bytes& block, uint64_t region_size, uint32_t capacity, const std::vector<std::string>& keys,
                   bool bulk) {
    std::fill(block.begin(), block.end(), 0);
    brp_malloc_init2(block.data(), region_size);
    SetBuild out;
    orvo_initialize_rev_ordered_set(&out.set, capacity, block.data());
    if (bulk) {
        std::vector<const char*> ptrs;
        std::vector<uint32_t> lengths;
        for (const std::string& k : keys) {
            ptrs.push_back(k.data());
            lengths.push_back(static_cast<uint32_t>(k.size()));
        }
        orvo_rev_ordered_set_insert_all(&out.set, ptrs.data(), lengths.data(), static_cast<uint32_t>(keys.size()));
    } else {
        for (const std::string& k : keys)
            (void)orvo_rev_ordered_set_insert(&out.set, k.data(), static_cast<uint32_t>(k.size()));
    }
    out.region.assign(block.begin(), block.end());
    return out;
}

// The whole region (headers, request counters, array, items, free space)
// and the set record must come out the same.
void expect_same_build(const SetBuild& bulk, const SetBuild& one_by_one, const std::string& what) {
    EXPECT_EQ(std::memcmp(&bulk.set, &one_by_one.set, sizeof bulk.set), 0) << what << ": set record";
    EXPECT_TRUE(bulk.region == one_by_one.region) << what << ": region bytes";
}

TEST(SetBuildEquivalence, SameAllocationsAndArrayAsOneInsertionPerKey) {
    std::mt19937_64 rng(401);
    for (int round = 0; round < 300; ++round) {
        const std::vector<std::string> keys = random_keys(rng, rng() % 200);
        // Room for all, for fewer than the distinct keys, or none.
        const uint32_t capacity = static_cast<uint32_t>(round % 5 == 0 ? rng() % 8 : keys.size() + rng() % 3);
        const uint64_t region_size = 200 + 24 * keys.size() + 8 * capacity;
        bytes block(region_size);
        const SetBuild bulk = build_set(block, region_size, capacity, keys, true);
        const SetBuild one = build_set(block, region_size, capacity, keys, false);
        expect_same_build(bulk, one, "round " + std::to_string(round));
    }
}

TEST(SetBuildEquivalence, RegionRunningOutHalfway) {
    // Item allocations start failing part-way; the keys that follow still
    // ask for memory, and a later small one may still fit.
    std::mt19937_64 rng(402);
    for (int round = 0; round < 200; ++round) {
        const std::vector<std::string> keys = random_keys(rng, 20 + rng() % 80);
        const auto capacity = static_cast<uint32_t>(keys.size());
        const uint64_t region_size = 56 + 11 + 8 * capacity + 11 + rng() % (12 * keys.size());
        bytes block(region_size);
        const SetBuild bulk = build_set(block, region_size, capacity, keys, true);
        const SetBuild one = build_set(block, region_size, capacity, keys, false);
        expect_same_build(bulk, one, "round " + std::to_string(round));
    }
}

TEST(SetBuildEquivalence, OnTheHeap) {
    std::mt19937_64 rng(403);
    for (int round = 0; round < 100; ++round) {
        const std::vector<std::string> keys = random_keys(rng, rng() % 150);
        const auto capacity = static_cast<uint32_t>(round % 4 == 0 ? keys.size() / 2 : keys.size());
        rev_ordered_set bulk{}, one{};
        orvo_initialize_rev_ordered_set(&bulk, capacity, nullptr);
        orvo_initialize_rev_ordered_set(&one, capacity, nullptr);
        std::vector<const char*> ptrs;
        std::vector<uint32_t> lengths;
        for (const std::string& k : keys) {
            ptrs.push_back(k.data());
            lengths.push_back(static_cast<uint32_t>(k.size()));
            (void)orvo_rev_ordered_set_insert(&one, k.data(), static_cast<uint32_t>(k.size()));
        }
        orvo_rev_ordered_set_insert_all(&bulk, ptrs.data(), lengths.data(), static_cast<uint32_t>(keys.size()));
        ASSERT_EQ(bulk.count, one.count) << "round " << round;
        for (uint32_t i = 0; i < one.count; ++i) {
            char *x, *y;
            std::memcpy(&x, reinterpret_cast<char*>(bulk.items) + 8 * i, 8);
            std::memcpy(&y, reinterpret_cast<char*>(one.items) + 8 * i, 8);
            EXPECT_STREQ(x, y) << "round " << round << " slot " << i;
        }
        orvo_deallocated_rev_ordered_set(&bulk);
        orvo_deallocated_rev_ordered_set(&one);
    }
}

// ---- suspicious-file pruning ---------------------------------------------------------

bool ends_with(const std::string& text, const std::string& suffix) {
    return !text.empty() && !suffix.empty() && suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The list as the rule reads: walk from the head, removing every entry
// that ends with the new one and stopping at one that the new one ends
// with.
struct ReferenceList {
    std::vector<std::string> entries;

    bool check(const std::string& e) {  // true: drop it
        if (entries.empty()) return false;
        if (e.find('.') == std::string::npos) return true;
        for (auto it = entries.begin(); it != entries.end();) {
            if (ends_with(*it, e)) {
                it = entries.erase(it);
            } else if (ends_with(e, *it)) {
                return true;
            } else {
                ++it;
            }
        }
        return false;
    }

    // Lines end at a line feed; a 0 byte ends a line's text; '#' starts a
    // comment; blanks are trimmed at both ends.
    void add_file(const std::string& content) {
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            end = end == std::string::npos ? content.size() : end + 1;
            std::string line = content.substr(start, end - start);
            start = end;
            line = line.substr(0, line.find('\0'));
            line = line.substr(0, line.find('#'));
            const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
            while (!line.empty() && blank(line.back())) line.pop_back();
            size_t b = 0;
            while (b < line.size() && blank(line[b])) ++b;
            line.erase(0, b);
            if (!line.empty() && !check(line)) entries.push_back(line);
        }
    }
};

std::vector<std::string> current_list() {
    std::vector<std::string> out;
    for (const susp_node* n = susp_list_head(); n != nullptr; n = n->next) out.emplace_back(n->str);
    return out;
}

// Lines built from a few parts, so that many are suffixes of others, some
// equal, some without a dot, with comments, blanks and now and then a 0.
std::string random_list_file(std::mt19937_64& rng, size_t lines) {
    static const char* const dirs[] = {"", "", "a/", "up/", "wp/up/", "x/a/", "/var/www/", "b"};
    static const char* const names[] = {"", "shell", "c99", "a", "x", "hell", "ell", "sh"};
    static const char* const exts[] = {".php", ".php", "php", ".php5", "hp", ".inc", ".", "", ".p"};
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
        std::string line = std::string(dirs[rng() % 8]) + names[rng() % 8] + exts[rng() % 9];
        switch (rng() % 12) {
            case 0: line = "  " + line + " \t"; break;
            case 1: line += "  # " + line; break;
            case 2: line = "# only a comment"; break;
            case 3: line += '\r'; break;
            case 4: line = line + std::string(1, '\0') + "after.php"; break;
            case 5: line = "\t"; break;
            default: break;
        }
        out += line + "\n";
    }
    return out;
}

class PruningEquivalence : public testing::Test {
protected:
    void SetUp() override { free_susp_list(); }
    void TearDown() override { free_susp_list(); }
    TempDir dir_;
};

TEST_F(PruningEquivalence, RandomSuffixHeavyFiles) {
    std::mt19937_64 rng(501);
    for (int round = 0; round < 60; ++round) {
        free_susp_list();
        ReferenceList ref;
        // Several files into one list, as a rule naming several groups
        // reads them.
        const int files = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < files; ++f) {
            const std::string content = random_list_file(rng, 1 + rng() % 600);
            dir_.write("list", content);
            add_susp_file_to_list(dir_.file("list").c_str());
            ref.add_file(content);
            ASSERT_EQ(current_list(), ref.entries) << "round " << round << " file " << f;
        }
    }
}

TEST_F(PruningEquivalence, EntryByEntryAnswers) {
    // The check on its own: its answer and the list after each call.
    std::mt19937_64 rng(502);
    dir_.write("seed", "first.php\n");
    for (int round = 0; round < 20; ++round) {
        free_susp_list();
        add_susp_file_to_list(dir_.file("seed").c_str());
        ReferenceList ref;
        ref.entries = {"first.php"};
        std::istringstream lines(random_list_file(rng, 300));
        for (std::string line; std::getline(lines, line);) {
            line = line.substr(0, line.find_first_of(std::string("#\r\t \0", 5)));
            if (line.empty()) continue;
            const bool want_drop = ref.check(line);
            ASSERT_EQ(chek_susp_file_substring(line.c_str()), want_drop ? 1 : 0) << "entry " << line;
            ASSERT_EQ(current_list(), ref.entries) << "after " << line;
            if (!want_drop) {
                // Appending goes through a file, as the reader appends.
                dir_.write("one", line + "\n");
                ReferenceList probe;
                probe.entries = ref.entries;
                probe.add_file(line + "\n");
                add_susp_file_to_list(dir_.file("one").c_str());
                ref = probe;
                ASSERT_EQ(current_list(), ref.entries) << "appending " << line;
            }
        }
    }
}

TEST_F(PruningEquivalence, ListToSetAsOneInsertionPerEntry) {
    // The set made from a pruned list, in a region, against inserting the
    // list's entries one by one into the same region.
    std::mt19937_64 rng(503);
    for (int round = 0; round < 20; ++round) {
        free_susp_list();
        dir_.write("list", random_list_file(rng, 50 + rng() % 800));
        add_susp_file_to_list(dir_.file("list").c_str());
        const std::vector<std::string> entries = current_list();
        const uint64_t region_size = 200 + 40 * entries.size();
        bytes block(region_size);

        std::fill(block.begin(), block.end(), 0);
        brp_malloc_init2(block.data(), region_size);
        rev_ordered_set from_list{};
        read_rev_ordered_set_from_list(&from_list, block.data());
        const bytes bulk(block.begin(), block.end());

        const SetBuild one = build_set(block, region_size, static_cast<uint32_t>(entries.size()), entries, false);
        EXPECT_EQ(std::memcmp(&from_list, &one.set, sizeof from_list), 0) << "round " << round;
        EXPECT_TRUE(bulk == one.region) << "round " << round;
    }
}

}  // namespace
