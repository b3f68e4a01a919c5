// Expressions for equivalence tests: a pattern compiled and stored as the
// tool stores it, and a generator of random expressions with the
// constructs whose handling PCRE optimises, with the subjects to run them
// on.
#ifndef ORVO_TESTS_EXPRESSION_GEN_H
#define ORVO_TESTS_EXPRESSION_GEN_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "pcre_store.h"
#include "regex_run.h"
#include "rule_copy.h"
#include "rule_set/rule_set_internal.h"

// A pattern compiled and stored as the tool stores it (code and study
// block on the heap). Its release empties the JIT memo, as every release
// of the runtime's own patterns does: the next pattern may be given its
// address.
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
        orvo_regex_jit_forget();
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

#endif
