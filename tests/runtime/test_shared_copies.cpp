// Rules that name the same suspicious-file lists, or the same functions,
// share one copy of their set or function map in the image the tool
// publishes: the binfile and its dumpfile keep the sharing, the load walk
// accepts it although the shared set and map are far larger than the rules
// that reach them, and every rule still fires on the files of its own lists
// only, whichever file is loaded.
#include <gtest/gtest.h>

#include <cstring>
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

class SharedCopiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("rules.yaml", rules_yaml());
        dir_.write("suspicious_files_list.web", "shell.php\nup.cgi\n");
        std::string big;
        for (int i = 0; i < kBigEntries; ++i) big += "dir" + std::to_string(i) + "/f" + std::to_string(i) + ".phtml\n";
        dir_.write("suspicious_files_list.big", big);
        dir_.write(".orvo-lock", "");
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir_.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(orvo_set_root_dir(dir_.path().c_str()), 0);
    }
    void TearDown() override {
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }

    // The loaded rules share three item arrays (web; web with big, named
    // in either order; big) and one function map.
    static void expect_shared() {
        const global_data_record* gd = orvo_get_global_data();
        ASSERT_NE(gd, nullptr);
        std::set<const void*> arrays, maps;
        size_t rules = 0;
        for (auto* r = static_cast<const rule_record*>(gd->rules); r != nullptr; r = r->next, ++rules) {
            EXPECT_GT(r->danger_files.count, 0u) << r->id;
            arrays.insert(r->danger_files.items);
            maps.insert(r->funcs);
        }
        EXPECT_EQ(rules, 4u + kBigRules);
        EXPECT_EQ(arrays.size(), 3u);
        EXPECT_EQ(maps.size(), 1u);
    }

    static int32_t judge(const std::string& param, const char* history) {
        orvo_set_cur_php_fname("/var/www/html/index.php", nullptr, 0);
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

    static void expect_verdicts() {
        struct Case {
            const char* param;
            const char* history;
            int32_t rule;
        };
        const Case cases[] = {
            {"/var/www/html/shell.php", "f|", 701},   {"/var/www/html/notes.txt", "f|", 0},
            {"/srv/dir7/f7.phtml", "f|", 0},          {"/srv/dir7/f7.phtml", "g|", 702},
            {"/var/www/html/up.cgi", "g|", 702},      {"/var/www/html/up.cgi", "h|", 703},
            {"/srv/dir2999/f2999.phtml", "j|", 704},  {"/srv/dir12/f12.phtml", "k|", kFirstBigRule},
            {"/var/www/html/shell.php", "k|", 0},     {"/srv/dir12/f13.phtml", "k|", 0},
        };
        for (const Case& c : cases) EXPECT_EQ(judge(c.param, c.history), c.rule) << c.param << ' ' << c.history;
    }

    TempDir dir_;
};

TEST_F(SharedCopiesTest, BinfileAndDumpfileShareEachSetAndMapAndJudgeAlike) {
    const std::string binfile = dir_.file(".rules");
    const orvo_load_options from_binfile{binfile.c_str(), nullptr};
    ASSERT_EQ(orvo_make_global_copy(&from_binfile), ORVO_LOAD_OK);
    EXPECT_NE(orvo::release_operation(), mmapdumpfile_free);
    expect_shared();
    expect_verdicts();
    orvo_free_global_copy();

    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkdump", ".rules", ".rulesdump"}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
    expect_shared();
    expect_verdicts();

    const ToolResult t = run_tool(MAKE_STORAGE_BIN, "make-storage", {"test", ".rulesdump"}, dir_.path());
    EXPECT_EQ(t.status, 0) << t.out << t.err;
}

}  // namespace
