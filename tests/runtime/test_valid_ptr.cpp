// The mapped-address test, on pages mapped and then unmapped.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "orvo.h"

namespace {

// Asks orvo_is_valid_ptr about addresses whose mapping is known and expects 1 for mapped memory, 0
// otherwise. The Pages fixture maps three adjacent pages and records in mapped_ which are still
// there, so that a test can unmap single pages and TearDown releases just the rest. The tests
// without the fixture try fixed addresses and live stack, heap and code addresses.
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Three adjacent anonymous pages, unmapped again at the end.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        base_ = static_cast<char*>(p);
        // Set only once mmap has succeeded: TearDown also runs after a failed SetUp and must then
        // find nothing to unmap.
        mapped_[0] = mapped_[1] = mapped_[2] = true;
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i)
            if (mapped_[i]) munmap(page(i), page_);
    }
    char* page(int i) const { return base_ + i * page_; }
    void unmap(int i) {
        ASSERT_EQ(munmap(page(i), page_), 0);
        // Cleared after the munmap succeeded, so TearDown won't unmap the range a second time,
        // when something else may occupy it.
        mapped_[i] = false;
    }

    size_t page_ = 0;
    char* base_ = nullptr;
    bool mapped_[3] = {};
};

TEST_F(Pages, EveryByteOfAMappedPageIsValid) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(orvo_is_valid_ptr(addr(page(i))), 1) << i;
        EXPECT_EQ(orvo_is_valid_ptr(addr(page(i) + 1)), 1) << i;
        EXPECT_EQ(orvo_is_valid_ptr(addr(page(i) + page_ - 1)), 1) << i;
    }
}

TEST_F(Pages, UnmappedPagesAreInvalidEvenBetweenMappedOnes) {
    // Find the outer pages mapped first, so any remembered range would span
    // the middle one.
    ASSERT_EQ(orvo_is_valid_ptr(addr(page(0))), 1);
    ASSERT_EQ(orvo_is_valid_ptr(addr(page(2))), 1);
    ASSERT_EQ(orvo_is_valid_ptr(addr(page(1))), 1);
    unmap(1);
    EXPECT_EQ(orvo_is_valid_ptr(addr(page(1))), 0);
    EXPECT_EQ(orvo_is_valid_ptr(addr(page(1) + page_ / 2)), 0);
    // The last byte before the hole: the answer has to change exactly at the page boundary.
    EXPECT_EQ(orvo_is_valid_ptr(addr(page(0) + page_ - 1)), 1);
    EXPECT_EQ(orvo_is_valid_ptr(addr(page(2))), 1);

    unmap(0);
    unmap(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(orvo_is_valid_ptr(addr(page(i))), 0) << i;
}

TEST_F(Pages, MappedMeansMappedNotReadable) {
    // A guard page is mapped; the test does not promise it can be read.
    ASSERT_EQ(mprotect(page(1), page_, PROT_NONE), 0);
    EXPECT_EQ(orvo_is_valid_ptr(addr(page(1))), 1);
}

TEST(ValidPtr, NullPageAndAddressesOutsideUserSpace) {
    // 0xFFF is the last byte of a 4096-byte page at address 0, and 0x0000800000000000 is 2^47, the
    // first address above a 47-bit user space.
    const uint64_t cases[] = {0, 1, 0xFFF, 0xFFFF800000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x0000800000000000ULL};
    for (uint64_t a : cases) EXPECT_EQ(orvo_is_valid_ptr(a), 0) << std::hex << a;
}

TEST(ValidPtr, StackHeapAndCodeAreValid) {
    int local = 0;
    // 100 characters are too many for the string's internal buffer in the common libraries, so
    // data() points to the heap and not into this stack frame.
    std::string heap(100, 'x');
    EXPECT_EQ(orvo_is_valid_ptr(addr(&local)), 1);
    EXPECT_EQ(orvo_is_valid_ptr(addr(heap.data())), 1);
    EXPECT_EQ(orvo_is_valid_ptr(addr(reinterpret_cast<const void*>(&orvo_is_valid_ptr))), 1);
}

}  // namespace
