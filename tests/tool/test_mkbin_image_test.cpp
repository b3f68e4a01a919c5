// The image consistency test through the built make-storage: mkbin
// publishes ".rules" only when the restored image passes, and test checks a
// dumpfile against the sources as they are now, without the tables that
// only a region lets it rebuild.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "maps.h"
#include "region_alloc.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// Every test here but the one on the example sources starts from this text, builds an image from
// it and then edits one source or the image's input to see which numbered message the test gives.
// The edits are made by exact text through replaced(), so a changed fragment such as "[fopen,
// fwrite]" must be changed in the cases as well. The text classes exec under "e" and fopen under
// "f", which the lists of write_sources() and the checks on the func dict rely on.
const char kRulesYaml[] = R"(preffix:
  - e: [system, exec]
  - i: [include]
  - f: [fopen, fwrite]
danger:
  - d: [exec]
writeloggers:
  - fwrite
signs: 3
groups:
  - exec: [e]
fp_rules:
  - fp_rule:
      fp_id: 1
      filename: a.php
      detection: "abc"
      check_right: "abcd"
      check_wrong: "xabc"
rules_group:
  - group:
      group_id: 1
      group_name: one
      enabled: yes
rules:
  - rule:
      id: 10
      detection: "r:e"
      funcname: "exec"
      group_id: 1
      action: LOG
)";

// Changes the first occurrence only. A missing fragment fails the test instead of quietly leaving
// the good text in place, which would make a case test nothing; the unchanged text is still
// returned so that the caller can go on.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The lists agree with the default yaml: the function of the params line, exec, has a class there,
// and the RCE line has both of its bars. A caller may pass other yaml while the lists stay the
// same.
void write_sources(const TempDir& dir, const std::string& rules_yaml = kRulesYaml) {
    dir.write("rules.yaml", rules_yaml);
    dir.write("black_urls_list", "evil.example\n");
    dir.write("params_pattern_list", "exec: rce_patterns_list, log_check_list\n");
    dir.write("rce_patterns_list", "cmd|log|wget\\s\n");
    dir.write("exclude_files_list", "cache/a.php\n");
}

// Runs without the lenient switch, so the source check applies; tests that need refused sources to
// reach the build call run_tool themselves.
ToolResult tool(const TempDir& dir, const std::vector<std::string>& args) {
    return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path());
}

// The func dict of an image file as the test dumps it, in iteration order.
std::string func_dict_dump(const std::string& binfile) {
    // The restored image is one block that is released with free, hence the deleter. The record
    // and all strings read below lie inside it, so the text is copied into a std::string before
    // the block goes.
    std::unique_ptr<void, void (*)(void*)> image(brp_restore_dump(binfile.c_str(), ORVO_SCRAMBLE_KEY), &std::free);
    EXPECT_NE(image, nullptr) << binfile;
    if (image == nullptr) return {};
    auto* gd = static_cast<global_data_record*>(brp_get_pointer_with_number(image.get(), 0));
    std::string out;
    map_iter_t it = map_iter_();
    // The order is left as the map gives it. The result is compared byte for byte with what the
    // tool printed, so sorting it here would break the comparison.
    while (const char* key = map_next_(&gd->func_dict.base, &it)) {
        out += "Array --" + std::string(key) + "-- --> --" + static_cast<const char*>(map_value_(&it)) + "--\n";
    }
    return out;
}

// Ends in a space and no newline: the verdict is printed after it on the same line. A refused
// image therefore leaves exactly this text on stdout, while a good one adds "success" and the
// newline.
const std::string kIntegrityLine = "integrity test mmap .rulesdump file... ";

// ---- mkbin ---------------------------------------------------------------------

struct RefusedSources {
    const char* name;
    // Changes the good sources of the directory.
    void (*change)(const TempDir&);
    // The exact stderr text. An RCE message repeats the line with its own line end, so a line
    // written with "\n" gives two newlines at the end of the message, and "block|nc -e", written
    // without one, gives a single newline.
    std::string err;
    // The func dict of the refused image follows the message.
    bool dump;
};

class MkbinRefuses : public ::testing::TestWithParam<RefusedSources> {};

// Sources the builder accepts and the test refuses: the refused image stays
// behind as ".rules.raw", and ".rules" is never it. Some of them the source
// check refuses before any build; under the lenient switch the build and
// the image test see them as the readers read them.
TEST_P(MkbinRefuses, NoRulesAppearsAndAnOlderOneStays) {
    const RefusedSources& c = GetParam();
    TempDir dir;
    write_sources(dir);
    c.change(dir);
    // The first pass shows that a refused image creates no ".rules", the second that it does not
    // replace one that is already there. The sources are the same in both.
    for (const bool older : {false, true}) {
        if (older) dir.write(".rules", "older image");
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path(), {kLenientSources});
        EXPECT_EQ(r.status, 255) << older;
        EXPECT_EQ(r.out, "") << older;
        ASSERT_TRUE(dir.exists(".rules.raw")) << "the child wrote the image the test refused";
        // The expected dump is read from the image the tool has just refused, so it follows that
        // image's content and order instead of a fixed text. Warnings are filtered out first, as
        // the lenient run may print them besides the message.
        EXPECT_EQ(without_warnings(r.err), c.err + (c.dump ? func_dict_dump(dir.file(".rules.raw")) : "")) << older;
        if (older) {
            EXPECT_EQ(dir.read(".rules"), "older image");
        } else {
            EXPECT_FALSE(dir.exists(".rules"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ImageTest, MkbinRefuses,
    ::testing::Values(
        RefusedSources{"RceLineWithoutBars",
                       [](const TempDir& d) { d.write("rce_patterns_list", "cmd|log|wget\\s\ncat\\s+/etc/passwd\n"); },
                       "[0137] Something wrong on rce checking cat\\s+/etc/passwd\n\n", false},
        RefusedSources{"RceLineWithOneBar", [](const TempDir& d) { d.write("rce_patterns_list", "block|nc -e"); },
                       "[0138] Something wrong on rce checking block|nc -e\n", false},
        RefusedSources{"BlackUrlLineBeginningWithATab",
                       [](const TempDir& d) { d.write("black_urls_list", "evil.example\n\tbad.example\n"); },
                       "[0132] Something wrong on finding of bad.example, filename: 'black_urls_list'\n", false},
        RefusedSources{"ParamsLineForAFunctionWithoutClass",
                       [](const TempDir& d) { d.write("params_pattern_list", "mail: log_check_list\n"); },
                       "[0134] Something wrong on params checking mail\n", false},
        RefusedSources{"FuncDictWithoutFopen",
                       [](const TempDir& d) {
                           // fwrite keeps the letter "f" in use, so only the lookup of fopen
                           // itself can fail here.
                           d.write("rules.yaml", replaced(kRulesYaml, "[fopen, fwrite]", "[fwrite]"));
                       },
                       "[0147] Something wrong in STRING PREPARE_file\n", true},
        RefusedSources{"AFunctionUnderTwoPreffixLetters",
                       [](const TempDir& d) {
                           // exec now stands under both "e" and "f", while the func dict has one
                           // value for a key, so it cannot agree with both lists.
                           d.write("rules.yaml", replaced(kRulesYaml, "[fopen, fwrite]", "[fopen, fwrite, exec]"));
                       },
                       "[0141] Something wrong in STRING PREPARE\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MkbinImageTest, TestedImageIsPublishedAndPassesTestAsADumpfile) {
    TempDir dir;
    write_sources(dir);
    // The strict run must succeed in silence. This is the counterpart of the refusals above:
    // ".rules" appears and ".rules.raw" is gone.
    const ToolResult made = tool(dir, {"mkbin"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(dir.exists(".rules"));
    EXPECT_FALSE(dir.exists(".rules.raw"));
    // The test command maps a dumpfile and does not take the binfile, so ".rules" has to be
    // converted first.
    ASSERT_EQ(tool(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    const ToolResult tested = tool(dir, {"test", ".rulesdump"});
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, kIntegrityLine + "success\n");
    EXPECT_EQ(tested.err, "");
}

// ---- test on a dumpfile --------------------------------------------------------------

class TestCommand : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the bodies can rely on a
    // ".rulesdump" built from the good sources.
    void SetUp() override {
        write_sources(dir);
        const ToolResult made = tool(dir, {"mkbin"});
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        ASSERT_EQ(tool(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    }
    TempDir dir;
};

TEST_F(TestCommand, SourcesChangedAfterTheBuild) {
    struct Case {
        const char* file;
        const char* content;  // null removes the file
        const char* err;
    };
    // Each case spoils one file against an unchanged dumpfile. The two spoiled RCE lines that
    // follow a good one show that the check goes past the first line. In "cmd|block|wget\\s" the
    // pattern is still in the image and only the middle field differs from "log", which gives
    // [0139] and not the [0137] of an unknown pattern. The params case names one list where the
    // build saw two, so the flags stored for exec no longer match.
    const std::vector<Case> cases = {
        {"black_urls_list", "evil.example\n\tnew.example\n",
         "[0132] Something wrong on finding of new.example, filename: 'black_urls_list'\n"},
        {"rce_patterns_list", "cmd|log|wget\\s\ncat\\s+/etc/passwd\n",
         "[0137] Something wrong on rce checking cat\\s+/etc/passwd\n\n"},
        {"rce_patterns_list", "cmd|log|wget\\s\ncmd|curl\n", "[0138] Something wrong on rce checking cmd|curl\n\n"},
        {"rce_patterns_list", "cmd|block|wget\\s\n", "[0139] Something wrong on rce checking cmd|block|wget\\s\n\n"},
        {"exclude_files_list", "cache/a.php\nnew.php\n", "[0130] Something wrong on finding of new.php\n"},
        {"params_pattern_list", "exec: rce_patterns_list\n", "[0135] Something wrong on params value checking exec\n"},
        {"rules.yaml", nullptr, "[0029] Failed to open file! rules.yaml: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        // Read before the change, since one case removes the file; it is written back at the end
        // of the round so that each case differs from the build in one file only.
        const std::string before = dir.read(c.file);
        if (c.content != nullptr) {
            dir.write(c.file, c.content);
        } else {
            std::filesystem::remove(dir.file(c.file));
        }
        const ToolResult r = tool(dir, {"test", ".rulesdump"});
        EXPECT_EQ(r.status, 255) << c.err;
        // The header line without a verdict shows that the dumpfile was mapped and that the
        // comparison, not the mapping, failed.
        EXPECT_EQ(r.out, kIntegrityLine) << c.err;
        EXPECT_EQ(r.err, c.err);
        dir.write(c.file, before);
    }
    // The sources as built pass again.
    EXPECT_EQ(tool(dir, {"test", ".rulesdump"}).status, 0);
}

// Each change would end a test with a region (mkbin's parent) at its table.
TEST_F(TestCommand, YamlTablesAreNotComparedWithoutARegion) {
    // One edit for each table. In the last, the detection "abc" is no longer found in check_right
    // "ab", which only a comparison of the fp rules could notice.
    const std::vector<std::string> changed = {
        replaced(kRulesYaml, "  - i: [include]\n", "  - x: [include]\n"),
        replaced(kRulesYaml, "  - exec: [e]\n", "  - other: [e]\n"),
        replaced(kRulesYaml, "  - d: [exec]\n", "  - d: [exec, fopen]\n"),
        replaced(kRulesYaml, "  - fwrite\n", "  - fwrite\n  - system\n"),
        replaced(kRulesYaml, "signs: 3\n", "signs: 4\n"),
        replaced(kRulesYaml, "check_right: \"abcd\"", "check_right: \"ab\""),
    };
    for (const std::string& yaml : changed) {
        // Each round overwrites the whole file with an edit of the good text, so the changes do
        // not add up and nothing has to be restored.
        dir.write("rules.yaml", yaml);
        const ToolResult tested = tool(dir, {"test", ".rulesdump"});
        EXPECT_EQ(tested.status, 0) << yaml << tested.err;
        EXPECT_EQ(tested.out, kIntegrityLine + "success\n");
        EXPECT_EQ(tested.err, "");
    }
}

TEST(MkbinImageTest, TestOfADumpfileWithoutFopenDumpsTheFuncDict) {
    // Only an image that mkbin refused lacks fopen; its ".rules.raw" stays.
    // The lenient switch lets the build past the source check, which
    // refuses such a preffix before anything is built.
    TempDir dir;
    write_sources(dir, replaced(kRulesYaml, "[fopen, fwrite]", "[fwrite]"));
    ASSERT_EQ(run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path(), {kLenientSources}).status, 255);
    // mkdump converts a refused image as readily as a published one, since it does not run the
    // image test; this is how such a dumpfile can exist at all.
    ASSERT_EQ(tool(dir, {"mkdump", ".rules.raw", ".rulesdump"}).status, 0);
    const std::string err = "[0147] Something wrong in STRING PREPARE_file\n" + func_dict_dump(dir.file(".rules.raw"));
    // Guards the comparison below: had the restore failed or the dict been empty, the expected
    // text would lack its dump. The entry of system ends in 0 because no params line names it.
    ASSERT_NE(err.find("Array --system-- --> --es0--\n"), std::string::npos) << err;
    const ToolResult r = tool(dir, {"test", ".rulesdump"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kIntegrityLine);
    EXPECT_EQ(r.err, err);
    // The quick test compares nothing.
    EXPECT_EQ(tool(dir, {"qtest", ".rulesdump"}).status, 0);
}

TEST(MkbinImageTest, TheExampleSourcesPass) {
    TempDir dir;
    std::filesystem::copy(EXAMPLES_DIR, dir.path(), std::filesystem::copy_options::recursive);
    // The copied directory may hold outputs of an earlier build. They are removed so that only
    // files made by this run are tested; removing a file that is not there is no error.
    for (const char* stale : {".rules", ".rules.raw", ".rulesdump"}) std::filesystem::remove(dir.file(stale));
    const ToolResult made = tool(dir, {"mkbin"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_EQ(tool(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    const ToolResult tested = tool(dir, {"test", ".rulesdump"});
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, kIntegrityLine + "success\n");
}

}  // namespace
