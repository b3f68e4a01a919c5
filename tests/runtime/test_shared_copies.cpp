// Rules that name the same suspicious-file lists, functions or fp rules, or
// repeat an expression, share one copy of their set, function map, fp
// records or compiled expression in the image the tool publishes: the binfile and its
// dumpfile keep the sharing, the load walk accepts it although the shared
// blocks are far larger than the rules that reach them, and every rule
// still judges as its own source says, whichever file is loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "check_result.h"
#include "global_data.h"
#include "rule_set/rule_set_test_hooks.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "rule.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// Rules sharing "big" (thousands of entries, each rule a few hundred
// bytes): charged once per rule, the set alone would spend the load walk's
// budget many times over. Every rule lists the same functions, hundreds
// of them, which would do the same.
constexpr int kBigRules = 40;
constexpr int kBigEntries = 3000;
constexpr int kFirstBigRule = 800;
constexpr int kExtraFunctions = 600;

std::string funcname() {
    std::string names = "fopen";
    for (int i = 0; i < kExtraFunctions; ++i) names += ", not_hooked_" + std::to_string(i);
    return names;
}

std::string rules_yaml() {
    std::string y =
        "preffix:\n  - e: [system]\n  - i: [include]\n  - f: [fopen]\n"
        "rules_group:\n  - group:\n      group_id: 1\n      group_name: one\n      enabled: yes\n"
        "rules:\n";
    const std::string funcs = funcname();
    auto rule = [&y, &funcs](int id, const std::string& letter, const std::string& lists) {
        y += "  - rule:\n      id: " + std::to_string(id) + "\n      detection: \"r:" + letter +
             "\"\n      funcname: \"" + funcs + "\"\n      group_id: 1\n      action: LOG\n      danger_files: \"" +
             lists + "\"\n";
    };
    rule(701, "f", "web");
    rule(702, "g", "web, big");
    rule(703, "h", "web");
    rule(704, "j", " big , web");
    for (int i = 0; i < kBigRules; ++i) rule(kFirstBigRule + i, "k", "big");
    return y;
}

// Rules repeating three expressions whose compiled code (16 KB each) is
// far longer than their texts: a detection, a parameter check and the
// detection of the first of the fp rules they all list. Charged at every
// rule, the three would spend the load walk's budget many times over, and
// so would the records of the hundred fp rules every rule lists.
constexpr int kRepeatingRules = 60;
constexpr int kFirstRepeatingRule = 900;
constexpr int kListedFpRules = 100;

std::string repeating_yaml() {
    std::string y =
        "preffix:\n  - e: [system]\n  - i: [include]\n  - f: [fopen]\n"
        "fp_rules:\n  - fp_rule:\n      fp_id: 1\n      filename: index.php\n"
        "      detection: \"k\\\\||(?:[0-9]x){400}\"\n";
    std::string fp_ids = "1";
    for (int id = 2; id <= kListedFpRules; ++id) {
        y += "  - fp_rule:\n      fp_id: " + std::to_string(id) + "\n      filename: index.php\n      detection: \"never" +
             std::to_string(id) + "\"\n";
        fp_ids += "," + std::to_string(id);
    }
    y += "rules_group:\n  - group:\n      group_id: 1\n      group_name: one\n      enabled: yes\n"
         "rules:\n"
         "  - rule:\n      id: 899\n      detection: \"r:m\"\n      funcname: \"fopen\"\n      group_id: 1\n"
         "      action: LOG\n      check_buf: \"r:/etc/passwd\"\n";
    for (int i = 0; i < kRepeatingRules; ++i) {
        y += "  - rule:\n      id: " + std::to_string(kFirstRepeatingRule + i) +
             "\n      detection: \"r:k|(?:[a-z]\\\\d){400}\"\n      funcname: \"fopen\"\n      group_id: 1\n"
             "      action: LOG\n      check_buf: \"r:/etc/passwd|(?:[A-Z]\\\\d){400}\"\n"
             "      check_fp_list: \"" + fp_ids + "\"\n";
    }
    return y;
}

class SharedCopiesTest : public ::testing::Test {
protected:
    void TearDown() override {
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }

    // The sources (rules.yaml and list files by name), compiled by mkbin.
    void build(const std::string& yaml, const std::vector<std::pair<std::string, std::string>>& lists) {
        dir_.write("rules.yaml", yaml);
        for (const auto& [name, content] : lists) dir_.write(name, content);
        dir_.write(".orvo-lock", "");
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir_.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(orvo_set_root_dir(dir_.path().c_str()), 0);
    }

    // check on the loaded binfile, then on the loaded dumpfile that mkdump
    // makes of it, which the tool's test accepts too.
    void on_binfile_and_dumpfile(const std::function<void()>& check) {
        const std::string binfile = dir_.file(".rules");
        const orvo_load_options from_binfile{binfile.c_str(), nullptr};
        ASSERT_EQ(orvo_make_global_copy(&from_binfile), ORVO_LOAD_OK);
        EXPECT_NE(orvo::release_operation(), mmapdumpfile_free);
        check();
        orvo_free_global_copy();

        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkdump", ".rules", ".rulesdump"}, dir_.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
        check();

        const ToolResult t = run_tool(MAKE_STORAGE_BIN, "make-storage", {"test", ".rulesdump"}, dir_.path());
        EXPECT_EQ(t.status, 0) << t.out << t.err;
    }

    static std::vector<const rule_record*> loaded_rules() {
        std::vector<const rule_record*> rules;
        const global_data_record* gd = orvo_get_global_data();
        EXPECT_NE(gd, nullptr);
        if (gd == nullptr) return rules;
        for (auto* r = static_cast<const rule_record*>(gd->rules); r != nullptr; r = r->next) rules.push_back(r);
        return rules;
    }

    // The loaded rules share three item arrays (web; web with big, named
    // in either order; big) and one function map.
    static void expect_shared_sets() {
        std::set<const void*> arrays, maps;
        const auto rules = loaded_rules();
        for (const rule_record* r : rules) {
            EXPECT_GT(r->danger_files.count, 0u) << r->id;
            arrays.insert(r->danger_files.items);
            maps.insert(r->funcs);
        }
        EXPECT_EQ(rules.size(), 4u + kBigRules);
        EXPECT_EQ(arrays.size(), 3u);
        EXPECT_EQ(maps.size(), 1u);
    }

    static int32_t judge(const std::string& param, const char* history, const char* script = "/var/www/html/index.php") {
        orvo_set_cur_php_fname(script, nullptr, 0);
        orvo_free_func_params_new();
        orvo_add_func_param_new(param.c_str(), param.size());
        char subject[8];
        std::strcpy(subject, history);
        orvo_check_result r{};
        orvo_check_chain(nullptr, &r, 0, "fopen", subject, std::strlen(subject), 0, 0);
        orvo_free_func_params_new();
        orvo_reset_cur_php_fname();
        return r.matched != 0 ? r.rule_id : 0;
    }

    struct Verdict {
        const char* param;
        const char* history;
        int32_t rule;
        const char* script = "/var/www/html/index.php";
    };
    static void expect_verdicts(const std::vector<Verdict>& cases) {
        for (const Verdict& c : cases)
            EXPECT_EQ(judge(c.param, c.history, c.script), c.rule) << c.param << ' ' << c.history << ' ' << c.script;
    }

    static void expect_set_verdicts() {
        expect_verdicts({
            {"/var/www/html/shell.php", "f|", 701},   {"/var/www/html/notes.txt", "f|", 0},
            {"/srv/dir7/f7.phtml", "f|", 0},          {"/srv/dir7/f7.phtml", "g|", 702},
            {"/var/www/html/up.cgi", "g|", 702},      {"/var/www/html/up.cgi", "h|", 703},
            {"/srv/dir2999/f2999.phtml", "j|", 704},  {"/srv/dir12/f12.phtml", "k|", kFirstBigRule},
            {"/var/www/html/shell.php", "k|", 0},     {"/srv/dir12/f13.phtml", "k|", 0},
        });
    }

    TempDir dir_;
};

TEST_F(SharedCopiesTest, BinfileAndDumpfileShareEachSetAndMapAndJudgeAlike) {
    std::string big;
    for (int i = 0; i < kBigEntries; ++i) big += "dir" + std::to_string(i) + "/f" + std::to_string(i) + ".phtml\n";
    ASSERT_NO_FATAL_FAILURE(
        build(rules_yaml(), {{"suspicious_files_list.web", "shell.php\nup.cgi\n"}, {"suspicious_files_list.big", big}}));
    on_binfile_and_dumpfile([] {
        expect_shared_sets();
        expect_set_verdicts();
    });
}

TEST_F(SharedCopiesTest, RulesRepeatingAnExpressionShareItsBlocksAndJudgeAlike) {
    ASSERT_NO_FATAL_FAILURE(build(repeating_yaml(), {}));
    on_binfile_and_dumpfile([] {
        const auto rules = loaded_rules();
        ASSERT_EQ(rules.size(), 1u + kRepeatingRules);
        std::set<const void*> detections, checks, heads, fp_records, heavy_fp_codes, heavy_fp_studies;
        for (const rule_record* r : rules) {
            detections.insert(r->detection_code);
            checks.insert(r->check_buf.code);
            if (r->id == 899) continue;
            ASSERT_EQ(r->fp_list.rule_count, kListedFpRules) << r->id;
            heads.insert(fp_list_head(&r->fp_list, 0));
            for (const rule_record* fp = fp_list_head(&r->fp_list, 0); fp != nullptr; fp = fp->next) {
                fp_records.insert(fp);
                if (fp->detection[0] == 'k') {
                    heavy_fp_codes.insert(fp->detection_code);
                    heavy_fp_studies.insert(fp->detection_study);
                }
            }
        }
        // Rule 899's own and the one the others repeat.
        EXPECT_EQ(detections.size(), 2u);
        EXPECT_EQ(checks.size(), 2u);
        // One chain of the hundred records for every repeating rule.
        EXPECT_EQ(heads.size(), 1u);
        EXPECT_EQ(fp_records.size(), static_cast<size_t>(kListedFpRules));
        EXPECT_EQ(heavy_fp_codes.size(), 1u);
        EXPECT_EQ(heavy_fp_studies.size(), 1u);
        EXPECT_EQ(heavy_fp_studies.count(nullptr), 0u);
        expect_verdicts({
            {"/etc/passwd", "m|", 899},
            {"/etc/passwd", "k|", kFirstRepeatingRule, "/var/www/html/other.php"},
            {"/tmp/x", "k|", 0, "/var/www/html/other.php"},
            {"/tmp/A1B2", "k|", 0, "/var/www/html/other.php"},
            // The fp rule clears every repeating rule in index.php.
            {"/etc/passwd", "k|", 0},
            {"/etc/passwd", "g|", 0, "/var/www/html/other.php"},
        });
    });
}

}  // namespace
