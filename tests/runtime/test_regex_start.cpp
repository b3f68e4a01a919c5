// Expressions run with PCRE's start-up optimisations and their study
// blocks give the answers of the plain start without study data
// (PCRE_NO_START_OPTIMIZE, the form every expression ran in before) on
// generated expressions and on the public rule set's injection
// expressions; patterns with a backtracking control verb or a callout,
// which the optimisations can change, keep the plain start once their
// reader prepared them; and the default match bound changes no answer of
// the public rule set on its texts.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check_result.h"
#include "crs_corpus.h"
#include "orvo.h"
#include "pcre_header.h"
#include "pcre_store.h"
#include "regex_run.h"
#include "rule_copy.h"
#include "rule_set/rule_set_internal.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "trace_event.h"

namespace {

// A pattern compiled and stored as the tool stores it (code and study
// block on the heap).
struct Stored {
    stored_regex_blocks blocks{};
    explicit Stored(const std::string& pattern) {
        void* code = nullptr;
        void* study = nullptr;
        uint64_t code_size = 0, study_size = 0;
        if (compile_pcre(pattern.c_str(), &code, &code_size, &study, &study_size) == 1)
            blocks = {code, code_size, study, study_size};
    }
    ~Stored() {
        free(blocks.code);
        free(blocks.study);
    }
    Stored(const Stored&) = delete;
    Stored& operator=(const Stored&) = delete;
    bool ok() const { return blocks.code != nullptr; }
    // Prepared as both image readers prepare a stored expression.
    bool prepare() { return orvo::stored_expression_usable(blocks.code, blocks.code_size, blocks.study,
                                                           blocks.study_size) == 1; }
    int run(const std::string& subject, regex_anchor anchor) const {
        return orvo_regex_run(blocks.code, blocks.study, blocks.study_size, subject.data(), subject.size(), anchor);
    }
};

// The answer of the plain start without study: PCRE_NO_START_OPTIMIZE,
// with the given step limit per start and the stack's recursion bound.
int plain_answer(const void* code, const std::string& subject, regex_anchor anchor, unsigned long match_limit) {
    pcre_extra extra;
    std::memset(&extra, 0, sizeof extra);
    extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = match_limit;
    extra.match_limit_recursion = ORVO_REGEX_RECURSION_LIMIT;
    int ovector[30];
    const int options = PCRE_NO_START_OPTIMIZE | (anchor == regex_anchor::anchored ? PCRE_ANCHORED : 0);
    const int rc = pcre_exec(static_cast<const pcre*>(code), &extra, subject.data(), static_cast<int>(subject.size()),
                             0, options, ovector, 30);
    return rc >= 0 ? 1 : 0;
}

// Sets the runner's bound for one scope and restores the defaults.
struct ScopedBound {
    ScopedBound(uint32_t match_limit, uint32_t recursion_limit) { orvo_regex_set_bound(match_limit, recursion_limit); }
    ~ScopedBound() { orvo_regex_set_bound(0, 0); }
};

// Random expressions over a small alphabet, with the constructs whose
// start-up handling PCRE optimises: first and required characters, start
// bits, start of line, minimum length, anchors, look-arounds, back
// references, lazy and possessive repeats, caseless parts. With `verbs`,
// backtracking control verbs and callouts are mixed in.
class ExpressionGen {
public:
    explicit ExpressionGen(uint32_t seed) : rng_(seed) {}

    std::string expression(bool verbs) {
        verbs_ = verbs;
        groups_ = 0;
        std::string e = pick(6) == 0 ? "(?i)" : "";
        e += alternation(3);
        return e;
    }

    std::string subject() {
        static const char kChars[] = "abcA \n";
        std::string s;
        const int n = static_cast<int>(pick(14));
        for (int i = 0; i < n; ++i) s.push_back(kChars[pick(sizeof kChars - 1)]);
        return s;
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

    std::string alternation(int depth) {
        std::string e = sequence(depth);
        while (pick(4) == 0) e += "|" + sequence(depth);
        return e;
    }

    std::string sequence(int depth) {
        std::string e;
        const uint32_t n = 1 + pick(4);
        for (uint32_t i = 0; i < n; ++i) e += item(depth);
        return e;
    }

    std::string item(int depth) {
        static const char* const kAtoms[] = {"a", "b", "c", "ab", ".", "[ab]", "[^b]", "\\s", "\\w", "A"};
        static const char* const kAsserts[] = {"^", "$", "\\b", "\\B", "(?=a)", "(?!b)", "(?<=a)", "(?<!c)"};
        static const char* const kVerbs[] = {"(*COMMIT)", "(*PRUNE)", "(*SKIP)", "(*THEN)", "(*MARK:m)", "(?C1)",
                                            "(*PRUNE:p)", "(*SKIP:m)", "(*THEN:t)"};
        if (verbs_ && pick(5) == 0) return kVerbs[pick(sizeof kVerbs / sizeof kVerbs[0])];
        const uint32_t kind = pick(10);
        if (kind < 5 || depth == 0) return atom(kAtoms[pick(sizeof kAtoms / sizeof kAtoms[0])]);
        if (kind == 5) return kAsserts[pick(sizeof kAsserts / sizeof kAsserts[0])];
        if (kind == 6 && groups_ > 0) return "\\" + std::to_string(1 + pick(groups_));
        if (kind == 7) return atom("(?>" + alternation(depth - 1) + ")");
        if (kind == 8) return atom("(?:" + alternation(depth - 1) + ")");
        const std::string inner = alternation(depth - 1);
        ++groups_;
        return atom("(" + inner + ")");
    }

    std::string atom(const std::string& a) {
        static const char* const kRepeats[] = {"*", "+", "?", "{1,3}", "*?", "+?", "*+", "++", "{2}"};
        if (pick(3) != 0) return a;
        return a + kRepeats[pick(sizeof kRepeats / sizeof kRepeats[0])];
    }

    std::mt19937 rng_;
    bool verbs_ = false;
    uint32_t groups_ = 0;
};

constexpr regex_anchor kAnchors[] = {regex_anchor::anchored, regex_anchor::unanchored};

// No step limit cuts a generated expression in either form: only the start
// differs.
constexpr unsigned long kUnbounded = 100000000;

TEST(RegexStart, GeneratedExpressionsGiveThePlainStartsAnswers) {
    ScopedBound unbounded(kUnbounded, 0);
    ExpressionGen gen(20270103);
    int compared = 0, matched = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string pattern = gen.expression(false);
        Stored p(pattern);
        if (!p.ok()) continue;
        ASSERT_TRUE(p.prepare()) << pattern;
        for (int k = 0; k < 12; ++k) {
            const std::string subject = gen.subject();
            for (const regex_anchor anchor : kAnchors) {
                const int expected = plain_answer(p.blocks.code, subject, anchor, kUnbounded);
                ASSERT_EQ(p.run(subject, anchor), expected)
                    << pattern << " on \"" << subject << "\", anchored " << (anchor == regex_anchor::anchored);
                ++compared;
                matched += expected;
            }
        }
    }
    // Enough of both answers for the comparison to mean something.
    EXPECT_GT(compared, 50000);
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(matched, compared - compared / 10);
}

// Where the optimisations would change an answer, the prepared pattern
// still gives the plain start's: the generated cases include such
// answers, so the preparation is what keeps them.
TEST(RegexStart, ControlVerbsAndCalloutsKeepThePlainStart) {
    ScopedBound unbounded(kUnbounded, 0);
    ExpressionGen gen(7);
    int differ_unprepared = 0, compared = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string pattern = gen.expression(true);
        Stored p(pattern);
        if (!p.ok()) continue;
        std::vector<std::string> subjects;
        for (int k = 0; k < 12; ++k) subjects.push_back(gen.subject());
        for (const std::string& subject : subjects)
            for (const regex_anchor anchor : kAnchors)
                differ_unprepared += p.run(subject, anchor) != plain_answer(p.blocks.code, subject, anchor, kUnbounded);
        ASSERT_TRUE(p.prepare()) << pattern;
        for (const std::string& subject : subjects) {
            for (const regex_anchor anchor : kAnchors) {
                ASSERT_EQ(p.run(subject, anchor), plain_answer(p.blocks.code, subject, anchor, kUnbounded))
                    << pattern << " on \"" << subject << "\"";
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 20000);
    EXPECT_GT(differ_unprepared, 0) << "no generated case tells the two starts apart";

    // The classic case: a commit before the first character.
    Stored commit("(*COMMIT)b");
    ASSERT_TRUE(commit.ok());
    EXPECT_EQ(commit.run("ab", regex_anchor::unanchored), 1) << "optimised, the search skips the commit";
    ASSERT_TRUE(commit.prepare());
    uint32_t options = 0;
    std::memcpy(&options, static_cast<const char*>(commit.blocks.code) + offsetof(pcre_compiled_header, options),
                sizeof options);
    EXPECT_NE(options & PCRE_NO_START_OPTIMIZE, 0u);
    EXPECT_EQ(commit.run("ab", regex_anchor::unanchored), 0);
    EXPECT_EQ(commit.run("b", regex_anchor::unanchored), 1);

    // A pattern without one is left as the tool wrote it.
    Stored plain("a+b");
    ASSERT_TRUE(plain.ok());
    const std::string before(static_cast<const char*>(plain.blocks.code), plain.blocks.code_size);
    ASSERT_TRUE(plain.prepare());
    EXPECT_EQ(std::string(static_cast<const char*>(plain.blocks.code), plain.blocks.code_size), before);
}

// The public rule set's expressions as check_buf runs them (unanchored,
// with the tool's study block) under the default bound, against the plain
// start without study under PCRE's own limit: the same answer for every
// expression on every text, so the bound changes none of them.
TEST(RegexStart, ThePublicRuleSetGivesThePlainStartsAnswersUnderTheBound) {
    const std::vector<crs_corpus::expression> expressions = crs_corpus::load(CRS_EXPRESSIONS);
    ASSERT_EQ(expressions.size(), 23u);
    const std::vector<crs_corpus::text> texts = crs_corpus::texts();
    const uint64_t cuts = orvo_regex_cut_count();
    int attack_hits = 0, ordinary_hits = 0, attacks = 0;
    for (const crs_corpus::expression& e : expressions) {
        SCOPED_TRACE(e.id);
        Stored p(e.pcre);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.prepare());
        for (const crs_corpus::text& t : texts) {
            const int expected = plain_answer(p.blocks.code, t.value, regex_anchor::unanchored, 10000000);
            ASSERT_EQ(p.run(t.value, regex_anchor::unanchored), expected) << t.value;
            (t.attack ? attack_hits : ordinary_hits) += expected;
            attacks += t.attack;
        }
    }
    EXPECT_EQ(orvo_regex_cut_count(), cuts) << "the bound cut a run";

    // As a pattern database confirms an unanchored test, anchored behind
    // ".*?": one start, which the anchored bound grants what the whole
    // scan needs. (An expression that itself begins with ".*" would rescan
    // the rest at every step of ".*?": it goes in as it stands.)
    for (const crs_corpus::expression& e : expressions) {
        if (e.pcre.rfind(".*", 0) == 0) continue;
        SCOPED_TRACE(e.id);
        Stored unanchored(e.pcre);
        Stored wrapped("(?s).*?(?:" + e.pcre + ")");
        ASSERT_TRUE(unanchored.ok() && wrapped.ok());
        ASSERT_TRUE(wrapped.prepare());
        for (const crs_corpus::text& t : texts)
            ASSERT_EQ(wrapped.run(t.value, regex_anchor::anchored),
                      plain_answer(unanchored.blocks.code, t.value, regex_anchor::unanchored, 10000000))
                << t.value;
    }
    EXPECT_EQ(orvo_regex_cut_count(), cuts) << "the anchored bound cut a run";
    // The texts exercise the expressions: most attacks hit one of them.
    EXPECT_GT(attack_hits, attacks / 23);
    EXPECT_GT(ordinary_hits, 0);
}

// Rules made by the built make-storage: through a loaded image, a
// check_buf expression with a commit keeps the plain start's answer, and
// one that backtracks on a hostile parameter is cut: its rule does not
// fire, the cut is counted and shows in the rule's trace event, and a
// larger bound set through the library lets the rule answer.
constexpr const char* kBoundRulesYaml = R"yaml(preffix:
  - e: [system, exec]
  - i: [include]
  - f: [fopen]

rules_group:
  - group:
      group_id: 1
      group_name: main
      enabled: yes

rules:
  - rule:
      id: 11
      detection: "r:[eE]"
      group_id: 1
      check_buf: "r:(*COMMIT)b"
      action: BLOCK
      check_fp: 0
  - rule:
      id: 12
      detection: "r:[eE]"
      group_id: 1
      check_buf: 'r:^(?:\s*\w*)*x'
      action: BLOCK
      check_fp: 0
)yaml";

struct Event {
    int64_t rule_id;
    int32_t step, cut_runs;
};

void record(const orvo_trace_event* ev, void* arg) {
    static_cast<std::vector<Event>*>(arg)->push_back({ev->rule_id, ev->step, ev->cut_runs});
}

class ImageBoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        src_.write("rules.yaml", kBoundRulesYaml);
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, src_.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        root_.write(".orvo-lock", "");
        ASSERT_EQ(orvo_set_root_dir(root_.path().c_str()), 0);
        const std::string bin = src_.file(".rules");
        const orvo_load_options options{bin.c_str(), nullptr};
        ASSERT_EQ(orvo_make_global_copy(&options), ORVO_LOAD_OK);
        orvo_queue_buffer_init(0);
    }
    void TearDown() override {
        orvo_set_trace_callback(nullptr, nullptr);
        orvo_set_match_limit(0, 0);
        orvo_free_func_params_new();
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }
    // The rule that fires on a call of system with this one parameter, and
    // the trace of the check.
    int32_t judge(const std::string& param, std::vector<Event>* events) {
        orvo_free_func_params_new();
        orvo_add_func_param_new(param.data(), param.size());
        orvo_set_trace_callback(record, events);
        std::string history = "e|";
        orvo_check_result result{};
        orvo_check_chain(nullptr, &result, 0, "system", history.data(), history.size(), 0, 0);
        orvo_set_trace_callback(nullptr, nullptr);
        return result.rule_id;
    }
    TempDir src_, root_;
};

TEST_F(ImageBoundTest, CommitKeepsThePlainStartAndACutRunIsNoMatch) {
    std::vector<Event> events;
    EXPECT_EQ(judge("ab", &events), 0) << "the commit at the first position fails the whole match";
    EXPECT_EQ(judge("b", &events), 11);

    const uint64_t cuts = orvo_get_match_limit_cuts();
    events.clear();
    const std::string hostile(1000, ' ');
    EXPECT_EQ(judge(hostile, &events), 0);
    EXPECT_EQ(orvo_get_match_limit_cuts(), cuts + 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].cut_runs, 0);
    EXPECT_EQ(events[1].rule_id, 12);
    EXPECT_EQ(events[1].step, ORVO_TRACE_STEP_CHECK_BUF);
    EXPECT_EQ(events[1].cut_runs, 1);

    // A short parameter that backtracks as badly is decided within a
    // bound the module raised: its "x" is not where the rule wants it.
    const std::string shorter = std::string(10, ' ') + "-x";
    EXPECT_EQ(judge(shorter, &events), 0);
    EXPECT_EQ(orvo_get_match_limit_cuts(), cuts + 2);
    orvo_set_match_limit(100000000, 0);
    events.clear();
    EXPECT_EQ(judge(" a b x", &events), 12);
    EXPECT_EQ(judge(shorter, &events), 0);
    EXPECT_EQ(orvo_get_match_limit_cuts(), cuts + 2);
    for (const Event& e : events) EXPECT_EQ(e.cut_runs, 0);
}

}  // namespace
