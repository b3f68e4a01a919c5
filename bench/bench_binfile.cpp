// Restoring a 16 MiB binfile against the plain cost of reading the same
// file into a heap buffer, measured in the same iteration; the counter
// "ratio" is restore time over read time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dumper.h"
#include "region_alloc.h"

namespace {

constexpr uint64_t kImageSize = 16u << 20;

// A linked list of small records, each with a pointer to the next and one
// to a shared string, until the region is nearly full: about one address
// word per 17 bytes, denser than a rules image.
void build(uint8_t* r) {
    brp_malloc_init2(r, kImageSize);
    brp_make_pointers_table(r, 4);
    char* name = brp_strdup(r, "benchmark image");
    uint8_t* prev = nullptr;
    for (uint32_t i = 0;; ++i) {
        auto* node = static_cast<uint8_t*>(brp_malloc(r, 20));
        if (node == nullptr) break;
        std::memset(node, 0, 8);
        std::memcpy(node + 8, &name, 8);
        std::memcpy(node + 16, &i, 4);
        if (prev != nullptr)
            std::memcpy(prev, &node, 8);
        else
            brp_set_pointer_to_number(r, 0, node);
        prev = node;
    }
}

// The binfile, written once into a private directory removed at exit.
struct image_file {
    std::string dir;
    std::string path;
    image_file() {
        char templ[] = "/tmp/binfile-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        dir = templ;
        path = dir + "/image.bin";
        std::vector<uint8_t> a(kImageSize), b(kImageSize);
        build(a.data());
        build(b.data());
        if (brp_dump_area(a.data(), b.data(), path.c_str(), ORVO_SCRAMBLE_KEY) != 0) path.clear();
    }
    ~image_file() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

const image_file& image() {
    static const image_file file;
    return file;
}

// The baseline: the file into a heap buffer, nothing else.
void* read_whole(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat st;
    void* buf = nullptr;
    if (fstat(fd, &st) == 0) {
        buf = std::malloc(static_cast<size_t>(st.st_size));
        if (buf != nullptr && read(fd, buf, static_cast<size_t>(st.st_size)) != st.st_size) {
            std::free(buf);
            buf = nullptr;
        }
    }
    close(fd);
    return buf;
}

void BM_RestoreAgainstRead(benchmark::State& state) {
    const std::string& path = image().path;
    if (path.empty()) {
        state.SkipWithError("could not write the binfile");
        return;
    }
    using clock = std::chrono::steady_clock;
    double read_s = 0, restore_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        void* plain = read_whole(path.c_str());
        const auto t1 = clock::now();
        void* region = brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY);
        const auto t2 = clock::now();
        if (plain == nullptr || region == nullptr) {
            state.SkipWithError("read or restore failed");
            std::free(plain);
            std::free(region);
            break;
        }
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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageSize));
}
BENCHMARK(BM_RestoreAgainstRead)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
