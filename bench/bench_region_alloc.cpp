// Region allocation in an allocate-only build, the way the compiler uses
// regions, against the process heap as the baseline of the same run.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "region_alloc.h"

namespace {

// Allocations per iteration in both benchmarks, so their item rates compare directly.
constexpr int kAllocations = 100000;

void BM_RegionAllocateOnly(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(state.range(0));
    // Sized up front for a whole iteration: the region's leading data, then payload plus chunk
    // header for each allocation, with 64 bytes to spare.
    std::vector<uint8_t> block(BRP_FIRST_DATA_OFFSET + kAllocations * (size + BRP_CHUNK_HEADER_SIZE) + 64);
    for (auto _ : state) {
        state.PauseTiming();
        // The same block serves every iteration, so its mark is cleared before the init to have
        // the region set up anew, outside the time.
        reinterpret_cast<brp_region_header*>(block.data())->init_mark = 0;
        brp_malloc_init2(block.data(), block.size());
        state.ResumeTiming();
        for (int i = 0; i < kAllocations; ++i) benchmark::DoNotOptimize(brp_malloc(block.data(), size));
    }
    state.SetItemsProcessed(state.iterations() * kAllocations);
}
BENCHMARK(BM_RegionAllocateOnly)->Arg(24)->Arg(200);

void BM_HeapAllocateOnly(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(kAllocations);
    for (auto _ : state) {
        for (int i = 0; i < kAllocations; ++i) blocks[i] = std::malloc(size);
        benchmark::DoNotOptimize(blocks.data());
        // Freeing is untimed, as the region side frees nothing; without it, size 200 would pile up
        // 20 MB per iteration.
        state.PauseTiming();
        for (void* p : blocks) std::free(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kAllocations);
}
BENCHMARK(BM_HeapAllocateOnly)->Arg(24)->Arg(200);

}  // namespace
