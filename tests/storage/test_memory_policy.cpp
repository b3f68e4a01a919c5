// The region-or-heap memory policy that the set, the pattern store and the
// rule copy share: a given region supplies every block, no region means
// the heap, and a zeroed block is zero wherever it comes from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "memory_policy.h"
#include "region_alloc.h"

namespace {

constexpr uint64_t region_size = 64 * 1024;

bool inside(const std::vector<uint8_t>& region, const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return b >= region.data() && b < region.data() + region.size();
}

TEST(RegionOrHeap, EveryBlockComesFromTheChosenPlace) {
    std::vector<uint8_t> region(region_size);
    ASSERT_EQ(brp_malloc_init2(region.data(), region_size), 0);
    for (void* chosen : {static_cast<void*>(region.data()), static_cast<void*>(nullptr)}) {
        SCOPED_TRACE(chosen != nullptr ? "region" : "heap");
        const orvo_memory::region_or_heap memory{chosen};
        const bool in_region = chosen != nullptr;

        // A block left dirty and given back, so that a zeroed block of the
        // same size may well be that memory again.
        void* dirty = memory.allocate(48);
        ASSERT_NE(dirty, nullptr);
        EXPECT_EQ(inside(region, dirty), in_region);
        std::memset(dirty, 0xAB, 48);
        memory.release(dirty);

        auto* zeroed = static_cast<uint8_t*>(memory.zeroed(48));
        ASSERT_NE(zeroed, nullptr);
        EXPECT_EQ(inside(region, zeroed), in_region);
        EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + 48), std::vector<uint8_t>(48, 0));

        char* text = memory.copy_text("suspicious.php");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(inside(region, text), in_region);
        EXPECT_STREQ(text, "suspicious.php");

        auto* grown = static_cast<char*>(memory.reallocate(text, 4000));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(inside(region, grown), in_region);
        EXPECT_STREQ(grown, "suspicious.php") << "a moved block keeps its bytes";

        memory.release(grown);
        memory.release(zeroed);
    }
    EXPECT_EQ(brp_get_inuse(region.data()), 0u) << "every region block went back to the region";
}

// The allocator counts zeroed blocks in signed 32 bits: a larger request is
// refused instead of wrapping to a small block, and costs the region nothing.
TEST(RegionOrHeap, OversizedZeroedBlockIsRefusedByARegion) {
    std::vector<uint8_t> region(region_size);
    ASSERT_EQ(brp_malloc_init2(region.data(), region_size), 0);
    const uint64_t free_before = brp_get_free(region.data());
    const orvo_memory::region_or_heap memory{region.data()};
    for (uint64_t size : {uint64_t{1} << 31, (uint64_t{1} << 32) + 16, UINT64_MAX}) {
        EXPECT_EQ(memory.zeroed(size), nullptr) << size;
    }
    EXPECT_EQ(brp_get_free(region.data()), free_before);
    EXPECT_EQ(brp_get_inuse(region.data()), 0u);
}

}  // namespace
