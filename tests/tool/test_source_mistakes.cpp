// Mistakes in the rule sources refused before anything is published: each
// one, made in a small set of sources that otherwise builds, ends mkbin (or
// mksbins) with its one numbered message, file:line:column and the rule,
// fp rule or group, and status 255; an older image stays as it was. Under
// the lenient switch the same mistake is a warning and the image is
// published as the readers read it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "region_alloc.h"
#include "rule.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// Sources in which every section, key and list line is as the readers
// recognise it.
const std::string kRules =
    "preffix:\n"                        // 1
    "  - e: [system, exec]\n"           // 2
    "  - i: [include]\n"                // 3
    "  - f: [fopen]\n"                  // 4
    "fp_rules:\n"                       // 5
    "  - fp_rule:\n"                    // 6
    "      fp_id: 1\n"                  // 7
    "      filename: a.php\n"           // 8
    "      detection: \"e\\\\|\"\n"     // 9
    "rules_group:\n"                    // 10
    "  - group:\n"                      // 11
    "      group_id: 1\n"               // 12
    "      group_name: main\n"          // 13
    "      enabled: yes\n"              // 14
    "rules:\n"                          // 15
    "  - rule:\n"                       // 16
    "      id: 10\n"                    // 17
    "      detection: \"r:e\\\\|\"\n"   // 18
    "      check_right: \"e|f|\"\n"     // 19
    "      funcname: system\n"          // 20
    "      danger_files: up\n"          // 21
    "      group_id: 1\n"               // 22
    "      action: BLOCK\n";            // 23

// A source for mksbins, which is given its name on the command line. It has no preffix or group of
// its own, and its rule id 9001 differs from the 10 in kRules, so a message that says rule 9001
// can only be about this text.
const std::string kScriptRules =
    "rules:\n"
    "  - rule:\n"
    "      id: 9001\n"
    "      detection: \"r:e\\\\|\"\n"
    "      funcname: exec\n"
    "      action: LOG\n"
    "      script: wp-cron.php\n";

// Rows of kMistakes use this name both as the file to change and as the sign that mksbins has to
// be run instead of mkbin, so a script rule row must use exactly this text.
constexpr const char* kScriptFile = "host_rules.yaml";

// Writes the whole set that builds without a message; a test calls this first and then overwrites
// the one file it changes. The files depend on one another: danger_files in kRules needs the list
// file with the suffix up, and the function in params_pattern_list needs a class in preffix.
void write_sources(const TempDir& dir) {
    dir.write("rules.yaml", kRules);
    dir.write(kScriptFile, kScriptRules);
    // One line of the form kind|action|pattern. After C++ unescaping the file holds .*\bwget\s
    // with single backslashes, since a list file has no YAML quoting to undo. The Rce rows cut
    // this line up by its literal pieces, so changing it means changing their from texts too.
    dir.write("rce_patterns_list", "cmd|block|.*\\bwget\\s\n");
    // The function must stay one that preffix lists, because the row ParamsFunctionWithoutClass
    // shows that an unlisted one is refused. No file black_urls_list is written here, and the test
    // without a mistake still expects an empty standard error.
    dir.write("params_pattern_list", "system: rce_patterns_list, black_urls_list\n");
    // The suffix is the value of danger_files in rule 10. Without this file the sources would
    // already hold the mistake of the row ListThatDoesNotExist, and no test here could start from
    // a silent build.
    dir.write("suspicious_files_list.up", ".php\n");
}

// One edit to one source file together with the message it must cause. The edit is made at the
// first occurrence of from, while the place in the message is worked out from the last occurrence
// of at in the edited text. A new row has to be checked against both directions of search.
struct Mistake {
    const char* name;
    const char* file;  // rules.yaml, host_rules.yaml (mksbins) or a list file
    // Only the first occurrence of from is replaced, so it must be long enough to single out its
    // target. GroupThatDoesNotExist takes in the start of the next line, because group_id: 1
    // stands first in rules_group and only then in rule 10. An empty to deletes the text; to add
    // lines, to has to repeat from.
    std::string from, to;
    // The message points at the last occurrence of `at` in the changed
    // file, `skip` characters on.
    std::string at;
    // Moves from a text that is easy to find to the character the message points at. For
    // DuplicateRuleId, at is "id: 10" and skip is 4, which steps over the key and the blank to the
    // value: column 7 becomes column 11.
    size_t skip;
    // Kept as text because the tool prints four digits with leading zeros, as in 0293. The
    // brackets around it are added when the expected message is put together.
    const char* number;
    std::string text;  // what follows "FILE:LINE:COLUMN: ", up to its end or to the list of names
};

const std::string kBlock = "      action: BLOCK\n";
// The r: keeps this from matching the detection of the fp rule, which stands earlier in kRules.
// C++ turns the four backslashes into two in the file and YAML reads those as one, so the
// expression is e\| and matches an e followed by a literal bar.
const std::string kRuleDetection = "      detection: \"r:e\\\\|\"\n";
const std::string kRulesKey = "\nrules:\n";

const std::vector<Mistake> kMistakes = {
    // Keys that no reader recognises.
    {"RuleKey", "rules.yaml", kBlock, "      acton: BLOCK\n", "acton", 0, "0293",
     "unknown key \"acton\" in rule 10 (a rule has id, description, detection"},
    {"RuleFunctionKey", "rules.yaml", "funcname:", "funcnme:", "funcnme", 0, "0293",
     "unknown key \"funcnme\" in rule 10 ("},
    {"ScriptRuleKey", kScriptFile, "script:", "scirpt:", "scirpt", 0, "0293",
     "unknown key \"scirpt\" in rule 9001 ("},
    {"FpRuleKey", "rules.yaml", "      fp_id: 1\n", "      fp_id: 1\n      comment: x\n", "comment", 0, "0293",
     "unknown key \"comment\" in fp rule 1 (an fp rule has fp_id, filename, detection, check_right and "
     "check_wrong)"},
    {"GroupKey", "rules.yaml", "group_name:", "group_nme:", "group_nme", 0, "0293",
     "unknown key \"group_nme\" in group 1 (a group has group_id, group_name, app_name_id and enabled)"},
    {"Section", "rules.yaml", "preffix:\n", "sings: 1\npreffix:\n", "sings", 0, "0290",
     "unknown section \"sings\" (the sections are preffix, danger"},
    // Sections where the readers would take the wrong tokens for theirs.
    {"SectionAfterRules", "rules.yaml", kBlock, kBlock + "writeloggers:\n  - fopen\n", "writeloggers", 0, "0291",
     "section \"writeloggers\" is out of place: it comes after \"rules\", which must be the last section"},
    {"SectionBetweenGroupsAndRules", "rules.yaml", kRulesKey, "\nsigns: 1" + kRulesKey, "signs", 0, "0291",
     "section \"signs\" is out of place: it comes between \"rules_group\" and \"rules\""},
    {"PreffixAsAMapping", "rules.yaml", "  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n",
     "  e: [system, exec]\n  i: [include]\n  f: [fopen]\n", "preffix", 0, "0292",
     "section \"preffix\" must be an indented block sequence of one-key mappings with flow lists, as \"  - e: "
     "[exec, system]\""},
    {"DangerAsAPlainList", "rules.yaml", "fp_rules:\n", "danger:\n  - exec\n  - system\nfp_rules:\n", "danger:\n", 0,
     "0292", "section \"danger\" must be an indented block sequence of one-key mappings"},
    // Functions every rule set must hook, which the image test would refuse
    // without a place.
    {"PreffixWithoutFopen", "rules.yaml", "  - f: [fopen]\n", "", "preffix", 0, "0315",
     "preffix gives \"fopen\" no class; a rule set must hook system, include and fopen"},
    {"NoPreffix", "rules.yaml", "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n", "",
     "fp_rules", 0, "0316", "there is no section \"preffix\"; a rule set must hook system, include and fopen"},
    // Names with two classes or two labels, which the image test would refuse
    // with a dump of the table.
    {"FunctionUnderTwoClasses", "rules.yaml", "  - f: [fopen]\n", "  - f: [fopen, exec]\n", "exec]", 0, "0318",
     "preffix lists \"exec\" under \"f\" and, at line 2, under \"e\": a function has one class"},
    {"LetterUnderTwoLabels", "rules.yaml", "fp_rules:\n", "groups:\n  - exec: [e]\n  - shell: [e]\nfp_rules:\n", "[e]", 1,
     "0318", "groups lists \"e\" under \"shell\" and, at line 6, under \"exec\": a class letter has one label"},
    // Identifiers.
    {"DuplicateRuleId", "rules.yaml", kBlock,
     kBlock + "  - rule:\n      id: 10\n" + kRuleDetection + "      group_id: 1\n      action: LOG\n", "id: 10", 4,
     "0294", "rule id 10 is given twice (first at line 17)"},
    {"DuplicateFpId", "rules.yaml", "rules_group:\n",
     "  - fp_rule:\n      fp_id: 1\n      filename: b.php\n      detection: x\nrules_group:\n", "fp_id: 1", 7,
     "0294", "fp_id 1 is given twice (first at line 7)"},
    {"DuplicateGroupId", "rules.yaml", kRulesKey, "\n  - group:\n      group_id: 1\n      group_name: b" + kRulesKey,
     "group_id: 1\n      group_name: b", 10, "0294", "group_id 1 is given twice (first at line 12)"},
    {"MissingRuleId", "rules.yaml", "      id: 10\n", "", "rule:", 0, "0295", "the rule at line 16 has no id"},
    {"ZeroRuleId", "rules.yaml", "id: 10", "id: 0", "id: 0", 4, "0296",
     "the rule at line 16: id must be a whole number above 0, not \"0\""},
    {"NegativeRuleId", "rules.yaml", "id: 10", "id: -5", "id: -5", 4, "0296",
     "the rule at line 16: id must be a whole number above 0, not \"-5\""},
    {"RuleIdNotANumber", "rules.yaml", "id: 10", "id: ten", "id: ten", 4, "0296",
     "the rule at line 16: id must be a whole number above 0, not \"ten\""},
    {"FpIdNotANumber", "rules.yaml", "fp_id: 1", "fp_id: one", "fp_id: one", 7, "0296",
     "the fp rule at line 6: fp_id must be a whole number above 0, not \"one\""},
    {"GroupIdNotANumber", "rules.yaml", kRulesKey, "\n  - group:\n      group_id: x" + kRulesKey, "group_id: x", 10,
     "0296", "the group at line 15: group_id must be a whole number, not \"x\""},
    // Numbers the section readers convert whole, and refuse without a place.
    {"SignsNotANumber", "rules.yaml", "fp_rules:\n", "signs: 0x2026x\nfp_rules:\n", "0x2026x", 0, "0296",
     "section \"signs\": the value must be a number (decimal, 0x hexadecimal or 0 octal), not \"0x2026x\""},
    {"AppNameIdNotANumber", "rules.yaml", "      enabled: yes\n", "      app_name_id: web\n      enabled: yes\n",
     "web", 0, "0296",
     "group 1: app_name_id must be a number (decimal, 0x hexadecimal or 0 octal), not \"web\""},
    // Rules that never fire or fire as another rule.
    {"NoDetection", "rules.yaml", kRuleDetection + "      check_right: \"e|f|\"\n", "", "rule:", 0, "0295",
     "rule 10 has no detection"},
    {"UnknownAction", "rules.yaml", "BLOCK", "BLOK", "BLOK", 0, "0297",
     "rule 10: action \"BLOK\" is none of LOG, BLOCK, KILL or no_action"},
    {"MisspeltSwitch", "rules.yaml", kBlock, kBlock + "      check_block: yse\n", "yse", 0, "0297",
     "rule 10: check_block \"yse\" is none of yes, true, no, false or a number"},
    {"LevelNotANumber", "rules.yaml", kBlock, kBlock + "      level: high\n", "high", 0, "0296",
     "rule 10: level must be a whole number, not \"high\""},
    {"GroupThatDoesNotExist", "rules.yaml", "      group_id: 1\n      action", "      group_id: 2\n      action",
     "2\n      action", 0, "0309", "rule 10: group_id 2 names no group of rules_group"},
    {"FpRuleThatDoesNotExist", "rules.yaml", kBlock, kBlock + "      check_fp_list: 7\n", "7", 0, "0310",
     "rule 10: check_fp_list names fp rule 7, which fp_rules does not define"},
    {"FpListItemNotANumber", "rules.yaml", kBlock, kBlock + "      check_fp_list: \"1, x\"\n", "\"1, x", 0, "0296",
     "rule 10: an item of check_fp_list must be the whole number of an fp rule, not \"x\""},
    // strtok keeps the blank after the comma as an item, which reads as 0.
    {"FpListTrailingComma", "rules.yaml", kBlock, kBlock + "      check_fp_list: \"1, \"\n", "\"1, ", 0, "0296",
     "rule 10: an item of check_fp_list must be the whole number of an fp rule, not \"\""},
    {"ListThatDoesNotExist", "rules.yaml", "danger_files: up", "danger_files: up, nolist", "up, nolist", 0, "0299",
     "rule 10: danger_files names \"nolist\", but there is no file suspicious_files_list.nolist"},
    {"BlockValueInARule", "rules.yaml", "      funcname: system\n", "      funcname:\n        - system\n",
     "- system", 0, "0305", "rule 10: the value of \"funcname\" must be a plain value or a flow list of them"},
    // A value of another shape is that one mistake, not also a missing key.
    {"BlockDetection", "rules.yaml", kRuleDetection, "      detection:\n        - \"r:e\"\n", "- \"r:e", 0, "0305",
     "rule 10: the value of \"detection\" must be a plain value or a flow list of them"},
    {"BlockId", "rules.yaml", "      id: 10\n", "      id:\n        - 10\n", "- 10", 0, "0305",
     "the rule at line 16: the value of \"id\" must be a plain value or a flow list of them"},
    {"BlockFpId", "rules.yaml", "      fp_id: 1\n", "      fp_id:\n        - 1\n", "- 1", 0, "0305",
     "the fp rule at line 6: the value of \"fp_id\" must be a plain value"},
    // Nor are the rules that name the group refused too.
    {"BlockGroupId", "rules.yaml", "      group_id: 1\n      group_name", "      group_id:\n        - 1\n      group_name",
     "- 1", 0, "0305", "the group at line 11: the value of \"group_id\" must be a plain value"},
    {"CheckWithoutItsPrefix", "rules.yaml", kBlock, kBlock + "      check_buf: ab\n", "ab", 0, "0306",
     "rule 10: check_buf \"ab\" must be a letter, \":\" and a text (r: an expression)"},
    {"FpDetectionBeforeItsFileName", "rules.yaml", "      filename: a.php\n      detection: \"e\\\\|\"\n",
     "      detection: \"e\\\\|\"\n      filename: a.php\n", "detection: \"e", 0, "0308",
     "fp rule 1: \"detection\" must come after \"filename\""},
    // An fp rule's samples are held to its detection.
    {"FpSampleThatDoesNotMatch", "rules.yaml", "detection: \"e\\\\|\"\n",
     "detection: \"e\\\\|\"\n      check_right: \"f|\"\n", "\"f|", 0, "0320",
     "fp rule 1: check_right \"f|\" does not match its detection"},
    {"FpSampleThatMatches", "rules.yaml", "detection: \"e\\\\|\"\n",
     "detection: \"e\\\\|\"\n      check_wrong: \"e|\"\n", "\"e|\"\n", 0, "0320",
     "fp rule 1: check_wrong \"e|\" matches its detection"},
    // Expressions PCRE refuses, wherever they stand.
    {"BadDetection", "rules.yaml", "\"r:e\\\\|\"", "\"r:e(\"", "\"r:e(\"", 0, "0298",
     "rule 10: detection \"r:e(\" is not an expression PCRE accepts: missing ) at offset 3"},
    {"BadCheckBuf", "rules.yaml", kBlock, kBlock + "      check_buf: \"r:a[\"\n", "\"r:a[", 0, "0298",
     "rule 10: check_buf \"r:a[\" is not an expression PCRE accepts: missing terminating ] for character class"},
    {"BadFileOpName", "rules.yaml", kBlock, kBlock + "      file_op_name: \"r:a)\"\n", "\"r:a)", 0, "0298",
     "rule 10: file_op_name \"r:a)\" is not an expression PCRE accepts: unmatched parentheses"},
    {"BadFileOpContent", "rules.yaml", kBlock, kBlock + "      file_op_content: \"r:(?<\"\n", "\"r:(?<", 0, "0298",
     "rule 10: file_op_content \"r:(?<\" is not an expression PCRE accepts"},
    {"BadScriptExt", "rules.yaml", kBlock, kBlock + "      script_ext: \"r:*.php\"\n", "\"r:*", 0, "0298",
     "rule 10: script_ext \"r:*.php\" is not an expression PCRE accepts: nothing to repeat"},
    {"BadFpDetection", "rules.yaml", "\"e\\\\|\"", "\"e(\"", "\"e(\"", 0, "0298",
     "fp rule 1: detection \"e(\" is not an expression PCRE accepts"},
    {"BadScriptRuleDetection", kScriptFile, "\"r:e\\\\|\"", "\"r:[e\"", "\"r:[e\"", 0, "0298",
     "rule 9001: detection \"r:[e\" is not an expression PCRE accepts"},
    // List file lines.
    {"RceLineWithoutAction", "rce_patterns_list", "cmd|block|", "cmd|", "cmd", 0, "0300",
     "a line is kind|action|pattern, this one has one \"|\""},
    {"RceKind", "rce_patterns_list", "cmd|", "cdm|", "cdm", 0, "0301", "unknown kind \"cdm\" (cmd, php or file)"},
    {"RceAction", "rce_patterns_list", "|block|", "|blok|", "blok", 0, "0302",
     "unknown action \"blok\" (block or log)"},
    {"RceExpression", "rce_patterns_list", "wget\\s", "wget(", ".*", 0, "0298",
     "RCE pattern: pattern \".*\\bwget(\" is not an expression PCRE accepts: missing )"},
    {"ParamsLineWithoutColon", "params_pattern_list", "system:", "system", "system", 0, "0303",
     "a line is function: list, list; this one has no \":\""},
    {"ParamsListName", "params_pattern_list", "black_urls_list", "black_url_list", "black_url_list", 0, "0304",
     "unknown list name \"black_url_list\" (the lists are suspicious_files_list, black_urls_list"},
    {"ParamsLineWithoutList", "params_pattern_list", "system: rce_patterns_list, black_urls_list", "system:",
     "system", 0, "0313", "a line is function: list, list; this one names no list"},
    {"ParamsFunctionGivenOtherLists", "params_pattern_list", "black_urls_list\n",
     "black_urls_list\nsystem: rce_patterns_list\n", "system: rce_patterns_list\n", 0, "0319",
     "function \"system\" was given other lists at line 1; one line gives a function its lists"},
    {"ParamsFunctionWithoutClass", "params_pattern_list", "system:", "sytem:", "sytem", 0, "0314",
     "function \"sytem\" has no class: preffix of rules.yaml does not list it"},
};

// Used for table rows and for throwaway Mistake values that fill in only from and to. The check is
// an EXPECT because a gtest ASSERT cannot be used in a function that returns a value; when from is
// not found, the failure is recorded and the text comes back unchanged.
std::string with_change(const std::string& text, const Mistake& m) {
    const size_t at = text.find(m.from);
    EXPECT_NE(at, std::string::npos) << m.name << ": " << m.from;
    if (at == std::string::npos) return text;
    return text.substr(0, at) + m.to + text.substr(at + m.from.size());
}

// "FILE:LINE:COLUMN" of the last `at` in the text, `skip` characters on.
std::string place(const std::string& file, const std::string& text, const Mistake& m) {
    const size_t at = text.rfind(m.at);
    EXPECT_NE(at, std::string::npos) << m.name << ": " << m.at;
    const size_t pos = at + m.skip;
    // Finds the newline that ends the line before. The search starts one character before pos, so
    // a newline at pos itself is not taken for the start of its own line. On the first line there
    // is none and the result is npos.
    const size_t line_start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    size_t line = 1;
    // Lines count from 1, so the number is one more than the newlines before pos.
    for (size_t i = 0; i < pos; ++i) line += text[i] == '\n' ? 1 : 0;
    // Columns count from 1 too. The newline before the line acts as column 0, so the plain
    // difference is right; on the first line pos + 1 does the same. For UnknownAction, six blanks
    // and "action: " take 14 columns and BLOK is at 23:15.
    const size_t column = line_start == std::string::npos ? pos + 1 : pos - line_start;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Runs the builder that reads the changed file: mksbins with the file name for the script rules,
// mkbin without arguments for rules.yaml and the list files. With env left empty the sources are
// checked strictly, unless the inherited environment holds the switch.
ToolResult run(const TempDir& dir, const Mistake& m, const std::vector<std::string>& env = {}) {
    const bool script_rules = std::string(m.file) == kScriptFile;
    const std::vector<std::string> args =
        script_rules ? std::vector<std::string>{"mksbins", kScriptFile} : std::vector<std::string>{"mkbin"};
    return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path(), env);
}

// The ground for the other tests: as the unchanged sources give no message and status 0, a message
// in the table test comes from the row's own edit.
TEST(SourceMistakes, TheSourcesWithoutAMistakeBuildSilently) {
    TempDir dir;
    write_sources(dir);
    // A flow list applies each of its values, as for any key: the id is 10.
    dir.write("rules.yaml", with_change(kRules, {"", "", "id: 10", "id: [10]", "", 0, "", ""}));
    const ToolResult made = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path());
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(dir.exists(".rules"));
    const ToolResult scripts = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", kScriptFile}, dir.path());
    EXPECT_EQ(scripts.status, 0) << scripts.err;
    EXPECT_EQ(scripts.err, "");
}

// Each mistake: one message, status 255, the older image kept, nothing raw
// left; the same sources under the lenient switch give the message as a
// warning and get through the source check.
TEST(SourceMistakes, EachIsRefusedWithItsMessageBeforeAnythingIsBuilt) {
    // All rows share one test, so the trace is what names the row in a failure. The checks below
    // are EXPECTs, which lets the remaining rows run after one has failed, and a fresh directory
    // keeps one row's files away from the next.
    for (const Mistake& m : kMistakes) {
        SCOPED_TRACE(m.name);
        TempDir dir;
        write_sources(dir);
        // Read back from the directory because a row may change any of several files, not just
        // rules.yaml. The same string is kept for place(), which has to count lines in exactly
        // what the tool was given.
        const std::string changed = with_change(dir.read(m.file), m);
        dir.write(m.file, changed);
        const bool script_rules = std::string(m.file) == kScriptFile;
        // The two builders publish under different names, so the older file has to be planted
        // where the command of this row would write.
        const char* older = script_rules ? "autorules.slist" : ".rules";
        // Not a real image, just a text that is easy to compare. If the refused run replaced or
        // emptied the file, the read below would differ.
        dir.write(older, "older image");

        const ToolResult r = run(dir, m);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        // For UnknownAction this gives: [0297] rules.yaml:23:15: rule 10: action "BLOK" is none of
        // LOG, BLOCK, KILL or no_action.
        const std::string expected = "[" + std::string(m.number) + "] " + place(m.file, changed, m) + ": " + m.text;
        // Compares only as many characters as were expected, which is why a row's text may stop
        // before a long list of names. The full output is printed on failure.
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
        // A single newline means a single message, so one mistake must not set off another. In
        // BlockGroupId the group has no readable id, yet rule 10, which names group 1, must not be
        // reported as well.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(dir.read(older), "older image");
        EXPECT_FALSE(dir.exists(script_rules ? "autorules.slist.raw" : ".rules.raw"));

        // Runs again in the same directory with the same changed file. Status and image are left
        // unchecked, because some rows hold mistakes that a later stage, the image test, refuses
        // even when the source check only warns.
        const ToolResult lenient = run(dir, m, {kLenientSources});
        // Number, place and text are the same as in the refusal; only the word warning is put
        // between place and text. What later stages print may follow, so this too is compared as a
        // prefix and the lines are not counted.
        const std::string warned =
            "[" + std::string(m.number) + "] " + place(m.file, changed, m) + ": warning: " + m.text;
        EXPECT_EQ(lenient.err.substr(0, warned.size()), warned) << lenient.err;
    }
}

// Without any fp rule, a rule's fp list names one that does not exist all
// the same; the compiler's own message would not say which rule.
TEST(SourceMistakes, AnFpListWithoutFpRules) {
    TempDir dir;
    write_sources(dir);
    const std::string fp_rules = "fp_rules:\n  - fp_rule:\n      fp_id: 1\n      filename: a.php\n      detection: \"e\\\\|\"\n";
    const size_t at = kRules.find(fp_rules);
    // An ASSERT, because erase throws when it is given npos as its position.
    ASSERT_NE(at, std::string::npos);
    std::string rules = kRules;
    rules.erase(at, fp_rules.size());
    // kRules ends inside rule 10, so a line with the same indent becomes one more key of that
    // rule.
    rules += "      check_fp_list: 1\n";
    dir.write("rules.yaml", rules);
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "[0310] rules.yaml:19:22: rule 10: check_fp_list names fp rule 1, which fp_rules does not define\n");
    EXPECT_FALSE(dir.exists(".rules"));
}

// Under the switch the image is built as the readers read the sources: a
// misspelt key is passed over and an unknown action is no action.
TEST(SourceMistakes, TheLenientReadingPublishesAsBefore) {
    TempDir dir;
    write_sources(dir);
    // Only from and to count here, as with_change() reads nothing else but the name for its
    // failure message. The places are written out in the checks below instead of being computed.
    const Mistake key{"", "", "      check_right:", "      chek_right:", "", 0, "", ""};
    const Mistake action{"", "", "BLOCK", "BLOK", "", 0, "", ""};
    // The two edits touch different lines and neither adds one, so the line numbers of kRules
    // still hold: 19 for the key and 23 for the action.
    dir.write("rules.yaml", with_change(with_change(kRules, key), action));
    // Here the older file must not survive: the rule read from the image below could not come from
    // this text.
    dir.write(".rules", "older image");
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path(), {kLenientSources});
    EXPECT_EQ(r.status, 0) << r.err;
    // Cut before the first bracket, where the list of known keys begins, so the check does not
    // depend on that list. The key follows six blanks, hence column 7.
    EXPECT_EQ(r.err.substr(0, r.err.find('(')),
              "[0293] rules.yaml:19:7: warning: unknown key \"chek_right\" in rule 10 ");
    EXPECT_NE(r.err.find("[0297] rules.yaml:23:15: warning: rule 10: action \"BLOK\" is none of"), std::string::npos)
        << r.err;
    // The rule as the readers read it: its unknown action is no action.
    std::unique_ptr<void, void (*)(void*)> image(brp_restore_dump(dir.file(".rules").c_str(), ORVO_SCRAMBLE_KEY),
                                                 &std::free);
    // The pointers taken below lead into this restored image, so it must exist and stay owned
    // until the last of them has been read. It is released with free when the test ends.
    ASSERT_NE(image, nullptr);
    const auto* gd = static_cast<const global_data_record*>(brp_get_pointer_with_number(image.get(), 0));
    ASSERT_NE(gd, nullptr);
    // kRules holds a single rule, so the record that rules points to is the one that was changed.
    const auto* rule = static_cast<const rule_record*>(gd->rules);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->id, 10);
    // The id shows that this is the right rule, and the action shows that BLOK was not taken for
    // the similar BLOCK.
    EXPECT_EQ(rule->action, RULE_ACTION_NO_ACTION);
    // "0" turns the switch off.
    const ToolResult off = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path(), {"ORVO_LENIENT_SOURCES=0"});
    // The same sources are refused again, so the value of the variable decides and not merely its
    // presence.
    EXPECT_EQ(off.status, 255);
}

// Samples that contradict their detection are a warning, never a refusal:
// such a file builds.
TEST(SourceMistakes, SamplesThatContradictTheirDetectionWarn) {
    // Rules are treated more gently than fp rules here: the rows with number 0320 refuse an fp
    // rule whose samples contradict its detection, while for a rule the same contradiction has
    // number 0311 and lets the build go on.
    TempDir dir;
    write_sources(dir);
    // Turns the sample that matches into one that does not and adds a check_wrong that does match.
    // "f|e|" contains "e|" at offset 2 and is still expected not to match, so a match has to begin
    // at the start of the sample.
    dir.write("rules.yaml", with_change(kRules, {"", "", "\"e|f|\"", "\"f|e|\"\n      check_wrong: \"e|\"", "", 0,
                                                 "", ""}));
    // Run without the lenient switch, so these warnings belong to the strict reading.
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared whole, which fixes the order of the two warnings and rules out further output. Both
    // keys have 11 letters, so after six blanks, the colon and a blank the opening quote is in
    // column 20 on each line.
    EXPECT_EQ(r.err,
              "[0311] rules.yaml:19:20: warning: rule 10: check_right \"f|e|\" does not match its detection\n"
              "[0311] rules.yaml:20:20: warning: rule 10: check_wrong \"e|\" matches its detection\n");
    EXPECT_TRUE(dir.exists(".rules"));
}

}  // namespace
