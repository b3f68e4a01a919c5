// The public rule set's 23 injection expressions (REQUEST-932 and -933 of
// the Core Rule Set, tests/data/crs_rce_php_rx.txt) judged on one call
// parameter, in each form this library runs them, next to ModSecurity 3
// evaluating the same expressions with t:none on the same texts (when
// libmodsecurity was found at build time).
//
// Forms: the classic image (each expression a check_buf rule on system,
// compiled by make-storage) and a pattern database (each expression a
// Hyperscan pattern of its own bit; the three Hyperscan refuses as too
// large are confirmed by PCRE behind their Hyperscan prefilter). Texts:
// attack texts and ordinary parameters of 25 to 1000 bytes
// (tests/crs_corpus.h).
//
// BM_CrsRuleSet: every text judged in each form, its time the best of a
// few rounds; counters are means over the texts per call (us), the slowest
// text (slowest_us), and ratios: classic and pd over ModSecurity's cost for
// the expressions (its transaction with the rules less its transaction
// without any), the slowest calls over ModSecurity's slowest transaction,
// the classic check over its floor (the 23 expressions run directly, in
// order until one matches), and that floor over the same runs started
// plainly without study data, as every expression ran before
// (floor_vs_plain). All forms must give the same verdict on every text
// ("disagree" counts those that do not; it must be 0).
//
// BM_HostileParameter: 1023-byte parameters made of one unit repeated
// (spaces, newlines, "$(", "<?", quotes, ...), each judged by the classic
// and the pd form of the public rule set and by the examples' rules: the
// slowest call of each over a millisecond ("_vs_1ms"), and the runs the
// match bound cut.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../tool/make_pd/pd_writer.h"
#include "chain_bench_world.h"
#include "check_result.h"
#include "crs_corpus.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"
#include "pcre_store.h"
#include "regex_run.h"

#ifdef ORVO_HAVE_MODSECURITY
#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>
#endif

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::vector<crs_corpus::expression>& expressions() {
    static const auto* e = new std::vector<crs_corpus::expression>(crs_corpus::load(CRS_EXPRESSIONS));
    return *e;
}

// A YAML single-quoted scalar: a quote is doubled, nothing else escaped.
std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string classic_rules_yaml() {
    std::string y = "preffix:\n  - e: [system, exec, eval]\n  - i: [include]\n  - f: [fopen]\n"
                    "rules_group:\n  - group:\n      group_id: 1\n      group_name: crs\n      enabled: yes\nrules:\n";
    for (const crs_corpus::expression& e : expressions()) {
        y += "  - rule:\n      id: " + e.id + "\n      description: CRS " + e.id +
             "\n      detection: \"r:[eE]\"\n      group_id: 1\n      check_buf: " + single_quoted("r:" + e.pcre) +
             "\n      action: BLOCK\n      check_fp: 0\n";
    }
    return y;
}

// Hyperscan refuses these as too large; PCRE confirms them behind their
// Hyperscan prefilter.
bool too_large_for_hyperscan(const std::string& id) {
    return id == "932100" || id == "932105" || id == "932150";
}

std::string pd_description() {
    std::string d = "words 2\nconfirm_base 1000\ndatabase params\n";
    const auto& ex = expressions();
    for (size_t i = 0; i < ex.size(); ++i) {
        const std::string bit = std::to_string(64 + i);
        if (too_large_for_hyperscan(ex[i].id))
            // Anchored at the text's start, ".*?" lets the expression
            // match anywhere, as unanchored.
            d += "prefiltered " + bit + " " + ex[i].pcre + "\npcre (?s).*?(?:" + ex[i].pcre + ")\n";
        else
            d += "pattern " + bit + " " + ex[i].pcre + "\n";
    }
    d += "group crs 1 1\nfunction system e 0x8\n params params\n";
    for (size_t i = 0; i < ex.size(); ++i) d += " rule " + ex[i].id + " 1 0 crs " + std::to_string(64 + i) + "\n";
    return d;
}

// Both forms loaded at once: the classic image as the rules, the pattern
// database beside it, each checked through its own call.
class crs_world {
public:
    static crs_world* get() {
        static crs_world w;
        return w.ok_ ? &w : nullptr;
    }
    ~crs_world() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    crs_world(const crs_world&) = delete;
    crs_world& operator=(const crs_world&) = delete;
    bool load() {
        if (!classic_->load()) return false;
        orvo_pd_set_v2_database_paths(pd_path_.c_str(), pd_path_.c_str());
        if (orvo::pd_database_load() != 1) return false;
        static const void* found;
        found = nullptr;
        orvo_pd_database_func_foreach([](const char* n, const char*, int32_t, int32_t, const void* r) {
            if (std::string(n) == "system") found = r;
        });
        function_ = found;
        return function_ != nullptr;
    }
    static void unload() {
        orvo_free_func_params_new();
        orvo_free_global_copy();
        orvo::pd_database_unload();
        orvo::g_pd_paths.path_a = nullptr;
        orvo::g_pd_paths.path_b = nullptr;
        orvo_set_root_dir(nullptr);
    }
    int32_t classic(const std::string& param) const {
        orvo_free_func_params_new();
        orvo_add_func_param_new(param.data(), param.size());
        char history[] = "e|";
        orvo_check_result r{};
        orvo_check_chain(nullptr, &r, 0, "system", history, 2, 0, 0);
        return r.rule_id;
    }
    int32_t pd(const std::string& param) const {
        orvo_free_func_params_new();
        orvo_add_func_param_new(param.data(), param.size());
        char history[] = "e|";
        orvo_check_result r{};
        orvo_pd_database_check(&r, function_, history, 2, 0, 0, 0);
        return r.rule_id;
    }

private:
    crs_world() {
        if (expressions().size() != 23) return;
        classic_ = chain_bench::world::get("crs", classic_rules_yaml);
        if (classic_ == nullptr) return;
        char tmpl[] = "/tmp/orvo-bench-crs-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        pd_writer::description d;
        std::string file, error;
        if (!pd_writer::parse(pd_description(), &d, &error) || !pd_writer::build(d, &file, &error)) return;
        pd_path_ = dir_ + "/.rules.v2";
        std::ofstream(pd_path_, std::ios::binary) << file;
        ok_ = true;
    }
    chain_bench::world* classic_ = nullptr;
    std::string dir_, pd_path_;
    const void* function_ = nullptr;
    bool ok_ = false;
};

// The floor of the classic check: the stored expressions run in rule order
// until one matches, as the chain runs them, without the chain.
class floor_runner {
public:
    floor_runner() {
        for (const crs_corpus::expression& e : expressions()) {
            const char* error = nullptr;
            int offset = 0;
            pcre* re = pcre_compile(e.pcre.c_str(), 0, &error, &offset, nullptr);
            stored_regex_blocks b{};
            if (re != nullptr) {
                pcre_extra* extra = pcre_study(re, 0, &error);
                store_compiled_pattern(re, extra, nullptr, &b);
                pcre_free_study(extra);
                pcre_free(re);
            }
            blocks_.push_back(b);
        }
    }
    ~floor_runner() {
        for (stored_regex_blocks& b : blocks_) {
            std::free(b.code);
            std::free(b.study);
        }
    }
    // With plain set, as every expression ran before: PCRE_NO_START_OPTIMIZE
    // and no study data.
    int32_t first(const std::string& text, bool plain = false) const {
        for (size_t i = 0; i < blocks_.size(); ++i) {
            const stored_regex_blocks& b = blocks_[i];
            const int hit = plain ? orvo_regex_run(b.code, nullptr, 0, text.data(), text.size(), regex_anchor::unanchored,
                                                   regex_start::plain)
                                  : orvo_regex_run(b.code, b.study, b.study_size, text.data(), text.size(),
                                                   regex_anchor::unanchored);
            if (hit == 1) return std::stoi(expressions()[i].id);
        }
        return 0;
    }

private:
    std::vector<stored_regex_blocks> blocks_;
};

#ifdef ORVO_HAVE_MODSECURITY
// ModSecurity 3 with the same expressions as SecRules on every argument,
// t:none, the first match denying; or with no rule at all.
class modsec_world {
public:
    explicit modsec_world(bool with_rules) {
        std::string conf = "SecRuleEngine On\n";
        if (with_rules)
            for (const crs_corpus::expression& e : expressions())
                conf += "SecRule ARGS \"@rx " + e.raw + "\" \"id:" + e.id + ",phase:2,deny,status:403,t:none,nolog\"\n";
        ok_ = rules_.load(conf.c_str()) >= 0;
    }
    bool ok() const { return ok_; }
    // 1 when the transaction with this one argument was intercepted.
    int judge(const std::string& param) {
        modsecurity::Transaction t(&ms_, &rules_, nullptr);
        t.processConnection("192.0.2.1", 40000, "192.0.2.2", 80);
        t.processURI("/index.php", "POST", "1.1");
        t.addArgument("POST", "p", param, 0);
        t.processRequestHeaders();
        t.processRequestBody();
        modsecurity::ModSecurityIntervention it;
        modsecurity::intervention::clean(&it);
        const int intercepted = t.intervention(&it);
        modsecurity::intervention::free(&it);
        return intercepted;
    }

private:
    modsecurity::ModSecurity ms_;
    modsecurity::RulesSet rules_;
    bool ok_ = false;
};
#endif

// The best time of `rounds` runs of f (us), and f's last answer.
template <class F>
double best_us(F&& f, int rounds, int32_t* answer) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = clock_type::now();
        *answer = f();
        const auto t1 = clock_type::now();
        best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return best;
}

struct form_times {
    std::vector<double> us;
    double mean() const {
        double s = 0;
        for (double v : us) s += v;
        return us.empty() ? 0 : s / static_cast<double>(us.size());
    }
    double slowest() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

void BM_CrsRuleSet(benchmark::State& state) {
    crs_world* w = crs_world::get();
    if (w == nullptr || !w->load()) {
        crs_world::unload();
        state.SkipWithError("could not build or load the public rule set's forms");
        return;
    }
    const std::vector<crs_corpus::text> texts = crs_corpus::texts();
    const floor_runner floor;
#ifdef ORVO_HAVE_MODSECURITY
    modsec_world with(true), without(false);
    if (!with.ok() || !without.ok()) {
        crs_world::unload();
        state.SkipWithError("ModSecurity did not take the rules");
        return;
    }
#endif
    constexpr int kRounds = 5;
    form_times classic, pd, fl, fl_plain, ms_with, ms_without;
    int disagree = 0, hits = 0;
    for (auto _ : state) {
        classic.us.clear();
        pd.us.clear();
        fl.us.clear();
        fl_plain.us.clear();
        ms_with.us.clear();
        ms_without.us.clear();
        disagree = hits = 0;
        for (const crs_corpus::text& t : texts) {
            int32_t a = 0, b = 0, c = 0;
            classic.us.push_back(best_us([&] { return w->classic(t.value); }, kRounds, &a));
            pd.us.push_back(best_us([&] { return w->pd(t.value); }, kRounds, &b));
            fl.us.push_back(best_us([&] { return floor.first(t.value); }, kRounds, &c));
            int32_t d = 0;
            fl_plain.us.push_back(best_us([&] { return floor.first(t.value, true); }, kRounds, &d));
            bool agree = (a != 0) == (b != 0) && a == c && c == d;
#ifdef ORVO_HAVE_MODSECURITY
            int32_t m = 0, n = 0;
            ms_with.us.push_back(best_us([&] { return with.judge(t.value); }, kRounds, &m));
            ms_without.us.push_back(best_us([&] { return without.judge(t.value); }, kRounds, &n));
            agree = agree && (m != 0) == (a != 0);
#endif
            disagree += agree ? 0 : 1;
            hits += a != 0;
        }
    }
    crs_world::unload();
    state.counters["texts"] = static_cast<double>(texts.size());
    state.counters["hits"] = hits;
    state.counters["disagree"] = disagree;
    state.counters["classic_us"] = classic.mean();
    state.counters["classic_slowest_us"] = classic.slowest();
    state.counters["pd_us"] = pd.mean();
    state.counters["pd_slowest_us"] = pd.slowest();
    state.counters["floor_us"] = fl.mean();
    state.counters["classic_vs_floor"] = classic.mean() / fl.mean();
    state.counters["floor_plain_us"] = fl_plain.mean();
    state.counters["floor_plain_slowest_us"] = fl_plain.slowest();
    state.counters["floor_vs_plain"] = fl.mean() / fl_plain.mean();
#ifdef ORVO_HAVE_MODSECURITY
    const double ms_cost = ms_with.mean() - ms_without.mean();
    state.counters["modsec_us"] = ms_cost;
    state.counters["modsec_transaction_us"] = ms_with.mean();
    state.counters["modsec_slowest_us"] = ms_with.slowest();
    state.counters["classic_vs_modsec"] = classic.mean() / ms_cost;
    state.counters["pd_vs_modsec"] = pd.mean() / ms_cost;
    state.counters["classic_slowest_vs_modsec"] = classic.slowest() / ms_with.slowest();
    state.counters["pd_slowest_vs_modsec"] = pd.slowest() / ms_with.slowest();
#endif
    if (disagree != 0) state.SkipWithError("the forms disagree on a text");
}
BENCHMARK(BM_CrsRuleSet)->Unit(benchmark::kMillisecond)->Iterations(1);

const std::vector<std::string>& hostile_units() {
    static const std::vector<std::string> units = {
        "a", "a1", " ", "\t", ";", "|", "&", "$(", "${", "`", "<?", "<(", "(", ")", "{", "[", "\\", "/", "/a",
        "a/", "?*", "*/", ".", "'", "\"", "x=", "=a", "$a", "$a[", "O:1:\"", "a:", "php", "s:1:\"a\";", "if ",
        "for ", "\n", "\n\n;", "%", ",", "@", " (", ";a", "$$", "{{}", "$((", "a.php", "..", "\\$", "$a{", "//",
        "(a)", "[a]", "'a'", "\"a\"", "$_", "HTTP_", ":1:", "e|", "E|o|", "http://", "../",
    };
    return units;
}

std::string hostile_text(const std::string& unit) {
    std::string s;
    while (s.size() + unit.size() <= 1023) s += unit;
    return s;
}

// The examples' sources, copied and compiled once, loaded on demand.
class examples_world {
public:
    static examples_world* get() {
        static examples_world w;
        return w.ok_ ? &w : nullptr;
    }
    ~examples_world() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    examples_world(const examples_world&) = delete;
    examples_world& operator=(const examples_world&) = delete;
    bool load() const { return chain_bench::load_binfile_of(dir_); }

private:
    examples_world() {
        char tmpl[] = "/tmp/orvo-bench-examples-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        std::error_code ec;
        fs::copy(EXAMPLES_DIR, dir_, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
        std::ofstream(dir_ + "/.orvo-lock").flush();
        const std::string tool = chain_bench::make_storage_path();
        ok_ = !ec && !tool.empty() && chain_bench::run_mkbin(tool, dir_);
    }
    std::string dir_;
    bool ok_ = false;
};

void BM_HostileParameter(benchmark::State& state) {
    crs_world* w = crs_world::get();
    const examples_world* examples = examples_world::get();
    if (w == nullptr || examples == nullptr) {
        state.SkipWithError("could not build the rule sets");
        return;
    }
    constexpr int kRounds = 3;
    double classic_worst = 0, pd_worst = 0, examples_worst = 0;
    uint64_t cuts = 0;
    const char* const kExampleCalls[][2] = {{"system", "e|"}, {"eval", "v|"}, {"include", "i|"},
                                            {"fopen", "f|"},  {"mail", "m|"}, {"fsockopen", "n|"}};
    for (auto _ : state) {
        const uint64_t before = orvo_get_match_limit_cuts();
        if (!w->load()) {
            crs_world::unload();
            state.SkipWithError("could not load the public rule set's forms");
            return;
        }
        for (const std::string& unit : hostile_units()) {
            const std::string text = hostile_text(unit);
            int32_t answer = 0;
            classic_worst = std::max(classic_worst, best_us([&] { return w->classic(text); }, kRounds, &answer));
            pd_worst = std::max(pd_worst, best_us([&] { return w->pd(text); }, kRounds, &answer));
        }
        crs_world::unload();
        if (!examples->load()) {
            state.SkipWithError("could not load the examples");
            return;
        }
        for (const std::string& unit : hostile_units()) {
            const std::string text = hostile_text(unit);
            for (const auto& call : kExampleCalls) {
                int32_t answer = 0;
                examples_worst = std::max(examples_worst, best_us(
                                                              [&] {
                                                                  orvo_free_func_params_new();
                                                                  orvo_add_func_param_new(text.data(), text.size());
                                                                  orvo_add_func_param_new(text.data(), text.size());
                                                                  char history[8];
                                                                  std::strcpy(history, call[1]);
                                                                  orvo_check_result r{};
                                                                  orvo_check_chain(nullptr, &r, 0, call[0], history,
                                                                                   std::strlen(history), 0, 0);
                                                                  return r.rule_id;
                                                              },
                                                              kRounds, &answer));
            }
        }
        chain_bench::end_run(state, true, "");
        cuts = orvo_get_match_limit_cuts() - before;
    }
    state.counters["classic_worst_us"] = classic_worst;
    state.counters["pd_worst_us"] = pd_worst;
    state.counters["examples_worst_us"] = examples_worst;
    state.counters["classic_worst_vs_1ms"] = classic_worst / 1000.0;
    state.counters["pd_worst_vs_1ms"] = pd_worst / 1000.0;
    state.counters["examples_worst_vs_1ms"] = examples_worst / 1000.0;
    state.counters["cut_runs"] = static_cast<double>(cuts);
}
BENCHMARK(BM_HostileParameter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
