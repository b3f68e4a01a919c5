// Lookups in a reverse-ordered set of 100,000 file names: the runtime does
// one of these for every checked file name.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvo.h"

namespace {

constexpr uint32_t kItems = 100000;

std::string name_of(uint32_t i) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "site%u/lib/file_%07u.php", i % 97, i * 2654435761u % 10000019u);
    return buf;
}

struct Fixture {
    rev_ordered_set set{};
    std::vector<std::string> hits;    // stored names
    std::vector<std::string> paths;   // longer paths that end in a stored name
    std::vector<std::string> misses;  // names that are not stored, nor end in one
    Fixture() {
        orvo_initialize_rev_ordered_set(&set, kItems, nullptr);
        for (uint32_t i = 0; i < kItems; ++i) {
            const std::string name = name_of(i);
            orvo_rev_ordered_set_insert(&set, name.data(), static_cast<uint32_t>(name.size()));
            if (i % 100 == 0) {
                hits.push_back(name);
                paths.push_back("/var/www/" + name);
                // Differs from a stored name only well inside it.
                std::string miss = name;
                miss.replace(miss.find("/lib/"), 5, "/lob/");
                misses.push_back(miss);
            }
        }
    }
    ~Fixture() { orvo_deallocated_rev_ordered_set(&set); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const std::vector<std::string>& keys, bool partial) {
    const rev_ordered_set* set = &fixture().set;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys[i++ % keys.size()];
        const auto n = static_cast<uint32_t>(k.size());
        benchmark::DoNotOptimize(partial ? orvo_rev_ordered_find_partial(set, k.data(), n)
                                         : orvo_rev_ordered_find(set, k.data(), n));
    }
}

void BM_FindHit(benchmark::State& state) { run(state, fixture().hits, false); }
void BM_FindMiss(benchmark::State& state) { run(state, fixture().misses, false); }
void BM_FindPartialPath(benchmark::State& state) { run(state, fixture().paths, true); }
void BM_FindPartialMiss(benchmark::State& state) { run(state, fixture().misses, true); }

BENCHMARK(BM_FindHit);
BENCHMARK(BM_FindMiss);
BENCHMARK(BM_FindPartialPath);
BENCHMARK(BM_FindPartialMiss);

}  // namespace
