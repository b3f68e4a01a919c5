// The per-call cost of the classic chain as the rules grow by rules that
// cannot apply to the call. BM_ChainScale compiles images of 100, 1,000
// and 10,000 rules in which 20 rules list the function under test
// ("fopen") and all the others list other functions; every rule's
// detection matches the call's history, and the 20 then fail on their
// parameter extension, so each call walks to the end. Counters inactive,
// no trace. Every round loads each image in turn and times, interleaved:
//   indexed  orvo_check_chain as it runs (the function index);
//   plain    orvo_check_chain with the index switched off;
//   floor    the anchored PCRE runs of the 20 applicable rules' detections
//            alone (orvo_regex_run), the least any walk must do.
// Counters: medians per call and the ratios "x10000_vs_100" and
// "x10000_vs_floor" of the indexed walk (goal: at most 1.5 and 2), the
// same for the plain walk, and "plain_vs_indexed" at 10,000 rules.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "chain_bench_world.h"
#include "chain/chain_internal.h"
#include "check_result.h"
#include "global_data.h"
#include "group.h"
#include "maps.h"
#include "orvo.h"
#include "regex_run.h"

namespace {

constexpr int kApplicable = 20;
constexpr int kSizes[] = {100, 1000, 10000};
constexpr int kBatch = 50;

std::string scale_source(int rules) {
    static const char* const kOthers[] = {"exec", "system", "include", "file_get_contents", "mail"};
    std::string s =
        "preffix:\n  - f: [fopen, file_get_contents]\n  - i: [include]\n  - e: [exec, system]\n  - k: [mail]\n\n"
        "rules_group:\n  - group:\n      group_id: 1\n      group_name: scale\n      enabled: yes\n\nrules:\n";
    const int step = rules / kApplicable;
    for (int i = 0; i < rules; ++i) {
        const bool applies = i % step == step / 2;
        s += "  - rule:\n      id: " + std::to_string(10000 + i) + "\n      detection: \"r:f\\\\|e\\\\|" +
             "\"\n      group_id: 1\n      action: LOG\n      check_fp: 0\n";
        if (applies)
            s += "      funcname: [fopen]\n      check_ext: \".never\"\n";
        else
            s += std::string("      funcname: [") + kOthers[i % 5] + "]\n";
    }
    return s;
}

// The loaded image's rules that list the function.
std::vector<const rule_record*> rules_listing(const char* func) {
    std::vector<const rule_record*> out;
    const global_data_record* record = orvo_get_global_data();
    for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next)
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next)
            if (link->rule != nullptr && link->rule->funcs != nullptr &&
                map_find_(&link->rule->funcs->base, func) != nullptr)
                out.push_back(link->rule);
    return out;
}

using chain_bench::median;

void BM_ChainScale(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    auto per_call_ns = [](clock::time_point a, clock::time_point b) {
        return std::chrono::duration<double, std::nano>(b - a).count() / kBatch;
    };
    std::vector<chain_bench::world*> worlds;
    for (int n : kSizes) {
        chain_bench::world* w = chain_bench::world::get("scale" + std::to_string(n), [n] { return scale_source(n); });
        if (w == nullptr) {
            state.SkipWithError("no image: make-storage must be built next to this program");
            return;
        }
        worlds.push_back(w);
    }
    orvo_counter_saver_set_active(0, 0);
    orvo_reset_cur_php_fname();
    orvo_free_func_params_new();
    orvo_add_func_param_new("/var/www/site/index.php", 23);
    char subject[] = "f|e|f|";
    const uint64_t length = sizeof subject - 1;

    std::vector<double> indexed[3], plain[3], floor_ns;
    bool sound = true;
    orvo_check_result r;
    for (auto _ : state) {
        for (size_t k = 0; k < worlds.size(); ++k) {
            if (!worlds[k]->load()) {
                sound = false;
                continue;
            }
            const std::vector<const rule_record*> applicable = rules_listing("fopen");
            sound = sound && applicable.size() == kApplicable;
            // The first call builds the index: not part of the per-call cost.
            orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
            const auto t0 = clock::now();
            for (int i = 0; i < kBatch; ++i) {
                orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
                benchmark::DoNotOptimize(r);
            }
            const auto t1 = clock::now();
            sound = sound && r.matched == 0;
            orvo::chain_index_plain = 1;
            const auto t2 = clock::now();
            for (int i = 0; i < kBatch; ++i) {
                orvo_check_chain(nullptr, &r, 0, "fopen", subject, length, 0, 0);
                benchmark::DoNotOptimize(r);
            }
            const auto t3 = clock::now();
            orvo::chain_index_plain = 0;
            sound = sound && r.matched == 0;
            int hits = 0;
            const auto t4 = clock::now();
            for (int i = 0; i < kBatch; ++i) {
                for (const rule_record* rule : applicable)
                    hits += orvo_regex_run(rule->detection_code, rule->detection_study, rule->detection_study_size,
                                           subject, length, regex_anchor::anchored);
            }
            const auto t5 = clock::now();
            benchmark::DoNotOptimize(hits);
            sound = sound && hits == kBatch * kApplicable;
            indexed[k].push_back(per_call_ns(t0, t1));
            plain[k].push_back(per_call_ns(t2, t3));
            floor_ns.push_back(per_call_ns(t4, t5));
        }
    }
    if (!chain_bench::end_run(state, sound,
                              "an image did not load, or a rule matched, or the applicable rules are not 20"))
        return;
    chain_bench::report_scale(state, indexed, plain, floor_ns);
}
BENCHMARK(BM_ChainScale)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace
