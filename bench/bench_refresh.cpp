// The refresh a worker may run at every request start.
//
// BM_RefreshUnchangedAgainstTwoStats: nothing was published. Each
// iteration times two stat calls of the candidates' binfiles (the least a
// look at the files can cost) and then orvo_refresh_global_copy; "ratio"
// is the refresh's time over the two stats' (goal: at most 2).
// BM_RefreshUnchangedMappedAgainstTwoStats: the same with candidate B's
// dumpfile mapped, whose status the refresh reads through its descriptor
// to notice a write in place.
// BM_RefreshFullLookAgainstTwoStats: the same with every file looked at on
// every call (what a refresh costs right after a publication, while the
// directories are too recent to be trusted).
// BM_RefreshAfterPublish: a new binfile was renamed into place before each
// iteration; the refresh loads it beside the old and releases the old.
// "vs_load" is its time over a release and orvo_make_global_copy of the
// same file, timed in the same iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dumper.h"
#include "global_data.h"
#include "loading/loading_internal.h"
#include "maps.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "region_alloc.h"
#include "loading/loading_test_hooks.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// A small rules image: a record with a func dict of a few hundred names.
void build(uint8_t* r, uint64_t size, int64_t signs) {
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    auto* g = static_cast<global_data_record*>(brp_calloc(r, 1, GLOBAL_DATA_SIZE));
    brp_set_pointer_to_number(r, 0, g);
    g->signs = signs;
    const char cls[] = "e d0";
    for (int i = 0; i < 300; ++i)
        brp_map_set_(&g->func_dict.base, ("function_" + std::to_string(i)).c_str(), cls, 4, r);
}

std::string make_binfile(const std::string& path, int64_t signs) {
    constexpr uint64_t size = 1u << 20;
    auto* a = static_cast<uint8_t*>(std::calloc(1, size));
    auto* b = static_cast<uint8_t*>(std::calloc(1, size));
    std::string bytes;
    if (a != nullptr && b != nullptr) {
        build(a, size, signs);
        build(b, size, signs);
        if (brp_dump_area(a, b, path.c_str(), ORVO_SCRAMBLE_KEY) == 0) {
            std::ifstream in(path, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    std::free(a);
    std::free(b);
    return bytes;
}

// A root with candidate B's binfile, the lock file and the directories of
// candidate A and the script list, as an installed worker sees it.
class Root {
public:
    Root() {
        char templ[] = "/tmp/orvo-refresh-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        root_ = templ;
        std::filesystem::create_directories(root_ + "/sigs/PA_RULES_VERSION");
        std::filesystem::create_directories(root_ + "/phpquillon.compiled.rules");
        std::ofstream(root_ + "/.orvo-lock").flush();
        images_[0] = make_binfile(root_ + "/one.rules", 1);
        images_[1] = make_binfile(root_ + "/two.rules", 2);
        if (images_[0].empty() || images_[1].empty()) root_.clear();
        if (!root_.empty()) publish(0);
    }
    ~Root() {
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return !root_.empty(); }
    std::string file(const std::string& name) const { return root_ + "/" + name; }
    const std::string& root() const { return root_; }
    // Makes candidate B's dumpfile of its binfile, as mkdump publishes it.
    bool publish_dumpfile() const {
        const std::string tmp = file(".rulesdump.tmp");
        return brp_create_mmap_dump(file(".rules").c_str(), tmp.c_str()) == 0 &&
               std::rename(tmp.c_str(), file(".rulesdump").c_str()) == 0;
    }
    // Renames image i over candidate B's binfile, as the tool publishes.
    void publish(int i) const {
        {
            std::ofstream out(file(".rules.raw"), std::ios::binary | std::ios::trunc);
            out << images_[i];
        }
        std::rename(file(".rules.raw").c_str(), file(".rules").c_str());
    }

private:
    std::string root_;
    std::string images_[2];
};

// Moves the runtime's root to the benchmark's and loads from it; false,
// with the benchmark skipped, when either fails.
bool load_from(const Root& root, benchmark::State& state) {
    if (!root.ok() || orvo_set_root_dir(root.root().c_str()) != 0) {
        state.SkipWithError("no benchmark root");
        return false;
    }
    if (orvo_make_global_copy(nullptr) != ORVO_LOAD_OK) {
        state.SkipWithError("the image did not load");
        return false;
    }
    return true;
}

void unchanged(benchmark::State& state, int64_t full_check_ns, bool mapped = false) {
    Root root;
    if (mapped && root.ok() && !root.publish_dumpfile()) {
        state.SkipWithError("no dumpfile");
        return;
    }
    if (!load_from(root, state)) return;
    if (mapped && orvo::release_operation() != mmapdumpfile_free) {
        state.SkipWithError("the dumpfile was not mapped");
        orvo_free_global_copy();
        return;
    }
    // Directories fresh from the set-up are too recent to be trusted; an
    // installed worker's are an hour old or more.
    const time_t old = time(nullptr) - 3600;
    const timespec times[2] = {{old, 0}, {old, 0}};
    for (const char* dir : {"", "sigs/PA_RULES_VERSION", "phpquillon.compiled.rules"})
        utimensat(AT_FDCWD, root.file(dir).c_str(), times, 0);
    orvo::refresh_set_intervals(full_check_ns, -1);
    const std::string a = root.file("sigs/PA_RULES_VERSION/.rules");
    const std::string b = root.file(".rules");
    double bare = 0, refresh = 0;
    int64_t unexpected = 0;
    for (auto _ : state) {
        struct stat st;
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(stat(a.c_str(), &st));
        benchmark::DoNotOptimize(stat(b.c_str(), &st));
        const auto t1 = clock_type::now();
        const int result = orvo_refresh_global_copy(nullptr);
        const auto t2 = clock_type::now();
        unexpected += result != ORVO_REFRESH_UNCHANGED;
        bare += seconds(t0, t1);
        refresh += seconds(t1, t2);
        state.SetIterationTime(seconds(t1, t2));
    }
    orvo::refresh_set_intervals(-1, -1);
    orvo_free_global_copy();
    orvo_set_root_dir(nullptr);
    if (unexpected != 0) state.SkipWithError("a refresh found something new");
    const double n = static_cast<double>(state.iterations());
    state.counters["two_stats_ns"] = 1e9 * bare / n;
    state.counters["refresh_ns"] = 1e9 * refresh / n;
    state.counters["ratio"] = refresh / bare;
}

void BM_RefreshUnchangedAgainstTwoStats(benchmark::State& state) { unchanged(state, -1); }
void BM_RefreshFullLookAgainstTwoStats(benchmark::State& state) { unchanged(state, 0); }
void BM_RefreshUnchangedMappedAgainstTwoStats(benchmark::State& state) { unchanged(state, -1, true); }

BENCHMARK(BM_RefreshUnchangedAgainstTwoStats)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RefreshUnchangedMappedAgainstTwoStats)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RefreshFullLookAgainstTwoStats)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_RefreshAfterPublish(benchmark::State& state) {
    Root root;
    if (!load_from(root, state)) return;
    double load = 0, refresh = 0;
    int64_t unexpected = 0;
    int next = 1;
    for (auto _ : state) {
        state.PauseTiming();
        root.publish(next);
        next = 1 - next;
        state.ResumeTiming();
        const auto t0 = clock_type::now();
        const int result = orvo_refresh_global_copy(nullptr);
        const auto t1 = clock_type::now();
        orvo_free_global_copy();
        const int loaded = orvo_make_global_copy(nullptr);
        const auto t2 = clock_type::now();
        unexpected += (result != ORVO_REFRESH_RELOADED) + (loaded != ORVO_LOAD_OK);
        refresh += seconds(t0, t1);
        load += seconds(t1, t2);
        state.SetIterationTime(seconds(t0, t1));
    }
    orvo_free_global_copy();
    orvo_set_root_dir(nullptr);
    if (unexpected != 0) state.SkipWithError("a publication was not loaded");
    const double n = static_cast<double>(state.iterations());
    state.counters["refresh_us"] = 1e6 * refresh / n;
    state.counters["load_us"] = 1e6 * load / n;
    state.counters["vs_load"] = refresh / load;
}

BENCHMARK(BM_RefreshAfterPublish)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
