// One call check through the pattern database against the classic rule
// chain judging the same rules, at 100 and 5,000 rules.
//
// Both forms hold the same detections: rule i fires when the call history
// begins with "tok<i>x". The classic image (built by make-storage from a
// generated rules.yaml, with the classes the image test asks for) holds one regex rule per detection; the pattern
// database holds the same texts as anchored Hyperscan patterns, each under
// two ids whose bit pair is the rule's mask (so 5,000 rules fit a vector
// of 4 words). Both forms are loaded at once; the subject matches the last
// rule (the chain's worst case) or none.
//
// BM_PdCheckAgainstChain/N/hit: each iteration times a pattern database
// check; beforehand the same run times a batch of each form, and
// "pd_over_chain" is the pattern database's time over the chain's
// ("pd_ns" and "chain_ns" per check). Without a make-storage beside this
// program (../tool/make-storage) only the pattern database is timed and
// "chain_ns" is 0. The pattern database checks use the rule index, as a
// worker does; BM_PdIndexAgainstPlain below weighs it against the walk
// over every rule.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "../tool/make_pd/pd_writer.h"
#include "chain_bench_world.h"
#include "check_result.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"

namespace {

namespace fs = std::filesystem;

std::string token(int i) {
    std::string t = "tok";
    t += std::to_string(i);
    t += 'x';
    return t;
}

std::string anchored(const std::string& text) {
    std::string t = "^";
    t += text;
    return t;
}

std::string rules_yaml(int rules) {
    std::string y = "preffix:\n  - e: [system]\n  - i: [include]\n  - f: [fopen]\nrules_group:\n  - group:\n      group_id: 1\n"
                    "      group_name: main\n      enabled: yes\nrules:\n";
    for (int i = 0; i < rules; ++i) {
        y += "  - rule:\n      id: ";
        y += std::to_string(1000 + i);
        y += "\n      detection: \"r:";
        y += token(i);
        y += "\"\n      group_id: 1\n      action: LOG\n      check_fp: 0\n";
    }
    return y;
}

pd_writer::description pd_rules(int rules) {
    pd_writer::description d;
    d.words = 4;
    d.confirm_base = 1000;
    pd_writer::database db;
    db.name = "history";
    pd_writer::function f;
    f.name = "system";
    f.letter = 'e';
    f.flags = PD_FUNC_SCAN_HISTORY;
    f.history = "history";
    d.groups.push_back({"main", 1, 1});
    for (int i = 0; i < rules; ++i) {
        const uint32_t a = 64 + static_cast<uint32_t>(i / 64), b = 160 + static_cast<uint32_t>(i % 64);
        db.patterns.push_back({a, anchored(token(i)), false, ""});
        db.patterns.push_back({b, anchored(token(i)), false, ""});
        pd_writer::rule r;
        r.id = 1000 + i;
        r.group = "main";
        pd_writer::set_mask_bit(r.mask, a);
        pd_writer::set_mask_bit(r.mask, b);
        f.rules.push_back(r);
    }
    d.databases.push_back(db);
    d.functions.push_back(f);
    return d;
}

// Both forms of one rule count, loaded; made on first use.
class world {
public:
    static world& get(int rules) {
        static std::map<int, std::unique_ptr<world>> worlds;
        auto& w = worlds[rules];
        if (!w) w.reset(new world(rules));
        w->load();
        return *w;
    }
    bool pd_ok = false, chain_ok = false;
    const void* function = nullptr;

private:
    explicit world(int rules) {
        char tmpl[] = "/tmp/orvo-bench-pd-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        std::ofstream(dir_ + "/.orvo-lock").flush();
        std::string file, error;
        pd_ok = pd_writer::build(pd_rules(rules), &file, &error);
        pd_path_ = dir_ + "/.rules.v2";
        std::ofstream(pd_path_, std::ios::binary) << file;
        const std::string tool = chain_bench::make_storage_path();
        if (!tool.empty()) {
            const std::string src = dir_ + "/src";
            fs::create_directories(src);
            std::ofstream(src + "/rules.yaml") << rules_yaml(rules);
            chain_ok = chain_bench::run_mkbin(tool, src);
            binfile_ = src + "/.rules";
        }
    }
    void load() {
        orvo_free_global_copy();
        orvo_set_root_dir((dir_ + "/").c_str());
        if (chain_ok) {
            const orvo_load_options options{binfile_.c_str(), nullptr};
            chain_ok = orvo_make_global_copy(&options) == ORVO_LOAD_OK;
        }
        orvo_pd_set_v2_database_paths(pd_path_.c_str(), pd_path_.c_str());
        pd_ok = pd_ok && orvo::pd_database_load() == 1;
        function = nullptr;
        if (pd_ok) {
            static const void* found;
            found = nullptr;
            orvo_pd_database_func_foreach([](const char*, const char*, int32_t, int32_t, const void* r) { found = r; });
            function = found;
        }
    }
    std::string dir_, pd_path_, binfile_;
};

// Leaves nothing of a world loaded when a benchmark ends, and the
// database candidates and root at their defaults, so that the benchmarks
// run after it (a refresh's among them) see only their own files.
struct leave_unloaded {
    ~leave_unloaded() {
        orvo_free_global_copy();
        orvo::pd_database_unload();
        orvo::g_pd_paths.path_a = nullptr;
        orvo::g_pd_paths.path_b = nullptr;
        orvo_set_root_dir(nullptr);
    }
};

template <class F>
double ns_per_call(F&& f, int calls) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_PdCheckAgainstChain(benchmark::State& state) {
    const leave_unloaded at_end;
    const int rules = static_cast<int>(state.range(0));
    const bool hit = state.range(1) != 0;
    world& w = world::get(rules);
    if (!w.pd_ok) {
        state.SkipWithError("the pattern database did not load");
        return;
    }
    std::string subject = hit ? token(rules - 1) + "e" : std::string("nothing-e");
    orvo_check_result result;
    auto pd = [&] {
        orvo_pd_database_check(&result, w.function, subject.data(), subject.size(), 0, 0, 0);
        benchmark::DoNotOptimize(result);
    };
    auto chain = [&] {
        orvo_check_chain(nullptr, &result, 0, "system", subject.data(), subject.size(), 0, 0);
        benchmark::DoNotOptimize(result);
    };
    // Both forms must agree before their times mean anything.
    pd();
    const int32_t pd_rule = result.rule_id;
    if (pd_rule != (hit ? 1000 + rules - 1 : 0)) {
        state.SkipWithError("the pattern database judged the subject wrongly");
        return;
    }
    const int batch = rules >= 1000 ? 200 : 2000;
    double chain_ns = 0;
    if (w.chain_ok) {
        chain();
        if (result.rule_id != pd_rule) {
            state.SkipWithError("the two forms disagree");
            return;
        }
        chain();
        chain_ns = ns_per_call(chain, batch);
    }
    pd();
    const double pd_ns = ns_per_call(pd, batch);
    for (auto _ : state) pd();
    state.counters["pd_ns"] = pd_ns;
    state.counters["chain_ns"] = chain_ns;
    state.counters["pd_over_chain"] = chain_ns > 0 ? pd_ns / chain_ns : 0;
}
BENCHMARK(BM_PdCheckAgainstChain)->ArgsProduct({{100, 5000}, {1, 0}})->ArgNames({"rules", "hit"});

// The last rule of the last full run of 64: its pair's first bit is shared
// by 64 rules and its second by one in 64, so the index tries a full list
// (the last rule overall sits in a shorter one).
int indexed_target(int rules) { return rules / 64 * 64 - 1; }

// Per-check time of one world with the index on or off; 0 when the check
// judged the subject wrongly.
double pd_ns_of(int rules, bool hit, bool plain) {
    world& w = world::get(rules);
    if (!w.pd_ok) return 0;
    const int target = indexed_target(rules);
    std::string subject = hit ? token(target) + "e" : std::string("nothing-e");
    orvo_check_result result;
    auto pd = [&] {
        orvo_pd_database_check(&result, w.function, subject.data(), subject.size(), 0, 0, 0);
        benchmark::DoNotOptimize(result);
    };
    orvo::pd_index_plain = plain ? 1 : 0;
    pd();
    double ns = 0;
    if (result.rule_id == (hit ? 1000 + target : 0)) ns = ns_per_call(pd, rules >= 1000 ? 2000 : 20000);
    orvo::pd_index_plain = 0;
    return ns;
}

// BM_PdIndexAgainstPlain/hit: the check with the rule index and with the
// plain walk over every rule, at 100 and 5,000 rules, timed in this run.
// "indexed_x5000_vs_100" and "plain_x5000_vs_100" are each form's time at
// 5,000 rules over its time at 100; "plain_vs_indexed" is the plain walk's
// time over the index's at 5,000 rules. The iterations time the indexed
// check at 5,000 rules.
void BM_PdIndexAgainstPlain(benchmark::State& state) {
    const leave_unloaded at_end;
    const bool hit = state.range(0) != 0;
    const double indexed_100 = pd_ns_of(100, hit, false), plain_100 = pd_ns_of(100, hit, true);
    const double indexed_5000 = pd_ns_of(5000, hit, false), plain_5000 = pd_ns_of(5000, hit, true);
    if (indexed_100 == 0 || plain_100 == 0 || indexed_5000 == 0 || plain_5000 == 0) {
        state.SkipWithError("the pattern database did not load or judged the subject wrongly");
        return;
    }
    world& w = world::get(5000);
    std::string subject = hit ? token(indexed_target(5000)) + "e" : std::string("nothing-e");
    orvo_check_result result;
    for (auto _ : state) {
        orvo_pd_database_check(&result, w.function, subject.data(), subject.size(), 0, 0, 0);
        benchmark::DoNotOptimize(result);
    }
    state.counters["indexed_100_ns"] = indexed_100;
    state.counters["indexed_5000_ns"] = indexed_5000;
    state.counters["plain_100_ns"] = plain_100;
    state.counters["plain_5000_ns"] = plain_5000;
    state.counters["indexed_x5000_vs_100"] = indexed_5000 / indexed_100;
    state.counters["plain_x5000_vs_100"] = plain_5000 / plain_100;
    state.counters["plain_vs_indexed"] = plain_5000 / indexed_5000;
}
BENCHMARK(BM_PdIndexAgainstPlain)->Arg(1)->Arg(0)->ArgName("hit");

}  // namespace
