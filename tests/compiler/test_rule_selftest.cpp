// The rules pass of the image test: it reads "rules.yaml" as the compiler
// does, and fails only when the file cannot be read.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "region_alloc.h"
#include "region_fixture.h"
#include "rules_compiler.h"
#include "raised.h"
#include "temp_dir.h"

#include "yaml_init_switch.h"

namespace {

// A page that cannot be read: handed over as the restored list and region,
// it proves that the pass reads neither.
class Unreadable {
public:
    // PROT_NONE makes a load or store through this pointer fault, so a pass that touched the list
    // or the region would kill the test process instead of slipping by unnoticed.
    Unreadable() : page_(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        EXPECT_NE(page_, MAP_FAILED);
    }
    ~Unreadable() {
        // EXPECT_NE in the constructor records a failure but lets the object live on, so the
        // destructor still has to tell a real mapping from MAP_FAILED.
        if (page_ != MAP_FAILED) munmap(page_, 4096);
    }
    // The object owns its mapping; a copy would unmap the same page a second time.
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;
    void* get() const { return page_; }

private:
    void* page_;
};

TEST(RuleSelfTest, PassesEveryFileTheCompilerBuilds) {
    // The calls below have no result to compare: a file passes when test_detectors returns. The
    // first sample's check_right does not contain "eval", and the second rule's "a(" does not
    // compile, yet both must go through.
    const std::vector<std::string> files = {
        // Samples that disagree with their rules: nothing runs them.
        "rules:\n"
        "  - rule:\n"
        "      id: 1\n"
        "      detection: 'r:eval'\n"
        "      check_right: 'no eval here'\n"
        "      check_wrong: 'eval('\n"
        "      funcname: 'eval, assert'\n"
        "      action: BLOCK\n"
        "  - rule:\n"
        "      id: 2\n"
        "      detection: 'r:a('\n"
        "      check_right: 'a('\n",
        // The token quirks: a nested sequence, entries after the section.
        "rules:\n"
        "  - rule:\n"
        "      funcname:\n"
        "        - exec\n"
        "        - system\n"
        "      action: KILL\n"
        "groups:\n"
        "  - x\n",
        "rules:\n  - rule: {id: 5, detection: 's:abc', check_right: 'zzz'}\n",
        "signs: 5\n",
        "",
    };
    for (const auto& yaml : files) {
        SCOPED_TRACE(yaml);
        TempDir dir;
        dir.write("rules.yaml", yaml);
        const std::string path = dir.file("rules.yaml");
        {
            const TestRegion region(1u << 20);
            ASSERT_EQ(brp_get_region_size(region.get()), uint64_t{1} << 20) << "the region is initialised";
            rule_record* rules = make_detectors(path.c_str(), region.get(), nullptr);
            test_detectors(path.c_str(), rules, region.get());
        }

        const Unreadable nothing;
        test_detectors(path.c_str(), static_cast<rule_record*>(nothing.get()), nothing.get());
        test_detectors(path.c_str(), nullptr, nullptr);
    }
}

TEST(RuleSelfTest, FailsOnlyWhenTheFileCannotBeRead) {
    // The pattern stops before the line number so that a case can pin it, as "3: " does for the
    // tab on the third line, or accept whatever number the scanner reports, as for the unclosed
    // quote.
    const std::string scan = "^\\[0260\\] Something wrong on reading rules\\.yaml for the rules test, line ";
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        std::string regex;
    };
    const std::vector<Case> cases = {
        {"missing", "", "^\\[0029\\] Failed to open file! .*/rules\\.yaml: No such file or directory\n$"},
        {"unclosed quote", "rules:\n  - rule:\n      check_right: \"abc\n", scan + "[0-9]+: .+\n$"},
        {"tab indentation", "rules:\n  - rule:\n\t  id: 1\n", scan + "3: .+\n$"},
        {"mapping value in a plain scalar", "rules:\n  - rule:\n      id: a: b\n", scan + "3: .+\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Skipping the write leaves the temporary directory without the file, which is how the
        // "missing" case gets its open error.
        if (!c.content.empty()) dir.write("rules.yaml", c.content);
        EXPECT_TRUE(raised_matches([&] { test_detectors(dir.file("rules.yaml").c_str(), nullptr, nullptr); }, c.regex));
    }
}

TEST(RuleSelfTest, ARulesFileRemovedAfterTheBuildFailsTheTest) {
    TempDir dir;
    dir.write("rules.yaml", "rules:\n  - rule:\n      id: 1\n");
    const std::string path = dir.file("rules.yaml");
    (void)make_detectors(path.c_str(), nullptr, nullptr);
    (void)unlink(path.c_str());
    // The path is known here, so the message is compared whole and not by a pattern. The build
    // before it succeeded, which shows that the pass opens the file again by itself.
    EXPECT_EQ(raised([&] { test_detectors(path.c_str(), nullptr, nullptr); }),
              "[0029] Failed to open file! " + path + ": No such file or directory\n");
}

TEST(RuleSelfTest, AParserThatCannotStartIsReportedBeforeAMissingFile) {
    TempDir dir;
    dir.write("rules.yaml", "rules:\n  - rule:\n      id: 1\n");
    // The first name exists and the second does not. Getting the same message for both shows that
    // the parser is started before the file is opened.
    for (const std::string& name : {std::string("rules.yaml"), std::string("missing.yaml")}) {
        SCOPED_TRACE(name);
        g_fail_parser_init = true;
        EXPECT_EQ(raised([&] { test_detectors(dir.file(name).c_str(), nullptr, nullptr); }),
                  "[0028] Failed to initialize parser!\n");
        // The switch is a global, so it is put back before another test parses. EXPECT_EQ does not
        // leave the loop on a mismatch, so this line is still reached.
        g_fail_parser_init = false;
    }
}

}  // namespace
