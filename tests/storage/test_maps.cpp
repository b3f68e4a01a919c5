// String-keyed maps: the shared algorithm run through both families, the
// node layout that images depend on, and what each family does on its own.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "maps.h"
#include "region.h"
#include "region_alloc.h"

namespace {

// Copies the pointer out byte by byte, so the slot need not be aligned for a pointer. ref itself
// must not be null: a failed getref has to be caught before the call.
map_node* deref(map_node** ref) {
    map_node* node;
    memcpy(&node, ref, sizeof node);
    return node;
}

int32_t read_i32(const void* at) {
    int32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// The byte copy lets the region comparison read a word at any offset, aligned or not.
uint64_t read_u64(const unsigned char* at) {
    uint64_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

// Keys of 17 bytes and more that share their first 16 bytes share a hash.
const std::string kPrefix16 = "0123456789abcdef";

// The prefix, the decimal digits of n and the suffix. Built by appending:
// g++ 12 at -O3 reports a false -Wrestrict inside std::string for
// "literal" + std::to_string(n), where operator+ inserts the literal in
// front of the temporary's digits.
std::string numbered(const std::string& prefix, long long n, const char* suffix = "") {
    std::string s = prefix;
    s += std::to_string(n);
    s += suffix;
    return s;
}

// A region in zeroed heap memory, as the builds use.
struct region_buffer {
    std::vector<unsigned char> bytes;
    // The vector zero-fills its bytes before the region is set up in them. A constructor cannot
    // use ASSERT_EQ, which returns from the function, so a failed setup is recorded and the test
    // runs on.
    explicit region_buffer(size_t size) : bytes(size) {
        EXPECT_EQ(brp_malloc_init2(base(), size), 0);
    }
    // The region lives inside the vector's storage, so bytes must not be resized while any pointer
    // into the region is in use.
    void* base() { return bytes.data(); }
    // Read straight from the header at the start of the buffer. Taking the difference of two
    // readings tells how many requests an operation made.
    uint64_t requests() const {
        return reinterpret_cast<const brp_region_header*>(bytes.data())->request_count;
    }
};

// The two families behind one face, so that every shared behaviour is
// checked on both.
struct heap_family {
    map_base m{};
    // The nodes are separate heap blocks, so they must be given back here. This also covers a test
    // that leaves early through a failed ASSERT.
    ~heap_family() { map_deinit_(&m); }
    int set(const char* k, const void* v, int32_t n) { return map_set_(&m, k, v, n); }
    void* get(const char* k) { return map_get_(&m, k); }
    void remove(const char* k) { map_remove_(&m, k); }
    int resize(uint32_t n) { return map_resize(&m, n); }
    map_node** getref(const char* k) { return map_getref(&m, k); }
    map_iter_t iter() { return map_iter_(); }
    const char* next(map_iter_t* it) { return map_next_(&m, it); }
    uint32_t hash(const char* k) { return map_hash(k); }
};

// There is no destructor for the map: its nodes and bucket array lie in buffer and go when the
// vector does. buffer must stay declared before region, whose initialiser calls buffer.base().
struct region_family {
    region_buffer buffer{1 << 20};
    void* region = buffer.base();
    map_base m{};
    int set(const char* k, const void* v, int32_t n) { return brp_map_set_(&m, k, v, n, region); }
    void* get(const char* k) { return brp_map_get_(&m, k, region); }
    void remove(const char* k) { brp_map_remove_(&m, k, region); }
    int resize(uint32_t n) { return brp_map_resize(&m, n, region); }
    map_node** getref(const char* k) { return brp_map_getref(&m, k, region); }
    map_iter_t iter() { return brp_map_iter_(&m); }
    const char* next(map_iter_t* it) { return brp_map_next_(&m, it, region); }
    uint32_t hash(const char* k) { return brp_map_hash(k, region); }
};

// Lists keys in iteration order: buckets from 0 upward, each chain from its head. The keys are
// copied into strings, so the list can be compared after the map has changed.
template <class F>
std::vector<std::string> keys_of(F& f) {
    std::vector<std::string> out;
    map_iter_t it = f.iter();
    while (const char* k = f.next(&it)) out.emplace_back(k);
    return out;
}

// Takes a bare map_base rather than a family, so that the heap iterator can also be run over a map
// built in a region.
std::vector<std::string> keys_via_heap_ops(map_base* m) {
    std::vector<std::string> out;
    map_iter_t it = map_iter_();
    while (const char* k = map_next_(m, &it)) out.emplace_back(k);
    return out;
}

// Stores the four bytes of v and returns what set returns, 0 on success. Passing the address of a
// parameter works because set copies the value into the node.
template <class F>
int set_int(F& f, const std::string& key, int32_t v) {
    return f.set(key.c_str(), &v, sizeof v);
}

// An independent model of bucket order: chains as deques, head first.
class order_model {
public:
    // The search for a duplicate comes before the growth check, so inserting a present key neither
    // grows the table nor moves the key.
    void insert(const std::string& key) {
        for (const auto& chain : buckets_)
            if (std::find(chain.begin(), chain.end(), key) != chain.end()) return;
        // Growth happens before the new key is placed, and only when there are as many keys as
        // buckets: the fifth key finds 4 in 4 and doubles to 8. The first key takes the table from
        // 0 buckets to 1, which index() needs.
        if (count_ >= buckets_.size()) resize(buckets_.empty() ? 1 : 2 * buckets_.size());
        buckets_[index(key)].push_front(key);
        ++count_;
    }
    // Removal leaves the bucket count alone; the table never shrinks by itself. An absent key
    // changes nothing.
    void erase(const std::string& key) {
        for (auto& chain : buckets_) {
            auto at = std::find(chain.begin(), chain.end(), key);
            if (at != chain.end()) {
                chain.erase(at);
                --count_;
                return;
            }
        }
    }
    void resize(size_t n) {
        // Holds every chain reversed, bucket 0's first. Putting the keys back at chain heads
        // reverses them again, so doubling, where each new bucket draws on one old bucket, keeps
        // chain order. When shrinking merges buckets, keys from the higher old bucket end up in
        // front: [e] in bucket 0 and [a] in bucket 4 become [a, e].
        std::deque<std::string> gathered;
        for (size_t b = buckets_.size(); b-- > 0;)
            for (const auto& k : buckets_[b]) gathered.push_front(k);
        // The new size must be in place before the keys go back, since index() masks with it.
        buckets_.assign(n, {});
        for (const auto& k : gathered) buckets_[index(k)].push_front(k);
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto& chain : buckets_) out.insert(out.end(), chain.begin(), chain.end());
        return out;
    }
    size_t bucket_count() const { return buckets_.size(); }

private:
    // Recomputes the hash here instead of calling map_hash, so an error in the library cannot hide
    // in the model. The mask picks a bucket only if the bucket count is a power of two and not
    // zero.
    size_t index(const std::string& key) const {
        uint32_t h = 5381;
        // The cast through signed char fixes the sign extension whatever the platform's plain char
        // is. For "a": 5381 * 33 = 177573, and xor 97 gives 177604, which is bucket 4 of 8.
        for (size_t i = 0; i < key.size() && i < 16; ++i) h = h * 33 ^ static_cast<uint32_t>(int32_t{static_cast<signed char>(key[i])});
        return h & (buckets_.size() - 1);
    }
    std::vector<std::deque<std::string>> buckets_;
    size_t count_ = 0;
};

template <class F>
class MapFamilies : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each one starts with an empty map and, for
    // the region family, a new region.
    F f;
};
using Families = ::testing::Types<heap_family, region_family>;
class FamilyNames {
public:
    // The type alone decides the suffix shown in test names; the index that GoogleTest passes is
    // not needed.
    template <class T>
    static std::string GetName(int) {
        return std::is_same_v<T, heap_family> ? "Heap" : "Region";
    }
};
TYPED_TEST_SUITE(MapFamilies, Families, FamilyNames);

TEST(MapHash, KnownValues) {
    struct row {
        std::string key;
        uint32_t hash;
    };
    const row rows[] = {
        {"", 5381u},
        {"a", 177604u},
        {"system", 0x806C14A0u},
        // Bytes from 0x80 up enter sign-extended.
        {"\x80", 0xFFFD4A25u},
        {"\xff", 0xFFFD4A5Au},
        {"\xe9t\xe9", 0x0B86F551u},
        // Only the first 16 bytes count.
        {kPrefix16, 0x7A377823u},
        {kPrefix16 + "X", 0x7A377823u},
        {kPrefix16 + "a much longer tail", 0x7A377823u},
        {std::string(16, 'Z'), 0x24669905u},
        {std::string(20, 'Z'), 0x24669905u},
    };
    region_buffer r(4096);
    for (const auto& [key, hash] : rows) {
        EXPECT_EQ(map_hash(key.c_str()), hash) << "key \"" << key << "\"";
        EXPECT_EQ(brp_map_hash(key.c_str(), r.base()), hash) << "key \"" << key << "\"";
    }
    // Fifteen characters must hash differently from sixteen, which shows that the sixteenth byte
    // still counts.
    EXPECT_NE(map_hash(std::string(15, 'Z').c_str()), 0x24669905u);
}

TYPED_TEST(MapFamilies, EmptyMapAnswersNothing) {
    auto& f = this->f;
    EXPECT_EQ(f.get("a"), nullptr);
    EXPECT_EQ(f.getref("a"), nullptr);
    map_iter_t it = f.iter();
    EXPECT_EQ(it.bucket, MAP_ITER_FRESH_BUCKET);
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(f.next(&it), nullptr);
    f.remove("a");
    // Lookup, iteration and removal must not allocate: the map still has no bucket array after all
    // of them.
    EXPECT_EQ(f.m.bucket_count, 0u);
    EXPECT_EQ(f.m.node_count, 0u);
    EXPECT_EQ(f.m.buckets, nullptr);
}

TYPED_TEST(MapFamilies, BucketsDoubleWhenFull) {
    auto& f = this->f;
    // Bucket count after the n-th distinct insertion.
    const uint32_t expected[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        ASSERT_EQ(set_int(f, "key" + std::to_string(i), static_cast<int32_t>(i)), 0);
        EXPECT_EQ(f.m.bucket_count, expected[i]) << "after insertion " << i + 1;
        EXPECT_EQ(f.m.node_count, i + 1);
    }
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        void* v = f.get(("key" + std::to_string(i)).c_str());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(read_i32(v), static_cast<int32_t>(i));
    }
    EXPECT_EQ(f.get("key9"), nullptr);
}

TYPED_TEST(MapFamilies, OverwriteKeepsNodeAndCount) {
    auto& f = this->f;
    const char first[] = "12345678";
    // sizeof takes in the terminating NUL, so nine bytes are stored. The later string comparison
    // relies on that NUL surviving the overwrite.
    ASSERT_EQ(f.set("k", first, sizeof first), 0);
    ASSERT_EQ(set_int(f, "other", 7), 0);
    void* at = f.get("k");
    const std::vector<std::string> order = keys_of(f);

    // A shorter value overwrites only its own bytes.
    const char second[] = "AB";
    // The length is 2, not sizeof second, so the NUL of "AB" is left out and the old bytes from
    // the third on stay.
    ASSERT_EQ(f.set("k", second, 2), 0);
    EXPECT_EQ(f.get("k"), at);
    EXPECT_EQ(f.m.node_count, 2u);
    EXPECT_EQ(f.m.bucket_count, 2u);
    EXPECT_STREQ(static_cast<const char*>(at), "AB345678");
    EXPECT_EQ(keys_of(f), order);
}

TYPED_TEST(MapFamilies, NodeLayout) {
    auto& f = this->f;
    struct row {
        size_t key_length;
        size_t value_offset;  // from the node's start
    };
    // The offset is 24 plus the key with its NUL, rounded up to a multiple of 8. Length 7 needs 8
    // bytes and gives 32; length 8 needs 9, rounded to 16, and gives 40.
    const row rows[] = {{0, 32}, {1, 32}, {7, 32}, {8, 40}, {15, 40}, {16, 48}, {23, 48}, {24, 56}};
    const unsigned char value[5] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    for (const auto& [length, offset] : rows) {
        const std::string key(length, static_cast<char>('a' + length % 26));
        ASSERT_EQ(f.set(key.c_str(), value, sizeof value), 0);
        map_node** ref = f.getref(key.c_str());
        ASSERT_NE(ref, nullptr);
        // getref yields the address of the slot that points to the node, not the node itself. The
        // slot is looked up anew after each set, since growth replaces the bucket array.
        map_node* node = deref(ref);
        auto* raw = reinterpret_cast<unsigned char*>(node);
        EXPECT_EQ(node->hash, f.hash(key.c_str()));
        EXPECT_EQ(node->value, raw + offset) << "key length " << length;
        EXPECT_EQ(f.get(key.c_str()), raw + offset);
        EXPECT_EQ(memcmp(raw + 24, key.c_str(), length + 1), 0);
        EXPECT_EQ(memcmp(raw + offset, value, sizeof value), 0);
    }
}

TYPED_TEST(MapFamilies, SharedPrefixKeysShareABucketAndAreTold) {
    auto& f = this->f;
    const std::string keys[] = {kPrefix16 + "A", kPrefix16 + "B", kPrefix16, kPrefix16 + "AB"};
    for (size_t i = 0; i < std::size(keys); ++i) ASSERT_EQ(set_int(f, keys[i], static_cast<int32_t>(i)), 0);
    EXPECT_EQ(f.m.node_count, 4u);
    for (size_t i = 0; i < std::size(keys); ++i) {
        void* v = f.get(keys[i].c_str());
        ASSERT_NE(v, nullptr) << keys[i];
        EXPECT_EQ(read_i32(v), static_cast<int32_t>(i));
    }
    // All in one chain, newest first: growth by doubling keeps chain order.
    const std::vector<std::string> expected = {keys[3], keys[2], keys[1], keys[0]};
    EXPECT_EQ(keys_of(f), expected);
    // This key has the same hash as the four stored ones, so only a comparison of the whole key
    // can tell that it is absent.
    EXPECT_EQ(f.get((kPrefix16 + "C").c_str()), nullptr);
}

// Hand-derived from the resize rule. Hashes & 7: "a" 4, "b" 7, "c" 6,
// "d" 1, "e" 0.
TYPED_TEST(MapFamilies, OrderAfterResizeByHand) {
    auto& f = this->f;
    // The third key makes 4 buckets, so the hashes are masked with 3: "a" goes to 0, "c" to 2 and
    // "b" to 3.
    for (const char* k : {"a", "b", "c"}) ASSERT_EQ(set_int(f, k, 0), 0);
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"a", "c", "b"}));
    // "d" fits into the 4 buckets; "e" finds them holding 4 nodes and doubles them to 8, which
    // splits "a" in bucket 4 from "e" in bucket 0.
    for (const char* k : {"d", "e"}) ASSERT_EQ(set_int(f, k, 0), 0);
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"e", "d", "a", "c", "b"}));
    // "b" heads the last bucket; once past it the iterator has no node.
    map_iter_t it = f.iter();
    while (f.next(&it) != nullptr) {
    }
    EXPECT_EQ(map_value_(&it), nullptr);
    EXPECT_EQ(f.next(&it), nullptr);

    // Shrinking gathers buckets 7..0 onto the list's front, then puts them
    // back at chain heads: bucket 0 gets c, a, e; bucket 1 gets b, d.
    ASSERT_EQ(f.resize(2), 0);
    EXPECT_EQ(f.m.bucket_count, 2u);
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"c", "a", "e", "b", "d"}));
    // Bucket 0 held c, a, e and bucket 1 held b, d. Merging puts the higher bucket's chain in
    // front and keeps the order inside each chain.
    ASSERT_EQ(f.resize(1), 0);
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"b", "d", "c", "a", "e"}));
    for (const char* k : {"a", "b", "c", "d", "e"}) EXPECT_NE(f.get(k), nullptr) << k;
    EXPECT_EQ(f.m.node_count, 5u);
}

TYPED_TEST(MapFamilies, OrderFollowsModelThroughInsertsRemovesAndResizes) {
    auto& f = this->f;
    order_model model;
    std::vector<std::string> keys;
    // 7919 and 1000 have no common factor, so the 120 numbers are all different and come in
    // scattered order.
    for (int i = 0; i < 120; ++i) keys.push_back(numbered("k", i * 7919 % 1000));
    // These twelve share one hash and build a long chain; the next group starts with bytes from
    // 0x80 up, which enter the hash sign-extended.
    for (int i = 0; i < 12; ++i) keys.push_back(kPrefix16 + std::to_string(i));
    for (int i = 0; i < 6; ++i) keys.push_back(std::string(1, static_cast<char>(0x80 + i * 20)) + "x");

    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(set_int(f, keys[i], static_cast<int32_t>(i)), 0);
        model.insert(keys[i]);
        // Every fifth step removes a key from halfway back, so the victims sit at varied chain
        // positions. i / 2 differs at each of these steps, so each victim is still present.
        if (i % 5 == 4) {
            const std::string& gone = keys[i / 2];
            f.remove(gone.c_str());
            model.erase(gone);
        }
        if (i % 9 == 0) {
            // Re-inserting an existing key changes nothing in the order.
            ASSERT_EQ(set_int(f, keys[i], -1), 0);
            model.insert(keys[i]);
        }
        ASSERT_EQ(keys_of(f), model.order()) << "after step " << i;
        ASSERT_EQ(f.m.bucket_count, model.bucket_count());
    }
    // The map has 111 keys left here (138 less 27 removed), so 8 and 1 force buckets to merge and
    // 64 then splits a single chain. An explicit resize may go below the node count.
    for (uint32_t n : {8u, 1u, 64u}) {
        ASSERT_EQ(f.resize(n), 0);
        model.resize(n);
        EXPECT_EQ(keys_of(f), model.order()) << "after resize to " << n;
    }
}

TYPED_TEST(MapFamilies, RemoveFromEachChainPosition) {
    const std::string chain_keys[] = {kPrefix16 + "1", kPrefix16 + "2", kPrefix16 + "3"};
    // Head, middle and tail of the one chain, which lists newest first.
    for (size_t position = 0; position < 3; ++position) {
        // A map of its own for each position, since the fixture's f would carry over the nodes of
        // the round before.
        TypeParam f;
        for (size_t i = 0; i < 3; ++i) ASSERT_EQ(set_int(f, chain_keys[i], static_cast<int32_t>(i)), 0);
        // "x" lands in bucket 1 and the prefix keys in bucket 3, so it stays out of their chain
        // and shows that other buckets are left alone.
        ASSERT_EQ(set_int(f, "x", 99), 0);
        // The chain runs from newest to oldest, so position 0, the head, is chain_keys[2].
        const std::string victim = chain_keys[2 - position];
        std::vector<std::string> expected = keys_of(f);
        expected.erase(std::find(expected.begin(), expected.end(), victim));

        testing::internal::CaptureStderr();
        f.remove(victim.c_str());
        f.remove(victim.c_str());  // absent now: nothing happens
        f.remove("absent");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        EXPECT_EQ(f.get(victim.c_str()), nullptr);
        EXPECT_EQ(f.m.node_count, 3u);
        // Four nodes had filled 4 buckets; taking one away does not shrink the array.
        EXPECT_EQ(f.m.bucket_count, 4u);
        EXPECT_EQ(keys_of(f), expected) << "removed chain position " << position;
        for (size_t i = 0; i < 3; ++i) {
            if (chain_keys[i] == victim) continue;
            void* v = f.get(chain_keys[i].c_str());
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(read_i32(v), static_cast<int32_t>(i));
        }
        EXPECT_EQ(read_i32(f.get("x")), 99);
    }
}

TYPED_TEST(MapFamilies, RejectedArgumentsLeaveTheMap) {
    auto& f = this->f;
    ASSERT_EQ(set_int(f, "a", 1), 0);
    ASSERT_EQ(set_int(f, "b", 2), 0);
    // A copy of the base only, not of the nodes. Comparing its bytes later covers the array
    // pointer and the counts; the value of "a" is checked separately.
    const map_base before = f.m;
    const int32_t v = 5;
    EXPECT_EQ(f.set("c", &v, -1), -1);
    // A negative length is refused for a present key too, and before its value is touched.
    EXPECT_EQ(f.set("a", &v, -1), -1);
    // Bucket choice masks the hash, so only powers of two are accepted.
    EXPECT_EQ(f.resize(0), -1);
    EXPECT_EQ(f.resize(3), -1);
    EXPECT_EQ(memcmp(&before, &f.m, sizeof before), 0);
    EXPECT_EQ(f.get("c"), nullptr);
    EXPECT_EQ(read_i32(f.get("a")), 1);
}

TEST(HeapMap, DeinitClearsBaseForReuse) {
    map_base m{};
    map_deinit_(&m);  // an empty map is fine
    for (int i = 0; i < 20; ++i) ASSERT_EQ(map_set_(&m, numbered("k", i).c_str(), &i, sizeof i), 0);
    map_deinit_(&m);
    // After deinit the base equals a new one, so lookups and iteration find an empty map and the
    // next set starts again with one bucket.
    const map_base zero{};
    EXPECT_EQ(memcmp(&m, &zero, sizeof m), 0);
    EXPECT_EQ(map_get_(&m, "k1"), nullptr);
    map_iter_t it = map_iter_();
    EXPECT_EQ(map_next_(&m, &it), nullptr);
    int one = 1;
    ASSERT_EQ(map_set_(&m, "k1", &one, sizeof one), 0);
    EXPECT_EQ(m.bucket_count, 1u);
    EXPECT_EQ(read_i32(map_get_(&m, "k1")), 1);
    map_deinit_(&m);
}

TEST(RegionMap, DeinitFreesEveryChunkAndKeepsBase) {
    region_buffer r(1 << 16);
    void* region = r.base();
    auto* m = static_cast<map_base*>(brp_calloc(region, 1, sizeof(map_base)));
    ASSERT_NE(m, nullptr);
    // Measured after the base itself was allocated, so this level includes it. Deinit must come
    // back to exactly this figure, as it releases the nodes and the array but not the base.
    const uint64_t in_use_empty = brp_get_inuse(region);

    testing::internal::CaptureStderr();
    brp_map_deinit_(m, region);  // empty: nothing to release
    for (int i = 0; i < 40; ++i) ASSERT_EQ(brp_map_set_(m, numbered("k", i).c_str(), &i, sizeof i, region), 0);
    brp_map_remove_(m, "k3", region);
    EXPECT_GT(brp_get_inuse(region), in_use_empty);
    unsigned char before[sizeof(map_base)];
    memcpy(before, m, sizeof before);
    brp_map_deinit_(m, region);
    // A release of a bad or released address would print here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Unlike the heap version, the region version does not clear the base: it still holds the old
    // counts and array pointer, so the map must not be used afterwards unless it is zeroed first.
    EXPECT_EQ(memcmp(before, m, sizeof before), 0);
    EXPECT_EQ(brp_get_inuse(region), in_use_empty);
}

TEST(HeapMap, IncrementCountsFromOne) {
    map_base m{};
    // A missing key is created with the value 1; a present one, even if map_set_ stored it, has
    // its value raised by one in place.
    ASSERT_EQ(map_increment_int_(&m, "hits", 4), 0);
    EXPECT_EQ(read_i32(map_get_(&m, "hits")), 1);
    ASSERT_EQ(map_increment_int_(&m, "hits", 4), 0);
    EXPECT_EQ(read_i32(map_get_(&m, "hits")), 2);
    EXPECT_EQ(m.node_count, 1u);

    const int32_t start = 41;
    ASSERT_EQ(map_set_(&m, "set", &start, sizeof start), 0);
    ASSERT_EQ(map_increment_int_(&m, "set", 4), 0);
    EXPECT_EQ(read_i32(map_get_(&m, "set")), 42);
    EXPECT_EQ(read_i32(map_get_(&m, "hits")), 2);

    // Later increments write 4 bytes, so a shorter first value is refused.
    EXPECT_EQ(map_increment_int_(&m, "short", 2), -1);
    EXPECT_EQ(map_get_(&m, "short"), nullptr);
    map_deinit_(&m);
}

// Builds a map record inside the region, as images hold them.
map_base* build_sample(void* region, const std::vector<std::pair<std::string, std::string>>& items) {
    // The block is sized for a whole map_record, while the map operations work on the map_base at
    // its start. The zeroed memory is already a valid empty map.
    auto* m = static_cast<map_base*>(brp_calloc(region, 1, sizeof(map_record)));
    if (m == nullptr) return nullptr;
    for (const auto& [k, v] : items)
        if (brp_map_set_(m, k.c_str(), v.c_str(), static_cast<int32_t>(v.size() + 1), region) != 0) return nullptr;
    return m;
}

// Lengths 7 and 8 lie on either side of a key-area boundary, the prefix pair shares a hash, and
// the empty key is included. Six insertions leave 8 buckets.
const std::vector<std::pair<std::string, std::string>> kSample = {
    {"abcdefg", "seven"},        {"abcdefgh", "eight"},   {kPrefix16 + "A", "first"},
    {kPrefix16 + "B", "second"}, {"system", "s"},         {"", "empty key"},
};

// Hashes & 7: "abcdefg", "abcdefgh" and "" 5, the prefix keys 3, "system" 0.
// Doubling keeps chain order and new nodes go to the head, so each chain
// lists its keys newest first; this maps a key to the one behind it.
const std::map<std::string, std::string> kSuccessor = {
    {"", "abcdefgh"}, {"abcdefgh", "abcdefg"}, {kPrefix16 + "B", kPrefix16 + "A"}};

TEST(RegionMap, NodesAreByteExact) {
    region_buffer r(1 << 16);
    void* region = r.base();
    // Bytes the map must not write keep this mark.
    memset(r.bytes.data() + BRP_REGION_HEADER_SIZE, 0xA5, r.bytes.size() - BRP_REGION_HEADER_SIZE);
    map_base* m = build_sample(region, kSample);
    ASSERT_NE(m, nullptr);

    auto* lo = r.bytes.data();
    auto* hi = lo + r.bytes.size();
    EXPECT_GE(reinterpret_cast<unsigned char*>(m->buckets), lo);
    EXPECT_LT(reinterpret_cast<unsigned char*>(m->buckets), hi);

    for (const auto& [key, value] : kSample) {
        map_node* node = deref(brp_map_getref(m, key.c_str(), region));
        auto* raw = reinterpret_cast<unsigned char*>(node);
        ASSERT_GE(raw, lo);
        ASSERT_LT(raw, hi);
        // The key with its NUL, rounded up to 8: 7 characters give 8 bytes and 8 characters give
        // 16.
        const size_t area = (key.size() + 1 + 7) / 8 * 8;
        const size_t size = 24 + area + value.size() + 1;

        // Bytes not filled in below must still hold the mark: the four after the hash and the
        // padding behind the key. The map leaves them unwritten.
        std::vector<unsigned char> expected(size, 0xA5);
        const uint32_t h = map_hash(key.c_str());
        memcpy(&expected[0], &h, 4);
        // The node stores the value's absolute address, not an offset.
        unsigned char* value_at = raw + 24 + area;
        memcpy(&expected[8], &value_at, 8);
        map_node* next = nullptr;
        if (auto follower = kSuccessor.find(key); follower != kSuccessor.end())
            next = deref(brp_map_getref(m, follower->second.c_str(), region));
        memcpy(&expected[16], &next, 8);
        memcpy(&expected[24], key.c_str(), key.size() + 1);
        memcpy(&expected[24 + area], value.c_str(), value.size() + 1);
        EXPECT_EQ(std::vector<unsigned char>(raw, raw + size), expected) << "key \"" << key << "\"";

        // One block per node: its chunk holds exactly the node.
        const auto* chunk = reinterpret_cast<const brp_chunk_header*>(raw - BRP_CHUNK_HEADER_SIZE);
        EXPECT_EQ(chunk->size, size);
        EXPECT_EQ(chunk->status, BRP_STATUS_USED);
    }
    // Must hold before the loop below, which reads eight slots of the array.
    ASSERT_EQ(m->bucket_count, 8u);
    const std::map<uint32_t, std::string> heads = {{0, "system"}, {3, kPrefix16 + "B"}, {5, ""}};
    for (uint32_t b = 0; b < 8; ++b) {
        map_node* head = deref(m->buckets + b);
        auto expected = heads.find(b);
        if (expected == heads.end()) {
            // The memory held 0xA5 before the build, so a null slot shows that the map clears a
            // new bucket array itself.
            EXPECT_EQ(head, nullptr) << "bucket " << b;
        } else {
            EXPECT_EQ(head, deref(brp_map_getref(m, expected->second.c_str(), region))) << "bucket " << b;
        }
    }
}

// The builds run twice at different addresses and compare the regions; a
// map may differ between them only in words that are addresses.
TEST(RegionMap, TwoBuildsDifferOnlyInAddresses) {
    region_buffer a(1 << 15), b(1 << 15);
    std::vector<std::pair<std::string, std::string>> items = kSample;
    // Value lengths from 0 to 12 vary the node sizes, so that nodes do not all take the same
    // space.
    for (int i = 0; i < 50; ++i) items.emplace_back("key" + std::to_string(i), std::string(i % 13, 'v'));
    map_base* ma = build_sample(a.base(), items);
    map_base* mb = build_sample(b.base(), items);
    ASSERT_NE(ma, nullptr);
    ASSERT_NE(mb, nullptr);
    // Removal leaves released chunks behind, and their bytes are compared as well, since the scan
    // covers the whole buffer.
    for (int i = 0; i < 50; i += 3) {
        brp_map_remove_(ma, ("key" + std::to_string(i)).c_str(), a.base());
        brp_map_remove_(mb, ("key" + std::to_string(i)).c_str(), b.base());
    }

    const auto base_a = reinterpret_cast<uint64_t>(a.bytes.data());
    const auto base_b = reinterpret_cast<uint64_t>(b.bytes.data());
    const size_t size = a.bytes.size();
    size_t addresses = 0;
    for (size_t i = 0; i < size;) {
        if (i + 8 <= size) {
            const uint64_t wa = read_u64(&a.bytes[i]);
            const uint64_t wb = read_u64(&b.bytes[i]);
            // Two words match as addresses if both point to the same offset in their own region,
            // such as base_a + 64 and base_b + 64. If wb lies below base_b, the unsigned
            // subtraction wraps to a huge number and the test fails as it should.
            if (wa >= base_a && wa < base_a + size && wb - base_b == wa - base_a) {
                ++addresses;
                i += 8;
                continue;
            }
        }
        ASSERT_EQ(a.bytes[i], b.bytes[i]) << "offset " << i;
        // Steps one byte, not eight, because an address may start at any offset. The last seven
        // bytes, too few for a word, are compared this way too.
        ++i;
    }
    // Rover, the bucket array and value/next pointers of every node.
    EXPECT_GT(addresses, items.size());
}

TEST(RegionMap, RunningOutOfMemoryKeepsTheMap) {
    bool node_failed = false;
    bool resize_failed = false;
    // Small steps in size move the point where memory runs out, so that it falls now on a node and
    // now on a bucket array.
    for (size_t size = 200; size < 1400; size += 7) {
        region_buffer r(size);
        void* region = r.base();
        map_base m{};
        std::map<std::string, int32_t> stored;
        for (int32_t i = 0; i < 100; ++i) {
            const std::string key = "key" + std::to_string(i);
            const uint64_t requests = r.requests();
            const uint64_t in_use = brp_get_inuse(region);
            const map_base before = m;
            if (brp_map_set_(&m, key.c_str(), &i, sizeof i, region) == 0) {
                stored[key] = i;
                continue;
            }
            // One failed request: the node; two: the node, then the array.
            const uint64_t made = r.requests() - requests;
            ASSERT_TRUE(made == 1 || made == 2) << made;
            (made == 1 ? node_failed : resize_failed) = true;
            // When the array request fails, the node was already allocated; equal use before and
            // after shows that it was released again.
            EXPECT_EQ(brp_get_inuse(region), in_use) << "region size " << size;
            EXPECT_EQ(m.buckets, before.buckets);
            EXPECT_EQ(m.bucket_count, before.bucket_count);
            break;
        }
        ASSERT_LT(stored.size(), 100u) << "region size " << size << " never ran out";
        // The refused key must not be counted, and the walk below must find exactly the keys whose
        // set returned 0.
        EXPECT_EQ(m.node_count, stored.size());
        std::map<std::string, int32_t> found;
        map_iter_t it = brp_map_iter_(&m);
        while (const char* k = brp_map_next_(&m, &it, region)) found[k] = read_i32(map_value_(&it));
        EXPECT_EQ(found, stored) << "region size " << size;
        for (const auto& [k, v] : stored) {
            void* at = brp_map_get_(&m, k.c_str(), region);
            ASSERT_NE(at, nullptr) << k;
            EXPECT_EQ(read_i32(at), v);
        }
        // Overwriting allocates nothing, so it still works.
        if (!stored.empty()) {
            const int32_t v = -5;
            EXPECT_EQ(brp_map_set_(&m, stored.begin()->first.c_str(), &v, sizeof v, region), 0);
            EXPECT_EQ(read_i32(brp_map_get_(&m, stored.begin()->first.c_str(), region)), -5);
        }
    }
    // Without these two checks the test could pass although the chosen sizes never reached one of
    // the failures.
    EXPECT_TRUE(node_failed);
    EXPECT_TRUE(resize_failed);
}

TEST(RegionMap, SameOrderAsHeapAndReadableByHeapOperations) {
    region_buffer r(1 << 18);
    void* region = r.base();
    map_base heap{};
    map_base reg{};
    for (int32_t i = 0; i < 300; ++i) {
        // Every fourth key has the 16-byte prefix and so the same hash, which gives one chain of
        // many nodes beside the scattered ones.
        const std::string key = numbered(i % 4 == 0 ? kPrefix16 : "n", i * 37);
        ASSERT_EQ(map_set_(&heap, key.c_str(), &i, sizeof i), 0);
        ASSERT_EQ(brp_map_set_(&reg, key.c_str(), &i, sizeof i, region), 0);
        if (i % 7 == 6) {
            // If i - 3 is a multiple of 4, that number was stored under the prefix instead. At i =
            // 27 the key "n888" is absent, and both families must ignore the removal.
            const std::string gone = numbered("n", (i - 3) * 37);
            map_remove_(&heap, gone.c_str());
            brp_map_remove_(&reg, gone.c_str(), region);
        }
    }
    EXPECT_EQ(heap.bucket_count, reg.bucket_count);
    EXPECT_EQ(heap.node_count, reg.node_count);

    std::vector<std::string> heap_order = keys_via_heap_ops(&heap);
    std::vector<std::string> region_order;
    map_iter_t it = brp_map_iter_(&reg);
    while (const char* k = brp_map_next_(&reg, &it, region)) region_order.emplace_back(k);
    EXPECT_EQ(region_order, heap_order);
    // Works because region nodes hold plain addresses and the same layout, so the heap iterator
    // can follow them without the region pointer.
    EXPECT_EQ(keys_via_heap_ops(&reg), heap_order);

    // The read-only heap operations on the region map.
    map_iter_t hit = map_iter_();
    EXPECT_EQ(map_value_(&hit), nullptr);
    size_t visited = 0;
    while (const char* k = map_next_(&reg, &hit)) {
        void* v = map_value_(&hit);
        EXPECT_EQ(v, brp_map_get_(&reg, k, region));
        EXPECT_EQ(map_get_(&reg, k), v);
        EXPECT_EQ(read_i32(v), read_i32(map_get_(&heap, k)));
        ++visited;
    }
    EXPECT_EQ(visited, reg.node_count);
    EXPECT_EQ(map_value_(&hit), nullptr);
    // Every number used in a key is a multiple of 37, so "n3" was never stored.
    EXPECT_EQ(map_get_(&reg, "n3"), nullptr);
    // Only the heap map is released this way. The region map's nodes are not heap blocks of their
    // own and go with the buffer.
    map_deinit_(&heap);
}

}  // namespace
