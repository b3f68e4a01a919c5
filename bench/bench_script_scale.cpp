// The per-call cost of the per-script rules and of the request-start check
// as the rules grow by rules that cannot apply. Counters inactive, no
// trace. Every round loads each image in turn and times, interleaved, the
// indexed walk (as it runs), the plain walk (index switched off) and, for
// the script rules, the floor.
//
// BM_ScriptScale: a script with 100, 1,000 and 10,000 rules of its own, of
// which 20 list the function under test ("fopen") and all the others list
// other functions; every detection matches the call's history and the 20
// then fail on their parameter extension, so each call walks to the end
// (the group rules hold one rule of another function). The floor is the
// anchored PCRE runs of the 20 applicable rules' detections alone
// (orvo_regex_run), the least any walk must do. Counters: medians per call,
// "x10000_vs_100" and "x10000_vs_floor" of the indexed walk (goal: at most
// 1.5 and 2), the same for the plain walk, and "plain_vs_indexed".
//
// BM_RequestStartScale: 100 and 10,000 group rules of which 5 are
// request-start rules, none applying to the script, so each check tries all
// 5. Counters: medians per check and "x10000_vs_100" (goal: at most 1.5),
// indexed and plain.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "chain_bench_world.h"
#include "chain/chain_internal.h"
#include "check_result.h"
#include "maps.h"
#include "orvo.h"
#include "regex_run.h"
#include "helpers/root_dir.h"
#include "script_rules/script_rules_internal.h"

namespace {

constexpr int kApplicable = 20;
constexpr int kRequestStart = 5;
constexpr int kBatch = 50;
constexpr char kScript[] = "/var/www/site/index.php";
const char* const kOthers[] = {"exec", "system", "include", "file_get_contents", "mail"};

const char kHead[] =
    "preffix:\n  - f: [fopen, file_get_contents]\n  - i: [include]\n  - e: [exec, system]\n  - k: [mail]\n\n"
    "rules_group:\n  - group:\n      group_id: 1\n      group_name: scale\n      enabled: yes\n\nrules:\n";

std::string rule_text(int id, const std::string& extra) {
    return "  - rule:\n      id: " + std::to_string(id) +
           "\n      detection: \"r:f\\\\|e\\\\|\"\n      group_id: 1\n      action: LOG\n      check_fp: 0\n" + extra;
}

// One group rule that no call below can match: the group walk stays short.
std::string lone_group_source() { return kHead + rule_text(1000, "      funcname: [system]\n"); }

std::string script_source(int rules) {
    std::string s = "rules:\n";
    const int step = rules / kApplicable;
    for (int i = 0; i < rules; ++i) {
        const bool applies = i % step == step / 2;
        s += rule_text(20000 + i, std::string("      script: ") + kScript + "\n" +
                                      (applies ? "      funcname: [fopen]\n      check_ext: \".never\"\n"
                                               : std::string("      funcname: [") + kOthers[i % 5] + "]\n"));
    }
    return s;
}

std::string request_start_source(int rules) {
    std::string s = kHead;
    const int step = rules / kRequestStart;
    for (int i = 0; i < rules; ++i) {
        const bool start = i % step == step / 2;
        s += rule_text(10000 + i, start ? "      target: before_execution_negative\n      script_ext: \"s:.never\"\n"
                                        : std::string("      funcname: [") + kOthers[i % 5] + "]\n");
    }
    return s;
}

// mksbins of the script rules source into the loaded root's script rules
// directory (the world's own directory), once per world.
bool add_script_rules(const std::string& key, const std::string& source) {
    static std::set<std::string> done;
    if (done.count(key) != 0) return true;
    char dir[ORVO_PATH_BUF_SIZE];
    if (orvo_root_path(ORVO_SCRIPT_RULES_DIR, dir, sizeof dir) == nullptr) return false;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(std::string(dir) + "/script_rules.yaml") << source;
    const std::string tool = chain_bench::make_storage_path();
    if (tool.empty()) return false;
    if (!chain_bench::run_make_storage(tool, dir, {"mksbins", "script_rules.yaml"})) return false;
    done.insert(key);
    return true;
}

using chain_bench::median;

using bench_clock = std::chrono::steady_clock;

double per_call_ns(bench_clock::time_point a, bench_clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count() / kBatch;
}

// Times kBatch runs of the call, through the index or plainly.
template <class Call>
double timed(bool plain, Call call) {
    orvo::chain_index_plain = plain ? 1 : 0;
    const auto t0 = bench_clock::now();
    for (int i = 0; i < kBatch; ++i) call();
    const auto t1 = bench_clock::now();
    orvo::chain_index_plain = 0;
    return per_call_ns(t0, t1);
}

void BM_ScriptScale(benchmark::State& state) {
    constexpr int kSizes[] = {100, 1000, 10000};
    std::vector<chain_bench::world*> worlds;
    for (int n : kSizes) {
        const std::string key = "script" + std::to_string(n);
        chain_bench::world* w = chain_bench::world::get(key, lone_group_source);
        if (w == nullptr || !w->load() || !add_script_rules(key, script_source(n))) {
            state.SkipWithError("no image: make-storage must be built next to this program");
            return;
        }
        worlds.push_back(w);
    }
    orvo_counter_saver_set_active(0, 0);
    map_record wl{};
    orvo_free_func_params_new();
    orvo_add_func_param_new("/var/www/site/index.php", 23);
    char subject[] = "f|e|f|";
    const uint64_t length = sizeof subject - 1;

    std::vector<double> indexed[3], plain[3], floor_ns;
    bool sound = true;
    orvo_check_result r;
    auto check = [&] {
        orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
        benchmark::DoNotOptimize(r);
    };
    for (auto _ : state) {
        for (size_t k = 0; k < worlds.size(); ++k) {
            if (!worlds[k]->load()) {
                sound = false;
                continue;
            }
            // The load forgot the script's rules: they are looked up again.
            orvo_set_cur_php_fname(kScript, &wl, 1);
            std::vector<const rule_record*> applicable;
            orvo_script_rules_handle* h = orvo_get_script_rules(kScript, kScript);
            for (const rule_record* rule = h != nullptr ? h->first : nullptr; rule != nullptr; rule = rule->next)
                if (rule->funcs != nullptr && map_find_(&rule->funcs->base, "fopen") != nullptr)
                    applicable.push_back(rule);
            sound = sound && applicable.size() == kApplicable;
            // The first call builds the indexes: not part of the per-call cost.
            check();
            const uint64_t walks = orvo::script_index_walks;
            indexed[k].push_back(timed(false, check));
            sound = sound && r.matched == 0 && orvo::script_index_walks == walks + kBatch;
            plain[k].push_back(timed(true, check));
            sound = sound && r.matched == 0 && orvo::script_index_walks == walks + kBatch;
            int hits = 0;
            floor_ns.push_back(timed(false, [&] {
                for (const rule_record* rule : applicable)
                    hits += orvo_regex_run(rule->detection_code, rule->detection_study, rule->detection_study_size,
                                           subject, length, regex_anchor::anchored);
            }));
            benchmark::DoNotOptimize(hits);
            sound = sound && hits == kBatch * kApplicable;
        }
    }
    if (!chain_bench::end_run(state, sound,
                              "an image did not load, a rule matched, the index was not used, or not 20 applicable"))
        return;
    chain_bench::report_scale(state, indexed, plain, floor_ns);
}
BENCHMARK(BM_ScriptScale)->Iterations(21)->Unit(benchmark::kMillisecond);

void BM_RequestStartScale(benchmark::State& state) {
    constexpr int kSizes[] = {100, 10000};
    std::vector<chain_bench::world*> worlds;
    for (int n : kSizes) {
        chain_bench::world* w =
            chain_bench::world::get("start" + std::to_string(n), [n] { return request_start_source(n); });
        if (w == nullptr) {
            state.SkipWithError("no image: make-storage must be built next to this program");
            return;
        }
        worlds.push_back(w);
    }
    orvo_counter_saver_set_active(0, 0);
    map_record wl{};
    orvo_set_cur_php_fname(kScript, &wl, 1);
    std::vector<double> indexed[2], plain[2];
    bool sound = true;
    orvo_check_result r;
    auto check = [&] {
        orvo_check_chain_rinit(&r, 0, 0, 0, kScript);
        benchmark::DoNotOptimize(r);
    };
    for (auto _ : state) {
        for (size_t k = 0; k < worlds.size(); ++k) {
            if (!worlds[k]->load()) {
                sound = false;
                continue;
            }
            check();
            const uint64_t walks = orvo::chain_rinit_index_walks;
            indexed[k].push_back(timed(false, check));
            sound = sound && r.matched == 0 && orvo::chain_rinit_index_walks == walks + kBatch;
            plain[k].push_back(timed(true, check));
            sound = sound && r.matched == 0 && orvo::chain_rinit_index_walks == walks + kBatch;
        }
    }
    if (!chain_bench::end_run(state, sound, "an image did not load, a rule matched, or the index was not used")) return;
    state.counters["indexed_ns_100"] = median(indexed[0]);
    state.counters["indexed_ns_10000"] = median(indexed[1]);
    state.counters["plain_ns_100"] = median(plain[0]);
    state.counters["plain_ns_10000"] = median(plain[1]);
    state.counters["x10000_vs_100"] = median(indexed[1]) / median(indexed[0]);
    state.counters["plain_x10000_vs_100"] = median(plain[1]) / median(plain[0]);
    state.counters["plain_vs_indexed"] = median(plain[1]) / median(indexed[1]);
}
BENCHMARK(BM_RequestStartScale)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
