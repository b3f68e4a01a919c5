// The opt-in JIT of expression runs: machine code gives the interpreter's
// answers on generated expressions and on the public rule set's injection
// expressions, anchored and not; patterns that must start plainly stay
// interpreted; a hostile run is cut as interpreted ones are; the memo
// keeps to its bounds; and every release of the rules empties it, so a
// pattern at a reused address answers by itself.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check_result.h"
#include "compiled_pattern.h"
#include "crs_corpus.h"
#include "expression_gen.h"
#include "orvo.h"
#include "pcre_header.h"
#include "regex_run.h"
#include "rule_set/rule_set_internal.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

constexpr regex_anchor kAnchors[] = {regex_anchor::anchored, regex_anchor::unanchored};

// The JIT on for one scope, with the memo's default bounds; off (memo and
// stack freed) after it.
struct ScopedJit {
    ScopedJit() { on = orvo_regex_set_jit(1) == 1; }
    ~ScopedJit() {
        orvo_regex_set_jit(0);
        orvo_regex_jit_set_bound(0, 0);
    }
    bool on = false;
};

// The answers of one pattern on every subject and anchoring, in order.
std::vector<int> answers(const Stored& p, const std::vector<std::string>& subjects) {
    std::vector<int> out;
    for (const std::string& s : subjects)
        for (const regex_anchor anchor : kAnchors) out.push_back(p.run(s, anchor));
    return out;
}

TEST(RegexJit, GeneratedExpressionsGiveTheInterpretersAnswers) {
    orvo_regex_set_bound(100000000, 0);
    ExpressionGen gen(20270104);
    int compared = 0, matched = 0, compiled = 0, patterns = 0;
    for (int i = 0; i < 2000; ++i) {
        // One in four with control verbs and callouts, which keep the
        // interpreter and its plain start.
        const std::string pattern = gen.expression(i % 4 == 0);
        Stored p(pattern);
        if (!p.ok()) continue;
        ASSERT_TRUE(p.prepare()) << pattern;
        std::vector<std::string> subjects;
        for (int k = 0; k < 12; ++k) subjects.push_back(gen.subject());
        const std::vector<int> interpreted = answers(p, subjects);
        std::vector<int> jitted;
        {
            ScopedJit jit;
            ASSERT_TRUE(jit.on) << "PCRE has no JIT here";
            jitted = answers(p, subjects);
            compiled += orvo_regex_jit_usage().compiled > 0;
        }
        ++patterns;
        for (size_t k = 0; k < jitted.size(); ++k) {
            ASSERT_EQ(jitted[k], interpreted[k]) << pattern << " on \"" << subjects[k / 2] << "\", anchored "
                                                 << (kAnchors[k % 2] == regex_anchor::anchored);
            ++compared;
            matched += interpreted[k];
        }
    }
    orvo_regex_set_bound(0, 0);
    EXPECT_GT(compared, 30000);
    EXPECT_GT(matched, compared / 10);
    EXPECT_LT(matched, compared - compared / 10);
    // Most patterns ran as machine code (those with verbs did not).
    EXPECT_GT(compiled, patterns / 2);
    EXPECT_LT(compiled, patterns);
}

// The public rule set's expressions on their texts under the default
// bound, unanchored as check_buf runs them and anchored behind ".*?" as a
// pattern database confirms them (one that begins with ".*" goes in as it
// stands): the same answers with and without the JIT, and no run cut in
// either form.
TEST(RegexJit, ThePublicRuleSetGivesTheInterpretersAnswers) {
    const std::vector<crs_corpus::expression> expressions = crs_corpus::load(CRS_EXPRESSIONS);
    ASSERT_EQ(expressions.size(), 23u);
    const std::vector<crs_corpus::text> texts = crs_corpus::texts();
    const uint64_t cuts = orvo_regex_cut_count();
    int hits = 0, runs = 0;
    for (const crs_corpus::expression& e : expressions) {
        SCOPED_TRACE(e.id);
        const struct {
            std::string pattern;
            regex_anchor anchor;
        } forms[] = {{e.pcre, regex_anchor::unanchored},
                     {e.pcre.rfind(".*", 0) == 0 ? e.pcre : "(?s).*?(?:" + e.pcre + ")", regex_anchor::anchored}};
        for (const auto& form : forms) {
            Stored p(form.pattern);
            ASSERT_TRUE(p.ok() && p.prepare());
            std::vector<int> interpreted;
            for (const crs_corpus::text& t : texts) interpreted.push_back(p.run(t.value, form.anchor));
            ScopedJit jit;
            ASSERT_TRUE(jit.on);
            for (size_t k = 0; k < texts.size(); ++k) {
                ASSERT_EQ(p.run(texts[k].value, form.anchor), interpreted[k])
                    << texts[k].value << ", anchored " << (form.anchor == regex_anchor::anchored);
                hits += interpreted[k];
                ++runs;
            }
            EXPECT_EQ(orvo_regex_jit_usage().compiled, 1u);
        }
    }
    EXPECT_EQ(orvo_regex_cut_count(), cuts) << "a run was cut";
    EXPECT_GT(hits, runs / 50);
}

TEST(RegexJit, PlainStartsStayInterpretedAndHostileRunsAreCut) {
    ScopedJit jit;
    ASSERT_TRUE(jit.on);
    // Marked by its reader for the commit: the JIT would start it as
    // optimised and find "b" in "ab".
    Stored commit("(*COMMIT)b");
    ASSERT_TRUE(commit.ok() && commit.prepare());
    EXPECT_EQ(commit.run("ab", regex_anchor::unanchored), 0);
    EXPECT_EQ(commit.run("b", regex_anchor::unanchored), 1);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
    EXPECT_EQ(orvo_regex_jit_usage().interpreted, 1u);
    // PCRE's machine code misses this match under PCRE_FIRSTLINE.
    Stored first_line("(a|b)\\1+c?+");
    ASSERT_TRUE(first_line.ok());
    uint32_t options = 0;
    std::memcpy(&options, static_cast<const char*>(first_line.blocks.code) + 8, sizeof options);
    options |= PCRE_FIRSTLINE;
    std::memcpy(static_cast<char*>(first_line.blocks.code) + 8, &options, sizeof options);
    EXPECT_EQ(first_line.run("aaaa", regex_anchor::unanchored), 1);
    EXPECT_EQ(orvo_regex_jit_usage().interpreted, 2u);
    // A caller's plain start never reaches the memo.
    Stored plain("a+b");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(orvo_regex_run(plain.blocks.code, nullptr, 0, "aab", 3, regex_anchor::unanchored, regex_start::plain), 1);
    EXPECT_EQ(orvo_regex_jit_usage().interpreted, 2u);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);

    // Backtracking over the whole parameter: the step bound cuts it as
    // machine code too, and a raised bound lets it answer. (The "x" is
    // there: without one, the JIT's search for the character a match
    // needs fails it at once.)
    Stored hostile("^(?:\\s*\\w*)*x");
    ASSERT_TRUE(hostile.ok() && hostile.prepare());
    const std::string spaces = std::string(1000, ' ') + "-x";
    uint64_t cuts = orvo_regex_cut_count();
    EXPECT_EQ(hostile.run(spaces, regex_anchor::unanchored), 0);
    EXPECT_EQ(orvo_regex_cut_count(), cuts + 1);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 1u);
    EXPECT_EQ(hostile.run(" a b x", regex_anchor::unanchored), 1);

    // A group repeated over a long text takes more than the JIT's stack:
    // cut, where the interpreter is cut by its recursion bound.
    Stored deep("(a|b)*c");
    ASSERT_TRUE(deep.ok() && deep.prepare());
    const std::string as(1 << 20, 'a');
    orvo_regex_set_bound(UINT32_MAX, 0);
    cuts = orvo_regex_cut_count();
    EXPECT_EQ(deep.run(as, regex_anchor::anchored), 0);
    EXPECT_EQ(orvo_regex_cut_count(), cuts + 1);
    EXPECT_EQ(deep.run(as.substr(0, 1000) + "c", regex_anchor::anchored), 1);
    orvo_regex_set_bound(0, 0);
}

// A fixed block holding one compiled pattern, replaced in place: what a
// reload that maps its new image where the old one was looks like.
class SameAddress {
public:
    void hold(const std::string& pattern) {
        orvo_regex_jit_forget();
        const std::string bytes = compiled_pattern(pattern.c_str());
        ASSERT_LE(bytes.size(), sizeof block_);
        std::memset(block_, 0, sizeof block_);
        std::memcpy(block_, bytes.data(), bytes.size());
    }
    int run(const std::string& subject) const {
        return orvo_regex_run(block_, nullptr, 0, subject.data(), subject.size(), regex_anchor::unanchored);
    }
    // Sets a byte of the code (behind the 64-byte header: no names here).
    void poke_code(size_t at, unsigned char value) { block_[64 + at] = value; }

private:
    alignas(8) unsigned char block_[512];
};

// pcre_exec ends a match at the first end opcode, and the readers' check
// vouches for code up to there only; PCRE's study and JIT compiler read
// the whole bracket they expect at the start. Code that is not one
// bracket around the whole pattern followed by the end runs interpreted:
// here a fuzzer's find, an accepted exclude list whose code begins with
// the end, placed right before a megabyte that cannot be read (pcre_study
// read into it). A block PCRE refuses by its magic number, which the
// readers pass unchecked since it never matches, is not even measured.
TEST(RegexJit, CodeThatIsNotOneWholeBracketStaysInterpreted) {
    std::string bytes(
        "\x45\x52\x43\x50\x98\x00\x00\x00\x00\x00\x00\x00\x51\x00\x00\x00"
        "\xff\xff\xff\xff\xff\xff\xff\xff\x77\x00\x70\x00\x00\x00\x02\x00"
        "\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x83\x54\x1d\x77\x1d\x70\x1d\x2d\x85\x00\x13\x00\x01\x1d\x63"
        "\x1d\x6f\x1d\x6e\x1d\x74\x1d\x65\x1d\x6e\x1d\x74\x77\x00\x13\x1d"
        "\x69\x1d\x6e\x1d\x63\x1d\x6c\x1d\x75\x1d\x64\x1d\x65\x1d\x73\x78"
        "\x00\x26\x1d\x2f\x55\x0c\x1d\x2e\x85\x00\x0b\x00\x02\x70\x68\x1d"
        "\x1d\x1d\x00\x70\x77\x0d\x1d\x70\x1d\x68\x1d\x74\x1d\x6d\x1d\x6c"
        "\x78\x00\x18\x19\x78\x00\x54\x00",
        152);
    ASSERT_EQ(orvo::exclude_list_acceptable(bytes.data(), bytes.size(), nullptr), 1);
    constexpr size_t kPage = 4096, kGuard = 1 << 20;
    void* map = mmap(nullptr, kPage + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(map) + kPage, kGuard, PROT_NONE), 0);
    char* code = static_cast<char*>(map) + kPage - bytes.size();
    std::memcpy(code, bytes.data(), bytes.size());
    {
        ScopedJit jit;
        ASSERT_TRUE(jit.on);
        const std::string subject = "wp-content/uploads/x.php";
        int ovector[30];
        const int interpreted = pcre_exec(reinterpret_cast<const pcre*>(code), nullptr, subject.data(),
                                          static_cast<int>(subject.size()), 0, 0, ovector, 30);
        EXPECT_EQ(orvo_regex_run(code, nullptr, 0, subject.data(), subject.size(), regex_anchor::unanchored),
                  interpreted >= 0 ? 1 : 0);
        EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
        EXPECT_EQ(orvo_regex_jit_usage().interpreted, 1u);

        // Reversed magic, a size of 16 MiB and a first link far into the guard.
        bytes = compiled_pattern("abc");
        const uint32_t reversed = ORVO_PCRE_MAGIC_REVERSED, size = 1u << 24;
        std::memcpy(&bytes[0], &reversed, sizeof reversed);
        std::memcpy(&bytes[4], &size, sizeof size);
        bytes[64 + 1] = 0x70;
        code = static_cast<char*>(map) + kPage - bytes.size();
        std::memcpy(code, bytes.data(), bytes.size());
        EXPECT_EQ(orvo_regex_run(code, nullptr, 0, "abc", 3, regex_anchor::unanchored), 0);
        EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
    }
    munmap(map, kPage + kGuard);

    // The same with a pattern of this process: "abc" whose opener became
    // the end matches wherever its header lets a match start.
    SameAddress block;
    block.hold("abc");
    block.poke_code(0, 0);
    ScopedJit jit;
    EXPECT_EQ(block.run("a-c"), 1);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
}

TEST(RegexJit, AForgottenMemoLetsAPatternAtTheSameAddressAnswer) {
    ScopedJit jit;
    ASSERT_TRUE(jit.on);
    SameAddress block;
    block.hold("needle[0-9]");
    EXPECT_EQ(block.run("a needle7"), 1);
    EXPECT_EQ(block.run("a haystack"), 0);
    block.hold("haystack");
    EXPECT_EQ(block.run("a needle7"), 0);
    EXPECT_EQ(block.run("a haystack"), 1);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 1u);
}

TEST(RegexJit, TheMemoKeepsToItsBounds) {
    ScopedJit jit;
    ASSERT_TRUE(jit.on);
    std::vector<std::unique_ptr<Stored>> patterns;
    for (const char* p : {"a[0-9]+z", "b[0-9]+z", "c[0-9]+z", "d[0-9]+z", "e[0-9]+z"}) {
        patterns.push_back(std::make_unique<Stored>(p));
        ASSERT_TRUE(patterns.back()->ok() && patterns.back()->prepare());
    }
    // Three entries: the fourth and fifth expressions run interpreted,
    // unmemoised, with their answers.
    orvo_regex_jit_set_bound(3, 0);
    for (const auto& p : patterns) {
        const char letter = static_cast<char>('a' + (&p - &patterns[0]));
        EXPECT_EQ(p->run(std::string("x") + letter + "12z", regex_anchor::unanchored), 1);
        EXPECT_EQ(p->run(std::string("x") + letter + "12", regex_anchor::unanchored), 0);
    }
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 3u);
    EXPECT_EQ(orvo_regex_jit_usage().interpreted, 0u);

    // Bytes for one expression's code: the next is memoised as interpreted.
    orvo_regex_jit_forget();
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
    EXPECT_EQ(orvo_regex_jit_usage().bytes, 0u);
    orvo_regex_jit_set_bound(0, 1);
    EXPECT_EQ(patterns[0]->run("a1z", regex_anchor::unanchored), 1);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 0u);
    orvo_regex_jit_forget();
    orvo_regex_jit_set_bound(0, 0);
    EXPECT_EQ(patterns[0]->run("a1z", regex_anchor::unanchored), 1);
    const uint64_t one = orvo_regex_jit_usage().bytes;
    ASSERT_GT(one, 0u);
    orvo_regex_jit_forget();
    orvo_regex_jit_set_bound(0, one);
    EXPECT_EQ(patterns[0]->run("a1z", regex_anchor::unanchored), 1);
    EXPECT_EQ(patterns[1]->run("b1z", regex_anchor::unanchored), 1);
    EXPECT_EQ(patterns[1]->run("b1", regex_anchor::unanchored), 0);
    EXPECT_EQ(orvo_regex_jit_usage().compiled, 1u);
    EXPECT_EQ(orvo_regex_jit_usage().interpreted, 1u);
    EXPECT_LE(orvo_regex_jit_usage().bytes, one);
}

// Through the library: each release of the rules (a reload, the pattern
// database's unload, the final free) empties the memo, and a reloaded
// image answers by its own patterns, also where its expressions landed
// where the old ones were (same-sized images, loaded from the binfile to
// the heap, usually do).
constexpr const char* kRulesYaml = R"yaml(preffix:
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
      id: 21
      detection: "r:[eE]"
      group_id: 1
      check_buf: "r:PATTERN"
      action: BLOCK
      check_fp: 0
)yaml";

class JitReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.write(".orvo-lock", "");
        ASSERT_EQ(orvo_set_root_dir(root_.path().c_str()), 0);
        orvo_queue_buffer_init(0);
        ASSERT_EQ(orvo_set_regex_jit(1), 1);
    }
    void TearDown() override {
        orvo_set_regex_jit(0);
        orvo_free_func_params_new();
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }
    // Compiles rules whose one check_buf expression is `pattern` and loads
    // them from the binfile.
    void load(const TempDir& src, const std::string& pattern) {
        std::string yaml = kRulesYaml;
        yaml.replace(yaml.find("PATTERN"), 7, pattern);
        src.write("rules.yaml", yaml);
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, src.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string bin = src.file(".rules");
        const orvo_load_options options{bin.c_str(), nullptr};
        ASSERT_EQ(orvo_make_global_copy(&options), ORVO_LOAD_OK);
    }
    static int32_t judge(const std::string& param) {
        orvo_free_func_params_new();
        orvo_add_func_param_new(param.data(), param.size());
        std::string history = "e|";
        orvo_check_result result{};
        orvo_check_chain(nullptr, &result, 0, "system", history.data(), history.size(), 0, 0);
        return result.rule_id;
    }
    static uint64_t compiled() {
        uint64_t n = 0, bytes = 0;
        orvo_get_regex_jit_usage(&n, &bytes);
        EXPECT_EQ(n == 0, bytes == 0);
        return n;
    }
    TempDir root_, first_, second_;
};

TEST_F(JitReloadTest, EveryReleaseOfTheRulesEmptiesTheMemo) {
    load(first_, "needle[0-9]");
    EXPECT_EQ(compiled(), 0u) << "a load compiles nothing";
    EXPECT_EQ(judge("a needle7"), 21);
    EXPECT_EQ(judge("a haystac"), 0);
    // The detection on the history and the check_buf expression.
    EXPECT_EQ(compiled(), 2u);

    load(second_, "haystac[k]");
    EXPECT_EQ(compiled(), 0u) << "the reload kept code of the released image";
    EXPECT_EQ(judge("a needle7"), 0);
    EXPECT_EQ(judge("a haystack"), 21);
    EXPECT_EQ(compiled(), 2u);

    orvo_free_global_copy();
    EXPECT_EQ(compiled(), 0u);
}

}  // namespace
