// Restoring binfiles of 1, 16 and 64 MiB with brp_restore_dump against
// the plain cost of reading the same file into a heap buffer of its size,
// both measured in every iteration. The time shown is the restore's; the
// counter "ratio" is restore time over read time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_images.h"

namespace {

using bench_images::MiB;

void BM_RestoreAgainstRead(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * MiB;
    const std::string& path = bench_images::image_files::get().binfile(size);
    if (path.empty()) {
        state.SkipWithError("could not write the binfile");
        return;
    }
    using clock = std::chrono::steady_clock;
    double read_s = 0, restore_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        void* plain = bench_images::read_whole(path.c_str());
        const auto t1 = clock::now();
        void* region = brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY);
        const auto t2 = clock::now();
        if (plain == nullptr || region == nullptr) {
            state.SkipWithError("read or restore failed");
            std::free(plain);
            std::free(region);
            break;
        }
        benchmark::DoNotOptimize(plain);
        benchmark::DoNotOptimize(region);
        std::free(plain);
        std::free(region);
        read_s += std::chrono::duration<double>(t1 - t0).count();
        restore_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && read_s > 0) {
        state.counters["read_ms"] = 1e3 * read_s / n;
        state.counters["restore_ms"] = 1e3 * restore_s / n;
        state.counters["ratio"] = restore_s / read_s;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_RestoreAgainstRead)
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
