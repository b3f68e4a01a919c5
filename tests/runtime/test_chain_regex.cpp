// The stored-expression runner with both kinds of study block an image may
// hold: the self-contained block this tool writes, and plain copies of what
// pcre_study returned (its header, with an address of the process that
// built the image). Every kind must give the results of a match without
// study, and only the self-contained kind may be handed to PCRE.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chain/chain_internal.h"
#include "pcre_store.h"
#include "regex_run.h"
#include "rule.h"

namespace {

// One compiled pattern with every kind of study block.
struct Compiled {
    pcre* code = nullptr;
    pcre_extra* extra = nullptr;
    stored_regex_blocks own{};          // the tool's form
    std::vector<unsigned char> header;  // first PCRE_INFO_STUDYSIZE bytes of pcre_study's block
    std::vector<unsigned char> whole;   // pcre_study's header and data, pointer left stale
    std::vector<unsigned char> bad_size;  // the tool's form with a wrong size field

    explicit Compiled(const char* pattern, bool studied = true) {
        const char* err = nullptr;
        int off = 0;
        code = pcre_compile(pattern, 0, &err, &off, nullptr);
        EXPECT_NE(code, nullptr) << pattern;
        if (code == nullptr) return;
        extra = pcre_study(code, 0, &err);
        EXPECT_TRUE(store_compiled_pattern(code, extra, nullptr, &own));
        if (!studied) return;
        EXPECT_NE(extra, nullptr) << pattern;
        if (extra == nullptr) return;
        size_t study_size = 0;
        pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size);
        EXPECT_GT(study_size, 0u);
        const auto* block = reinterpret_cast<const unsigned char*>(extra);
        header.assign(block, block + study_size);
        whole.assign(block, block + sizeof(pcre_extra));
        const auto* data = static_cast<const unsigned char*>(extra->study_data);
        whole.insert(whole.end(), data, data + study_size);
        const auto* mine = static_cast<const unsigned char*>(own.study);
        bad_size.assign(mine, mine + own.study_size);
        stored_study_rebase(bad_size.data());
        const uint32_t wrong = static_cast<uint32_t>(study_size + 4);
        std::memcpy(bad_size.data() + STORED_STUDY_HEADER_SIZE, &wrong, sizeof wrong);
    }
    ~Compiled() {
        free(own.code);
        free(own.study);
        if (extra != nullptr) pcre_free_study(extra);
        if (code != nullptr) pcre_free(code);
    }
};

// A rule record made by hand around one usable detection pattern, without
// an fp check.
rule_record detection_rule(void* code, uint64_t code_size, void* study, uint64_t study_size) {
    rule_record rule;
    std::memset(&rule, 0, sizeof rule);
    rule.id = 42;
    rule.detection_kind = DETECTION_KIND_REGEX;
    rule.detection_state = STORED_REGEX_USABLE;
    rule.detection_code = code;
    rule.detection_code_size = code_size;
    rule.detection_study = study;
    rule.detection_study_size = study_size;
    rule.no_fp_check = 1;
    return rule;
}

TEST(RegexRun, EveryStudyBlockKindGivesTheSameResults) {
    struct Case {
        const char* pattern;
        const char* subject;
        regex_anchor anchor;
        int expected;
    } cases[] = {
        {"abc", "abcdef", regex_anchor::anchored, 1},
        {"abc", "xabc", regex_anchor::anchored, 0},
        {"abc", "xabc", regex_anchor::unanchored, 1},
        {"[xy]z", "qqqyz", regex_anchor::unanchored, 1},
        {"[xy]z", "qqqzz", regex_anchor::unanchored, 0},
        {"e\\|o", "e|o|f|", regex_anchor::anchored, 1},
        {"(?:ab)+c", "ababc", regex_anchor::anchored, 1},
        {"(?:ab)+c", "abab", regex_anchor::anchored, 0},
        // More groups than the 30-int vector has room for: still a match.
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl", regex_anchor::anchored, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        Compiled p(c.pattern);
        ASSERT_NE(p.code, nullptr);
        const uint64_t n = std::strlen(c.subject);
        EXPECT_EQ(orvo_regex_run(p.own.code, nullptr, 0, c.subject, n, c.anchor), c.expected) << "no study";
        EXPECT_EQ(orvo_regex_run(p.own.code, p.own.study, p.own.study_size, c.subject, n, c.anchor), c.expected)
            << "the tool's block";
        EXPECT_EQ(orvo_regex_run(p.own.code, p.header.data(), p.header.size(), c.subject, n, c.anchor), c.expected)
            << "header copy";
        EXPECT_EQ(orvo_regex_run(p.own.code, p.whole.data(), p.whole.size(), c.subject, n, c.anchor), c.expected)
            << "whole heap block copy";
        EXPECT_EQ(orvo_regex_run(p.own.code, p.bad_size.data(), p.bad_size.size(), c.subject, n, c.anchor),
                  c.expected)
            << "wrong size field";

        EXPECT_EQ(orvo_study_block_usable(p.own.study, p.own.study_size), 1);
        EXPECT_EQ(orvo_study_block_usable(p.header.data(), p.header.size()), 0);
        EXPECT_EQ(orvo_study_block_usable(p.whole.data(), p.whole.size()), 0);
        EXPECT_EQ(orvo_study_block_usable(p.bad_size.data(), p.bad_size.size()), 0);
        EXPECT_EQ(orvo_study_block_usable(p.own.study, p.own.study_size - 1), 0) << "a block cut short";
        // Sized to fit, but shorter than the fields pcre_exec reads.
        std::vector<unsigned char> short_data(p.own.study_size - 32);
        std::memcpy(short_data.data(), p.own.study, short_data.size());
        stored_study_rebase(short_data.data());
        const uint32_t short_size = static_cast<uint32_t>(short_data.size() - STORED_STUDY_HEADER_SIZE);
        std::memcpy(short_data.data() + STORED_STUDY_HEADER_SIZE, &short_size, sizeof short_size);
        EXPECT_EQ(orvo_study_block_usable(short_data.data(), short_data.size()), 0) << "study data short of 44 bytes";
    }
}

// Sets the runner's bound for one scope and restores the defaults.
struct ScopedBound {
    ScopedBound(uint32_t match_limit, uint32_t recursion_limit) { orvo_regex_set_bound(match_limit, recursion_limit); }
    ~ScopedBound() { orvo_regex_set_bound(0, 0); }
};

TEST(RegexRun, AbsentInputsAndLimits) {
    Compiled p("a*", false);
    ASSERT_NE(p.code, nullptr);
    EXPECT_EQ(orvo_regex_run(nullptr, nullptr, 0, "a", 1, regex_anchor::anchored), 0) << "no code";
    EXPECT_EQ(orvo_regex_run(p.own.code, nullptr, 0, nullptr, 5, regex_anchor::anchored), 1) << "null is empty";
    EXPECT_EQ(orvo_study_block_usable(nullptr, 100), 0);
    // Only the given length is looked at.
    Compiled q("ab");
    EXPECT_EQ(orvo_regex_run(q.own.code, q.own.study, q.own.study_size, "abc", 1, regex_anchor::anchored), 0);
    // The recursion bound ends a deep match instead of the stack, and the
    // run it cut is counted.
    Compiled deep("(a|b)*c");
    const std::string subject = std::string(300, 'a') + "c";
    EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, subject.c_str(), subject.size(), regex_anchor::anchored), 1);
    const uint64_t cuts = orvo_regex_cut_count();
    {
        ScopedBound bound(0, 50);
        EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, subject.c_str(), subject.size(), regex_anchor::anchored),
                  0);
        EXPECT_EQ(orvo_regex_cut_count(), cuts + 1);
        EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, "abc", 3, regex_anchor::anchored), 1)
            << "a shallow match is not cut";
        EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, "abd", 3, regex_anchor::anchored), 0);
        EXPECT_EQ(orvo_regex_cut_count(), cuts + 1) << "a plain miss is no cut";
    }
    EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, subject.c_str(), subject.size(), regex_anchor::anchored), 1)
        << "0 restores the default bound, not none";
    uint32_t match_limit = 0, recursion_limit = 0;
    orvo_regex_get_bound(&match_limit, &recursion_limit);
    EXPECT_EQ(match_limit, uint32_t{ORVO_REGEX_MATCH_LIMIT});
    EXPECT_EQ(recursion_limit, uint32_t{ORVO_REGEX_RECURSION_LIMIT});
}

// A pattern that backtracks at every start of a text an attacker chose ran
// for seconds on a 1 KB parameter under PCRE's own limit of ten million
// steps. The runner's bound counts steps per start position beyond the
// subject's length, so one pass over the rest of the subject is never cut
// while a run that backtracks more at a start is: no match, and counted.
TEST(RegexRun, TheMatchBoundCutsBacktrackingAndSparesOnePass) {
    Compiled nested("(?:\\s*\\w*)*x");
    ASSERT_NE(nested.code, nullptr);
    const std::string hostile(1000, ' ');
    const uint64_t cuts = orvo_regex_cut_count();
    EXPECT_EQ(orvo_regex_run(nested.own.code, nested.own.study, nested.own.study_size, hostile.data(), hostile.size(),
                             regex_anchor::unanchored),
              0);
    EXPECT_GT(orvo_regex_cut_count(), cuts);
    const std::string found = "a b c x";
    EXPECT_EQ(orvo_regex_run(nested.own.code, nested.own.study, nested.own.study_size, found.data(), found.size(),
                             regex_anchor::unanchored),
              1);

    // ".*" to the end, then back through the whole subject for the "q":
    // about one step per byte, at the start and no other.
    Compiled scan(".*q\\d");
    ASSERT_NE(scan.code, nullptr);
    std::string long_line(1023, 'a');
    long_line[1] = 'q';
    long_line[2] = '1';
    const uint64_t before = orvo_regex_cut_count();
    EXPECT_EQ(orvo_regex_run(scan.own.code, scan.own.study, scan.own.study_size, long_line.data(), long_line.size(),
                             regex_anchor::anchored),
              1);
    EXPECT_EQ(orvo_regex_cut_count(), before);
    ScopedBound tight(10, 0);
    EXPECT_EQ(orvo_regex_run(scan.own.code, scan.own.study, scan.own.study_size, long_line.data(), long_line.size(),
                             regex_anchor::anchored),
              1)
        << "the subject's length is always granted";
}

// A group repeated once per character of a long parameter recursed
// beyond the stack (a crash of the test program at a few hundred KB) when
// only PCRE's own bound applied. Every run is bounded now, also when a
// caller asks for more; a match that needs deeper recursion is no match.
TEST(RegexRun, LongSubjectsEndAtTheRecursionBound) {
    Compiled deep("(?:e\\||o\\|)*c", false);
    ASSERT_NE(deep.code, nullptr);
    std::string subject;
    for (int i = 0; i < 500000; ++i) subject += i % 2 == 0 ? "e|" : "o|";
    const std::string with_end = subject + "c";
    for (const regex_anchor anchor : {regex_anchor::anchored, regex_anchor::unanchored}) {
        EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, subject.data(), subject.size(), anchor), 0);
        {
            ScopedBound generous(UINT32_MAX, 1u << 30);
            EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, with_end.data(), with_end.size(), anchor), 0)
                << "a deeper recursion than the stack holds is not taken";
        }
        EXPECT_EQ(orvo_regex_run(deep.own.code, nullptr, 0, "e|o|c", 5, anchor), 1);
    }

    // The same through a rule's detection on a call history that long.
    rule_record rule = detection_rule(deep.own.code, deep.own.code_size, nullptr, 0);
    std::string history = with_end;
    EXPECT_EQ(orvo::default_recognizer_rule_match(&rule, orvo::stored_call("exec", history.data(), history.size())), 0);
    char short_history[] = "e|o|c";
    EXPECT_EQ(orvo::default_recognizer_rule_match(&rule, orvo::stored_call("exec", short_history, 5)), 1);
}

// A rule record made by hand, its detection holding each kind of study
// block: the rule match gives the same answers for all of them.
TEST(RegexRun, RuleMatchWithAPlainCopyStudyBlock) {
    Compiled p("^e\\|o");
    ASSERT_NE(p.code, nullptr);
    struct Block {
        const char* what;
        void* study;
        uint64_t size;
    } blocks[] = {
        {"none", nullptr, 0},
        {"the tool's block", p.own.study, p.own.study_size},
        {"header copy", p.header.data(), p.header.size()},
        {"whole heap block copy", p.whole.data(), p.whole.size()},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(b.what);
        rule_record rule = detection_rule(p.own.code, p.own.code_size, b.study, b.size);
        char hit[] = "e|o|";
        char miss[] = "o|e|";
        EXPECT_EQ(orvo::default_recognizer_rule_match(&rule, orvo::stored_call("exec", hit, 4)), 1);
        EXPECT_STREQ(hit, "E|o|");
        EXPECT_EQ(orvo::default_recognizer_rule_match(&rule, orvo::stored_call("exec", miss, 4)), 0);
        rule.detection_state = STORED_REGEX_FAILED;
        char again[] = "e|o|";
        EXPECT_EQ(orvo::default_recognizer_rule_match(&rule, orvo::stored_call("exec", again, 4)), 0) << "a failed expression never runs";
    }
}

}  // namespace
