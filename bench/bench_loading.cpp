// Loading a rules image through its dumpfile, against the bare sequence
// that mapping one cannot do without, and the memory that forked workers
// stop sharing once they have loaded it.
//
// The images hold the same global data record (rules with compiled
// detections and parameter checks, fp records, RCE patterns, a func dict)
// and differ only in the filler behind it, 1 MiB and 64 MiB in all: loading
// must cost the same for both.
//
// BM_LoadDumpfileAgainstBareMap: each iteration times the bare sequence
// (open, a 32-byte read, one private mapping of the whole file) and then
// orvo_make_global_copy on the same file; unmapping and release are outside
// both times. "ratio" is the load's time over the bare sequence's,
// "vs_1MiB" (64 MiB only) the load's time over the 1 MiB load's in this
// run. Each iteration then runs the load's steps one by one: "path_ratio"
// is the rules step (everything done for the rules image: the database
// probe, the candidates' status, the dumpfile reader, the check and
// preparation walk) over the bare sequence; refresh_us, whitelist_us and
// script_list_us are the rest of the load. pd_probe_us, walk_us (with its
// page faults, and walk_warm_us on pages already mapped) and
// whitelist_heap_us (no copy of the record's page) split the steps up.
//
// BM_WorkerPrivateDirty: 32 forked workers load the dumpfile and look up
// functions and read rules, as a worker judging calls does; "dirty_share"
// is the largest Private_Dirty of the mapping in one worker over the
// image's size, and "naive_share" the same when each worker also hands
// every stored pattern to PCRE's byte-order call, which writes its table
// pointer into every pattern.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_images.h"
#include "dumper.h"
#include "global_data.h"
#include "loading/loading_internal.h"
#include "maps.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"
#include "pcre_store.h"
#include "proc_smaps.h"
#include "rce_pattern.h"
#include "region_alloc.h"
#include "rule.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

constexpr uint64_t MiB = 1u << 20;
// The rule sets: as large as the example rule sources, and eight times
// larger. Each rule holds three patterns (detection, parameter check, one fp
// record); a fifth as many RCE patterns come with them.
constexpr int kExampleRules = 25;
constexpr int kLargeRules = 200;
constexpr int kFunctions = 300;

void store_pattern(void* region, const std::string& pattern, stored_regex_blocks* out) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(pattern.c_str(), 0, &error, &offset, nullptr);
    if (re == nullptr) return;
    pcre_extra* extra = pcre_study(re, 0, &error);
    store_compiled_pattern(re, extra, region, out);
    pcre_free_study(extra);
    pcre_free(re);
}

std::string function_name(int i) { return "function_" + std::to_string(i); }

// The record first, then filler nodes until the region is full.
void build(uint8_t* r, uint64_t size, int rules) {
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    auto* g = static_cast<global_data_record*>(brp_calloc(r, 1, GLOBAL_DATA_SIZE));
    brp_set_pointer_to_number(r, 0, g);
    g->signs = 42;
    const char cls[] = "e d0";
    for (int i = 0; i < kFunctions; ++i) brp_map_set_(&g->func_dict.base, function_name(i).c_str(), cls, 4, r);

    rce_pattern* rce_tail = nullptr;
    for (int i = 0; i < rules / 5 + 2; ++i) {
        auto* p = static_cast<rce_pattern*>(brp_calloc(r, 1, RCE_PATTERN_SIZE));
        p->text = brp_strdup(r, "rce");
        store_pattern(r, "(wget|curl)\\s+[^|]*\\|\\s*sh" + std::to_string(i), &p->compiled);
        p->state = STORED_REGEX_USABLE;
        if (rce_tail == nullptr) {
            g->rce_patterns = p;
        } else {
            rce_tail->next = p;
        }
        rce_tail = p;
    }
    rule_record* tail = nullptr;
    for (int i = 0; i < rules; ++i) {
        auto* rule = static_cast<rule_record*>(brp_calloc(r, 1, RULE_RECORD_SIZE));
        rule->id = 1000 + i;
        rule->description = brp_strdup(r, "a rule of the benchmark image");
        store_pattern(r, "e[nN]+v" + std::to_string(i), &rule->detection_re.blocks);
        rule->detection_state = STORED_REGEX_USABLE;
        rule->check_buf.kind = PATTERN_KIND_REGEX;
        store_pattern(r, "(eval|assert)\\s*\\(" + std::to_string(i), &rule->check_buf.re.blocks);
        rule->check_buf.state = STORED_REGEX_USABLE;
        rule->fp_list.rule_count = 1;
        rule->fp_list.record_lists = static_cast<rule_record**>(brp_calloc(r, 1, FP_LIST_ENTRY_SIZE));
        auto* fp = static_cast<rule_record*>(brp_calloc(r, 1, RULE_RECORD_SIZE));
        store_pattern(r, "gzinflate\\(substr" + std::to_string(i), &fp->detection_re.blocks);
        fp->detection_state = STORED_REGEX_USABLE;
        fp_list_set_head(&rule->fp_list, 0, fp);
        if (tail == nullptr) {
            g->rules = rule;
        } else {
            tail->next = rule;
        }
        tail = rule;
    }
    // Filler: linked nodes, one address word per 20 bytes, like the rest of
    // an image, that loading never reads.
    uint8_t* prev = nullptr;
    for (;;) {
        auto* node = static_cast<uint8_t*>(brp_malloc(r, 20));
        if (node == nullptr) break;
        std::memset(node, 0, 20);
        if (prev != nullptr) std::memcpy(prev, &node, 8);
        prev = node;
    }
}

// A root directory holding one image as candidate B, its dumpfile's range
// kept reserved by a placeholder except while a load runs.
class LoadImage {
public:
    LoadImage(uint64_t size, int rules) {
        char templ[] = "/tmp/orvo-load-bench-XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        root_ = templ;
        std::ofstream(root_ + "/.orvo-lock").flush();
        // A whitelist, so that every worker writes the record's whitelist
        // field as a real one does: version 4, one script with two ids.
        {
            const char name[] = "index.php";
            std::string wl("\x04\0\0\0", 4);
            wl += std::string("\x0a\0", 2) + std::string(name, sizeof name) + std::string("\x02", 1);
            wl += std::string("\xe9\x03\0\0\xea\x03\0\0", 8);
            std::ofstream(root_ + "/rules_whitelist", std::ios::binary) << wl;
        }
        const std::string bin = root_ + "/.rules";
        {
            auto* a = static_cast<uint8_t*>(std::calloc(1, size));
            auto* b = static_cast<uint8_t*>(std::calloc(1, size));
            if (a != nullptr && b != nullptr) {
                build(a, size, rules);
                build(b, size, rules);
                if (brp_dump_area(a, b, bin.c_str(), ORVO_SCRAMBLE_KEY) != 0) root_.clear();
            }
            std::free(a);
            std::free(b);
        }
        dumpfile_ = root_ + "/.rulesdump";
        if (root_.empty() || brp_create_mmap_dump(bin.c_str(), dumpfile_.c_str()) != 0) {
            root_.clear();
            return;
        }
        const int fd = open(dumpfile_.c_str(), O_RDONLY);
        dumpfile_header h{};
        if (fd < 0 || read(fd, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) root_.clear();
        if (fd >= 0) close(fd);
        address_ = h.mapping_address;
        length_ = h.header_size + h.data_length;
        if (!reserve()) root_.clear();
    }
    ~LoadImage() {
        unreserve();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return !root_.empty(); }
    const std::string& root() const { return root_; }
    const std::string& dumpfile() const { return dumpfile_; }
    uint64_t address() const { return address_; }
    uint64_t length() const { return length_; }

    bool reserve() {
        if (reserved_) return true;
        void* const want = reinterpret_cast<void*>(address_);
        reserved_ = mmap(want, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                         -1, 0) == want;
        return reserved_;
    }
    void unreserve() {
        if (reserved_) munmap(reinterpret_cast<void*>(address_), length_);
        reserved_ = false;
    }

    // Loads through the dumpfile; false when the load took another way.
    bool load() {
        unreserve();
        orvo_set_root_dir(root_.c_str());
        return orvo_make_global_copy(nullptr) == ORVO_LOAD_OK && orvo::release_operation() == mmapdumpfile_free;
    }
    void release() {
        orvo_free_global_copy();
        reserve();
    }

private:
    std::string root_, dumpfile_;
    uint64_t address_ = 0, length_ = 0;
    bool reserved_ = false;
};

// Made on first use, removed when the program ends.
LoadImage& image(uint64_t mib, int rules) {
    static std::map<std::pair<uint64_t, int>, std::unique_ptr<LoadImage>> images;
    auto& slot = images[{mib, rules}];
    if (!slot) slot = std::make_unique<LoadImage>(mib * MiB, rules);
    return *slot;
}

// The steps of orvo_make_global_copy, run one by one in its order and
// timed each (seconds), then a few of them again on their own; false when
// the rules did not come from the dumpfile.
struct load_steps {
    double refresh = 0;      // bookkeeping: status of every watched directory and file
    double rules = 0;        // orvo::load_rules: database probe, candidates, dumpfile, walk
    double whitelist = 0;    // the whitelist file into the record
    double script_list = 0;  // orvo_load_script_rules, when a list file was seen
    // On their own:
    double pd_probe = 0;          // the pattern database probe (none here; the load skips it)
    double walk = 0;              // orvo::prepared_root on a fresh mapping
    double walk_warm = 0;         // the same walk again, every page already mapped
    double walk_faults = 0;       // page faults of the first walk
    double whitelist_heap = 0;    // the whitelist read into a record on the heap
};

bool time_steps(LoadImage& im, load_steps* out) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    im.unreserve();
    orvo_set_root_dir(im.root().c_str());
    orvo_free_global_copy();
    const auto t0 = clock::now();
    orvo::refresh_before_load(nullptr);
    const auto t1 = clock::now();
    const int result = orvo::load_rules(nullptr, ORVO_LOAD_AS_LOADER);
    const auto t2 = clock::now();
    const bool mapped = result == ORVO_LOAD_OK && orvo::release_operation() == mmapdumpfile_free;
    if (result == ORVO_LOAD_OK) orvo::read_record_whitelist(nullptr);
    const auto t3 = clock::now();
    if (result == ORVO_LOAD_OK && !orvo::refresh_saw_no_script_list()) orvo_load_script_rules();
    const auto t4 = clock::now();
    orvo::refresh_after_load(result);
    orvo_free_global_copy();
    out->refresh = seconds(t0, t1);
    out->rules = seconds(t1, t2);
    out->whitelist = seconds(t2, t3);
    out->script_list = seconds(t3, t4);

    auto t = clock::now();
    const int pd = orvo::pd_database_load();
    out->pd_probe = seconds(t, clock::now());
    orvo::pd_database_unload();

    brp_release_cb release = nullptr;
    void* region = brp_restore_mmap_dump(im.dumpfile().c_str(), &release);
    bool walked = false;
    if (region != nullptr) {
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        t = clock::now();
        walked = orvo::prepared_root(region) != nullptr;
        out->walk = seconds(t, clock::now());
        getrusage(RUSAGE_SELF, &after);
        out->walk_faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
        t = clock::now();
        walked = walked && orvo::prepared_root(region) != nullptr;
        out->walk_warm = seconds(t, clock::now());
        release(region);
    }
    im.reserve();

    // Without the copy of the record's page that the first write into the
    // mapped record makes.
    map_record outside{};
    const std::string whitelist = im.root() + "/rules_whitelist";
    t = clock::now();
    orvo_read_whitelist_from_file(&outside, whitelist.c_str());
    out->whitelist_heap = seconds(t, clock::now());
    const bool read = outside.base.node_count == 1;
    orvo_free_rules_whitelist(&outside);
    return mapped && pd == 0 && walked && read;
}

// Median load time of the 1 MiB image of each rule set in this run.
std::map<int, double>& load_times_1mib() {
    static std::map<int, double> times;
    return times;
}

void BM_LoadDumpfileAgainstBareMap(benchmark::State& state) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    const int rules = static_cast<int>(state.range(1));
    LoadImage& im = image(mib, rules);
    if (!im.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    std::vector<double> bare_s, reader_s, load_s;
    std::vector<load_steps> steps;
    for (auto _ : state) {
        const auto t0 = clock::now();
        void* bare = nullptr;
        const uint64_t bare_length = bench_images::bare_map(im.dumpfile().c_str(), &bare);
        const auto t1 = clock::now();
        if (bare_length != 0) munmap(bare, bare_length);
        im.unreserve();
        const auto t2 = clock::now();
        brp_release_cb release = nullptr;
        void* region = brp_restore_mmap_dump(im.dumpfile().c_str(), &release);
        const auto t3 = clock::now();
        if (region != nullptr) release(region);
        orvo_set_root_dir(im.root().c_str());
        const auto t4 = clock::now();
        const int result = orvo_make_global_copy(nullptr);
        const auto t5 = clock::now();
        const bool mapped = result == ORVO_LOAD_OK && orvo::release_operation() == mmapdumpfile_free;
        im.release();
        if (bare_length == 0 || region == nullptr || !mapped) {
            state.SkipWithError("the bare mapping failed or the load did not map the dumpfile");
            break;
        }
        bare_s.push_back(seconds(t0, t1));
        reader_s.push_back(seconds(t2, t3));
        load_s.push_back(seconds(t4, t5));
        state.SetIterationTime(seconds(t4, t5));
        load_steps step;
        if (!time_steps(im, &step)) {
            state.SkipWithError("the load's steps did not map the dumpfile");
            break;
        }
        steps.push_back(step);
    }
    orvo_set_root_dir(nullptr);
    if (load_s.empty()) return;
    // Medians: a busy machine's stray slow runs say nothing about loading.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double bare = median(bare_s), reader = median(reader_s), load = median(load_s);
    state.counters["bare_us"] = 1e6 * bare;
    state.counters["load_us"] = 1e6 * load;
    state.counters["ratio"] = load / bare;
    // The dumpfile reader alone, and the load over it: the share of the
    // loader's own steps (candidate status, preparation, whitelist, script
    // list).
    state.counters["reader_ratio"] = reader / bare;
    state.counters["load_vs_reader"] = load / reader;
    // Where the load's time goes: the medians of each step run on its own,
    // so their sum is near load_us but not equal to it. rules_us is what
    // the load does for the rules image itself (the database probe, the
    // candidates' status, the dumpfile reader, the walk); "path_ratio" is
    // it over the bare sequence. The rest of the load is the refresh
    // bookkeeping's status reads, the whitelist and the script list.
    auto step_median = [&steps, &median](double load_steps::*field) {
        std::vector<double> v;
        for (const load_steps& s : steps) v.push_back(s.*field);
        return median(v);
    };
    const double rules_step = step_median(&load_steps::rules);
    state.counters["refresh_us"] = 1e6 * step_median(&load_steps::refresh);
    state.counters["rules_us"] = 1e6 * rules_step;
    state.counters["path_ratio"] = rules_step / bare;
    state.counters["whitelist_us"] = 1e6 * step_median(&load_steps::whitelist);
    state.counters["script_list_us"] = 1e6 * step_median(&load_steps::script_list);
    state.counters["pd_probe_us"] = 1e6 * step_median(&load_steps::pd_probe);
    state.counters["reader_us"] = 1e6 * reader;
    state.counters["walk_us"] = 1e6 * step_median(&load_steps::walk);
    state.counters["walk_warm_us"] = 1e6 * step_median(&load_steps::walk_warm);
    state.counters["walk_faults"] = step_median(&load_steps::walk_faults);
    state.counters["whitelist_heap_us"] = 1e6 * step_median(&load_steps::whitelist_heap);
    if (mib == 1) {
        load_times_1mib()[rules] = load;
    } else if (load_times_1mib().count(rules) != 0) {
        state.counters["vs_1MiB"] = load / load_times_1mib()[rules];
    }
}
BENCHMARK(BM_LoadDumpfileAgainstBareMap)
    ->ArgNames({"MiB", "rules"})
    ->Args({1, kExampleRules})
    ->Args({64, kExampleRules})
    ->Args({1, kLargeRules})
    ->Args({64, kLargeRules})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What every worker does after loading: look functions up and read rules.
bool judge_a_little() {
    int found = 0;
    for (int i = 0; i < kFunctions; i += 37) {
        const std::string name = function_name(i);
        found += map_find_(&orvo::func_dict_view()->base, name.c_str()) != nullptr;
    }
    int64_t ids = 0;
    for (auto* r = static_cast<const rule_record*>(orvo_get_global_data()->rules); r != nullptr; r = r->next)
        ids += r->id;
    return found > 0 && ids > 0;
}

// The byte-order call on every stored pattern, as a loader that does not
// look first would make it.
void naive_prepare() {
    const global_data_record* g = orvo_get_global_data();
    auto call = [](void* code, void* study) {
        if (code != nullptr) pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(study), nullptr);
    };
    for (const rce_pattern* p = g->rce_patterns; p != nullptr; p = p->next) call(p->compiled.code, p->compiled.study);
    for (auto* r = static_cast<const rule_record*>(g->rules); r != nullptr; r = r->next) {
        call(r->detection_code, r->detection_study);
        call(r->check_buf.code, r->check_buf.study);
        const rule_record* fp = fp_list_head(&r->fp_list, 0);
        call(fp->detection_code, fp->detection_study);
    }
}

// The largest Private_Dirty share of the image over 32 workers, or -1.
double worst_dirty_share(LoadImage& im, bool naive) {
    constexpr int kWorkers = 32;
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
    std::vector<pid_t> workers;
    for (int i = 0; i < kWorkers; ++i) {
        const pid_t pid = fork();
        if (pid < 0) break;
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            char answer = 'N';
            if (im.load() && orvo_get_global_data()->rules_whitelist.base.node_count == 1) {
                if (naive) naive_prepare();
                if (judge_a_little()) answer = 'Y';
            }
            if (write(ready[1], &answer, 1) != 1) _exit(1);
            char c;
            if (read(hold[0], &c, 1) < 0) _exit(1);
            _exit(0);
        }
        workers.push_back(pid);
    }
    close(ready[1]);
    close(hold[0]);
    int loaded = 0;
    for (size_t i = 0; i < workers.size(); ++i) {
        char c = 0;
        if (read(ready[0], &c, 1) == 1 && c == 'Y') ++loaded;
    }
    long worst_kb = 0;
    for (pid_t pid : workers) worst_kb = std::max(worst_kb, private_dirty_kb(pid, im.address(), im.address() + im.length()));
    close(hold[1]);
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    close(ready[0]);
    if (loaded != kWorkers) return -1;
    return static_cast<double>(worst_kb) * 1024.0 / static_cast<double>(im.length());
}

void BM_WorkerPrivateDirty(benchmark::State& state) {
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    LoadImage& im = image(mib, static_cast<int>(state.range(1)));
    if (!im.ok()) {
        state.SkipWithError("could not make the image");
        return;
    }
    double share = -1, naive = -1;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        share = worst_dirty_share(im, false);
        naive = worst_dirty_share(im, true);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (share < 0 || naive < 0) {
        state.SkipWithError("a worker did not load the dumpfile");
        return;
    }
    state.counters["dirty_share"] = share;
    state.counters["naive_share"] = naive;
    const double image_kib = static_cast<double>(im.length()) / 1024.0;
    state.counters["image_KiB"] = image_kib;
    state.counters["dirty_KiB"] = share * image_kib;
    state.counters["naive_KiB"] = naive * image_kib;
}
BENCHMARK(BM_WorkerPrivateDirty)
    ->ArgNames({"MiB", "rules"})
    ->Args({1, kLargeRules})
    ->Args({64, kLargeRules})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
