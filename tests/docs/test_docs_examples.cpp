// The examples of docs/rules.md compiled by the built make-storage: each
// fenced block whose info string names a rule-source file ("yaml
// rules.yaml") is that file of an example directory; a rules.yaml block
// starts a new directory, and a script_rules.yaml block is compiled there
// with mksbins. A block marked "refused=NNNN" must fail with that message
// and publish nothing; every other example must publish its image.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tool_runner.h"

namespace {

struct Block {
    size_t line = 0;        // of the opening fence
    std::string file;       // the rule-source file it is
    std::string refused;    // the message number it must fail with, or empty
    std::string text;
};

struct Example {
    size_t line = 0;
    std::vector<Block> files;
};

bool is_source_file(const std::string& name) {
    for (const char* fixed : {"rules.yaml", "script_rules.yaml", "black_urls_list", "params_pattern_list",
                              "rce_patterns_list", "exclude_files_list"})
        if (name == fixed) return true;
    return name.rfind("suspicious_files_list.", 0) == 0;
}

// The blocks of the markdown text that name a rule-source file, grouped
// into examples.
std::vector<Example> examples_of(const std::string& markdown) {
    std::vector<Example> out;
    std::istringstream in(markdown);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.rfind("```", 0) != 0 || line.size() == 3) continue;
        std::istringstream info(line.substr(3));
        std::string lang, file, word;
        info >> lang >> file;
        Block b;
        b.line = n;
        b.file = file;
        while (info >> word)
            if (word.rfind("refused=", 0) == 0) b.refused = word.substr(8);
        for (std::string body; std::getline(in, body) && body.rfind("```", 0) != 0;) {
            ++n;
            b.text += body + "\n";
        }
        ++n;
        if (!is_source_file(b.file)) continue;
        if (b.file == "rules.yaml" || out.empty()) out.push_back(Example{b.line, {}});
        out.back().files.push_back(b);
    }
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kReference = std::string(EXAMPLES_DIR) + "/../docs/rules.md";

// The reader itself: a fence of another kind, a block with no file, and a
// refused example are told apart.
TEST(DocsExamples, ReaderGroupsTheBlocks) {
    const auto got = examples_of("text\n```sh\nmake-storage mkbin\n```\n```yaml rules.yaml\nrules:\n```\n"
                                 "```text rce_patterns_list\ncmd|log|x\n```\n```yaml rules.yaml refused=0145\na\n```\n");
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].files.size(), 2u);
    EXPECT_EQ(got[0].line, 5u);
    EXPECT_EQ(got[0].files[0].text, "rules:\n");
    EXPECT_EQ(got[0].files[1].file, "rce_patterns_list");
    EXPECT_EQ(got[1].files[0].refused, "0145");
    EXPECT_EQ(got[1].line, 11u);
}

TEST(DocsExamples, EveryExampleOfTheReferenceCompiles) {
    const std::string markdown = read_file(kReference);
    ASSERT_FALSE(markdown.empty()) << kReference;
    const auto examples = examples_of(markdown);
    ASSERT_GE(examples.size(), 4u) << "the reference shows its rule sets as examples";
    size_t script_lists = 0;
    for (const Example& e : examples) {
        SCOPED_TRACE("docs/rules.md:" + std::to_string(e.line));
        ASSERT_EQ(e.files.front().file, "rules.yaml") << "an example starts with its rules.yaml";
        TempDir dir;
        for (const Block& b : e.files) dir.write(b.file, b.text);
        const ToolResult bin = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path());
        const std::string& refused = e.files.front().refused;
        if (refused.empty()) {
            EXPECT_EQ(bin.status, 0) << bin.out << bin.err;
            EXPECT_TRUE(dir.exists(".rules"));
        } else {
            EXPECT_EQ(bin.status, 255) << bin.out << bin.err;
            EXPECT_EQ(bin.err.rfind("[" + refused + "] ", 0), 0u) << bin.err;
            EXPECT_FALSE(dir.exists(".rules"));
        }
        for (const Block& b : e.files) {
            if (b.file != "script_rules.yaml") continue;
            const ToolResult s = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", b.file}, dir.path());
            EXPECT_EQ(s.status, 0) << s.out << s.err;
            EXPECT_TRUE(dir.exists("autorules.slist")) << s.out << s.err;
            ++script_lists;
        }
    }
    EXPECT_GE(script_lists, 1u) << "the per-script rules have an example too";
}

}  // namespace
