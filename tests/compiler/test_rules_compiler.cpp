// The rules compiler: small "rules.yaml" files compiled into a region, the
// rule list decoded back and checked field by field.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pcre.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fp_rules.h"
#include "maps.h"
#include "orvo.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "rule_copy.h"
#include "rules_compiler.h"
#include "raised.h"
#include "temp_dir.h"
#include "tool_runner.h"

#include "yaml_init_switch.h"

namespace {

// ---- regions and decoding -------------------------------------------------------

constexpr size_t kRegionSize = 4u << 20;

// Gives the tests a default of 4 MiB (4 << 20 = 4194304 bytes), large enough for the small rule
// files here; the test of a full region passes its own size instead.
class Region : public TestRegion {
public:
    explicit Region(size_t size = kRegionSize) : TestRegion(size) {}
};

// Lets a null C string be compared and printed like any other. Passing both the expected and the
// stored pointer through it makes null equal null and differ from "".
std::string text(const char* p) { return p != nullptr ? p : "<null>"; }

// Follows `next` until null, so the vector has the list's own order and an empty list gives an
// empty vector. The pointers stay owned by whatever holds the records.
std::vector<rule_record*> rules_of(rule_record* first) {
    std::vector<rule_record*> all;
    for (rule_record* r = first; r != nullptr; r = r->next) all.push_back(r);
    return all;
}

// Returns the names sorted, because the order of a walk over a hash map is not the order of
// insertion; expected lists must therefore be written in alphabetical order. A null map and an
// empty map both give an empty vector, so tests that care about the difference check `funcs`
// separately.
std::vector<std::string> funcs_of(rule_record* r) {
    std::vector<std::string> names;
    if (r->funcs == nullptr) return names;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&r->funcs->base, &it)) {
        int32_t value = 0;
        // The value is copied out byte by byte, so nothing is assumed about its alignment in the
        // map node. The key has just come from the iterator, so the lookup finds it.
        std::memcpy(&value, map_get_(&r->funcs->base, key), sizeof value);
        EXPECT_EQ(value, 1) << key;
        names.push_back(key);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The items of a set in slot order, each turned back the right way round.
std::vector<std::string> items_of(const rev_ordered_set& set) {
    std::vector<std::string> items;
    for (uint32_t i = 0; i < set.count; ++i) {
        char* item = nullptr;
        // `items` is read as an array of pointers through memcpy, which works whatever the
        // alignment of the array in the region.
        std::memcpy(&item, reinterpret_cast<const unsigned char*>(set.items) + i * sizeof item, sizeof item);
        std::string name = text(item);
        std::reverse(name.begin(), name.end());
        items.push_back(name);
    }
    return items;
}

// Lists the detections of one slot from its head on. An empty slot has a null head and gives an
// empty vector.
std::vector<std::string> fp_detections(const fp_list_record& list, int32_t slot) {
    std::vector<std::string> texts;
    for (rule_record* fp = fp_list_head(&list, slot); fp != nullptr; fp = fp->next) {
        texts.push_back(text(fp->detection));
    }
    return texts;
}

// Runs a stored compiled expression (copied to aligned memory, as the
// runtime prepares it) on a subject, unanchored: the anchor must come from
// the expression itself.
bool stored_matches(const void* code, uint64_t size, const std::string& subject) {
    // Rounds the byte size up to whole 8-byte words: 16 bytes take 2 words, 17 take 3. The
    // vector's storage then has the alignment that the PCRE header needs.
    std::vector<uint64_t> aligned((size + 7) / 8);
    std::memcpy(aligned.data(), code, size);
    // PCRE wants a vector whose length is a multiple of three; 30 leaves room for ten pairs of
    // offsets. The offsets are not read, since the sign of the return value is enough.
    int ovector[30];
    // A result of 0 or more is a match. No match and an execution error are both negative, so a
    // false result does not tell them apart; the tests pair it with a subject that has to match.
    return pcre_exec(reinterpret_cast<const pcre*>(aligned.data()), nullptr, subject.data(),
                     static_cast<int>(subject.size()), 0, 0, ovector, 30) >= 0;
}

// The YAML of one rule made of `key: value` lines.
std::string one_rule(const std::vector<std::string>& lines) {
    // The six spaces put each line inside the `rule:` mapping. Lines are kept in the given order
    // and may repeat a key, which the tests use to see what a later value does to an earlier one.
    std::string yaml = "rules:\n  - rule:\n";
    for (const auto& line : lines) yaml += "      " + line + "\n";
    return yaml;
}

class Compiled {
public:
    // Writes the YAML to a fresh directory and compiles it into this object's own region. The
    // records reached from first() and rules() lie in that region, so they may be used only while
    // the object lives. A rule filed in `script_rules` is outside it and belongs to the map's
    // owner.
    explicit Compiled(const std::string& yaml, map_record* script_rules = nullptr) {
        dir_.write("rules.yaml", yaml);
        first_ = make_detectors(dir_.file("rules.yaml").c_str(), region_.get(), script_rules);
    }
    std::vector<rule_record*> rules() const { return rules_of(first_); }
    // The only rule; fails the test when there are more or none.
    rule_record* only() const {
        const auto all = rules();
        // This records a failure without returning, so a caller still gets the first record when
        // there are several and null when there are none. Callers assert on null before they use
        // the result.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? nullptr : all.front();
    }
    const Region& region() const { return region_; }
    rule_record* first() const { return first_; }

private:
    TempDir dir_;
    Region region_;
    // Points into `region_`; it is null for a file that yields no rules.
    rule_record* first_ = nullptr;
};

// The fp rules that `check_fp_list` items refer to. The fp rule info list
// lives for the whole process and lookups take the first node with a
// number, so every test of this program reads this same file.
const char* const kFpRulesYaml =
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      fp_id: 3\n"
    "      filename: login.php\n"
    "      detection: 'x\\d+'\n"
    "  - fp_rule:\n"
    "      fp_id: 4\n"
    "      filename: admin.php\n"
    "      detection: 'a('\n"
    "  - fp_rule:\n"
    "      fp_id: 5\n"
    "      filename: login.php\n"
    "      detection: 'y'\n"
    "      check_wrong: 'n'\n"
    "  - fp_rule:\n"
    "      fp_id: 6\n"
    "      detection: 'z'\n"
    "  - fp_rule:\n"
    "      fp_id: 7\n"
    "      filename: nodetection.php\n";

void load_fp_rules() {
    // Set only after the load has returned, so an attempt that raises is not taken as done.
    // Clearing the fp rule info does not reset it: in one process, tests that need these rules
    // have to run before the test that clears them.
    static bool loaded = false;
    if (loaded) return;
    // Static like the list below, because the info list built from this file is read by later
    // tests, long after this function has returned. The temporary directory can go, as the file is
    // read just once.
    static Region region;
    static fp_list_record list{};
    TempDir dir;
    dir.write("fp.yaml", kFpRulesYaml);
    make_fp_list(dir.file("fp.yaml").c_str(), &list, region.get(), 0);
    loaded = true;
}

// ---- detection forms ---------------------------------------------------------------

TEST(RulesCompiler, DetectionFormsAreStoredAnchoredOrAsTextOrCharacter) {
    struct Case {
        const char* value;
        int32_t kind;
        const char* detection;  // stored expression, or null
        int32_t state;
        const char* text;       // detection_text, or null
        char character;
        const char* must_match;     // a subject the stored expression matches
        const char* must_not_match; // one it does not
    };
    // "r:" is cut off and "^" put in front unless it is there already; "s:" and "c:" select the
    // other two forms. "x:" is no known prefix and stays in the expression, giving "^x:abc".
    // "r:a(" does not compile: its text is kept with state -1 and no code. "c:xyz" keeps the first
    // character and "c:" gives 0.
    const std::vector<Case> cases = {
        {"r:eval", DETECTION_KIND_REGEX, "^eval", 1, nullptr, 0, "eval(", "xeval"},
        {"r:^abc", DETECTION_KIND_REGEX, "^abc", 1, nullptr, 0, "abcd", "zabc"},
        {"abc", DETECTION_KIND_REGEX, "^abc", 1, nullptr, 0, "abc", "_abc"},
        {"^abc", DETECTION_KIND_REGEX, "^abc", 1, nullptr, 0, "abc", "_abc"},
        {"x:abc", DETECTION_KIND_REGEX, "^x:abc", 1, nullptr, 0, "x:abc", "abc"},
        {"r:", DETECTION_KIND_REGEX, "^", 1, nullptr, 0, "anything", nullptr},
        {"r:a(", DETECTION_KIND_REGEX, "^a(", -1, nullptr, 0, nullptr, nullptr},
        {"s:abc", DETECTION_KIND_TEXT, nullptr, 0, "abc", 0, nullptr, nullptr},
        {"s:", DETECTION_KIND_TEXT, nullptr, 0, "", 0, nullptr, nullptr},
        {"c:x", DETECTION_KIND_CHAR, nullptr, 0, nullptr, 'x', nullptr, nullptr},
        {"c:xyz", DETECTION_KIND_CHAR, nullptr, 0, nullptr, 'x', nullptr, nullptr},
        {"c:", DETECTION_KIND_CHAR, nullptr, 0, nullptr, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The value goes between YAML single quotes, where a backslash or a colon has no special
        // meaning, so the compiler sees it exactly as it stands in the table.
        const Compiled built(one_rule({"id: 1", std::string("detection: '") + c.value + "'"}));
        rule_record* r = built.only();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->detection_kind, c.kind);
        EXPECT_EQ(text(r->detection), text(c.detection));
        EXPECT_EQ(r->detection_state, c.state);
        EXPECT_EQ(text(r->detection_text), text(c.text));
        // The stored length leaves out the terminating zero: 3 for "abc", and 0 both for an empty
        // text and for none. The text comparison above is what separates those two.
        EXPECT_EQ(r->detection_text_len, c.text != nullptr ? std::strlen(c.text) : 0u);
        EXPECT_EQ(r->detection_char, c.character);
        if (c.state == 1) {
            // Asserted, because the code is executed further down and a null would crash the whole
            // program instead of failing this test.
            ASSERT_NE(r->detection_code, nullptr);
            // The code has to be a copy inside the region; a pointer left to the compiler's heap
            // would mean nothing to another process that maps the region.
            EXPECT_TRUE(built.region().holds(r->detection_code));
            EXPECT_GT(r->detection_code_size, 0u);
        } else {
            EXPECT_EQ(r->detection_code, nullptr);
            EXPECT_EQ(r->detection_code_size, 0u);
        }
        // A null subject skips the check. Rows without compiled code have none, and "^" from "r:"
        // matches everything, so it has no counterexample.
        if (c.must_match != nullptr) {
            EXPECT_TRUE(stored_matches(r->detection_code, r->detection_code_size, c.must_match));
        }
        if (c.must_not_match != nullptr) {
            EXPECT_FALSE(stored_matches(r->detection_code, r->detection_code_size, c.must_not_match));
        }
    }
}

TEST(RulesCompiler, ALaterDetectionReplacesTheEarlierOneWhole) {
    // Going from text to expression must drop the text and its length as well. A leftover would
    // give the record two forms at once, with only the kind to say which one counts.
    const Compiled built(one_rule({"detection: 's:abc'", "detection: 'r:x'"}));
    rule_record* r = built.only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->detection_kind, DETECTION_KIND_REGEX);
    EXPECT_EQ(text(r->detection), "^x");
    EXPECT_EQ(r->detection_state, 1);
    EXPECT_EQ(r->detection_text, nullptr);
    EXPECT_EQ(r->detection_text_len, 0u);

    // The opposite direction: the expression, its state and its compiled code must all be gone
    // once the character form is chosen.
    const Compiled back(one_rule({"detection: 'r:x'", "detection: 'c:q'"}));
    r = back.only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->detection_kind, DETECTION_KIND_CHAR);
    EXPECT_EQ(r->detection_char, 'q');
    EXPECT_EQ(r->detection, nullptr);
    EXPECT_EQ(r->detection_state, 0);
    EXPECT_EQ(r->detection_code, nullptr);
}

// ---- prefixed checks ------------------------------------------------------------------

// The fields of a prefixed check, wherever the record keeps them.
struct CheckView {
    int32_t kind;
    // Filled through text(), so an absent check shows as "<null>" and not as an empty string.
    std::string text;
    uint64_t text_len;
    int32_t state;
    const void* code;
    uint64_t code_size;
};

CheckView view_of(const pattern_check& c) {
    return {c.kind, text(c.text), static_cast<uint64_t>(c.text_len), c.state, c.code, c.code_size};
}

// The script extension check is kept in separate fields of the record and not in a pattern_check.
// This brings it to the same shape, so one table of cases serves all four keys.
CheckView script_ext_view(const rule_record& r) {
    return {r.script_ext_kind, text(r.script_ext), r.script_ext_len, r.script_ext_state, r.script_ext_code,
            r.script_ext_code_size};
}

TEST(RulesCompiler, PrefixedChecksTakeTheTextAfterThePrefixAndCompileOnlyR) {
    struct Field {
        const char* key;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        CheckView (*view)(const rule_record&);
    };
    const std::vector<Field> fields = {
        {"check_buf", [](const rule_record& r) { return view_of(r.check_buf); }},
        {"file_op_name", [](const rule_record& r) { return view_of(r.file_op_name); }},
        {"file_op_content", [](const rule_record& r) { return view_of(r.file_op_content); }},
        {"script_ext", script_ext_view},
    };
    struct Case {
        const char* value;
        int32_t kind;
        const char* text;
        int32_t state;
    };
    // Here the prefix is a matter of the colon: "x:a(" is stored as the text "a(" although x is no
    // known letter. Only "r:" compiles, so the same "a(" is an error with state -1 in the second
    // row and harmless in the fourth. Without a colon, or with nothing after it, the check stays
    // absent.
    const std::vector<Case> cases = {
        {"r:abc", PATTERN_KIND_REGEX, "abc", 1},
        {"r:a(", PATTERN_KIND_REGEX, "a(", -1},
        {"s:ab", PATTERN_KIND_TEXT, "ab", 0},
        {"x:a(", PATTERN_KIND_TEXT, "a(", 0},
        {"ab", PATTERN_KIND_ABSENT, nullptr, 0},
        {"s:", PATTERN_KIND_ABSENT, nullptr, 0},
        {"rx:", PATTERN_KIND_ABSENT, nullptr, 0},
    };
    for (const auto& f : fields) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(f.key) + ": " + c.value);
            // A fresh build for each pair of key and value, 4 times 7 in all, so no value can be
            // left over from the pair before.
            const Compiled built(one_rule({std::string(f.key) + ": '" + c.value + "'"}));
            rule_record* r = built.only();
            ASSERT_NE(r, nullptr);
            const CheckView v = f.view(*r);
            EXPECT_EQ(v.kind, c.kind);
            EXPECT_EQ(v.text, text(c.text));
            EXPECT_EQ(v.text_len, c.text != nullptr ? std::strlen(c.text) : 0u);
            EXPECT_EQ(v.state, c.state);
            // Code is present exactly when the state is 1; a failed expression and a plain text
            // must both have none.
            EXPECT_EQ(v.code != nullptr, c.state == 1);
            // No "^" is added: "r:abc" finds abc anywhere.
            if (c.state == 1) {
                EXPECT_TRUE(stored_matches(v.code, v.code_size, "xxabc"));
                // The single row with state 1 holds "abc", so "ab" is a fixed subject that it must
                // not match. A further valid expression in the table would need subjects of its
                // own.
                EXPECT_FALSE(stored_matches(v.code, v.code_size, "ab"));
            }
        }
    }
}

TEST(RulesCompiler, AnIgnoredCheckValueKeepsTheEarlierCheck) {
    // Two values are ignored for different reasons: 'ab' has no colon and 's:' has nothing after
    // it. Neither may clear the check that came before.
    const Compiled built(one_rule({"check_buf: 'r:abc'", "check_buf: 'ab'", "script_ext: 's:php'", "script_ext: 's:'",
                                   "file_op_name: 'r:q'", "file_op_name: 's:txt'"}));
    rule_record* r = built.only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->check_buf.kind, PATTERN_KIND_REGEX);
    EXPECT_EQ(text(r->check_buf.text), "abc");
    EXPECT_EQ(r->script_ext_kind, PATTERN_KIND_TEXT);
    EXPECT_EQ(text(r->script_ext), "php");
    // A later valid value replaces the check whole, compiled form included.
    EXPECT_EQ(r->file_op_name.kind, PATTERN_KIND_TEXT);
    EXPECT_EQ(text(r->file_op_name.text), "txt");
    EXPECT_EQ(r->file_op_name.state, 0);
    // The earlier 'r:q' was compiled. Leaving its code behind would give a text check with a stale
    // expression.
    EXPECT_EQ(r->file_op_name.code, nullptr);
}

// ---- plain fields --------------------------------------------------------------------------

TEST(RulesCompiler, NumbersAndTextsAreStoredAsWritten) {
    // "42abc" is read up to the first character that is no digit, the second description replaces
    // the first, and a key that is not known changes nothing.
    const Compiled built(one_rule({"id: 42abc", "description: 'first'", "description: 'Eval of input'",
                                   "check_ext: '.php,.inc'", "level: 3", "check_mail: -2", "group_id: 17",
                                   "check_right: 'eval('", "check_wrong: 'x'", "unknown_key: 99"}));
    rule_record* r = built.only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 42);
    EXPECT_EQ(text(r->description), "Eval of input");
    EXPECT_TRUE(built.region().holds(r->description));
    EXPECT_EQ(text(r->check_ext), ".php,.inc");
    // ".php,.inc" is kept as one text, commas included: 4 + 1 + 4 = 9 characters.
    EXPECT_EQ(r->check_ext_len, 9u);
    EXPECT_EQ(r->level, 3);
    EXPECT_EQ(r->check_mail, -2);
    EXPECT_EQ(r->group_id, 17);
    // Nothing else was set: the defaults of a fresh record.
    EXPECT_EQ(r->action, RULE_ACTION_NO_ACTION);
    EXPECT_EQ(r->detection, nullptr);
    EXPECT_EQ(r->no_fp_check, 0);
    EXPECT_EQ(r->check_block, 0);
    EXPECT_EQ(r->target, 0);
    EXPECT_EQ(r->has_funcs, 0);
    EXPECT_EQ(r->has_danger_files, 0);
    EXPECT_EQ(r->fp_list.rule_count, 0);
    // A rule without function names still has a map, just an empty one, and has_funcs tells that
    // there is nothing to look up.
    ASSERT_NE(r->funcs, nullptr);
    EXPECT_TRUE(funcs_of(r).empty());

    const Compiled negative(one_rule({"id: -7"}));
    ASSERT_NE(negative.only(), nullptr);
    EXPECT_EQ(negative.only()->id, -7);
    // Text without a leading number reads as 0, and so does an empty value. The description is in
    // double quotes because YAML turns \0 into a zero byte only there; in single quotes it would
    // stay as two characters.
    const Compiled words(one_rule({"id: abc", "level: ''", "description: \"ab\\0cd\""}));
    ASSERT_NE(words.only(), nullptr);
    EXPECT_EQ(words.only()->id, 0);
    EXPECT_EQ(words.only()->level, 0);
    // A 0 byte written into the YAML ends the text.
    EXPECT_EQ(text(words.only()->description), "ab");
}

TEST(RulesCompiler, ActionIsChosenBySubstringsInOrder) {
    // LOG is looked for first, then BLOCK, then KILL, anywhere in the value and with case
    // mattering. So "NOLOG" is LOG, "BLOCK_LOG" is LOG and not BLOCK, "KILL_BLOCK" is BLOCK, and
    // "block" is no action at all. Changing the order of the searches would change the mixed
    // values.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"LOG", RULE_ACTION_LOG},          {"NOLOG", RULE_ACTION_LOG},   {"BLOCK", RULE_ACTION_BLOCK},
        {"BLOCK_LOG", RULE_ACTION_LOG},    {"KILL", RULE_ACTION_KILL},   {"KILL_BLOCK", RULE_ACTION_BLOCK},
        {"block", RULE_ACTION_NO_ACTION},  {"", RULE_ACTION_NO_ACTION}, {"disabled", RULE_ACTION_NO_ACTION},
    };
    for (const auto& [value, code] : cases) {
        SCOPED_TRACE(value);
        const Compiled built(one_rule({std::string("action: '") + value + "'"}));
        ASSERT_NE(built.only(), nullptr);
        EXPECT_EQ(built.only()->action, code);
    }
    // A later value that names no action is not ignored: it takes the rule back to no action. This
    // differs from the prefixed checks, which keep the earlier value.
    const Compiled twice(one_rule({"action: BLOCK", "action: other"}));
    ASSERT_NE(twice.only(), nullptr);
    EXPECT_EQ(twice.only()->action, RULE_ACTION_NO_ACTION);
}

TEST(RulesCompiler, CheckFpIsOffOnlyForTextsReadingAsZero) {
    // The value is read as a number and nothing else, so "yes" reads as 0 and turns the check off
    // just as "no" does. "-1" and "7x" are not zero and leave it on.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"0", 1}, {"no", 1}, {"false", 1}, {"yes", 1}, {"", 1}, {" 0", 1},
        {"1", 0}, {"2", 0},  {"-1", 0},    {"7x", 0},
    };
    for (const auto& [value, off] : cases) {
        SCOPED_TRACE(value);
        const Compiled built(one_rule({std::string("check_fp: '") + value + "'"}));
        ASSERT_NE(built.only(), nullptr);
        EXPECT_EQ(built.only()->no_fp_check, off);
    }
    // Once off it stays off.
    const Compiled twice(one_rule({"check_fp: 0", "check_fp: 1"}));
    ASSERT_NE(twice.only(), nullptr);
    EXPECT_EQ(twice.only()->no_fp_check, 1);
}

TEST(RulesCompiler, CheckBlockAndItsExclusiveForm) {
    struct Case {
        std::vector<std::string> lines;
        int32_t check_block;
    };
    // The field has three states: 0 off, 1 on, 2 exclusive. "yes" and "true" switch on in exactly
    // that spelling, while "1", "5" and "True" change nothing, so "1" after the exclusive form
    // leaves 2. "0" and "no" under check_block take the field back to 0, but "no" under
    // check_block_excl leaves an earlier 1 alone.
    const std::vector<Case> cases = {
        {{"check_block: 1"}, 0},
        {{"check_block: yes"}, 1},
        {{"check_block: 'true'"}, 1},
        {{"check_block: 'True'"}, 0},
        {{"check_block_excl: 'true'"}, 2},
        {{"check_block_excl: yes"}, 2},
        {{"check_block_excl: 1"}, 0},
        {{"check_block_excl: yes", "check_block: 1"}, 2},
        {{"check_block_excl: yes", "check_block: 0"}, 0},
        {{"check_block_excl: yes", "check_block: no"}, 0},
        {{"check_block_excl: yes", "check_block: yes"}, 1},
        {{"check_block: yes", "check_block_excl: no"}, 1},
        {{"check_block: yes", "check_block: 5"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        const Compiled built(one_rule(c.lines));
        ASSERT_NE(built.only(), nullptr);
        EXPECT_EQ(built.only()->check_block, c.check_block);
    }
}

TEST(RulesCompiler, FunctionNamesAreTrimmedAndStoredOnce) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> names;
        int32_t has_funcs;
    };
    // Values add up over repeated keys and over the items of a flow list, and a name given twice
    // is stored once. Empty items between commas are dropped before trimming, so ',,' leaves
    // has_funcs at 0, whereas ' , ' has items of one space, which trim to "" and set it to 1.
    const std::vector<Case> cases = {
        {{"funcname: 'exec, system ,exec'"}, {"exec", "system"}, 1},
        {{"funcname: exec", "funcname: 'system,exec'"}, {"exec", "system"}, 1},
        {{"funcname: [exec, mail]"}, {"exec", "mail"}, 1},
        {{"funcname: ',,exec,,'"}, {"exec"}, 1},
        // Names the runtime does not hook are kept too.
        {{"funcname: 'no_such_function'"}, {"no_such_function"}, 1},
        {{"funcname: ''"}, {}, 0},
        {{"funcname: ',,'"}, {}, 0},
        // A blank item trims to the empty name, which no call carries.
        {{"funcname: ' , '"}, {""}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        const Compiled built(one_rule(c.lines));
        rule_record* r = built.only();
        ASSERT_NE(r, nullptr);
        // Checked for the rows without names too: the map must exist even when nothing was put
        // into it.
        ASSERT_NE(r->funcs, nullptr);
        EXPECT_TRUE(built.region().holds(r->funcs));
        EXPECT_EQ(funcs_of(r), c.names);
        EXPECT_EQ(r->has_funcs, c.has_funcs);
    }
}

TEST(RulesCompiler, TargetKeywordsSetTheirBits) {
    struct Case {
        std::vector<std::string> lines;
        int32_t target;
    };
    // The four keywords stand for 1, 2, 4 and 8. Bits are joined with OR, so a repeated
    // fpa_negative stays 2, and all four give 15. Items are compared whole: fpa_negative_only
    // gives 4, not 6, although it begins with the shorter keyword. In a flow list each item is a
    // value of its own, which is why the pair in brackets ends at 8.
    const std::vector<Case> cases = {
        {{"target: 'fpa_negative, other'"}, 2},
        {{"target: 'fpa_notblock_postitive_script_negative'"}, 1},
        {{"target: ' fpa_negative_only '"}, 4},
        {{"target: 'before_execution_negative'"}, 8},
        {{"target: 'fpa_notblock_postitive_script_negative,fpa_negative,fpa_negative_only,before_execution_negative'"},
         15},
        {{"target: 'fpa_negative,fpa_negative'"}, 2},
        {{"target: 'FPA_NEGATIVE'"}, 0},
        // Each value starts from 0: the last one counts.
        {{"target: fpa_negative", "target: fpa_negative_only"}, 4},
        {{"target: [fpa_negative, before_execution_negative]"}, 8},
        {{"target: fpa_negative", "target: nothing"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        const Compiled built(one_rule(c.lines));
        ASSERT_NE(built.only(), nullptr);
        EXPECT_EQ(built.only()->target, c.target);
    }
}

// ---- danger files ---------------------------------------------------------------------------

// Suspicious-file lists are named relative to the working directory.
class InDirectory {
public:
    explicit InDirectory(const std::string& path) {
        char buf[4096];
        // If the current directory cannot be read, the root serves as the place to return to,
        // since the destructor needs some path.
        old_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
        // The working directory belongs to the whole process, so while this object lives every
        // relative path in the test resolves here.
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    // Doing this in the destructor brings the directory back even when an ASSERT leaves the test
    // early.
    ~InDirectory() { (void)chdir(old_.c_str()); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::string old_;
};

TEST(RulesCompiler, DangerFilesMergeTheGroupsListsIntoOneSet) {
    TempDir dir;
    // The second line has a trailing comment, which must be dropped together with the space before
    // it: the entry is "up.cgi".
    dir.write("suspicious_files_list.web", "a/shell.php\nup.cgi # uploads\n");
    dir.write("suspicious_files_list.adm", ".php\nadmin.ini\n");
    dir.write("suspicious_files_list.one", "c99.php\n");
    // Declared after `dir`, so it is destroyed first: the process leaves the temporary directory
    // before that object is released.
    const InDirectory in(dir.path());
    struct Case {
        const char* value;
        std::vector<std::string> entries;  // in set order
    };
    // With both lists, ".php" already covers "a/shell.php" as an ending, so the longer entry
    // disappears: 2 + 2 lines give 3 entries. The order of the groups does not matter, and a group
    // whose file is missing adds nothing and raises no error.
    const std::vector<Case> cases = {
        {"web", {"a/shell.php", "up.cgi"}},
        {"web, adm", {".php", "up.cgi", "admin.ini"}},
        {" adm ,web", {".php", "admin.ini", "up.cgi"}},
        {"one,missing", {"c99.php"}},
        {"missing", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Compiled built(one_rule({std::string("danger_files: '") + c.value + "'"}));
        rule_record* r = built.only();
        ASSERT_NE(r, nullptr);
        // The flag records that the key was given, not that something was found: it is 1 even for
        // "missing" and for the empty value, where the set has no entries.
        EXPECT_EQ(r->has_danger_files, 1);
        std::vector<std::string> expected = c.entries;
        std::vector<std::string> got = items_of(r->danger_files);
        // Both sides are sorted, so this compares contents and leaves the stored order out.
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        // The set is sized after merging, with no spare slots: "web, adm" has a capacity of 3, not
        // 4.
        EXPECT_EQ(r->danger_files.capacity, c.entries.size());
        for (const auto& e : c.entries) {
            // A lookup depends on how the set is arranged, so finding each entry checks more than
            // the list of contents above can.
            EXPECT_GE(orvo_rev_ordered_find(&r->danger_files, e.c_str(), static_cast<uint32_t>(e.size())), 0) << e;
        }
    }

    // A second key replaces the set; the lists are read afresh each time.
    const Compiled twice(one_rule({"danger_files: web", "danger_files: one"}));
    ASSERT_NE(twice.only(), nullptr);
    EXPECT_EQ(items_of(twice.only()->danger_files), std::vector<std::string>{"c99.php"});
    // Replacing by a group without a file leaves an empty set, not the earlier one, and the flag
    // stays 1.
    const Compiled emptied(one_rule({"danger_files: web", "danger_files: missing"}));
    ASSERT_NE(emptied.only(), nullptr);
    EXPECT_EQ(emptied.only()->has_danger_files, 1);
    EXPECT_TRUE(items_of(emptied.only()->danger_files).empty());
    EXPECT_EQ(emptied.only()->danger_files.capacity, 0u);
    const Compiled none(one_rule({"id: 1"}));
    ASSERT_NE(none.only(), nullptr);
    EXPECT_EQ(none.only()->has_danger_files, 0);
    EXPECT_EQ(none.only()->danger_files.count, 0u);
}

// Rules with the same function names, given in the same order, point at
// one region map; any other list has its own, and rules without names share
// the empty map. Each rule still lists exactly its own names.
TEST(RulesCompiler, EqualFunctionListsShareOneMapInTheRegion) {
    struct Case {
        const char* funcname;  // null: no funcname key
        int shares_with;       // index of the first rule with the same map, or -1
        std::vector<std::string> names;
    };
    // The third row repeats the first and shares its map. "exec, system, mail" starts with the
    // same names but is a longer list and gets its own. The two rows without names, at indexes 3
    // and 5, share with each other and with no one else.
    const std::vector<Case> cases = {
        {"exec, system", -1, {"exec", "system"}},
        {"fopen", -1, {"fopen"}},
        {"exec, system", 0, {"exec", "system"}},
        {nullptr, -1, {}},
        {"exec, system, mail", -1, {"exec", "mail", "system"}},
        {nullptr, 3, {}},
        {"fopen", 1, {"fopen"}},
    };
    std::string yaml = "rules:\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        yaml += "  - rule:\n      id: " + std::to_string(i + 1) + "\n";
        if (cases[i].funcname != nullptr) yaml += std::string("      funcname: '") + cases[i].funcname + "'\n";
    }
    const Compiled built(yaml);
    const std::vector<rule_record*> rules = built.rules();
    // The loop below indexes `rules` by the position in the table, so a differing count must stop
    // the test here.
    ASSERT_EQ(rules.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + text(c.funcname));
        ASSERT_NE(rules[i]->funcs, nullptr);
        EXPECT_TRUE(built.region().holds(rules[i]->funcs));
        EXPECT_EQ(rules[i]->has_funcs, c.funcname != nullptr ? 1 : 0);
        EXPECT_EQ(funcs_of(rules[i]), c.names);
        // Each rule is compared with all earlier ones, so maps that are shared by mistake are
        // caught as well as copies that should have been one.
        for (size_t before = 0; before < i; ++before) {
            // Two rules share when the earlier one is the first holder, or when both name the same
            // first holder. The test for >= 0 matters: without it two rows with -1 would count as
            // equal although each is alone.
            const bool same = static_cast<int>(before) == c.shares_with ||
                              (c.shares_with >= 0 && cases[before].shares_with == c.shares_with);
            EXPECT_EQ(rules[before]->funcs == rules[i]->funcs, same) << "rule " << before + 1;
        }
    }
}

// Rules that name the same lists get equal sets, and the region holds each
// distinct set once: their headers share its items, other sets keep their
// own, and every rule still finds what its lists name.
TEST(RulesCompiler, EqualDangerFileSetsShareOneCopyInTheRegion) {
    TempDir dir;
    dir.write("suspicious_files_list.web", "a/shell.php\nup.cgi\n");
    dir.write("suspicious_files_list.adm", ".php\nadmin.ini\n");
    dir.write("suspicious_files_list.one", "c99.php\n");
    // Declared after `dir` so that the old working directory is restored before the temporary one
    // is released.
    const InDirectory in(dir.path());
    struct Case {
        const char* value;
        int shares_with;  // index of the first rule with the same set, or -1
        std::vector<std::string> found, not_found;
    };
    // The paths are matched by their endings: "/www/a/shell.php" ends in "a/shell.php", but
    // "/www/shell.php" does not. With the adm list, ".php" is enough for "/www/index.php". " adm
    // ,web" shares with "web, adm" because the resulting sets are equal; unlike function lists,
    // the order of the names does not count here.
    const std::vector<Case> cases = {
        {"web", -1, {"/www/a/shell.php", "/x/up.cgi"}, {"/www/shell.php", "/x/admin.ini"}},
        {"web, adm", -1, {"/www/index.php", "/x/up.cgi", "/x/admin.ini"}, {"/www/c99.txt"}},
        {"web", 0, {"/www/a/shell.php", "/x/up.cgi"}, {"/www/shell.php"}},
        {" adm ,web", 1, {"/www/index.php", "/x/admin.ini"}, {"/www/c99.txt"}},
        {"one", -1, {"/www/c99.php"}, {"/www/a/shell.php"}},
        {"web", 0, {"/x/up.cgi"}, {"/x/admin.ini"}},
    };
    std::string yaml = "rules:\n";
    for (size_t i = 0; i < cases.size(); ++i)
        yaml += "  - rule:\n      id: " + std::to_string(i + 1) + "\n      danger_files: '" + cases[i].value + "'\n";
    const Compiled built(yaml);
    const std::vector<rule_record*> rules = built.rules();
    ASSERT_EQ(rules.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + c.value);
        const rev_ordered_set& set = rules[i]->danger_files;
        // Sharing is judged by the address of the items, which says something only for a set that
        // has items.
        ASSERT_GT(set.count, 0u);
        EXPECT_TRUE(built.region().holds(set.items));
        for (size_t before = 0; before < i; ++before) {
            // The last row shows why the second condition is needed: rule 6 and rule 3 are both
            // "web" and both point back to index 0, so they share with each other although neither
            // is the first holder.
            const bool same = static_cast<int>(before) == c.shares_with ||
                              (c.shares_with >= 0 && cases[before].shares_with == c.shares_with);
            // Only the item arrays are compared. The set header is a part of the rule record
            // itself, so it has a different address in each rule.
            EXPECT_EQ(rules[before]->danger_files.items == set.items, same) << "rule " << before + 1;
        }
        for (const std::string& path : c.found)
            EXPECT_GE(orvo_rev_ordered_find_partial(&set, path.c_str(), static_cast<uint32_t>(path.size())), 0) << path;
        for (const std::string& path : c.not_found)
            EXPECT_LT(orvo_rev_ordered_find_partial(&set, path.c_str(), static_cast<uint32_t>(path.size())), 0) << path;
    }
}

// ---- fp rule references -------------------------------------------------------------------

TEST(RulesCompiler, FpReferencesBuildTheRulesOwnFpList) {
    load_fp_rules();
    struct Case {
        const char* value;
        int32_t rule_count;
        std::vector<std::string> keys;                    // in slot order
        std::vector<std::vector<std::string>> slot_lists; // per slot, head first
    };
    // A record is put at the head of its slot, so the last reference comes first: " 3 , 5" gives
    // "y" before "x\d+". There are as many slots as references, not as distinct file names, so
    // "3,3" uses one slot and leaves the second empty. "3abc" reads as 3, and ",," holds no
    // reference at all.
    const std::vector<Case> cases = {
        {"3,3", 2, {"login.php"}, {{"x\\d+", "x\\d+"}, {}}},
        {"3", 1, {"login.php"}, {{"x\\d+"}}},
        {" 3 , 5", 2, {"login.php"}, {{"y", "x\\d+"}, {}}},
        // Slots follow the set's order of reversed names: "php.nigol" first.
        {"4,3", 2, {"login.php", "admin.php"}, {{"x\\d+"}, {"a("}}},
        {"5,4,3", 3, {"login.php", "admin.php"}, {{"x\\d+", "y"}, {"a("}, {}}},
        {"3abc", 1, {"login.php"}, {{"x\\d+"}}},
        {",,", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Compiled built(one_rule({std::string("check_fp_list: '") + c.value + "'"}));
        rule_record* r = built.only();
        ASSERT_NE(r, nullptr);
        const fp_list_record& list = r->fp_list;
        EXPECT_EQ(list.rule_count, c.rule_count);
        // The capacity is the number of references. Names that repeat leave part of it unused, as
        // with "3,3", where one key stands in a set made for two.
        EXPECT_EQ(list.keys.capacity, static_cast<uint32_t>(c.rule_count));
        const std::vector<std::string> keys = items_of(list.keys);
        EXPECT_EQ(keys, c.keys);
        // The array exists even for ",,", where it has no slots.
        ASSERT_NE(list.record_lists, nullptr);
        // The loop reads slot_lists by slot number, so a row must list its empty slots too.
        ASSERT_EQ(c.slot_lists.size(), static_cast<size_t>(c.rule_count));
        for (int32_t slot = 0; slot < c.rule_count; ++slot) {
            EXPECT_EQ(fp_detections(list, slot), c.slot_lists[static_cast<size_t>(slot)]) << "slot " << slot;
            for (rule_record* fp = fp_list_head(&list, slot); fp != nullptr; fp = fp->next) {
                // The fp records are private copies in this region, not pointers into the region
                // of load_fp_rules(), so a built region does not depend on the other.
                EXPECT_TRUE(built.region().holds(fp));
                // Compiled as written: not anchored, and a bad one kept.
                const std::string detection = text(fp->detection);
                if (detection == "a(") {
                    EXPECT_EQ(fp->detection_state, -1);
                    EXPECT_EQ(fp->detection_code, nullptr);
                } else {
                    ASSERT_EQ(fp->detection_state, 1);
                    const bool digits = detection == "x\\d+";
                    // The subjects begin with dashes: an expression anchored like a rule's own
                    // detection would fail on them.
                    EXPECT_TRUE(stored_matches(fp->detection_code, fp->detection_code_size, digits ? "--x12" : "--y"));
                    if (digits) {
                        EXPECT_FALSE(stored_matches(fp->detection_code, fp->detection_code_size, "--x"));
                    }
                }
                // Unlike a rule read from the rules section, an fp copy has no function map. Code
                // that walks both kinds has to allow for null here.
                EXPECT_EQ(fp->funcs, nullptr);
                EXPECT_EQ(fp->detection_kind, 0);
            }
        }
    }
    // A later key replaces the list.
    const Compiled twice(one_rule({"check_fp_list: '3,3'", "check_fp_list: '4'"}));
    ASSERT_NE(twice.only(), nullptr);
    EXPECT_EQ(twice.only()->fp_list.rule_count, 1);
    EXPECT_EQ(items_of(twice.only()->fp_list.keys), std::vector<std::string>{"admin.php"});
}

TEST(RulesCompilerTest, BadFpReferencesEndTheBuild) {
    struct Case {
        const char* value;
        std::string message;
    };
    // References are checked from left to right and the first bad one ends the build, so "3, 8 ,0"
    // reports 8 and does not get to 0. "login.php" reads as 0 and is reported like a number below
    // 1, with the item as it was written. Number 6 lacks a file name and 7 a detection; both
    // exist, so they get a message of their own.
    const std::vector<Case> cases = {
        {"9", "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list 9. But fp not "
              "exists\n"},
        {"3, 8 ,0", "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list 8. But fp "
                    "not exists\n"},
        {"0", "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list 0\n"},
        {"3, -2", "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list -2\n"},
        {"login.php", "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list "
                      "login.php\n"},
        {"6", "[0231] Something wrong on functions list for rules creation. Incorrect fp_rules list 6. But fp has no "
              "filename or detection\n"},
        {"3,7", "[0231] Something wrong on functions list for rules creation. Incorrect fp_rules list 7. But fp has "
                "no filename or detection\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Loading inside the call makes the fp rules present even when this test runs alone; when
        // they are loaded already it does nothing.
        EXPECT_EQ(raised([&] { load_fp_rules();
                const Compiled built(one_rule({std::string("check_fp_list: '") + c.value + "'"})); }), c.message);
    }
}

TEST(RulesCompilerTest, FpReferencesWithoutAnyFpRuleEndTheBuild) {
    // As in a fresh process, which has read no fp rules.
    fp_rule_info_clear();
    // The value has a leading space but the message shows "3", so the item is trimmed before it is
    // reported.
    EXPECT_EQ(raised([&] { const Compiled built(one_rule({"check_fp_list: ' 3'"})); }), "[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list 3. But "
                      "fps not exists\n");
    // A number below 1 is reported before the empty list.
    EXPECT_EQ(raised([&] { const Compiled built(one_rule({"check_fp_list: '0,3'"})); }), "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list 0\n");
}

// ---- the token-level rules ---------------------------------------------------------------

TEST(RulesCompiler, ABlockSequenceInsideARuleOpensRecordsAndEndsTheRule) {
    // The compiler follows tokens, not nesting. The two `rule` entries and the two items under
    // funcname are all block sequence entries, so four records come out of what looks like two
    // rules. The BLOCK action and the second id come after the inner sequence has closed and are
    // lost.
    const Compiled built(
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "      funcname:\n"
        "        - exec\n"
        "        - system\n"
        "      action: BLOCK\n"
        "      id: 99\n"
        "  - rule:\n"
        "      id: 2\n"
        "      action: KILL\n");
    const auto all = built.rules();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->id, 1);
    // The key alone stores nothing: the names that follow it go to the records opened by the
    // sequence entries, so rule 1 is left with an empty map.
    EXPECT_TRUE(funcs_of(all[0]).empty());
    EXPECT_EQ(all[0]->action, RULE_ACTION_NO_ACTION);
    // Each sequence entry opened a record holding one name; the keys after
    // the sequence's block end went unrecognised.
    EXPECT_EQ(all[1]->id, 0);
    // funcname is still the current key when the entry opens its record, so "exec" lands there.
    EXPECT_EQ(funcs_of(all[1]), std::vector<std::string>{"exec"});
    EXPECT_EQ(all[1]->has_funcs, 1);
    EXPECT_EQ(all[1]->action, RULE_ACTION_NO_ACTION);
    EXPECT_EQ(all[2]->id, 0);
    EXPECT_EQ(funcs_of(all[2]), std::vector<std::string>{"system"});
    EXPECT_EQ(all[2]->action, RULE_ACTION_NO_ACTION);
    // The next "rule" key starts afresh.
    EXPECT_EQ(all[3]->id, 2);
    EXPECT_EQ(all[3]->action, RULE_ACTION_KILL);
}

TEST(RulesCompiler, ANestedMappingEndsTheRuleAtItsBlockEnd) {
    // No sequence entry occurs inside the rule, so there is still one record, in contrast to a
    // nested block sequence.
    const Compiled built(
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "      extra:\n"
        "        level: 5\n"
        "      action: BLOCK\n");
    rule_record* r = built.only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, 1);
    // "level" inside the nested mapping is still a rule key; the block end
    // of the nested mapping then ends the rule.
    EXPECT_EQ(r->level, 5);
    EXPECT_EQ(r->action, RULE_ACTION_NO_ACTION);
}

TEST(RulesCompiler, EverySequenceEntryAfterTheRulesKeyOpensARecord) {
    // The entries a and b come before the rules key and open nothing. After it there are four
    // entries: the real rule, the one with a bare id, the group and "other". The later keys
    // "groups" and "signs" do not close the section.
    const Compiled built(
        "before:\n"
        "  - a\n"
        "  - b\n"
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "  - id: 2\n"
        "groups:\n"
        "  - group:\n"
        "      name: x\n"
        "  - other\n"
        "signs: 5\n");
    const auto all = built.rules();
    // Four records are needed before the loop and the index below can be used.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]->id, 1);
    // An entry without a "rule" mapping is an empty record: its keys are
    // not rule keys.
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i]->id, 0) << i;
        EXPECT_EQ(all[i]->action, RULE_ACTION_NO_ACTION) << i;
        EXPECT_NE(all[i]->funcs, nullptr) << i;
    }
}

TEST(RulesCompiler, FlowFormsAndRepeatedKeys) {
    // A flow mapping in braces is read like a block one. A flow list in brackets opens no records,
    // unlike a block sequence: its items are successive values of the same key, so "second"
    // replaces "first", just as id 7 replaces 6.
    const Compiled built(
        "rules:\n"
        "  - rule: {id: 5, action: KILL, funcname: 'exec,mail'}\n"
        "  - rule:\n"
        "      description: [first, second]\n"
        "      id: 6\n"
        "      id: 7\n");
    const auto all = built.rules();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->id, 5);
    EXPECT_EQ(all[0]->action, RULE_ACTION_KILL);
    EXPECT_EQ(funcs_of(all[0]), (std::vector<std::string>{"exec", "mail"}));
    EXPECT_EQ(text(all[1]->description), "second");
    EXPECT_EQ(all[1]->id, 7);
}

TEST(RulesCompiler, FilesWithoutRulesYieldNull) {
    // In all of these the file itself is readable, so an empty result is not an error. "rules:
    // none" has the right key but no sequence entry to open a record.
    const std::vector<std::string> files = {
        "",
        "signs: 5\n",
        // A "rule" key alone opens no record: only the "rules" key does.
        "other:\n  - rule:\n      id: 5\n",
        "rules: none\n",
    };
    for (const auto& yaml : files) {
        SCOPED_TRACE(yaml);
        const Compiled built(yaml);
        EXPECT_EQ(built.first(), nullptr);
    }
}

TEST(RulesCompiler, RecordsAreCopiedInFileOrderAndReleasedWithoutARegion) {
    std::string yaml = "rules:\n";
    for (int id = 1; id <= 5; ++id) {
        yaml += "  - rule:\n      id: " + std::to_string(id) + "\n      description: 'rule " + std::to_string(id) +
                "'\n      funcname: exec\n";
    }
    const Compiled built(yaml);
    const auto all = built.rules();
    ASSERT_EQ(all.size(), 5u);
    for (size_t i = 0; i < all.size(); ++i) {
        // `next` has to lead from rule 1 to rule 5, as the list keeps the order of the file.
        EXPECT_EQ(all[i]->id, static_cast<int64_t>(i + 1));
        EXPECT_EQ(text(all[i]->description), "rule " + std::to_string(i + 1));
        // The record itself must be in the region, not just the texts it points to.
        EXPECT_TRUE(built.region().holds(all[i]));
    }
    EXPECT_EQ(all.back()->next, nullptr);

    // Without a region nothing is stored (the sanitizer build checks that
    // the heap records are released).
    TempDir dir;
    dir.write("rules.yaml", yaml);
    EXPECT_EQ(make_detectors(dir.file("rules.yaml").c_str(), nullptr, nullptr), nullptr);
}

// ---- per-script rules -------------------------------------------------------------------------

// A heap script rules map and the chains filed in it, released at the end.
class ScriptRules {
public:
    // The map starts as zero bytes, which is the empty state that the compiler is handed.
    ScriptRules() { std::memset(&map_, 0, sizeof map_); }
    ~ScriptRules() {
        map_iter_t it = map_iter_();
        while (const char* key = map_next_(&map_.base, &it)) {
            // `next` is read before free_rule, because the record cannot be touched afterwards.
            // The map must still be whole during this loop, as its keys lead to the chains; it is
            // released last.
            for (rule_record* r = head(key); r != nullptr;) {
                rule_record* next = r->next;
                free_rule(r);
                r = next;
            }
        }
        map_deinit_(&map_.base);
    }
    // The object owns the records and the map, so a copy would release both a second time.
    ScriptRules(const ScriptRules&) = delete;
    ScriptRules& operator=(const ScriptRules&) = delete;

    map_record* get() { return &map_; }
    // The map stores a pointer to the first record of the chain. A script without rules gives
    // null, which the callers' loops take as an empty chain.
    rule_record* head(const char* script) {
        const void* value = map_get_(&map_.base, script);
        if (value == nullptr) return nullptr;
        rule_record* r = nullptr;
        std::memcpy(&r, value, sizeof r);
        return r;
    }
    // Returns the ids from the head on, which is the reverse of the order in which the rules were
    // filed.
    std::vector<int64_t> ids(const char* script) {
        std::vector<int64_t> ids;
        for (rule_record* r = head(script); r != nullptr; r = r->next) ids.push_back(r->id);
        return ids;
    }
    // Counts script names, not rules: two rules for one script are one node.
    uint32_t scripts() const { return map_.base.node_count; }

private:
    map_record map_;
};

// Covers the placements of `script` that matter: after the id, before it, not at all, empty, and
// given twice with the same name.
const char* const kScriptYaml =
    "rules:\n"
    "  - rule:\n"
    "      id: 1\n"
    "      script: a.php\n"
    "  - rule:\n"
    "      id: 2\n"
    "  - rule:\n"
    "      script: b.php\n"
    "      id: 3\n"
    "      action: BLOCK\n"
    "  - rule:\n"
    "      id: 4\n"
    "      script: ''\n"
    "  - rule:\n"
    "      id: 5\n"
    "      script: a.php\n"
    "      script: a.php\n"
    "      funcname: exec\n";

// Works on a vector from rules_of(), so it shows which rules stayed in the general list.
std::vector<int64_t> ids_of(const std::vector<rule_record*>& rules) {
    std::vector<int64_t> ids;
    for (const rule_record* r : rules) ids.push_back(r->id);
    return ids;
}

TEST(RulesCompiler, ScriptRulesAreFiledByScriptNameLastRuleFirst) {
    ScriptRules scripts;
    const Compiled built(kScriptYaml, scripts.get());
    // Filed rules leave the general list. Rule 4 stays, since an empty script name counts as none.
    EXPECT_EQ(ids_of(built.rules()), (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(scripts.scripts(), 2u);
    // Rule 5 was filed after rule 1 and so is the head. It names a.php twice but appears once:
    // repeating the same script is accepted and does not file the record again.
    EXPECT_EQ(scripts.ids("a.php"), (std::vector<int64_t>{5, 1}));
    EXPECT_EQ(scripts.ids("b.php"), (std::vector<int64_t>{3}));
    // Keys after `script` still go to the filed record, which stays on the heap.
    rule_record* b = scripts.head("b.php");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->action, RULE_ACTION_BLOCK);
    // The region holds only the general rules after a build; filed ones are still heap records
    // that ScriptRules has to release.
    EXPECT_FALSE(built.region().holds(b));
    EXPECT_EQ(funcs_of(scripts.head("a.php")), std::vector<std::string>{"exec"});

    // The caller copies them as it likes.
    Region region;
    // copy_rule takes the head alone as its source, and the copy has to bring the id and the
    // function names along.
    rule_record* copy = copy_rule(region.get(), scripts.head("a.php"), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->id, 5);
    EXPECT_EQ(funcs_of(copy), std::vector<std::string>{"exec"});
}

TEST(RulesCompiler, WithoutAScriptMapTheScriptKeyIsIgnored) {
    // No map is passed, so all five rules stay in the general list, in file order, and the result
    // can go into one region as usual.
    const Compiled built(kScriptYaml);
    EXPECT_EQ(ids_of(built.rules()), (std::vector<int64_t>{1, 2, 3, 4, 5}));

    ScriptRules scripts;
    TempDir dir;
    dir.write("rules.yaml", kScriptYaml);
    // The return value is null because there is no region, but the filed records must survive the
    // release of the general ones.
    EXPECT_EQ(make_detectors(dir.file("rules.yaml").c_str(), nullptr, scripts.get()), nullptr);
    EXPECT_EQ(scripts.ids("a.php"), (std::vector<int64_t>{5, 1}));
}

TEST(RulesCompilerTest, ARuleCannotBelongToTwoScripts) {
    // The id comes before the scripts in the YAML, so the message can name rule 8. The first
    // script stands and the second one is the error; compare rule 5 above, where both names are
    // equal.
    EXPECT_EQ(raised([&] { ScriptRules scripts;
            const Compiled built(one_rule({"id: 8", "script: a.php", "script: b.php"}), scripts.get()); }), "[0232] Something wrong on rules creation. Rule 8 is for script a.php, not for b.php\n");
}

// ---- repeatable builds -------------------------------------------------------------------------

// Byte ranges (offsets) that may differ between two builds: the copied
// study blocks, whose PCRE header may hold an address of the building
// process's heap.
using Ranges = std::vector<std::pair<size_t, size_t>>;

void add_study(Ranges* out, const Region& region, const void* study, uint64_t size) {
    // An expression may have been stored without a study block, and then there is nothing to
    // tolerate.
    if (study == nullptr) return;
    // An offset from the start of the region, not an address, so a range taken from one build can
    // be applied to the other.
    const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(study) - region.bytes());
    out->emplace_back(at, at + size);
}

// Visits each place where a rule can hold a study block, including the fp records behind its
// slots. A new compiled field has to be added here, or its study bytes could show up as
// unexplained differences.
Ranges study_ranges(const Region& region, rule_record* first) {
    Ranges ranges;
    for (rule_record* r : rules_of(first)) {
        add_study(&ranges, region, r->detection_study, r->detection_study_size);
        add_study(&ranges, region, r->check_buf.study, r->check_buf.study_size);
        add_study(&ranges, region, r->file_op_name.study, r->file_op_name.study_size);
        add_study(&ranges, region, r->file_op_content.study, r->file_op_content.study_size);
        add_study(&ranges, region, r->script_ext_study, r->script_ext_study_size);
        for (int32_t slot = 0; slot < r->fp_list.rule_count; ++slot) {
            for (rule_record* fp = fp_list_head(&r->fp_list, slot); fp != nullptr; fp = fp->next) {
                add_study(&ranges, region, fp->detection_study, fp->detection_study_size);
            }
        }
    }
    return ranges;
}

struct BuildDiff {
    size_t address_words = 0;         // words holding the same in-region offset
    std::vector<size_t> unexplained;  // offsets of any other differing byte
};

// Walks two regions of equal size: every difference must be an 8-byte word
// (at any alignment) that holds, in both, an address inside its own region
// at the same offset, or lie in a tolerated range.
BuildDiff compare_builds(const Region& a, const Region& b, const Ranges& tolerated) {
    BuildDiff diff;
    const size_t size = a.size();
    const auto base_a = reinterpret_cast<uintptr_t>(a.bytes());
    const auto base_b = reinterpret_cast<uintptr_t>(b.bytes());
    // Bytes below this offset are already accounted for. It keeps one address from being counted
    // again for each of its differing bytes.
    size_t consumed = 0;  // end of the last address word
    for (size_t i = 0; i < size; ++i) {
        if (i < consumed || a.bytes()[i] == b.bytes()[i]) continue;
        if (std::any_of(tolerated.begin(), tolerated.end(),
                        [&](const auto& r) { return i >= r.first && i < r.second; })) {
            continue;
        }
        bool explained = false;
        // The byte that differs need not be the first of its word, as the two addresses may agree
        // in their low bytes. So each start from i - 7 to i is tried, but none before `consumed`.
        // With i = 20 and consumed = 16 the starts are 16 to 20. The second condition keeps the
        // 8-byte read inside the region.
        for (size_t o = std::max(consumed, i >= 7 ? i - 7 : 0); o <= i && o + 8 <= size; ++o) {
            uint64_t wa = 0;
            uint64_t wb = 0;
            std::memcpy(&wa, a.bytes() + o, 8);
            std::memcpy(&wb, b.bytes() + o, 8);
            // `wa` must lie in the first region and `wb` at the same distance from its own base,
            // which also puts it inside the second. Testing wb >= base_b first keeps the
            // subtraction from wrapping around.
            if (wa >= base_a && wa < base_a + size && wb >= base_b && wa - base_a == wb - base_b) {
                ++diff.address_words;
                consumed = o + 8;
                explained = true;
                break;
            }
        }
        // Stray differences are collected and not reported at once, so the test can show how many
        // there are and where the first one lies.
        if (!explained) diff.unexplained.push_back(i);
    }
    return diff;
}

TEST(RulesCompiler, BuildsOfTheSameFileDifferOnlyInAddresses) {
    load_fp_rules();
    TempDir dir;
    dir.write("suspicious_files_list.web", "shell.php\nc99.php\nup.cgi\n");
    // Rule 1 uses nearly every kind of stored data: texts, studied expressions, a function map, a
    // danger set and an fp list. Rule 3 replaces a character by an expression that does not
    // compile, so a failed one is compared too.
    dir.write("rules.yaml",
              "rules:\n"
              "  - rule:\n"
              "      id: 1\n"
              "      description: 'eval of input'\n"
              "      detection: 'r:eval\\('\n"
              "      check_buf: 'r:base64_decode'\n"
              "      file_op_name: 's:.php'\n"
              "      file_op_content: 'r:<\\?php'\n"
              "      script_ext: 'r:\\.(php|inc)$'\n"
              "      check_ext: '.php'\n"
              "      funcname: 'eval, assert, exec, system, mail, fopen'\n"
              "      danger_files: web\n"
              "      check_fp_list: '3,5,4,3'\n"
              "      target: 'fpa_negative,before_execution_negative'\n"
              "      action: BLOCK\n"
              "  - rule:\n"
              "      id: 2\n"
              "      detection: 's:passthru'\n"
              "      check_block_excl: yes\n"
              "  - rule:\n"
              "      id: 3\n"
              "      detection: 'c:;'\n"
              "      detection: 'r:a('\n");
    const InDirectory in(dir.path());
    // The region has the same size as the others; building once more in it shows that a further
    // run asks for the same amount of memory.
    const Region sizing;
    const Region first;
    const Region second;
    // Two regions at the same address would hold equal pointers, and the comparison would prove
    // nothing about them.
    ASSERT_NE(first.bytes(), second.bytes());
    rule_record* sized = make_detectors("rules.yaml", sizing.get(), nullptr);
    rule_record* a = make_detectors("rules.yaml", first.get(), nullptr);
    rule_record* b = make_detectors("rules.yaml", second.get(), nullptr);
    ASSERT_EQ(rules_of(a).size(), 3u);
    ASSERT_EQ(rules_of(b).size(), 3u);
    // References are counted with their repeats: '3,5,4,3' makes four.
    EXPECT_EQ(a->fp_list.rule_count, 4);
    EXPECT_EQ(items_of(a->danger_files).size(), 3u);
    // The same requests, in the same order, at the same offsets.
    EXPECT_EQ(brp_summary_allocation_size(sizing.get()), brp_summary_allocation_size(first.get()));
    EXPECT_EQ(brp_get_inuse(first.get()), brp_get_inuse(second.get()));
    // Equal offsets of the first record are a quick sign that the allocations went the same way;
    // the bytewise comparison below goes through the rest.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(sized) - sizing.bytes(),
              reinterpret_cast<const unsigned char*>(a) - first.bytes());
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(a) - first.bytes(),
              reinterpret_cast<const unsigned char*>(b) - second.bytes());

    // Taking the ranges from one build is enough because the layouts agree, which the offsets
    // above have just checked.
    Ranges tolerated = study_ranges(first, a);
    const BuildDiff diff = compare_builds(first, second, tolerated);
    EXPECT_TRUE(diff.unexplained.empty()) << diff.unexplained.size() << " bytes differ, first at offset "
                                          << (diff.unexplained.empty() ? 0 : diff.unexplained.front());
    // The lists, maps, sets and texts are linked by addresses: they must show.
    EXPECT_GT(diff.address_words, 40u);
}

// ---- failures ---------------------------------------------------------------------------------

TEST(RulesCompilerTest, UnreadableOrMalformedFilesEndWithTheCompilersMessages) {
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        std::string regex;
    };
    const std::string scan = "^\\[0230\\] Something wrong on reading rules\\.yaml for the rules section, line ";
    // The line number is pinned where the error has a definite place: "id: a: b" is the fifth line
    // of its file, the tab and the "@" are on the third. The temporary directory's path varies, so
    // the missing file is matched with ".*".
    const std::vector<Case> cases = {
        {"missing", "", "^\\[0010\\] Failed to open file! .*/rules\\.yaml: No such file or directory\n$"},
        {"unclosed quote inside a rule", "rules:\n  - rule:\n      id: 1\n      detection: 'r:abc\n",
         scan + "[0-9]+: .+\n$"},
        {"tab indentation", "rules:\n  - rule:\n\t  id: 1\n", scan + "3: .+\n$"},
        {"mapping value inside a plain scalar after records",
         "rules:\n  - rule:\n      id: 1\n  - rule:\n      id: a: b\n", scan + "5: .+\n$"},
        {"reserved indicator", "rules:\n  - rule:\n      id: @1\n", scan + "3: .+\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.content.empty()) dir.write("rules.yaml", c.content);
        Region region;
        // Some of these files contain whole records before the error, so a half-read file must
        // raise as well and not return the rules read so far.
        EXPECT_TRUE(raised_matches([&] { (void)make_detectors(dir.file("rules.yaml").c_str(), region.get(), nullptr); }, c.regex));
    }
}

TEST(RulesCompilerTest, AParserThatCannotStartIsReportedBeforeAMissingFile) {
    TempDir dir;
    dir.write("rules.yaml", one_rule({"id: 1"}));
    // An existing and a missing file must give the same message, which shows that the parser
    // starts before the file is opened.
    for (const std::string& name : {std::string("rules.yaml"), std::string("missing.yaml")}) {
        SCOPED_TRACE(name);
        g_fail_parser_init = true;
        EXPECT_EQ(raised([&] { (void)make_detectors(dir.file(name).c_str(), nullptr, nullptr); }),
                  "[0009] Failed to initialize parser!\n");
        // Reset in each round, because the switch is global and would make the next parse in this
        // process fail.
        g_fail_parser_init = false;
    }
}

TEST(RulesCompilerTest, ARegionTooSmallForTheRulesEndsTheBuild) {
    TempDir dir;
    dir.write("rules.yaml", one_rule({"id: 1", "description: 'a rule that does not fit'"}));
    // The YAML is valid and is read in full; 600 bytes are too few for the copy that follows, so
    // the failure comes from storing the list and not from parsing.
    EXPECT_EQ(raised([&] { Region tiny(600);
            (void)make_detectors(dir.file("rules.yaml").c_str(), tiny.get(), nullptr); }), "[0027] Something wrong on copy rules list to storage\n");
}

// Out-of-memory paths, reached through the fault switches of the test-only
// tool build: mkbin's child dies in its first build with the compiler's
// message, and the parent reports the child's status.
TEST(RulesCompilerFaults, EveryOutOfMemoryPathHasItsMessage) {
    // Put before the rule in every case, so that references to number 3 resolve and the failure
    // comes from the chosen fault. Its entries stand before the rules key and therefore open no
    // rule records.
    const std::string fp_section =
        "fp_rules:\n"
        "  - fp_rule:\n"
        "      fp_id: 3\n"
        "      filename: login.php\n"
        "      detection: 'x'\n";
    struct Case {
        const char* fault;
        std::vector<std::string> lines;
        std::string message;
    };
    // Each fault is paired with the key that leads to its allocation. Most messages quote the raw
    // value: "r:ev" keeps its prefix, and for ' 3' the leading space is why two spaces stand
    // before the number.
    const std::vector<Case> cases = {
        {"rules-record-alloc", {"id: 1"}, "[0011] Something wrong with yaml generator. Not enough of memory\n"},
        {"rules-funcs-alloc",
         {"id: 1"},
         "[0012] Something wrong with yaml paser. Not enough of memory for rules function map creation\n"},
        {"rules-description-copy",
         {"description: 'some text'"},
         "[0013] Something wrong with yaml paser. Not enough of memory for some text\n"},
        {"rules-detection-copy",
         {"detection: 'r:ev'"},
         "[0014] Something wrong with yaml paser. Not enough of memory for copy for r:ev\n"},
        {"rules-regex-copy",
         {"detection: 'r:ev'"},
         "[0005] Something wrong with yaml paser. Not enough of memory for r:ev\n"},
        {"rules-text-copy",
         {"detection: 's:ev'"},
         "[0191] Something wrong with yaml paser. Not enough of memory for s:ev\n"},
        {"rules-bare-copy",
         {"detection: 'ev'"},
         "[0192] Something wrong with yaml paser. Not enough of memory for ev\n"},
        {"rules-check-copy",
         {"file_op_content: 's:ab'"},
         "[0015] Something wrong with yaml paser. Not enough of memory for s:ab\n"},
        {"rules-ext-copy",
         {"check_ext: '.php'"},
         "[0016] Something wrong with yaml paser. Not enough of memory for .php\n"},
        {"rules-script-ext-copy",
         {"script_ext: 'r:x'"},
         "[0017] Something wrong with yaml paser. Not enough of memory for r:x\n"},
        {"rules-funcs-set", {"funcname: exec"}, "[0018] Something wrong on functions list for rules creation\n"},
        {"rules-items-copy",
         {"funcname: 'exec, mail'"},
         "[0233] Something wrong with yaml paser. Not enough of memory for the items of exec, mail\n"},
        {"rules-fp-array", {"check_fp_list: ' 3'"}, "[0022] Failed to create fp_rules private array for  3!\n"},
        {"rules-fp-key-lost",
         {"check_fp_list: '3'"},
         "[0023] Something wrong with yaml generator. Can't find info for login.php, fp_rule 3\n"},
        {"rules-fp-record-alloc",
         {"check_fp_list: '3'"},
         "[0024] Something wrong with yaml generator. Not enough of memory for fp_rules\n"},
        {"rules-fp-detection-copy",
         {"check_fp_list: '3'"},
         "[0025] Something wrong with yaml paser. Not enough of memory for x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        dir.write("rules.yaml", fp_section + one_rule(c.lines));
        // The one-key rules are no complete rules: the builders see them
        // under the lenient switch.
        const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkbin"}, dir.path(),
                                      {std::string("ORVO_FAULT=") + c.fault, kLenientSources});
        EXPECT_EQ(r.status, 255);
        // Warnings are filtered out first, so that the remaining error output can be compared
        // whole.
        EXPECT_EQ(without_warnings(r.err), c.message);
        // The child's own message is the one message of the failure.
        EXPECT_EQ(r.out, "");
        // A failed build must not leave a rules file behind that a later step could take for a
        // good one.
        EXPECT_FALSE(dir.exists(".rules"));
    }
}

// Filing a rule under its script fails only when memory runs out; mksbins
// is the command that files rules.
TEST(RulesCompilerFaults, AScriptMapThatCannotTakeTheRuleEndsTheRun) {
    TempDir dir;
    // The script name is the only thing that makes this rule take the filing path; the id alone
    // would keep it in the general list.
    dir.write("rules.yaml", one_rule({"id: 1", "script: 'index.php'"}));
    const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mksbins", "rules.yaml"}, dir.path(),
                                  {"ORVO_FAULT=rules-script-file", kLenientSources});
    EXPECT_EQ(r.status, 255);
    // The message quotes the script and not the rule's id, since the entry that could not be made
    // is the one for index.php.
    EXPECT_EQ(without_warnings(r.err), "[0234] Something wrong on script rules list for index.php\n");
}

}  // namespace
