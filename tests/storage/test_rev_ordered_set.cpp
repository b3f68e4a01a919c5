// Tests of the reverse-ordered string set: ordering, exact and suffix
// searches (including the exact probe path of the suffix search, which
// image readers depend on), capacity limits, memory failures and region
// ownership.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "orvo.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "rev_ordered_set_internal.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

// Item pointers may sit at unaligned addresses inside a region.
const char* item_at(const rev_ordered_set& set, uint32_t slot) {
    const char* item;
    std::memcpy(&item, reinterpret_cast<const unsigned char*>(set.items) + slot * sizeof(char*),
                sizeof(item));
    return item;
}

// Packed fields cannot bind to the references that gtest's macros take.
uint32_t count_of(const rev_ordered_set& s) { return s.count; }
uint32_t capacity_of(const rev_ordered_set& s) { return s.capacity; }
const void* items_of_ptr(const rev_ordered_set& s) { return s.items; }
const void* region_of(const rev_ordered_set& s) { return s.region; }

std::vector<std::string> items_of(const rev_ordered_set& set) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < set.count; ++i) {
        out.emplace_back(item_at(set, i));
    }
    return out;
}

int insert(rev_ordered_set& set, const std::string& key) {
    return orvo_rev_ordered_set_insert(&set, key.data(), static_cast<uint32_t>(key.size()));
}
int find(const rev_ordered_set& set, const std::string& key) {
    return orvo_rev_ordered_find(&set, key.data(), static_cast<uint32_t>(key.size()));
}
int find_partial(const rev_ordered_set& set, const std::string& key) {
    return orvo_rev_ordered_find_partial(&set, key.data(), static_cast<uint32_t>(key.size()));
}

std::string reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

// A heap set that is released when the test ends (ASan reports any leak).
struct HeapSet {
    rev_ordered_set set{};
    explicit HeapSet(uint32_t capacity) { orvo_initialize_rev_ordered_set(&set, capacity, nullptr); }
    ~HeapSet() { orvo_deallocated_rev_ordered_set(&set); }
    HeapSet(const HeapSet&) = delete;
    HeapSet& operator=(const HeapSet&) = delete;
};

// A region in a heap buffer of exactly the given size.
struct Region : TestRegion {
    using TestRegion::TestRegion;
    bool contains(const void* p, uint64_t bytes) const { return holds(p, bytes); }
    // Every byte of the region, to compare before and after.
    std::vector<unsigned char> buffer() const { return {bytes(), bytes() + size()}; }
};

// ---------------------------------------------------------------------------
// Independent model: items as std::strings already reversed, compared
// lexicographically with bytes as signed 8-bit values.

int model_compare(const std::string& item, const std::string& reversed_key) {
    const size_t n = std::min(item.size(), reversed_key.size());
    for (size_t i = 0; i < n; ++i) {
        const auto a = static_cast<int8_t>(item[i]);
        const auto b = static_cast<int8_t>(reversed_key[i]);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    if (item.size() == reversed_key.size()) {
        return 0;
    }
    return item.size() > reversed_key.size() ? 1 : -1;
}

int model_partial_compare(const std::string& item, const std::string& reversed_key) {
    if (reversed_key.compare(0, item.size(), item) == 0) {
        return 0;  // item is a prefix of the reversed key: a suffix of the key
    }
    return model_compare(item, reversed_key);
}

// Plain bisection over the model; returns the slot compared equal, or -1.
template <typename Cmp>
int model_bisect(const std::vector<std::string>& items, const std::string& key, Cmp cmp) {
    const std::string r = reversed(key);
    size_t lo = 0;
    size_t hi = items.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = cmp(items[mid], r);
        if (c == 0) {
            return static_cast<int>(mid);
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

int model_find_partial(const std::vector<std::string>& items, const std::string& key) {
    return model_bisect(items, key, model_partial_compare);
}

bool any_item_is_suffix(const std::vector<std::string>& items, const std::string& key) {
    const std::string r = reversed(key);
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& it) { return r.compare(0, it.size(), it) == 0; });
}

struct SignedReversedLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return model_compare(a, b) < 0;
    }
};

// ---------------------------------------------------------------------------
// Comparisons

struct CompareCase {
    const char* item;
    std::string key;
    int exact;
    int partial;
};

TEST(RevCompare, ExactAndPartialResults) {
    const CompareCase cases[] = {
        {"php.x", "x.php", 0, 0},
        {"php.x", "/var/x.php", -1, 0},       // item is a suffix of a longer key
        {"php.x", "php", 1, 1},               // key ends like the item but is shorter
        {"php.x", "y.php", -1, -1},
        {"php.y", "x.php", 1, 1},
        {"php.oo", "/srv/foo.php", -1, 0},    // no path boundary required
        {"", "", 0, 0},
        {"", "a", -1, 0},                     // the empty item is a suffix of anything
        {"a", "", 1, 1},                      // an empty key is only equal to ""
        {"\xE9", "a", -1, -1},                // 0xE9 is negative as a signed byte
        {"a", "\xE9", 1, 1},
        {"\x80", "\x7F", -1, -1},
        {"a", std::string("\0", 1), 1, 1},    // a 0 key byte is compared, not a terminator
        {"\xFF", std::string("\0", 1), -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "item '" << c.item << "' key '" << c.key << "'");
        const uint32_t n = static_cast<uint32_t>(c.key.size());
        const char* last = n ? c.key.data() + n - 1 : nullptr;  // never read when n == 0
        EXPECT_EQ(orvo_default_rev_compare_keys(c.item, last, n), c.exact);
        EXPECT_EQ(orvo_partial_rev_compare_keys(c.item, last, n), c.partial);
    }
}

TEST(RevCompare, ReadsOnlyLengthBytesBackwardsFromLast) {
    // The bytes around the key must not matter: only [last - n + 1, last].
    const char buf[] = "zzx.phpzz";
    const char* last = buf + 6;  // the 'p' ending "x.php"
    EXPECT_EQ(orvo_default_rev_compare_keys("php.x", last, 5), 0);
    EXPECT_EQ(orvo_default_rev_compare_keys("php", last, 3), 0);
    EXPECT_EQ(orvo_partial_rev_compare_keys("php.xz", last, 5), 1);
}

// ---------------------------------------------------------------------------
// Insertion

TEST(RevSetInsert, KeepsItemsReversedAndSorted) {
    HeapSet s(5);
    struct Step {
        const char* key;
        int slot;
        std::vector<std::string> items;
    };
    const Step steps[] = {
        {"b.php", 0, {"php.b"}},
        {"a.php", 0, {"php.a", "php.b"}},
        {"c.php", 2, {"php.a", "php.b", "php.c"}},
        {"a.php", 0, {"php.a", "php.b", "php.c"}},  // already there: its slot, no change
        {"c.php", 2, {"php.a", "php.b", "php.c"}},
        {"ab.php", 2, {"php.a", "php.b", "php.ba", "php.c"}},  // a longer item sorts after its prefix
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.key);
        EXPECT_EQ(insert(s.set, st.key), st.slot);
        EXPECT_EQ(items_of(s.set), st.items);
        EXPECT_EQ(count_of(s.set), st.items.size());
        EXPECT_EQ(capacity_of(s.set), 5u);
    }
    // Unused slots stay null.
    EXPECT_EQ(item_at(s.set, 4), nullptr);
}

TEST(RevSetInsert, HighBytesSortBeforeAscii) {
    HeapSet s(3);
    EXPECT_EQ(insert(s.set, "a"), 0);
    EXPECT_EQ(insert(s.set, "\xE9"), 0);
    EXPECT_EQ(insert(s.set, "\x7F"), 2);
    EXPECT_EQ(items_of(s.set), (std::vector<std::string>{"\xE9", "a", "\x7F"}));
}

TEST(RevSetInsert, FullSetRefusesNewKeysButFindsOldOnes) {
    HeapSet s(2);
    ASSERT_EQ(insert(s.set, "x.php"), 0);
    ASSERT_EQ(insert(s.set, "index.php"), 1);
    const char* before0 = item_at(s.set, 0);
    const char* before1 = item_at(s.set, 1);
    EXPECT_EQ(insert(s.set, "a.php"), -1);
    EXPECT_EQ(insert(s.set, "zzz"), -1);
    EXPECT_EQ(insert(s.set, "index.php"), 1);
    EXPECT_EQ(count_of(s.set), 2u);
    EXPECT_EQ(item_at(s.set, 0), before0);
    EXPECT_EQ(item_at(s.set, 1), before1);
    EXPECT_EQ(items_of(s.set), (std::vector<std::string>{"php.x", "php.xedni"}));
}

TEST(RevSetInsert, CapacityZeroRefusesEveryKey) {
    HeapSet s(0);
    EXPECT_EQ(insert(s.set, "a"), -1);
    EXPECT_EQ(orvo_rev_ordered_set_insert(&s.set, nullptr, 0), -1);
    EXPECT_EQ(count_of(s.set), 0u);
    EXPECT_EQ(find(s.set, "a"), -1);
}

TEST(RevSetInsert, EmptyKeyNeverReadsItsPointer) {
    // The key's buffer starts a heap block, so a read before it lands in
    // ASan's red zone, and its one byte must not be taken as part of the key.
    std::unique_ptr<char[]> buf(new char[1]{'x'});
    HeapSet s(3);
    EXPECT_EQ(insert(s.set, "a"), 0);
    EXPECT_EQ(orvo_rev_ordered_set_insert(&s.set, buf.get(), 0), 0);
    EXPECT_EQ(items_of(s.set), (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(orvo_rev_ordered_find(&s.set, buf.get(), 0), 0);
    EXPECT_EQ(orvo_rev_ordered_find(&s.set, nullptr, 0), 0);
    EXPECT_EQ(orvo_rev_ordered_find_partial(&s.set, nullptr, 0), 0);
    EXPECT_EQ(orvo_rev_ordered_set_insert(&s.set, nullptr, 0), 0);
    EXPECT_EQ(count_of(s.set), 2u);
}

TEST(RevSetInsert, EmptyKeyMissesNonEmptyItems) {
    HeapSet s(2);
    ASSERT_EQ(insert(s.set, "a"), 0);
    ASSERT_EQ(insert(s.set, "b"), 1);
    EXPECT_EQ(orvo_rev_ordered_find(&s.set, nullptr, 0), -1);
    EXPECT_EQ(orvo_rev_ordered_find_partial(&s.set, nullptr, 0), -1);
}

TEST(RevSetInsert, EmbeddedZeroEndsTheStoredItem) {
    HeapSet s(2);
    const std::string key("ab\0cd", 5);
    ASSERT_EQ(insert(s.set, key), 0);
    const char* item = item_at(s.set, 0);
    EXPECT_STREQ(item, "dc");
    // The whole key was copied: "dc", 0, "ba", 0.
    EXPECT_EQ(std::memcmp(item, "dc\0ba", 6), 0);
    EXPECT_EQ(find(s.set, "cd"), 0);
    EXPECT_EQ(find(s.set, key), -1);  // the stored item is shorter than the key
    EXPECT_EQ(find_partial(s.set, key), 0);
}

TEST(RevSetInsert, EmbeddedZeroKeyIsFiledByWhatItStores) {
    // The item holds only the bytes behind the last 0, so it must be filed
    // (and found again on a second insertion) by exactly those bytes.
    HeapSet s(4);
    ASSERT_EQ(insert(s.set, std::string("\xE9" "cd", 3)), 0);  // item "dc\xE9"
    const std::string key("ab\0cd", 5);                       // item "dc"
    EXPECT_EQ(insert(s.set, key), 0) << "\"dc\" sorts before \"dc\xE9\"";
    EXPECT_EQ(insert(s.set, key), 0) << "the same key again is not a second item";
    EXPECT_EQ(s.set.count, 2u);
    EXPECT_STREQ(item_at(s.set, 0), "dc");
    EXPECT_STREQ(item_at(s.set, 1), "dc\xE9");
}

// ---------------------------------------------------------------------------
// Searches

struct SearchCase {
    std::string key;
    int exact;
    int partial;
};

TEST(RevSetFind, ExactAndSuffixSearches) {
    HeapSet s(2);
    ASSERT_EQ(insert(s.set, "x.php"), 0);
    ASSERT_EQ(insert(s.set, "index.php"), 1);
    ASSERT_EQ(items_of(s.set), (std::vector<std::string>{"php.x", "php.xedni"}));
    const SearchCase cases[] = {
        {"index.php", 1, 1},
        {"x.php", 0, 0},
        {"/var/www/index.php", -1, 1},
        {"/var/www/x.php", -1, 0},
        {"ax.php", -1, 0},  // suffix without a path boundary
        {"php", -1, -1},    // the key is a suffix of the item, not the other way
        {".php", -1, -1},
        {"ndex.php", -1, 0},  // ends in x.php
        {"nde.php", -1, -1},
        {"y.php", -1, -1},
        {"x.phpx", -1, -1},
        {"", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(find(s.set, c.key), c.exact);
        EXPECT_EQ(find_partial(s.set, c.key), c.partial);
    }
}

TEST(RevSetFind, EmptySetAnswersMinusOne) {
    HeapSet s(4);
    for (const std::string key : {"", "a", "x.php"}) {
        EXPECT_EQ(find(s.set, key), -1);
        EXPECT_EQ(find_partial(s.set, key), -1);
    }
    EXPECT_EQ(insert(s.set, "q"), 0);
}

TEST(RevSetFind, BisectionReportsInsertionSlotOnMiss) {
    HeapSet s(3);
    insert(s.set, "b");
    insert(s.set, "d");
    insert(s.set, "f");
    const struct {
        const char* key;
        uint32_t slot;
        int found;
    } cases[] = {{"a", 0, 1}, {"b", 0, 0}, {"c", 1, 1}, {"d", 1, 0}, {"e", 2, 1}, {"f", 2, 0}, {"g", 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        int found = -7;
        EXPECT_EQ(orvo_rev_ordered_sub_find(&s.set, c.key, 1, &found), c.slot);
        EXPECT_EQ(found, c.found);
    }
}

// The suffix search is a bisection, not a scan: an item that is a suffix
// of the key but lies off the probe path is not reported. Readers of
// existing images rely on this exact answer.
TEST(RevSetFindPartial, FollowsTheBisectionPathOnly) {
    const std::vector<std::string> keys = {".php", "a.php", "b.php", "c.php", "d.php"};
    HeapSet s(static_cast<uint32_t>(keys.size()));
    for (const auto& k : keys) {
        ASSERT_GE(insert(s.set, k), 0);
    }
    const std::vector<std::string> items = items_of(s.set);
    ASSERT_EQ(items, (std::vector<std::string>{"php.", "php.a", "php.b", "php.c", "php.d"}));

    // "x.php": probes slot 2 (php.b < php.x), then slot 4 (php.d < php.x)
    // and stops; "php." in slot 0 ends the key but is never probed.
    ASSERT_TRUE(any_item_is_suffix(items, "x.php"));
    ASSERT_EQ(model_find_partial(items, "x.php"), -1);
    EXPECT_EQ(find_partial(s.set, "x.php"), -1);

    // "0.php" goes left (php.0 < php.a at slot 2 and 1) and reaches slot 0.
    EXPECT_EQ(find_partial(s.set, "0.php"), 0);
    // On a path that meets two suffixes, the first one probed wins.
    EXPECT_EQ(find_partial(s.set, "/b.php"), model_find_partial(items, "/b.php"));
    EXPECT_EQ(find_partial(s.set, "/b.php"), 2);
    EXPECT_EQ(find(s.set, ".php"), 0);
    EXPECT_EQ(find(s.set, "x.php"), -1);
}

TEST(RevSetFindPartial, FirstSuffixOnThePathWins) {
    // Both "php" (slot 0) and "php.a" (slot 1) are suffixes of "/a.php"
    // once reversed; bisection over 3 items probes slot 1 first.
    HeapSet s(3);
    insert(s.set, "php");
    insert(s.set, "a.php");
    insert(s.set, "z.php");
    ASSERT_EQ(items_of(s.set), (std::vector<std::string>{"php", "php.a", "php.z"}));
    EXPECT_EQ(find_partial(s.set, "/a.php"), 1);
    // With four items slot 2 ("php.c") is probed first. "/b.php" then
    // meets "php.b" in slot 1, "/a.php" goes on to "php" in slot 0, and
    // "/y.php" turns right to slot 3 and misses, although "php" ends it.
    HeapSet t(4);
    for (const char* k : {"php", "b.php", "c.php", "z.php"}) {
        insert(t.set, k);
    }
    ASSERT_EQ(items_of(t.set), (std::vector<std::string>{"php", "php.b", "php.c", "php.z"}));
    EXPECT_EQ(find_partial(t.set, "/b.php"), 1);
    EXPECT_EQ(find_partial(t.set, "/a.php"), 0);
    EXPECT_EQ(find_partial(t.set, "/y.php"), -1);
}

// ---------------------------------------------------------------------------
// Random insertions against a std::set with the same order.

TEST(RevSetModel, RandomInsertionsMatchSortedModel) {
    const std::string alphabet = std::string("ab./p") + "\xE9\x80\x7F";
    for (uint32_t seed : {1u, 20240601u, 77u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        auto random_key = [&] {
            std::uniform_int_distribution<int> len(0, 6);
            std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
            std::string k;
            for (int n = len(rng); n > 0; --n) {
                k += alphabet[pick(rng)];
            }
            return k;
        };
        const uint32_t capacity = 150;
        HeapSet s(capacity);
        std::set<std::string, SignedReversedLess> model;  // reversed keys
        int off_path_suffixes = 0;
        for (int i = 0; i < 400; ++i) {
            const std::string key = random_key();
            const std::string r = reversed(key);
            const int got = insert(s.set, key);
            auto it = model.find(r);
            if (it != model.end()) {
                EXPECT_EQ(got, std::distance(model.begin(), it)) << key;
            } else if (model.size() == capacity) {
                EXPECT_EQ(got, -1) << key;
            } else {
                const auto pos = model.insert(r).first;
                EXPECT_EQ(got, std::distance(model.begin(), pos)) << key;
            }
        }
        const std::vector<std::string> items(model.begin(), model.end());
        ASSERT_EQ(items_of(s.set), items);
        ASSERT_EQ(count_of(s.set), capacity);

        for (int i = 0; i < 2000; ++i) {
            const std::string key = random_key() + random_key();
            const auto it = model.find(reversed(key));
            const int want = it == model.end() ? -1 : static_cast<int>(std::distance(model.begin(), it));
            EXPECT_EQ(find(s.set, key), want) << key;
            const int want_partial = model_find_partial(items, key);
            EXPECT_EQ(find_partial(s.set, key), want_partial) << key;
            if (want_partial == -1 && any_item_is_suffix(items, key)) {
                ++off_path_suffixes;
            }
        }
        // The random probes must include keys whose suffix is off the path,
        // or the comparison above says nothing about the probe order.
        EXPECT_GT(off_path_suffixes, 0);
    }
}

// ---------------------------------------------------------------------------
// Release

TEST(RevSetRelease, FreesEverythingAndKeepsArrayFields) {
    rev_ordered_set set{};
    orvo_initialize_rev_ordered_set(&set, 4, nullptr);
    insert(set, "a");
    insert(set, "b");
    insert(set, "c");
    char** items = set.items;
    orvo_deallocated_rev_ordered_set(&set);
    EXPECT_EQ(count_of(set), 0u);
    EXPECT_EQ(capacity_of(set), 4u);
    EXPECT_EQ(items_of_ptr(set), items);
    EXPECT_EQ(region_of(set), nullptr);
    // Leaks, double frees and frees of foreign memory are left to ASan.
}

// ---------------------------------------------------------------------------
// Sets inside a region

TEST(RevSetRegion, ArrayAndItemsLiveInTheRegion) {
    Region region(4096);
    rev_ordered_set set{};
    orvo_initialize_rev_ordered_set(&set, 8, region.base());
    ASSERT_NE(items_of_ptr(set), nullptr);
    EXPECT_EQ(region_of(set), region.base());
    EXPECT_EQ(capacity_of(set), 8u);
    EXPECT_TRUE(region.contains(items_of_ptr(set), 8 * sizeof(char*)));
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(item_at(set, i), nullptr) << i;  // zero-filled in the region too
    }
    const std::vector<std::string> keys = {"index.php", "b.php", "x.php", "/tmp/a.txt", "a.php"};
    for (const auto& k : keys) {
        EXPECT_GE(insert(set, k), 0) << k;
    }
    ASSERT_EQ(count_of(set), keys.size());
    std::vector<std::string> want;
    for (const auto& k : keys) {
        want.push_back(reversed(k));
    }
    std::sort(want.begin(), want.end(), SignedReversedLess{});
    EXPECT_EQ(items_of(set), want);
    for (uint32_t i = 0; i < set.count; ++i) {
        const char* item = item_at(set, i);
        EXPECT_TRUE(region.contains(item, std::strlen(item) + 1)) << i;
    }
    EXPECT_EQ(find(set, "x.php"), 2);
    EXPECT_EQ(find_partial(set, "/var/x.php"), 2);
    EXPECT_EQ(find(set, "/tmp/a.txt"), 4);

    orvo_deallocated_rev_ordered_set(&set);
    EXPECT_EQ(count_of(set), 0u);
    EXPECT_EQ(brp_get_inuse(region.base()), 0u);  // every chunk went back to the region
}

TEST(RevSetRegion, RequestsExactlyLengthPlusOneBytesPerNewItem) {
    // The builds size their regions from the requests of a first pass, so
    // the requests are part of the contract: the array, then one request of
    // length + 1 per new item, nothing for a present key or a full set.
    Region region(4096);
    rev_ordered_set set{};
    orvo_initialize_rev_ordered_set(&set, 2, region.base());
    insert(set, "a.php");   // 6
    insert(set, "bb.php");  // 7
    insert(set, "a.php");   // present
    insert(set, "c.php");   // full
    const uint64_t requested = 16 + 6 + 7;
    EXPECT_EQ(brp_summary_allocation_size(region.base()), requested + 11 * (3 + 1) + 56);
    orvo_deallocated_rev_ordered_set(&set);
}

TEST(RevSetRegion, ArrayThatDoesNotFitLeavesAnInertSet) {
    Region region(128);  // room for 61 data bytes; the array wants 128
    rev_ordered_set set;
    std::memset(&set, 0xAB, sizeof(set));
    orvo_initialize_rev_ordered_set(&set, 16, region.base());
    EXPECT_EQ(items_of_ptr(set), nullptr);
    EXPECT_EQ(count_of(set), 0u);
    EXPECT_EQ(capacity_of(set), 0u);
    EXPECT_EQ(region_of(set), region.base());
    const std::vector<unsigned char> snapshot = region.buffer();
    EXPECT_EQ(insert(set, "a.php"), -1);
    EXPECT_EQ(insert(set, ""), -1);
    EXPECT_EQ(find(set, "a.php"), -1);
    EXPECT_EQ(find_partial(set, "a.php"), -1);
    EXPECT_EQ(region.buffer(), snapshot);  // nothing was allocated or written
    orvo_deallocated_rev_ordered_set(&set);
    EXPECT_EQ(count_of(set), 0u);
    EXPECT_EQ(region.buffer(), snapshot);
}

TEST(RevSetRegion, ItemThatDoesNotFitLeavesTheSetUnchanged) {
    // Region header, the 16-byte array of a capacity-2 set, and one 6-byte
    // item ("b.php"), each chunk with its header: then the region is full.
    Region region(56 + (11 + 16) + (11 + 6));
    rev_ordered_set set{};
    orvo_initialize_rev_ordered_set(&set, 2, region.base());
    ASSERT_EQ(capacity_of(set), 2u);
    ASSERT_EQ(insert(set, "b.php"), 0);
    const char* b = item_at(set, 0);

    // "a.php" would go to slot 0 and push "php.b" up; it must not.
    EXPECT_EQ(insert(set, "a.php"), -1);
    EXPECT_EQ(count_of(set), 1u);
    EXPECT_EQ(item_at(set, 0), b);
    EXPECT_EQ(item_at(set, 1), nullptr);
    EXPECT_EQ(items_of(set), (std::vector<std::string>{"php.b"}));
    EXPECT_EQ(find(set, "b.php"), 0);
    EXPECT_EQ(insert(set, "b.php"), 0);  // present keys need no memory

    orvo_deallocated_rev_ordered_set(&set);
    EXPECT_EQ(brp_get_inuse(region.base()), 0u);
}

// ---------------------------------------------------------------------------
// The shared library exports the set's public operations and nothing else.

TEST(RevSetExports, PublicOperationsAreExportedInternalsAreNot) {
    void* lib = dlopen(ORVO_RUNTIME_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"orvo_initialize_rev_ordered_set", "orvo_deallocated_rev_ordered_set",
                             "orvo_rev_ordered_find", "orvo_rev_ordered_set_insert",
                             "orvo_rev_ordered_find_partial"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* name : {"orvo_default_rev_compare_keys", "orvo_partial_rev_compare_keys",
                             "orvo_rev_ordered_sub_find", "orvo_rev_ordered_sub_find_partial"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
