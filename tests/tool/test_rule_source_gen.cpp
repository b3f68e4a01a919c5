// The generator of rule-source directories: what it writes is a directory
// that mkbin publishes and test accepts, byte for byte the same for the same
// seed, with samples that agree with their expressions and list files
// whose entries the readers keep.

#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "list_files.h"
#include "rules_compiler.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "yaml_walk.h"

#include "rule_source_gen.h"

namespace {

// Options not set here keep the defaults of RuleSourceOptions; a test that needs other list sizes
// changes the returned struct before it generates anything.
RuleSourceOptions options_of(size_t rules, uint64_t seed) {
    RuleSourceOptions o;
    o.rules = rules;
    o.seed = seed;
    o.list_lines = 60;
    return o;
}

// Uses EXPECT, since a gtest ASSERT cannot stand in a function that returns a value. A failed
// write is therefore recorded, but the calling test runs on with whatever the directory holds.
std::string make_sources(const TempDir& dir, const RuleSourceOptions& o, RuleSourceSummary* summary = nullptr) {
    std::string error;
    EXPECT_EQ(write_rule_source_dir(dir.path(), o, summary, &error), 0) << error;
    return error;
}

ToolResult tool(const TempDir& dir, const std::vector<std::string>& args) {
    return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path());
}

TEST(RuleSourceGen, TwoHundredRulesBuildDumpAndTest) {
    TempDir dir;
    RuleSourceSummary summary;
    make_sources(dir, options_of(200, 7), &summary);
    EXPECT_EQ(summary.rules, 200u);

    // The three commands form a chain: mkbin leaves .rules, mkdump turns it into .rulesdump, and
    // test reads that. The first two are asserted because the next command needs their output
    // file.
    const ToolResult built = tool(dir, {"mkbin"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_EQ(built.err, "");
    ASSERT_TRUE(dir.exists(".rules"));
    EXPECT_GT(std::filesystem::file_size(dir.file(".rules")), 0u);
    // Publishing renames the raw image rather than copying it, so a successful run leaves no raw
    // name behind.
    EXPECT_FALSE(dir.exists(".rules.raw"));

    const ToolResult dumped = tool(dir, {"mkdump", ".rules", ".rulesdump"});
    ASSERT_EQ(dumped.status, 0) << dumped.out << dumped.err;
    const ToolResult tested = tool(dir, {"test", ".rulesdump"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
}

// Every name the directory holds, with its bytes.
std::map<std::string, std::string> contents(const TempDir& dir) {
    // A sorted map makes two directories comparable, as directory_iterator gives names in no
    // specified order.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files[entry.path().filename().string()] = dir.read(entry.path().filename().string());
    return files;
}

TEST(RuleSourceGen, SameSeedSameBytesOtherSeedOtherRules) {
    TempDir a, b, c;
    make_sources(a, options_of(200, 42));
    make_sources(b, options_of(200, 42));
    make_sources(c, options_of(200, 43));
    const auto first = contents(a);
    EXPECT_EQ(first, contents(b));
    // Two empty directories would also compare equal. Six is the least a full set can hold:
    // rules.yaml, the black_urls, rce_patterns, params_pattern and exclude_files lists, and one
    // suspicious_files_list file.
    EXPECT_GE(first.size(), 6u);
    // The seed is used at all: another one gives other rules.
    EXPECT_NE(first.at("rules.yaml"), contents(c).at("rules.yaml"));
}

// One entry of the "rules" or "fp_rules" section as the file says it.
struct Entry {
    std::map<std::string, std::string> values;  // key -> last value
    // Filled for entries of "rules" only; it stays empty for "fp_rules", whose keys are kept just
    // in values.
    std::set<RuleKey> keys;                     // rule keys as the compiler names them
};

struct Sections {
    std::vector<Entry> rules, fp_rules;
};

// A plain reading of the generated file: top-level section keys, entry
// keys, and key/value pairs, through the same token walk the compiler uses.
Sections read_sections(const std::string& path) {
    Sections s;
    // Points at the vector being filled, or is null outside both sections, where keys and values
    // are dropped. It points into s, so s must outlive the walk.
    std::vector<Entry>* section = nullptr;
    std::string key;
    yaml_walk(path.c_str(), YamlReaderMessages{"init\n", "open\n", "scan %zu %s\n"}, [&](const YamlToken& t) {
        if (t.type != YAML_SCALAR_TOKEN) return true;
        const std::string text(t.scalar);
        if (t.key_expected) {
            if (text == "rules") section = &s.rules;
            if (text == "fp_rules") section = &s.fp_rules;
            if (text == "rules_group") section = nullptr;
            key = text;
            // This key opens a new entry and is not itself put in keys; its value still lands in
            // the new entry's values. Keys seen before the first entry are skipped, because back()
            // on an empty vector is undefined.
            if (section != nullptr && (text == "rule" || text == "fp_rule")) {
                section->emplace_back();
            } else if (section == &s.rules && !section->empty()) {
                section->back().keys.insert(rule_key(text));
            }
        } else if (section != nullptr && !section->empty()) {
            // A key with several scalars below it keeps just the last one, since each overwrites
            // the one before.
            section->back().values[key] = text;
        }
        return true;
    });
    return s;
}

// The match of the runtime: anchored, no start optimisation.
int match(const std::string& expression, const std::string& subject) {
    const char* err = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(expression.c_str(), 0, &err, &offset, nullptr);
    // A value apart from PCRE_ERROR_NOMATCH (-1), so an expression that does not compile cannot
    // pass for a sample that rightly fails to match.
    if (re == nullptr) return -100;
    // PCRE uses the last third as workspace, which leaves ten pairs: the whole match and nine
    // groups. An expression with more groups set would match yet return 0, and the callers'
    // "greater than 0" checks would fail.
    int ovector[30];
    const int rc = pcre_exec(re, nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                             PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
    pcre_free(re);
    return rc;
}

// The expression a rule's detection is matched with, as the compiler
// stores it; empty for the text and character forms.
std::string rule_expression(const std::string& detection) {
    if (detection.rfind("s:", 0) == 0 || detection.rfind("c:", 0) == 0) return {};
    const std::string e = detection.rfind("r:", 0) == 0 ? detection.substr(2) : detection;
    // Both "r:abc" and "abc" give "^abc", while "r:^abc" keeps its single caret. In "^a|b" the
    // caret binds only the first branch; PCRE_ANCHORED in match() holds the second to the start as
    // well.
    return e.rfind('^', 0) == 0 ? e : "^" + e;
}

TEST(RuleSourceGen, SamplesAgreeWithTheirExpressionsAndEveryKeyIsUsed) {
    TempDir dir;
    RuleSourceSummary summary;
    make_sources(dir, options_of(200, 11), &summary);
    const Sections s = read_sections(dir.file("rules.yaml"));
    ASSERT_EQ(s.rules.size(), 200u);
    ASSERT_EQ(s.fp_rules.size(), summary.fp_rules);

    std::set<RuleKey> used;
    std::set<std::string> forms;
    for (const Entry& r : s.rules) {
        used.insert(r.keys.begin(), r.keys.end());
        const std::string& detection = r.values.at("detection");
        // "r:^abc" adds "r:" here and "r:^" on the next line, while "abc" adds "none". The size
        // check keeps a one-character detection from being indexed past its text.
        forms.insert(detection.size() > 1 && detection[1] == ':' ? detection.substr(0, 2) : "none");
        if (detection.rfind("r:^", 0) == 0) forms.insert("r:^");
        const std::string expression = rule_expression(detection);
        if (expression.empty()) {
            // Text and character forms have no expression to try, so they must not carry a sample
            // either.
            EXPECT_EQ(r.values.count("check_right"), 0u) << detection;
            continue;
        }
        ASSERT_EQ(r.values.count("check_right"), 1u) << detection;
        EXPECT_GT(match(expression, r.values.at("check_right")), 0) << detection << " " << r.values.at("check_right");
        EXPECT_EQ(match(expression, r.values.at("check_wrong")), PCRE_ERROR_NOMATCH)
            << detection << " " << r.values.at("check_wrong");
    }
    for (const Entry& fp : s.fp_rules) {
        // Unlike in rules, the detection is matched as written, with no prefix removed and no
        // caret added.
        const std::string& detection = fp.values.at("detection");
        EXPECT_GT(match(detection, fp.values.at("check_right")), 0) << detection;
        EXPECT_EQ(match(detection, fp.values.at("check_wrong")), PCRE_ERROR_NOMATCH) << detection;
    }

    // Walks the enumerators by number, so id must stay the first rule key and target the last,
    // with no gaps between them.
    for (int k = static_cast<int>(RuleKey::id); k <= static_cast<int>(RuleKey::target); ++k)
        EXPECT_TRUE(used.count(static_cast<RuleKey>(k))) << "rule key number " << k << " never used";
    EXPECT_EQ(used.count(RuleKey::none), 0u) << "a key the compiler does not know";
    // Set equality works both ways: each form must occur among the 200 rules, and no other prefix
    // may.
    EXPECT_EQ(forms, (std::set<std::string>{"r:", "r:^", "s:", "c:", "none"}));
}

// Entries of suspicious-file lists read into one list, as a rule naming
// their groups reads them, that the reader keeps.
size_t kept_entries(const std::vector<std::string>& paths) {
    // The list is shared by the whole process, so it is emptied before reading, to drop leftovers,
    // and again after counting.
    free_susp_list();
    for (const std::string& path : paths) add_susp_file_to_list(path.c_str());
    size_t n = 0;
    for (const susp_node* p = susp_list_head(); p != nullptr; p = p->next) ++n;
    free_susp_list();
    return n;
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(RuleSourceGen, ListSizesAndSuspiciousGroupsFollowTheOptions) {
    struct Case {
        // kRuleSourceListLines in either of the next two fields means "same as list_lines". The
        // largest size_t in max_danger sets no effective cap, and danger_rules is the expected
        // count.
        size_t list_lines, exclude_lines, suspicious_lines, groups, max_danger, danger_rules;
    };
    // Of 120 rules, the seven numbered 8 + 16k carry danger_files unless capped.
    const Case cases[] = {
        {25, kRuleSourceListLines, kRuleSourceListLines, 4, static_cast<size_t>(-1), 7},
        {10, 300, 500, 1, 1, 1},
        {0, 40, 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suspicious_lines);
        // A new directory for each case, so group files of an earlier case with more groups are
        // not counted.
        TempDir dir;
        RuleSourceOptions o = options_of(120, 5);
        o.list_lines = c.list_lines;
        o.exclude_files_lines = c.exclude_lines;
        o.suspicious_lines = c.suspicious_lines;
        o.suspicious_groups = c.groups;
        o.max_danger_files_rules = c.max_danger;
        make_sources(dir, o);
        const size_t exclude = c.exclude_lines == kRuleSourceListLines ? c.list_lines : c.exclude_lines;
        const size_t suspicious = c.suspicious_lines == kRuleSourceListLines ? c.list_lines : c.suspicious_lines;

        EXPECT_EQ(lines(dir.read("black_urls_list")), c.list_lines);
        EXPECT_EQ(lines(dir.read("rce_patterns_list")), c.list_lines);
        EXPECT_EQ(lines(dir.read("params_pattern_list")), c.list_lines);
        // No entry is a suffix of another, so the readers keep every one.
        EXPECT_EQ(kept_entries({dir.file("exclude_files_list")}), exclude);
        std::vector<std::string> susp_files;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("suspicious_files_list.", 0) != 0) continue;
            susp_files.push_back(entry.path().string());
            EXPECT_EQ(kept_entries({susp_files.back()}), suspicious) << name;
        }
        // Files are counted even when they hold nothing: the last case expects two groups with no
        // entries.
        EXPECT_EQ(susp_files.size(), c.groups);
        // Reading all groups together also shows that entries do not swallow each other across
        // files: the first case must keep 25 * 4 = 100.
        EXPECT_EQ(kept_entries(susp_files), suspicious * c.groups);

        size_t danger_rules = 0;
        for (const Entry& r : read_sections(dir.file("rules.yaml")).rules)
            danger_rules += r.keys.count(RuleKey::danger_files);
        EXPECT_EQ(danger_rules, c.danger_rules);

        const ToolResult built = tool(dir, {"mkbin"});
        EXPECT_EQ(built.status, 0) << built.out << built.err;
    }
}

TEST(RuleSourceGen, RefusesWhatItCannotWrite) {
    std::string error;
    RuleSourceOptions o = options_of(10, 1);
    EXPECT_EQ(write_rule_source_dir("/nonexistent-dir/for/sure", o, nullptr, &error), -1);
    EXPECT_NE(error.find("/nonexistent-dir/for/sure"), std::string::npos) << error;
    TempDir dir;
    // Zero groups must be refused before rules.yaml is written, so a bad option leaves no
    // half-made source directory that looks usable.
    o.suspicious_groups = 0;
    EXPECT_EQ(write_rule_source_dir(dir.path(), o, nullptr, &error), -1);
    EXPECT_FALSE(dir.exists("rules.yaml"));
}

}  // namespace
