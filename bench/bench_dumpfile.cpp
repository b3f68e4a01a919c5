// Mapping dumpfiles of 1 and 64 MiB with brp_restore_mmap_dump against the
// bare sequence that loading one cannot do without: open, a 32-byte read
// and one private mapping of the whole file. Both are measured in every
// iteration; unmapping is outside both times. The time shown is the
// reader's; "ratio" is its time over the bare sequence's, and "vs_1MiB"
// (64 MiB only) is its time over the 1 MiB reader's median in this run:
// loading must not depend on the image size.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_images.h"

namespace {

using bench_images::MiB;

std::vector<double>& reader_times_1mib() {
    static std::vector<double> times;
    return times;
}

void BM_MapDumpfileAgainstBareMap(benchmark::State& state) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    const std::string& path = bench_images::image_files::get().dumpfile(mib * MiB);
    if (path.empty()) {
        state.SkipWithError("could not write the dumpfile");
        return;
    }
    using clock = std::chrono::steady_clock;
    double bare_s = 0, reader_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        void* bare = nullptr;
        const uint64_t bare_length = bench_images::bare_map(path.c_str(), &bare);
        const auto t1 = clock::now();
        if (bare_length != 0) munmap(bare, bare_length);
        const auto t2 = clock::now();
        brp_release_cb release = nullptr;
        void* region = brp_restore_mmap_dump(path.c_str(), &release);
        const auto t3 = clock::now();
        if (bare_length == 0 || region == nullptr) {
            state.SkipWithError("bare mapping or brp_restore_mmap_dump failed");
            if (region != nullptr) release(region);
            break;
        }
        benchmark::DoNotOptimize(region);
        release(region);
        bare_s += std::chrono::duration<double>(t1 - t0).count();
        reader_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t3 - t2).count());
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && bare_s > 0) {
        const double per_run = reader_s / n;
        state.counters["bare_us"] = 1e6 * bare_s / n;
        state.counters["reader_us"] = 1e6 * per_run;
        state.counters["ratio"] = reader_s / bare_s;
        std::vector<double>& small = reader_times_1mib();
        if (mib == 1) {
            small.push_back(per_run);
        } else if (!small.empty()) {
            std::vector<double> sorted = small;
            std::sort(sorted.begin(), sorted.end());
            state.counters["vs_1MiB"] = per_run / sorted[sorted.size() / 2];
        }
    }
}
BENCHMARK(BM_MapDumpfileAgainstBareMap)
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
