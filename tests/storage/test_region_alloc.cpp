// Region allocator: layout, next-fit search, merging, bad pointers,
// accounting and inspection.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "region_alloc.h"

namespace {

// A zeroed heap block used as a region.
struct Region {
    // The vector is exactly size bytes long, so region_size and the buffer end agree. With init
    // false the caller fills the bytes or calls an init function itself; the size limit and
    // uninitialised cases need that.
    explicit Region(size_t size, bool init = true) : bytes(size, 0) {
        if (init) {
            EXPECT_EQ(brp_malloc_init2(base(), size), 0);
        }
    }
    void* base() { return bytes.data(); }
    brp_region_header* header() { return reinterpret_cast<brp_region_header*>(bytes.data()); }
    // Offsets count from the region start. The first block's data lies at 67: 56 bytes of region
    // header plus 11 of chunk header.
    size_t offset(const void* p) const { return static_cast<const uint8_t*>(p) - bytes.data(); }
    // One letter per chunk in address order, U for in use and F for free, so a whole layout can be
    // compared as a short string.
    std::string picture() {
        char buf[256];
        brp_return_allocation_picture(base(), buf, sizeof buf);
        return buf;
    }
    std::vector<uint8_t> bytes;
};

// A chunk header lies directly in front of its data. Nothing is checked here, so pass only the
// start of a block; a freed block still works as long as no merge has absorbed its header.
brp_chunk_header* header_of(void* data) {
    return reinterpret_cast<brp_chunk_header*>(static_cast<uint8_t*>(data) - BRP_CHUNK_HEADER_SIZE);
}

// Walks the chain from the first chunk the way an image reader would: every
// header carries the sign and the chunks end exactly at the region end, or
// the first chunk is followed by a tail of at most 11 bytes.
::testing::AssertionResult chain_tiles(Region& r) {
    // The end is taken from the region's own header, as a reader that has only the bytes would
    // have to do.
    const uint64_t size = r.header()->region_size;
    uint64_t off = BRP_REGION_HEADER_SIZE;
    int chunks = 0;
    while (off < size) {
        // This many bytes cannot hold a header and one data byte, so no chunk describes them. That
        // is accepted behind the first chunk only; a later split leaves such a remainder inside
        // the chunk it hands out.
        if (size - off <= BRP_CHUNK_HEADER_SIZE && chunks == 1) return ::testing::AssertionSuccess();
        auto* h = reinterpret_cast<brp_chunk_header*>(r.bytes.data() + off);
        if (!brp_set_is_sign(h)) return ::testing::AssertionFailure() << "no sign at offset " << off;
        if (h->status != 'U' && h->status != 'F')
            return ::testing::AssertionFailure() << "bad status at offset " << off;
        off += BRP_CHUNK_HEADER_SIZE + h->size;
        ++chunks;
    }
    // A wrong size field shows up here: the step above then jumps past the region end, the loop
    // stops, and off no longer equals size.
    if (off != size) return ::testing::AssertionFailure() << "chain overruns the region end";
    return ::testing::AssertionSuccess();
}

// 68 is the smallest usable size: 56 for the region header, 11 for a chunk header and one data
// byte. The only block therefore starts at 67, the last byte, and a second request finds nothing.
TEST(RegionInit, SizeLimitAndFirstAllocation) {
    Region small(67, false);
    small.bytes.assign(67, 0xAB);
    EXPECT_EQ(brp_malloc_init2(small.base(), 67), -1);
    EXPECT_EQ(small.bytes, std::vector<uint8_t>(67, 0xAB)) << "a refused init must not touch memory";

    Region r(68);
    EXPECT_EQ(brp_get_alloc_alg(r.base()), 0);
    EXPECT_EQ(r.header()->region_size, 68u);
    // The first chunk is created by the first allocation, not by init, so there is no chunk to
    // point at yet.
    EXPECT_EQ(brp_get_next_elem(r.base()), nullptr);
    void* p = brp_malloc(r.base(), 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.offset(p), 67u);
    EXPECT_EQ(brp_malloc(r.base(), 1), nullptr);
}

// A second init must recognise a live region and leave it alone. The table, a stored pointer and a
// block are set up first so that a reset of any of them would change the snapshot.
TEST(RegionInit, ReinitKeepsContentAndAnyNameIsSbrk) {
    Region r(1024);
    ASSERT_EQ(brp_make_pointers_table(r.base(), 3), 0);
    void* p = brp_malloc(r.base(), 40);
    brp_set_pointer_to_number(r.base(), 2, p);
    const std::vector<uint8_t> before = r.bytes;
    EXPECT_EQ(brp_malloc_init2(r.base(), 1024), 0);
    EXPECT_EQ(brp_malloc_init3(r.base(), 1024, "other"), 0);
    EXPECT_EQ(r.bytes, before);

    for (const char* name : {"SBRK", "sbrk", "", "buddy", static_cast<const char*>(nullptr)}) {
        // Each name needs its own region: on one already initialised the call would keep the
        // content and prove nothing about the name.
        Region fresh(256, false);
        EXPECT_EQ(brp_malloc_init3(fresh.base(), 256, name), 0);
        EXPECT_EQ(brp_get_alloc_alg(fresh.base()), 0);
    }
}

// Each entry point must notice the missing init before it touches memory, answer with its failure
// value and print one line under its own name. Calls that return nothing answer true here, and the
// output and byte checks do the work.
TEST(RegionInit, UninitialisedRegionIsRefusedWithOneLine) {
    struct Case {
        const char* short_name;
        std::function<bool(void*)> call;  // true when the failure value came back
    };
    // An address outside the region. A function that judged the pointer before the init state
    // would print a different message and fail the exact comparison below.
    int dummy = 0;
    const std::vector<Case> cases = {
        {"malloc", [](void* r) { return brp_malloc(r, 8) == nullptr; }},
        {"calloc", [](void* r) { return brp_calloc(r, 1, 8) == nullptr; }},
        {"realloc", [&](void* r) { return brp_realloc(r, &dummy, 8) == nullptr; }},
        {"free", [&](void* r) { brp_free(r, &dummy); return true; }},
        {"free_null", [&](void* r) { brp_free_null(r, &dummy); return true; }},
        {"realloc_null", [&](void* r) { return brp_realloc_null(r, &dummy, 8) == nullptr; }},
        {"brp_get_next_region_info",
         [](void* r) {
             brp_chunk_header* h = nullptr;
             return brp_get_next_region_info(r, nullptr, &h) == nullptr;
         }},
        {"brp_return_allocation_picture",
         [](void* r) {
             char buf[8] = "x";
             brp_return_allocation_picture(r, buf, sizeof buf);
             return std::strcmp(buf, "x") == 0;
         }},
        {"brp_return_allocation_stdout", [](void* r) { brp_return_allocation_stdout(r); return true; }},
        {"brp_get_next_elem", [](void* r) { return brp_get_next_elem(r) == nullptr; }},
        {"brp_get_free", [](void* r) { return brp_get_free(r) == 0; }},
        {"brp_get_inuse", [](void* r) { return brp_get_inuse(r) == 0; }},
        {"brp_make_pointers_table", [](void* r) { return brp_make_pointers_table(r, 1) == 1; }},
        {"brp_get_pointer_with_number", [](void* r) { return brp_get_pointer_with_number(r, 0) == nullptr; }},
        {"brp_set_pointer_to_number", [&](void* r) { brp_set_pointer_to_number(r, 0, &dummy); return true; }},
        {"brp_get_region_size", [](void* r) { return brp_get_region_size(r) == 0; }},
    };
    for (const auto& c : cases) {
        Region r(512, false);
        // A non-zero fill makes a stray write visible, even a write of zeros.
        r.bytes.assign(512, 0x5C);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_TRUE(c.call(r.base())) << c.short_name;
        const std::string out = testing::internal::GetCapturedStdout();
        // Equality, not a substring match, also proves that the line appears once, even where one
        // function does its work through another.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.short_name) + " was used without init of array\n");
        EXPECT_EQ(out, "") << c.short_name;
        EXPECT_EQ(r.bytes, std::vector<uint8_t>(512, 0x5C)) << c.short_name << " touched the region";
    }
}

// Room is 200 - 56 - 11 = 133. What is left after the request becomes a free chunk only if it
// exceeds the 11 bytes of a header: 122 leaves 11, a bare tail, while 121 leaves 12, a free chunk
// of one byte.
TEST(RegionAlloc, FirstAllocationLeavesFreeRestOrTail) {
    // region size 200: room = 133.
    struct Case {
        uint64_t request;
        bool free_rest;  // a free chunk follows
    };
    for (const Case c : {Case{133, false}, Case{132, false}, Case{122, false}, Case{121, true}, Case{1, true}}) {
        Region r(200);
        void* p = brp_malloc(r.base(), c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_TRUE(chain_tiles(r));
        EXPECT_EQ(r.picture(), c.free_rest ? "UF" : "U") << c.request;
        if (c.free_rest) {
            // The rover stands on the new free chunk. Its header begins where the first block's
            // data ends, at 67 plus the request.
            EXPECT_EQ(r.offset(brp_get_next_elem(r.base())), 67 + c.request);
            // Only data bytes count as free, not the header: a request of 121 leaves 133 - 121 -
            // 11 = 1.
            EXPECT_EQ(brp_get_free(r.base()), 133 - c.request - 11);
        } else {
            // The tail of at most 11 bytes is never handed out.
            EXPECT_EQ(brp_get_next_elem(r.base()), header_of(p));
            EXPECT_EQ(brp_malloc(r.base(), 1), nullptr) << c.request;
        }
    }
    Region r(200);
    // One byte more than the room is refused, even in a region that has no chunk yet.
    EXPECT_EQ(brp_malloc(r.base(), 134), nullptr);
}

TEST(RegionAlloc, NextFitSplitsOrHandsOutWhole) {
    Region r(400);
    void* a = brp_malloc(r.base(), 50);
    void* b = brp_malloc(r.base(), 8);
    ASSERT_NE(b, nullptr);
    // Blocks lie back to back with one header between them: a covers 67 to 116, b's header 117 to
    // 127, and b's data starts at 128.
    EXPECT_EQ(r.offset(b), 67u + 50 + 11);
    brp_free(r.base(), a);
    EXPECT_EQ(r.picture(), "FUF");
    // Free leaves the rover on the trailing free chunk, so the next request
    // is served there and not in the hole left by a.
    void* c = brp_malloc(r.base(), 20);
    EXPECT_GT(r.offset(c), r.offset(b));
    EXPECT_EQ(r.picture(), "FUUF");

    // room 133: x takes 30, y splits the 92-byte rest leaving a 1-byte chunk.
    Region w(200);
    void* x = brp_malloc(w.base(), 30);
    void* y = brp_malloc(w.base(), 80);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(w.picture(), "UUF");
    brp_free(w.base(), x);
    // The search passes the 1-byte chunk and wraps to the 30-byte hole,
    // which exceeds 20 by 10 and so is handed out whole.
    auto* z = static_cast<uint8_t*>(brp_malloc(w.base(), 20));
    EXPECT_EQ(z, x);
    // The header records the 30 bytes handed out, not the 20 asked for. Cutting the chunk to 20
    // would leave 10 bytes that no header fits into, and the chain would have a gap.
    EXPECT_EQ(header_of(z)->size, 30u);
    EXPECT_EQ(w.picture(), "UUF");

    // Resizing it copies the whole 30 bytes of its chunk.
    for (int i = 0; i < 30; ++i) z[i] = static_cast<uint8_t>(i + 1);
    // Releasing y opens the one hole that can take 60 bytes. z itself stays in use until its bytes
    // are copied, so its own 30 bytes cannot serve the request.
    brp_free(w.base(), y);
    auto* moved = static_cast<uint8_t*>(brp_realloc(w.base(), z, 60));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved, y);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(moved[i], i + 1);
    EXPECT_TRUE(chain_tiles(w));
}

// A resize takes a new block, copies, then releases the old one; it never grows or shrinks in
// place. Old pointers are therefore stale after a successful call even when the size stays the
// same.
TEST(RegionAlloc, ReallocCopiesMinOfNewAndChunkSizeAndAlwaysMoves) {
    struct Case {
        uint64_t old_size, new_size, copied;
    };
    for (const Case c : {Case{16, 8, 8}, Case{16, 16, 16}, Case{16, 40, 16}}) {
        Region r(1024);
        auto* p = static_cast<uint8_t*>(brp_malloc(r.base(), c.old_size));
        for (uint64_t i = 0; i < c.old_size; ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
        auto* q = static_cast<uint8_t*>(brp_realloc(r.base(), p, c.new_size));
        ASSERT_NE(q, nullptr);
        EXPECT_NE(q, p);
        for (uint64_t i = 0; i < c.copied; ++i) EXPECT_EQ(q[i], 0xA0 + i);
        // The old header is still readable because releasing a block only marks it; neighbours are
        // merged later, during a search.
        EXPECT_EQ(header_of(p)->status, 'F');
        EXPECT_TRUE(chain_tiles(r));
    }
    // A resize that cannot be served leaves the old block in use.
    Region r(256);
    void* p = brp_malloc(r.base(), 16);
    // On a null result the caller still owns the old block, so the result must not overwrite the
    // only pointer to it.
    EXPECT_EQ(brp_realloc(r.base(), p, 10000), nullptr);
    EXPECT_EQ(header_of(p)->status, 'U');
    // Null data is a plain allocation.
    EXPECT_NE(brp_realloc(r.base(), nullptr, 8), nullptr);
}

TEST(RegionAlloc, MergesFreeNeighboursOnDemand) {
    // 67 + 3 * 31 + 20 = 180 bytes. The fourth block takes the last 20 exactly, so the region is
    // full and only a merge can serve a larger request later.
    Region r(67 + 3 * (20 + 11) + 20);  // exactly three 20-byte chunks and a 20-byte last one
    void* a = brp_malloc(r.base(), 20);
    void* b = brp_malloc(r.base(), 20);
    void* c = brp_malloc(r.base(), 20);
    void* d = brp_malloc(r.base(), 20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(r.picture(), "UUUU");
    brp_free(r.base(), b);
    brp_free(r.base(), c);
    EXPECT_EQ(r.picture(), "UFFU") << "freeing merges nothing";
    // Neither hole of 20 is enough alone. Joined they give 20 + 11 + 20 = 51, as the second header
    // becomes data, and the block starts where b did. The 6 spare bytes are too few for a split.
    void* m = brp_malloc(r.base(), 45);
    EXPECT_EQ(m, b);
    EXPECT_EQ(header_of(m)->size, 51u) << "the merged 51 bytes exceed 45 by 11 or less";
    EXPECT_EQ(r.picture(), "UUU");
    EXPECT_TRUE(chain_tiles(r));
    (void)a;
}

// The rover must point at a live chunk header. When a merge swallows the chunk it stands on, it
// has to move to the surviving one, or a later request would be carved out of the middle of
// another block.
TEST(RegionAlloc, FailedSearchAfterMergeNeverStartsInsideAbsorbedHeader) {
    Region r(67 + 3 * (10 + 11) + 40);
    void* a = brp_malloc(r.base(), 10);
    void* b = brp_malloc(r.base(), 10);
    void* c = brp_malloc(r.base(), 10);
    void* d = brp_malloc(r.base(), 40);
    ASSERT_NE(d, nullptr);
    brp_free(r.base(), a);
    ASSERT_EQ(brp_malloc(r.base(), 10), a);  // the rover moves on to b
    ASSERT_EQ(brp_get_next_elem(r.base()), header_of(b));
    brp_free(r.base(), b);
    // Both blocks are now free while the rover still stands on b, the second of the pair, which is
    // the header the merge will absorb.
    brp_free(r.base(), a);
    // The search starts at b, wraps to a, merges b into a and still fails.
    EXPECT_EQ(brp_malloc(r.base(), 100), nullptr);
    EXPECT_EQ(r.picture(), "FUU");
    // Merging holds even though the request failed: a now spans 10 + 11 + 10 = 31 bytes, and b's
    // old header is plain data inside it.
    EXPECT_EQ(brp_get_next_elem(r.base()), header_of(a));

    // Whatever is allocated next must not overlap.
    auto* p = static_cast<uint8_t*>(brp_malloc(r.base(), 5));
    auto* q = static_cast<uint8_t*>(brp_malloc(r.base(), 15));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    // The header in front of each block counts as part of it, so the gap is measured to the header
    // and not to the data.
    EXPECT_TRUE(p + 5 <= q - BRP_CHUNK_HEADER_SIZE || q + 15 <= p - BRP_CHUNK_HEADER_SIZE);
    EXPECT_TRUE(chain_tiles(r));
    (void)c;
}

// Three kinds of bad pointer: below the first possible data at offset 67, without a sign 11 bytes
// before it, and with a sign but already free. Plain free and both resizes report them and return.
TEST(RegionAlloc, BadPointersAreReportedAndChangeNothing) {
    Region r(512);
    void* a = brp_malloc(r.base(), 16);
    ASSERT_NE(brp_malloc(r.base(), 16), nullptr);
    uint8_t* inside = static_cast<uint8_t*>(a) + 4;  // no sign in front of it
    void* before_first = r.bytes.data() + 60;
    brp_free(r.base(), a);

    struct Case {
        void* data;
        std::string message;
    };
    // Addresses differ from run to run, so the expected text is built from the pointer itself.
    auto hex = [](void* p) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%p", p);
        return std::string(buf);
    };
    const std::vector<Case> cases = {
        {before_first, hex(before_first) + " corrupted, out of storage\n"},
        {inside, hex(inside) + " is garbage\n"},
        {a, hex(a) + " is freed earlier\n"},
    };
    for (const auto& c : cases) {
        // The snapshot includes the region header, so a refused resize must not be added to the
        // request counters either.
        const std::vector<uint8_t> snapshot = r.bytes;
        testing::internal::CaptureStderr();
        brp_free(r.base(), c.data);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(brp_realloc(r.base(), c.data, 8), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        testing::internal::CaptureStderr();
        EXPECT_EQ(brp_realloc_null(r.base(), c.data, 8), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(r.bytes, snapshot);
    }
    brp_free(r.base(), nullptr);  // ignored
}

// Unlike the plain free, the zeroing free ends the process on a bad pointer. The threadsafe style
// runs this test again from its start in a child process, so the setup below is repeated there.
TEST(RegionAllocDeathTest, ZeroingFreeAbortsOnBadPointer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Region r(512);
    void* a = brp_malloc(r.base(), 16);
    brp_free(r.base(), a);
    EXPECT_DEATH(brp_free_null(r.base(), a), "is freed earlier");
}

TEST(RegionAlloc, ZeroingVariantsClearMemory) {
    Region r(512);
    auto* a = static_cast<uint8_t*>(brp_malloc(r.base(), 16));
    std::memset(a, 0xEE, 16);
    // The zeroing resize copies the old 16 bytes, clears the 16 added ones and wipes the old
    // block. Reading a afterwards is possible because its bytes still belong to the region's
    // buffer.
    auto* b = static_cast<uint8_t*>(brp_realloc_null(r.base(), a, 32));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 0xEE);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(b[i], 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], 0) << "the old block is released through the zeroing free";
    EXPECT_EQ(header_of(a)->status, 'F');
    brp_free_null(r.base(), b);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], 0);
    EXPECT_EQ(header_of(b)->status, 'F');

    auto* c = static_cast<uint8_t*>(brp_calloc(r.base(), 4, 5));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(header_of(c)->size, 20u);
    // A product that overflows signed 32 bits becomes an impossible request.
    EXPECT_EQ(brp_calloc(r.base(), 0x8000, 0x10000), nullptr);
    EXPECT_EQ(brp_calloc(r.base(), -1, 4), nullptr);
}

// The total is the sum of requested bytes, plus 11 for each request and one extra header, plus 56.
// With no request that is 67. Failed requests count, so the result can exceed the region: 30 + 33
// + 56 = 119 for one of 100 bytes.
TEST(RegionAccounting, SummaryCountsEveryRequestIncludingFailures) {
    Region fresh(200);
    EXPECT_EQ(brp_summary_allocation_size(fresh.base()), 67u);
    Region s(100);
    ASSERT_NE(brp_malloc(s.base(), 10), nullptr);
    EXPECT_EQ(brp_malloc(s.base(), 20), nullptr) << "a 100-byte region has no room for 20 more bytes";
    EXPECT_EQ(brp_summary_allocation_size(s.base()), 30u + 33 + 56);
    brp_free(s.base(), brp_get_next_region_info(s.base(), nullptr, nullptr));
    EXPECT_EQ(brp_summary_allocation_size(s.base()), 30u + 33 + 56) << "freeing never lowers it";
    // Inner requests count too: strdup goes through calloc.
    Region t(200);
    ASSERT_NE(brp_strdup(t.base(), "abc"), nullptr);
    // Four bytes, for three letters and the terminator, and one request: the nested calls behind a
    // copy must not be counted twice.
    EXPECT_EQ(t.header()->requested_total, 4u);
    EXPECT_EQ(t.header()->request_count, 1u);
}

// The first call fixes the number of slots. A later call reports success but neither moves nor
// enlarges the table, so a caller that asks for 5 may still have 2, and index 2 is already out of
// range.
TEST(RegionPointersTable, CreatedOnceAndBoundsChecked) {
    Region r(512);
    ASSERT_EQ(brp_make_pointers_table(r.base(), 2), 0);
    void** table = r.header()->pointers_table;
    EXPECT_EQ(brp_make_pointers_table(r.base(), 5), 0);
    EXPECT_EQ(r.header()->pointers_table, table);
    EXPECT_EQ(r.header()->pointers_table_slots, 2u);
    int x = 0;
    brp_set_pointer_to_number(r.base(), 1, &x);
    brp_set_pointer_to_number(r.base(), 2, &x);  // ignored
    // A slot that was never set reads as null, just like one that does not exist; callers cannot
    // tell the two apart.
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 0), nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 1), &x);
    EXPECT_EQ(brp_get_pointer_with_number(r.base(), 2), nullptr);

    Region tiny(80);
    // The region has 80 - 67 = 13 data bytes, far too few for 100 pointers. The failure must leave
    // the table field null so that later lookups answer null.
    EXPECT_EQ(brp_make_pointers_table(tiny.base(), 100), 1);
    EXPECT_EQ(tiny.header()->pointers_table, nullptr);
    EXPECT_EQ(brp_get_pointer_with_number(tiny.base(), 0), nullptr);
}

// A bounded copy takes the shorter of the text and n, plus a terminator, and asks for no more than
// that: "hi" with n = 10 gets 3 bytes, and n = 0 still gets one byte for the terminator.
TEST(RegionCopies, StrdupStrndupDup) {
    Region r(512);
    char* s = brp_strdup(r.base(), "hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(header_of(s)->size, 6u);
    struct Case {
        const char* in;
        uint64_t n;
        const char* out;
    };
    for (const Case c : {Case{"hello", 3, "hel"}, Case{"hello", 5, "hello"}, Case{"hi", 10, "hi"}, Case{"x", 0, ""}}) {
        char* d = brp_strndup(r.base(), c.in, c.n);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.out);
        EXPECT_EQ(header_of(d)->size, std::strlen(c.out) + 1);
    }
    // The zero bytes inside show that the raw copy goes by the given length and does not stop at a
    // terminator.
    const uint8_t raw[4] = {1, 0, 2, 0};
    auto* d = static_cast<uint8_t*>(brp_dup(r.base(), raw, 4));
    EXPECT_EQ(std::memcmp(d, raw, 4), 0);
}

TEST(RegionInspection, PictureWalkAndCounters) {
    Region r(300);
    void* a = brp_malloc(r.base(), 10);
    void* b = brp_malloc(r.base(), 20);
    // This takes all that remains, 181 bytes from offset 119 to 300, so the picture has no
    // trailing free chunk.
    void* c = brp_malloc(r.base(), 300 - 67 - 10 - 11 - 20 - 11);
    ASSERT_NE(c, nullptr);
    brp_free(r.base(), b);
    EXPECT_EQ(r.picture(), "UFU");
    // The buffer size limits the picture, and the result is terminated. Do not count on size - 1
    // letters: 3 bytes yield one letter, the same as 2 bytes.
    char three[3];
    brp_return_allocation_picture(r.base(), three, 3);
    EXPECT_STREQ(three, "U");
    char two[2];
    brp_return_allocation_picture(r.base(), two, 2);
    EXPECT_STREQ(two, "U");

    EXPECT_EQ(brp_get_free(r.base()), 20u);
    EXPECT_EQ(brp_get_inuse(r.base()), 10u + (300 - 67 - 10 - 11 - 20 - 11));

    brp_chunk_header* h = nullptr;
    EXPECT_EQ(brp_get_next_region_info(r.base(), nullptr, &h), a);
    EXPECT_EQ(h, header_of(a));
    EXPECT_EQ(brp_get_next_region_info(r.base(), a, &h), b);
    // Since the walk goes from the last block back to the first, a loop over the blocks must stop
    // when it sees the first one again.
    EXPECT_EQ(brp_get_next_region_info(r.base(), c, &h), a) << "the walk wraps";
    // A pointer that starts no block gives null and sets the header output to the marker value 1,
    // which must not be dereferenced.
    EXPECT_EQ(brp_get_next_region_info(r.base(), static_cast<uint8_t*>(a) + 1, &h), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 1u);

    testing::internal::CaptureStdout();
    brp_return_allocation_stdout(r.base());
    // SIZE adds the data of used and free chunks, 10 + 20 + 181 = 211. DIRTY adds the headers, 211
    // + 56 + 3 * 11 = 300, which is the whole region.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1) STATUS U SIZE 10 ST 56 DC 11\n"
              "2) STATUS F SIZE 20 ST 56 DC 11\n"
              "3) STATUS U SIZE 181 ST 56 DC 11\n"
              "----> SIZE 211 DIRTY 300\n");

    Region empty(300);
    EXPECT_EQ(brp_get_free(empty.base()), 0u);
    EXPECT_EQ(brp_get_inuse(empty.base()), 0u);
    testing::internal::CaptureStdout();
    char buf[8] = "z";
    brp_return_allocation_picture(empty.base(), buf, sizeof buf);
    brp_return_allocation_stdout(empty.base());
    // An initialised region without chunks is reported on stdout, whereas a missing init is
    // reported on stderr.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
    EXPECT_EQ(brp_get_next_region_info(empty.base(), nullptr, &h), nullptr);
    EXPECT_EQ(brp_get_region_size(empty.base()), 300u);
    EXPECT_EQ(brp_get_storage_ptr(empty.base()), empty.base());
}

TEST(RegionAlloc, RandomWorkloadKeepsChainWellFormed) {
    // Seeded mix of allocations, frees and resizes: the chain must tile the
    // region after every step and live blocks must keep their bytes.
    Region r(64 * 1024);
    // n is the size requested, which may be less than the chunk's, so only bytes the workload
    // wrote are compared.
    struct Live {
        uint8_t* p;
        uint64_t n;
        uint8_t fill;
    };
    std::vector<Live> live;
    uint32_t seed = 12345;
    // A fixed generator instead of a library one repeats the same trace in each run. The comma
    // updates the seed first and then yields 15 of its upper bits.
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t op = rnd() % 3;
        // An empty list forces an allocation, since the other branches take a remainder by its
        // size.
        if (op == 0 || live.empty()) {
            const uint64_t n = rnd() % 300;
            auto* p = static_cast<uint8_t*>(brp_malloc(r.base(), n));
            if (p != nullptr) {
                const auto fill = static_cast<uint8_t>(rnd());
                std::memset(p, fill, n);
                live.push_back({p, n, fill});
            }
        } else if (op == 1) {
            const size_t i = rnd() % live.size();
            brp_free(r.base(), live[i].p);
            live.erase(live.begin() + static_cast<long>(i));
        } else {
            const size_t i = rnd() % live.size();
            const uint64_t n = rnd() % 300;
            auto* q = static_cast<uint8_t*>(brp_realloc(r.base(), live[i].p, n));
            // After a failed resize the old block is still in use, so its entry stays and keeps
            // being checked.
            if (q != nullptr) {
                const uint64_t keep = std::min(n, live[i].n);
                for (uint64_t k = 0; k < keep; ++k) ASSERT_EQ(q[k], live[i].fill);
                // The added bytes hold no known value, so the whole block is filled again before
                // it is recorded.
                std::memset(q, live[i].fill, n);
                live[i] = {q, n, live[i].fill};
            }
        }
        ASSERT_TRUE(chain_tiles(r)) << "step " << step;
        for (const auto& l : live)
            for (uint64_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "step " << step;
    }
}

TEST(RegionAlloc, RepeatedFailuresAnswerAsAFullWalkWould) {
    // A walk that failed is remembered, so that a request at least as large
    // fails at once. The same trace run with the memory forgotten before
    // every request (initialising an initialised region changes nothing
    // else) must give the same answers and the same bytes after every step.
    constexpr size_t kSize = 16 * 1024;
    Region fast(kSize), slow(kSize);
    uint32_t seed = 99;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    std::vector<size_t> live;  // offsets of blocks in use, the same in both
    int failures = 0;
    for (int step = 0; step < 4000; ++step) {
        const uint32_t op = rnd() % 8;
        if (op < 5 || live.empty()) {
            // Mostly requests near or beyond what is left, so that walks fail.
            const uint64_t n = op == 0 ? rnd() % 64 : 200 + rnd() % 3000;
            void* a = brp_malloc(fast.base(), n);
            ASSERT_EQ(brp_malloc_init2(slow.base(), kSize), 0);
            void* b = brp_malloc(slow.base(), n);
            ASSERT_EQ(a == nullptr, b == nullptr) << "step " << step;
            if (a != nullptr) {
                ASSERT_EQ(fast.offset(a), slow.offset(b)) << "step " << step;
                live.push_back(fast.offset(a));
            } else {
                ++failures;
            }
        } else {
            const size_t i = rnd() % live.size();
            brp_free(fast.base(), fast.bytes.data() + live[i]);
            brp_free(slow.base(), slow.bytes.data() + live[i]);
            live.erase(live.begin() + static_cast<long>(i));
        }
        // The regions sit at different addresses: compare offsets, not words.
        ASSERT_EQ(brp_summary_allocation_size(fast.base()), brp_summary_allocation_size(slow.base()));
        ASSERT_EQ(fast.picture(), slow.picture()) << "step " << step;
        // The shortcut must also leave the rover where the full walk would, because the next
        // search starts there and would otherwise choose another block.
        ASSERT_EQ(fast.offset(brp_get_next_elem(fast.base())), slow.offset(brp_get_next_elem(slow.base())));
    }
    EXPECT_GT(failures, 500) << "the trace must fail often to show anything";
}

}  // namespace
