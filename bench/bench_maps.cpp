// Lookups in a 10,000-key map, the size of the larger tables of a rules
// image: hits and misses, in a heap map and in a region map.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "maps.h"
#include "region_alloc.h"

namespace {

constexpr int kKeys = 10000;

// Only the first 16 bytes are hashed, so the keys differ early, as function
// names do; a long common stem would turn the map into a few long chains.
std::vector<std::string> make_keys(const char* stem) {
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) keys.push_back(std::string(stem) + std::to_string(i * 7919));
    return keys;
}

const std::vector<std::string>& present() {
    static const std::vector<std::string> keys = make_keys("fn_");
    return keys;
}

const std::vector<std::string>& absent() {
    static const std::vector<std::string> keys = make_keys("none_");
    return keys;
}

struct heap_map {
    map_base m{};
    heap_map() {
        for (int32_t i = 0; i < kKeys; ++i) map_set_(&m, present()[i].c_str(), &i, sizeof i);
    }
    ~heap_map() { map_deinit_(&m); }
};

struct region_map {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(4u << 20);
    map_base m{};
    region_map() {
        void* region = bytes.data();
        brp_malloc_init2(region, bytes.size());
        for (int32_t i = 0; i < kKeys; ++i) brp_map_set_(&m, present()[i].c_str(), &i, sizeof i, region);
    }
};

void run_lookups(benchmark::State& state, map_base* m, const std::vector<std::string>& keys) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map_get_(m, keys[i].c_str()));
        i = i + 1 == keys.size() ? 0 : i + 1;
    }
}

void BM_HeapMapHit(benchmark::State& state) {
    heap_map map;
    run_lookups(state, &map.m, present());
}
BENCHMARK(BM_HeapMapHit);

void BM_HeapMapMiss(benchmark::State& state) {
    heap_map map;
    run_lookups(state, &map.m, absent());
}
BENCHMARK(BM_HeapMapMiss);

// Region nodes are unaligned; this shows what that costs a lookup.
void BM_RegionMapHit(benchmark::State& state) {
    region_map map;
    run_lookups(state, &map.m, present());
}
BENCHMARK(BM_RegionMapHit);

void BM_RegionMapMiss(benchmark::State& state) {
    region_map map;
    run_lookups(state, &map.m, absent());
}
BENCHMARK(BM_RegionMapMiss);

}  // namespace
