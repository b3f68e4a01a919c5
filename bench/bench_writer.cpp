// The binfile writer, brp_dump_area, on a 64 MiB region pair, against the
// plain cost of writing a file of the same length from memory, both
// measured in every iteration. The writer scrambles its first region, so
// each iteration restores it from a copy, outside the time. The time
// shown is the writer's; "ratio" is its time over the plain write's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "bench_images.h"

namespace {

using bench_images::MiB;

bool write_file(const char* path, const uint8_t* data, uint64_t n) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

void BM_DumpAreaAgainstWrite(benchmark::State& state) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) * MiB;
    const std::string& dir = bench_images::image_files::get().dir();
    bench_images::region_pair pair(size);
    // The first region's own bytes: the addresses in it are valid only at
    // its own address, so the copy goes back there.
    bench_images::heap_bytes pristine = bench_images::heap_block(size);
    if (dir.empty() || !pair.ok() || !pristine) {
        state.SkipWithError("could not build the regions");
        return;
    }
    const std::string out = dir + "/writer.rules";
    const std::string plain = dir + "/writer.plain";

    // The writer's file length, from one run before the timing.
    std::memcpy(pristine.get(), pair.first.get(), size);
    std::error_code ec;
    if (brp_dump_area(pair.first.get(), pair.second.get(), out.c_str(), ORVO_SCRAMBLE_KEY) != 0) {
        state.SkipWithError("brp_dump_area failed");
        return;
    }
    const uint64_t file_length = std::filesystem::file_size(out, ec);
    bench_images::heap_bytes same_length = bench_images::heap_block(file_length);
    if (ec || !same_length) {
        state.SkipWithError("could not size the plain write");
        return;
    }
    std::memset(same_length.get(), 0x5A, file_length);

    using clock = std::chrono::steady_clock;
    double write_s = 0, dump_s = 0;
    for (auto _ : state) {
        std::memcpy(pair.first.get(), pristine.get(), size);
        const auto t0 = clock::now();
        const bool wrote = write_file(plain.c_str(), same_length.get(), file_length);
        const auto t1 = clock::now();
        const int dumped = brp_dump_area(pair.first.get(), pair.second.get(), out.c_str(), ORVO_SCRAMBLE_KEY);
        const auto t2 = clock::now();
        if (!wrote || dumped != 0) {
            state.SkipWithError("write or brp_dump_area failed");
            break;
        }
        write_s += std::chrono::duration<double>(t1 - t0).count();
        dump_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    std::filesystem::remove(out, ec);
    std::filesystem::remove(plain, ec);
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && write_s > 0) {
        state.counters["write_ms"] = 1e3 * write_s / n;
        state.counters["dump_ms"] = 1e3 * dump_s / n;
        state.counters["ratio"] = dump_s / write_s;
        state.counters["file_MiB"] = static_cast<double>(file_length) / MiB;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_DumpAreaAgainstWrite)->ArgName("MiB")->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
