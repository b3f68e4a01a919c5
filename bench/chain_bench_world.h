// A rules image for the chain benchmarks: a rules source compiled by the
// built make-storage next to the benchmark program (../tool/make-storage)
// in a private directory, loaded as the global copy on demand and removed
// when the program ends.
#ifndef ORVO_CHAIN_BENCH_WORLD_H
#define ORVO_CHAIN_BENCH_WORLD_H

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvo.h"

namespace chain_bench {

inline std::string make_storage_path() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    const fs::path tool = self.parent_path().parent_path() / "tool" / "make-storage";
    return fs::exists(tool, ec) ? tool.string() : "";
}

// Runs make-storage with its command-line arguments in `dir`, its output
// discarded; true when it ended with status 0.
inline bool run_make_storage(const std::string& tool, const std::string& dir,
                             std::initializer_list<const char*> args) {
    std::vector<char*> argv{const_cast<char*>("make-storage")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_mkbin(const std::string& tool, const std::string& dir) {
    return run_make_storage(tool, dir, {"mkbin"});
}

// The median of a run's samples; 0 for none.
// Loads the binfile a mkbin wrote into DIR, with DIR as the root.
inline bool load_binfile_of(const std::string& dir) {
    orvo_set_root_dir(dir.c_str());
    const std::string bin = dir + "/.rules";
    const orvo_load_options options{bin.c_str(), nullptr};
    return orvo_make_global_copy(&options) == ORVO_LOAD_OK;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The end of a scale benchmark's run: the current script, the parameters,
// the image and the root all released; when the run was not sound, the
// benchmark is marked skipped with the reason. True when it was sound.
inline bool end_run(benchmark::State& state, bool sound, const char* why) {
    orvo_reset_cur_php_fname();
    orvo_free_func_params_new();
    orvo_free_global_copy();
    orvo_set_root_dir(nullptr);
    if (!sound) state.SkipWithError(why);
    return sound;
}

// The counters of a benchmark that times a walk at 100, 1,000 and 10,000
// rules, through the index and plainly, against a floor: medians per call,
// and the growth and floor ratios of both walks.
inline void report_scale(benchmark::State& state, const std::vector<double> (&indexed)[3],
                         const std::vector<double> (&plain)[3], const std::vector<double>& floor_ns) {
    const double fl = median(floor_ns);
    const char* names[] = {"100", "1000", "10000"};
    for (int k = 0; k < 3; ++k) {
        state.counters[std::string("indexed_ns_") + names[k]] = median(indexed[k]);
        state.counters[std::string("plain_ns_") + names[k]] = median(plain[k]);
    }
    state.counters["floor_ns"] = fl;
    state.counters["x10000_vs_100"] = median(indexed[2]) / median(indexed[0]);
    state.counters["x10000_vs_floor"] = median(indexed[2]) / fl;
    state.counters["plain_x10000_vs_100"] = median(plain[2]) / median(plain[0]);
    state.counters["plain_x10000_vs_floor"] = median(plain[2]) / fl;
    state.counters["plain_vs_indexed"] = median(plain[2]) / median(indexed[2]);
}

class world {
public:
    // The image of `source` (a "rules.yaml"), compiled once per key.
    template <class Source>
    static world* get(const std::string& key, Source&& source) {
        static std::map<std::string, std::unique_ptr<world>> worlds;
        auto& w = worlds[key];
        if (!w) w.reset(new world(source()));
        return w->ok_ ? w.get() : nullptr;
    }
    world(const world&) = delete;
    world& operator=(const world&) = delete;
    ~world() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool load() const { return load_binfile_of(dir_); }

private:
    explicit world(const std::string& rules_yaml) {
        char tmpl[] = "/tmp/orvo-bench-chain-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        const std::string tool = make_storage_path();
        std::ofstream(dir_ + "/rules.yaml") << rules_yaml;
        std::ofstream(dir_ + "/.orvo-lock");
        // The plain lists the compiler reads, each with one entry.
        std::ofstream(dir_ + "/black_urls_list") << "pastebin.com/raw\n";
        std::ofstream(dir_ + "/params_pattern_list") << "fopen: black_urls_list\nexec: rce_patterns_list\n";
        std::ofstream(dir_ + "/rce_patterns_list") << "cmd|block|/dev/tcp/[0-9.]+/[0-9]+\n";
        std::ofstream(dir_ + "/exclude_files_list") << "vendor/never.php\n";
        ok_ = !tool.empty() && run_mkbin(tool, dir_);
    }
    std::string dir_;
    bool ok_ = false;
};

}  // namespace chain_bench

#endif
