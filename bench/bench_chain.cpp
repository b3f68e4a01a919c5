// The cost of the rule chain's trace. BM_ChainTraceCost judges the same
// call three ways in every iteration, interleaved so that the machine's
// drift touches all three alike:
//   baseline  the same group walk written here without any trace test
//             (the walk as it was before the trace existed);
//   off       orvo_check_chain with no callback set: one test of a
//             pointer per rule;
//   noop      orvo_check_chain with a callback that does nothing.
// "off_vs_baseline" is the price of having the trace compiled in,
// "noop_vs_off" that of turning it on. The image comes from the built
// make-storage next to this program (../tool/make-storage), compiled from
// a generated rules source of `rules` rules that all fail on their
// detection, the common case of a real call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "chain_bench_world.h"
#include "chain/chain_internal.h"
#include "check_result.h"
#include "global_data.h"
#include "group.h"
#include "orvo.h"
#include "trace_event.h"

namespace {

// Rules whose detections want a history that begins with "k" and a letter:
// the benchmark's call begins with "f", so each is tried and refused by
// its detection.
std::string rules_source(int rules) {
    std::string s =
        "preffix:\n  - f: [fopen, file_get_contents]\n  - i: [include]\n  - e: [exec, system]\n  - k: [mail]\n\n"
        "rules_group:\n  - group:\n      group_id: 1\n      group_name: bench\n      enabled: yes\n\nrules:\n";
    for (int i = 0; i < rules; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        s += "  - rule:\n      id: " + std::to_string(10000 + i) + "\n      detection: \"r:k\\\\|" + letter +
             "\"\n      group_id: 1\n      action: LOG\n      check_fp: 0\n";
    }
    return s;
}

// The group walk without the trace: what orvo::default_recognizer did before
// the trace, for the rules of this image (enabled groups, no per-script
// rules loaded).
const rule_record* baseline_walk(const char* func, char* subject, uint64_t length) {
    const global_data_record* record = orvo_get_global_data();
    for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next) {
        if (!orvo_is_group_enabled(group, 0)) continue;
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next) {
            rule_record* rule = link->rule;
            if (rule == nullptr || (rule->target & RULE_TARGET_BEFORE_EXECUTION_NEGATIVE) != 0) continue;
            uint64_t start = 0;
            orvo_counter_saver_savetimer(&start);
            const int matched = orvo::default_recognizer_rule_match(rule, orvo::stored_call(func, subject, length));
            orvo_counter_saver_add_rule(static_cast<uint32_t>(rule->id), start);
            if (matched == 1) return rule;
        }
    }
    return orvo_script_default_recognizer(orvo::stored_call(func, subject, length));
}

void noop(const orvo_trace_event* ev, void*) { benchmark::DoNotOptimize(ev); }

void BM_ChainTraceCost(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    chain_bench::world* w = chain_bench::world::get("trace" + std::to_string(rules), [&] { return rules_source(rules); });
    if (w == nullptr || !w->load()) {
        state.SkipWithError("no image: make-storage must be built next to this program");
        orvo_set_root_dir(nullptr);
        return;
    }
    orvo_reset_cur_php_fname();
    orvo_free_func_params_new();
    orvo_add_func_param_new("/var/www/site/index.php", 23);
    char subject[] = "f|e|f|";
    const uint64_t length = sizeof subject - 1;
    constexpr int kBatch = 200;

    using clock = std::chrono::steady_clock;
    auto per_call_ns = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::nano>(b - a).count() / kBatch;
    };
    std::vector<double> base_ns, off_ns, noop_ns;
    orvo_check_result r;
    bool same = true;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(baseline_walk("fopen", subject, length));
        const auto t1 = clock::now();
        for (int i = 0; i < kBatch; ++i) {
            orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
            benchmark::DoNotOptimize(r);
        }
        const auto t2 = clock::now();
        orvo_set_trace_callback(noop, nullptr);
        const auto t3 = clock::now();
        for (int i = 0; i < kBatch; ++i) {
            orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
            benchmark::DoNotOptimize(r);
        }
        const auto t4 = clock::now();
        orvo_set_trace_callback(nullptr, nullptr);
        same = same && r.matched == 0;
        base_ns.push_back(per_call_ns(t0, t1));
        off_ns.push_back(per_call_ns(t1, t2));
        noop_ns.push_back(per_call_ns(t3, t4));
    }
    orvo_free_func_params_new();
    orvo_free_global_copy();
    orvo_set_root_dir(nullptr);
    if (!same) {
        state.SkipWithError("a rule matched: the walk did not try every rule");
        return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double base = median(base_ns), off = median(off_ns), on = median(noop_ns);
    state.counters["rules"] = rules;
    state.counters["baseline_ns"] = base;
    state.counters["off_ns"] = off;
    state.counters["noop_ns"] = on;
    state.counters["off_vs_baseline"] = off / base;
    state.counters["noop_vs_off"] = on / off;
}
BENCHMARK(BM_ChainTraceCost)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
