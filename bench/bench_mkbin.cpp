// mkbin, the built tool, on generated rule sources of 1,000, 10,000 and
// 50,000 rules, and on 1,000 rules beside an exclude list, a black URL list
// and a suspicious-file list of 100,000 entries each.
//
// The time is the wall time of one whole run (the fork, the child's three
// builds and the binfile, the parent's read-back), taken by hand around the
// child process, since the benchmark's own clock sees only this process.
// The counters ratio_vs_1k and ratio_vs_10k put a size's time over the
// median time of the size ten or five times smaller, measured before it in
// the same program run: 10 and 5 are what linear growth would give. The
// large-lists case has the 1,000-rule set beside its lists, so its
// ratio_vs_1k is what the lists cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "rule_source_gen.h"

#ifndef MAKE_STORAGE_BIN
#error "MAKE_STORAGE_BIN must name the make-storage binary"
#endif

namespace {

constexpr size_t kLargeListLines = 100000;
constexpr size_t kListsCaseRules = 1000;

// The generated directories, made on first use under one temporary
// directory that is removed when the program ends.
class GeneratedSources {
public:
    static GeneratedSources& get() {
        static GeneratedSources sources;
        return sources;
    }
    ~GeneratedSources() {
        if (root_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    GeneratedSources(const GeneratedSources&) = delete;
    GeneratedSources& operator=(const GeneratedSources&) = delete;

    // The directory for `key`, generated with `options` the first time;
    // empty with *error set when that failed.
    std::string dir(const std::string& key, const RuleSourceOptions& options, std::string* error) {
        const auto found = dirs_.find(key);
        if (found != dirs_.end()) return found->second;
        if (root_.empty()) {
            *error = "mkdtemp failed";
            return {};
        }
        const std::string path = root_ + "/" + key;
        if (mkdir(path.c_str(), 0755) != 0) {
            *error = "cannot create " + path;
            return {};
        }
        if (write_rule_source_dir(path, options, nullptr, error) != 0) return {};
        dirs_.emplace(key, path);
        return path;
    }

private:
    GeneratedSources() {
        char tmpl[] = "/tmp/orvo-bench-mkbin-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
    }
    std::string root_;
    std::map<std::string, std::string> dirs_;
};

struct MkbinRun {
    bool ok = false;
    double seconds = 0;
    std::string failure;  // what went wrong, with the tool's own lines
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One `make-storage mkbin` in dir; what it prints goes to "<dir>.log".
MkbinRun run_mkbin(const std::string& dir) {
    MkbinRun run;
    const std::string log = dir + ".log";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        run.failure = "fork failed";
        return run;
    }
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(MAKE_STORAGE_BIN, "make-storage", "mkbin", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            run.failure = "waitpid failed";
            return run;
        }
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.failure = "mkbin failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                      "): " + read_text(log);
        return run;
    }
    run.ok = true;
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds per run of every finished repetition, by rule count.
std::map<int64_t, std::vector<double>>& times_by_size() {
    static std::map<int64_t, std::vector<double>> times;
    return times;
}

// Generates a directory once per distinct option set (in SetUp, outside
// the timing) and runs mkbin in it; the two kinds of case differ only in
// the options.
class MkbinFixture : public benchmark::Fixture {
public:
    void SetUp(benchmark::State& state) override {
        std::string key;
        const RuleSourceOptions options = sources(state.range(0), &key);
        std::string error;
        dir_ = GeneratedSources::get().dir(key, options, &error);
        if (dir_.empty()) state.SkipWithError(("cannot generate sources: " + error).c_str());
    }
    void TearDown(benchmark::State&) override { dir_.clear(); }

protected:
    virtual RuleSourceOptions sources(int64_t arg, std::string* key) const = 0;

    // Runs mkbin once per iteration; the seconds per run, or a negative
    // value when the case failed and was marked so.
    double run(benchmark::State& state) {
        if (dir_.empty()) return -1;
        double total = 0;
        for (auto _ : state) {
            const MkbinRun r = run_mkbin(dir_);
            if (!r.ok) {
                state.SkipWithError(r.failure.c_str());
                break;
            }
            state.SetIterationTime(r.seconds);
            total += r.seconds;
        }
        if (state.iterations() == 0 || state.error_occurred()) return -1;
        std::error_code ec;
        const auto image = std::filesystem::file_size(dir_ + "/.rules", ec);
        if (!ec) state.counters["image_bytes"] = static_cast<double>(image);
        return total / static_cast<double>(state.iterations());
    }

    // Sets counter `name` to this run's time over the median time of the
    // rule count `smaller`, when that was measured.
    static void ratio(benchmark::State& state, double per_run, int64_t smaller, const char* name) {
        const auto& times = times_by_size();
        const auto found = times.find(smaller);
        if (found != times.end() && !found->second.empty()) state.counters[name] = per_run / median(found->second);
    }

    static constexpr uint64_t kSeed = 20261220;

private:
    std::string dir_;
};

class MkbinRules : public MkbinFixture {
protected:
    RuleSourceOptions sources(int64_t arg, std::string* key) const override {
        RuleSourceOptions o;
        o.seed = kSeed;
        o.rules = static_cast<size_t>(arg);
        *key = "rules" + std::to_string(arg);
        return o;
    }
};

// 1,000 rules beside large exclude, black URL and suspicious-file lists;
// the argument is their line count.
class MkbinLargeLists : public MkbinFixture {
protected:
    RuleSourceOptions sources(int64_t arg, std::string* key) const override {
        RuleSourceOptions o;
        o.seed = kSeed;
        o.rules = kListsCaseRules;
        o.black_urls_lines = static_cast<size_t>(arg);
        o.exclude_files_lines = static_cast<size_t>(arg);
        o.suspicious_lines = static_cast<size_t>(arg);
        // One suspicious-file list, named by one rule, so it is read once
        // per build.
        o.suspicious_groups = 1;
        o.max_danger_files_rules = 1;
        *key = "lists" + std::to_string(arg);
        return o;
    }
};

BENCHMARK_DEFINE_F(MkbinRules, Run)(benchmark::State& state) {
    const double per_run = run(state);
    if (per_run < 0) return;
    const int64_t rules = state.range(0);
    times_by_size()[rules].push_back(per_run);
    if (rules == 10000) ratio(state, per_run, 1000, "ratio_vs_1k");
    if (rules == 50000) ratio(state, per_run, 10000, "ratio_vs_10k");
}

BENCHMARK_DEFINE_F(MkbinLargeLists, Run)(benchmark::State& state) {
    const double per_run = run(state);
    if (per_run >= 0) ratio(state, per_run, static_cast<int64_t>(kListsCaseRules), "ratio_vs_1k");
}

// Rule counts in rising order, so that each ratio finds the smaller size
// measured; the large lists last, to be compared with 1,000 rules.
BENCHMARK_REGISTER_F(MkbinRules, Run)
    ->ArgName("rules")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_REGISTER_F(MkbinLargeLists, Run)
    ->ArgName("lines")
    ->Arg(static_cast<int64_t>(kLargeListLines))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
