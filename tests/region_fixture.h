// A region for one test: zeroed heap memory of the given size, initialised
// by the allocator, released on scope exit. The block is exactly as large
// as the region (plus the misalignment asked for), so the sanitizers see
// any write past the region's end; the base may sit a few bytes past an
// aligned address, since nothing in a region is aligned.
#ifndef ORVO_TESTS_REGION_FIXTURE_H
#define ORVO_TESTS_REGION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "region.h"
#include "region_alloc.h"

class TestRegion {
public:
    explicit TestRegion(uint64_t size, size_t misalign = 0)
        : storage_(static_cast<uint8_t*>(std::calloc(1, size + misalign > 0 ? size + misalign : 1))),
          base_(storage_ != nullptr ? storage_ + misalign : nullptr),
          size_(size) {
        EXPECT_NE(storage_, nullptr) << "no heap block of " << size << " bytes";
        if (base_ != nullptr) {
            EXPECT_EQ(brp_malloc_init2(base_, size), 0) << "region of " << size << " bytes";
        }
    }
    ~TestRegion() { std::free(storage_); }
    TestRegion(const TestRegion&) = delete;
    TestRegion& operator=(const TestRegion&) = delete;

    // The region as the allocator's calls take it, and as bytes.
    void* get() const { return base_; }
    uint8_t* base() const { return base_; }
    const uint8_t* bytes() const { return base_; }
    uint64_t size() const { return size_; }

    // True when the `length` bytes at p lie inside the region.
    bool holds(const void* p, uint64_t length = 1) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const auto start = reinterpret_cast<uintptr_t>(base_);
        return p != nullptr && at >= start && length <= size_ && at - start <= size_ - length;
    }

    const brp_region_header* header() const { return reinterpret_cast<const brp_region_header*>(base_); }
    // The header's request counters, read without assuming alignment.
    uint64_t requests() const { return header_field(offsetof(brp_region_header, request_count)); }
    uint64_t requested_bytes() const { return header_field(offsetof(brp_region_header, requested_total)); }

private:
    uint64_t header_field(size_t offset) const {
        uint64_t v;
        std::memcpy(&v, base_ + offset, sizeof v);
        return v;
    }

    uint8_t* storage_;
    uint8_t* base_;
    uint64_t size_;
};

#endif
