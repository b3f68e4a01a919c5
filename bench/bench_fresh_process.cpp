// A short-lived worker (one PHP process per request, or one an on-demand
// pool starts): a fresh process loads the rules from their dumpfile,
// checks a request start and judges its first call, at 100, 1,000 and
// 10,000 generated rules (bench/rule_source_gen.h), against the bare open,
// 32-byte read and private mapping of the same file in a fresh process.
//
// BM_FreshProcess/N: each iteration forks one child for the bare sequence
// and one for the worker; times are medians (us) of what the children
// measured. "total_us" is load + request start + first call and
// "total_vs_bare" its ratio to the bare sequence. "touch_us" is the bare
// sequence followed by a read of one byte of every page of the mapping: the
// least a load that reads the whole image pays for its page faults alone,
// and "total_vs_touch" the worker's total against it. Further children time
// the load's steps on their own: rules_us (the candidates' status, the
// dumpfile reader and the check and preparation walk), walk_us (the walk on
// a fresh mapping, its page faults in walk_faults), walk_bounds_us (the
// same walk without the compiled-code check of the expressions) and
// rinit_warm_us (a second request start, its function index built).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain_bench_world.h"
#include "check_result.h"
#include "image_bounds.h"
#include "loading/loading_internal.h"
#include "rule_set/rule_set_internal.h"
#include "rule_set/rule_set_test_hooks.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "rule_source_gen.h"

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

long minor_faults() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// A generated rule set compiled and dumped into its own root directory.
class fresh_world {
public:
    static fresh_world* get(int rules) {
        static std::map<int, std::unique_ptr<fresh_world>> worlds;
        auto& w = worlds[rules];
        if (!w) w.reset(new fresh_world(rules));
        return w->ok_ ? w.get() : nullptr;
    }
    ~fresh_world() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    std::string dumpfile() const { return dir_ + "/.rulesdump"; }

private:
    explicit fresh_world(int rules) {
        char tmpl[] = "/tmp/orvo-bench-fresh-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        RuleSourceOptions options;
        options.rules = static_cast<size_t>(rules);
        if (write_rule_source_dir(dir_, options, nullptr, nullptr) != 0) return;
        std::ofstream(dir_ + "/.orvo-lock").flush();
        const std::string tool = chain_bench::make_storage_path();
        ok_ = !tool.empty() && chain_bench::run_mkbin(tool, dir_) &&
              chain_bench::run_make_storage(tool, dir_, {"mkdump", ".rules", ".rulesdump"});
    }
    std::string dir_;
    bool ok_ = false;
};

// Runs f in a fresh child and hands back the doubles it wrote; empty when
// the child failed.
template <class F>
std::vector<double> in_child(size_t count, F&& f) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        std::vector<double> out(count, 0.0);
        const bool ok = f(out.data());
        if (ok && write(fds[1], out.data(), count * sizeof(double)) != static_cast<ssize_t>(count * sizeof(double)))
            _exit(2);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::vector<double> out(count, 0.0);
    const ssize_t n = read(fds[0], out.data(), count * sizeof(double));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(count * sizeof(double)) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

bool bare_sequence(const std::string& path, double* out) {
    const auto t = clock_type::now();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    char header[32];
    struct stat st;
    const bool ok = read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) && fstat(fd, &st) == 0;
    void* map = ok ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    out[0] = us_since(t);
    close(fd);
    return map != MAP_FAILED;
}

// The bare sequence, then one byte read of every page of the mapping.
bool touch_sequence(const std::string& path, double* out) {
    const auto t = clock_type::now();
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && st.st_size > 0;
    void* map = ok ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return false;
    const long page = sysconf(_SC_PAGESIZE);
    const auto* bytes = static_cast<const volatile unsigned char*>(map);
    unsigned sum = 0;
    for (off_t at = 0; at < st.st_size; at += page) sum += bytes[at];
    out[0] = us_since(t);
    out[1] = sum;
    return true;
}

// Load, request start, first call, as a worker does them.
bool worker(const std::string& dir, double* out) {
    orvo_set_root_dir(dir.c_str());
    const long faults = minor_faults();
    auto t = clock_type::now();
    if (orvo_make_global_copy(nullptr) != ORVO_LOAD_OK || orvo::release_operation() != mmapdumpfile_free) return false;
    out[0] = us_since(t);
    t = clock_type::now();
    orvo_check_result r{};
    orvo_check_chain_rinit(&r, 0, 0, 0, "/var/www/html/index.php");
    out[1] = us_since(t);
    t = clock_type::now();
    orvo_set_cur_php_fname("/var/www/html/index.php", nullptr, 0);
    orvo_free_func_params_new();
    const char param[] = "ls -la /tmp";
    orvo_add_func_param_new(param, sizeof param - 1);
    char history[] = "e|";
    orvo_check_chain(nullptr, &r, 0, "system", history, 2, 0, 0);
    out[2] = us_since(t);
    out[3] = static_cast<double>(minor_faults() - faults);
    return true;
}

// The load's steps on their own.
bool steps(const std::string& dir, const std::string& dumpfile, double* out) {
    orvo_set_root_dir(dir.c_str());
    auto t = clock_type::now();
    const bool loaded = orvo::load_rules(nullptr, ORVO_LOAD_AS_LOADER) == ORVO_LOAD_OK;
    out[0] = us_since(t);
    if (!loaded) return false;
    orvo_check_result r{};
    orvo_check_chain_rinit(&r, 0, 0, 0, "/var/www/html/index.php");
    t = clock_type::now();
    orvo_check_chain_rinit(&r, 0, 0, 0, "/var/www/html/index.php");
    out[1] = us_since(t);
    orvo_free_global_copy();

    brp_release_cb release = nullptr;
    void* region = brp_restore_mmap_dump(dumpfile.c_str(), &release);
    if (region == nullptr) return false;
    const long faults = minor_faults();
    t = clock_type::now();
    const bool walked = orvo::prepared_root(region) != nullptr;
    out[2] = us_since(t);
    out[3] = static_cast<double>(minor_faults() - faults);
    // The same walk, the expressions' blocks bounded but their code not
    // checked.
    t = clock_type::now();
    orvo_image::span bounds{};
    void* root = nullptr;
    bool bounded = orvo_image::region_root(region, &bounds, &root);
    if (bounded) {
        orvo_image::walk w(bounds);
        const auto* record = static_cast<const global_data_record*>(root);
        bounded = w.visit(record, sizeof *record) && orvo_image::record(w, *record, nullptr);
    }
    out[4] = us_since(t);
    release(region);
    return walked && bounded;
}

void BM_FreshProcess(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    fresh_world* w = fresh_world::get(rules);
    if (w == nullptr) {
        state.SkipWithError("could not build the rules");
        return;
    }
    // Nothing loaded in this process: each child starts as a fresh worker.
    orvo_free_global_copy();
    std::vector<double> bare, touch, load, rinit, first, faults, rules_us, rinit_warm, walk, walk_faults, walk_bounds;
    for (auto _ : state) {
        const std::vector<double> b = in_child(1, [&](double* out) { return bare_sequence(w->dumpfile(), out); });
        const std::vector<double> c = in_child(2, [&](double* out) { return touch_sequence(w->dumpfile(), out); });
        const std::vector<double> k = in_child(4, [&](double* out) { return worker(w->dir(), out); });
        const std::vector<double> s = in_child(5, [&](double* out) { return steps(w->dir(), w->dumpfile(), out); });
        if (b.empty() || c.empty() || k.empty() || s.empty()) {
            state.SkipWithError("a child failed");
            return;
        }
        bare.push_back(b[0]);
        touch.push_back(c[0]);
        load.push_back(k[0]);
        rinit.push_back(k[1]);
        first.push_back(k[2]);
        faults.push_back(k[3]);
        rules_us.push_back(s[0]);
        rinit_warm.push_back(s[1]);
        walk.push_back(s[2]);
        walk_faults.push_back(s[3]);
        walk_bounds.push_back(s[4]);
    }
    using chain_bench::median;
    const double total = median(load) + median(rinit) + median(first);
    state.counters["bare_us"] = median(bare);
    state.counters["load_us"] = median(load);
    state.counters["rinit_us"] = median(rinit);
    state.counters["first_call_us"] = median(first);
    state.counters["total_us"] = total;
    state.counters["total_vs_bare"] = total / median(bare);
    state.counters["touch_us"] = median(touch);
    state.counters["total_vs_touch"] = total / median(touch);
    state.counters["faults"] = median(faults);
    state.counters["rules_us"] = median(rules_us);
    state.counters["rinit_warm_us"] = median(rinit_warm);
    state.counters["walk_us"] = median(walk);
    state.counters["walk_faults"] = median(walk_faults);
    state.counters["walk_bounds_us"] = median(walk_bounds);
}
BENCHMARK(BM_FreshProcess)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
