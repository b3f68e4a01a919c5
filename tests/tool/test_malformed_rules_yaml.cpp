// A "rules.yaml" that is not well-formed YAML, through the built tool: mkbin,
// mksbins and test each end with one numbered line and status 255, and every
// image published before stays byte for byte as it was. Files the readers
// always reported themselves (missing, empty, not a file) keep their answers.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "script_list.h"
#include "sources.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// The command runs under timeout(1): a reader that waited for a stream end
// which never comes would show as status 124 instead of hanging the suite.
constexpr const char* kTimeout = "/usr/bin/timeout";
constexpr const char* kGenerousSeconds = "20";

ToolResult tool(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-k", "5", kGenerousSeconds, MAKE_STORAGE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(kTimeout, "timeout", all, dir.path());
}

// Every file of the directory but the rule source, by name.
std::map<std::string, std::string> published(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename();
        if (name != "rules.yaml") files[name] = dir.read(name);
    }
    return files;
}

constexpr const char* kScriptRules = "rules:\n  - rule:\n      id: 1\n      detection: s:one\n      script: /a.php\n";

// A directory with everything published that the three commands make or
// read: ".rules" and its dumpfile from the minimal sources, then the script
// images from a rules file with one script rule.
void publish_everything(const TempDir& dir) {
    write_minimal_sources(dir);
    ToolResult r = tool(dir, {"mkbin"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool(dir, {"mkdump", ".rules", ".rulesdump"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    dir.write("rules.yaml", kScriptRules);
    r = tool(dir, {"mksbins", "rules.yaml"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(dir.exists(".rules"));
    ASSERT_TRUE(dir.exists(".rulesdump"));
    ASSERT_TRUE(dir.exists(SCRIPT_LIST_NAME));
}

const std::string kTested = "integrity test mmap .rulesdump file... ";

struct Malformed {
    const char* name;
    std::string content;
    const char* where;  // "line L, column C: problem"
};

TEST(MalformedRulesYaml, EveryCommandRefusesItAndKeepsWhatWasPublished) {
    const std::string minimal = kMinimalRulesYaml;
    const std::vector<Malformed> cases = {
        // mkbin published an image from this one and exited 0.
        {"flow mapping unclosed at the end", minimal + "signs: {a: 1\n",
         "line 6, column 1: did not find expected ',' or '}'"},
        {"flow sequence unclosed at the end", minimal + "danger:\n  - d: [exec\n",
         "line 7, column 1: did not find expected ',' or ']'"},
        {"flow sequence unclosed in the middle", "preffix:\n  - e: [system\n  - i: [include]\n  - f: [fopen]\n",
         "line 3, column 6: did not find expected ',' or ']'"},
        {"flow mapping unclosed in the middle", "preffix:\n  - e: {system: 1\n  - i: [include]\n  - f: [fopen]\n",
         "line 3, column 6: did not find expected ',' or '}'"},
        {"block entry inside a flow sequence", "preffix:\n  - e: [system,\n    - exec]\n  - i: [include]\n",
         "line 3, column 5: did not find expected node content"},
        {"file cut inside a flow sequence", "preffix:\n  - e: [system]\n  - i: [inc",
         "line 4, column 1: did not find expected ',' or ']'"},
        {"file cut inside a flow mapping", minimal + "signs: {a: 1, b", "line 6, column 1: did not find expected ',' or '}'"},
        {"tab used for indentation", "preffix:\n  - e: [system]\n\t- i: [include]\n",
         "line 3, column 1: found character that cannot start any token"},
        {"bad escape", minimal + "signs: \"7\\q\"\n", "line 5, column 10: found unknown escape character"},
        {"invalid UTF-8", "preffix:\n  - e: [sys\xfftem]\n", "line 2, column 12: invalid leading UTF-8 octet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        publish_everything(dir);
        const std::map<std::string, std::string> before = published(dir);
        dir.write("rules.yaml", c.content);
        const std::string refused = std::string("[0280] rules.yaml is not well-formed YAML, ") + c.where + "\n";

        // The build child ends with the message, which is the one message
        // of the failure.
        ToolResult r = tool(dir, {"mkbin"});
        EXPECT_EQ(r.status, 255) << "124 is a run that did not end";
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.out, "");

        r = tool(dir, {"mksbins", "rules.yaml"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.out, "");

        r = tool(dir, {"test", ".rulesdump"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.out, kTested);

        EXPECT_EQ(published(dir), before) << "no image replaced, none added, no raw file left";
    }
}

TEST(MalformedRulesYaml, TheMessageNamesTheFileThatMksbinsWasGiven) {
    TempDir dir;
    dir.write("host rules.yaml", std::string(kScriptRules) + "  - rule: [\n");
    const ToolResult r = tool(dir, {"mksbins", "host rules.yaml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "[0280] host rules.yaml is not well-formed YAML, line 7, column 1: did not find expected node "
                     "content\n");
    EXPECT_EQ(published(dir), (std::map<std::string, std::string>{{"host rules.yaml", dir.read("host rules.yaml")}}));
}

// What these files did before the check, they still do.
TEST(MalformedRulesYaml, FilesTheReadersReportThemselvesKeepTheirAnswers) {
    struct Answer {
        int status;
        std::string out, err;
    };
    struct Case {
        const char* name;
        void (*make)(const TempDir&);
        Answer mkbin, mksbins, test;
    };
    // The child's message is the one message: no child status line follows.
    const std::string open_failed_in_child = "";
    const std::vector<Case> cases = {
        {"missing", [](const TempDir& d) { std::filesystem::remove(d.file("rules.yaml")); },
         {255, open_failed_in_child, "[0085] Failed to open file! rules.yaml: No such file or directory\n"},
         {255, "", "[0010] Failed to open file! rules.yaml: No such file or directory\n"},
         {255, kTested, "[0029] Failed to open file! rules.yaml: No such file or directory\n"}},
        // A file without preffix is refused by the source check, where the
        // image test would have answered [0145].
        {"empty", [](const TempDir& d) { d.write("rules.yaml", ""); },
         {255, "",
          "[0316] rules.yaml:1:1: there is no section \"preffix\"; a rule set must hook system, include and fopen\n"},
         {0, "", "[0160] No host scripts rules find\n"},
         {0, kTested + "success\n", ""}},
        {"a directory",
         [](const TempDir& d) {
             std::filesystem::remove(d.file("rules.yaml"));
             std::filesystem::create_directory(d.file("rules.yaml"));
         },
         {255, open_failed_in_child,
          "[0210] Something wrong on reading rules.yaml for the preffix section, line 1: input error\n"},
         {255, "", "[0230] Something wrong on reading rules.yaml for the rules section, line 1: input error\n"},
         {255, kTested, "[0260] Something wrong on reading rules.yaml for the rules test, line 1: input error\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        publish_everything(dir);
        c.make(dir);
        const std::string rules = dir.read(".rules");
        const struct {
            std::vector<std::string> args;
            const Answer& answer;
        } runs[] = {{{"mkbin"}, c.mkbin}, {{"mksbins", "rules.yaml"}, c.mksbins}, {{"test", ".rulesdump"}, c.test}};
        for (const auto& run : runs) {
            SCOPED_TRACE(run.args[0]);
            const ToolResult r = tool(dir, run.args);
            EXPECT_EQ(r.status, run.answer.status);
            EXPECT_EQ(r.out, run.answer.out);
            EXPECT_EQ(r.err, run.answer.err);
        }
        EXPECT_EQ(dir.read(".rules"), rules);
    }
}

}  // namespace
