// The well-formedness check of a rule source: what it refuses and where it
// says the problem is, what it lets through, and the files it leaves to the
// section readers.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "raised.h"
#include "temp_dir.h"
#include "yaml_check.h"
#include "yaml_init_switch.h"

// libyaml grows its stacks and buffers through its exported yaml_realloc;
// this stand-in (exported, so that the library's own calls find it) fails
// while the switch is set, as a full heap would.
bool g_fail_yaml_realloc = false;

extern "C" __attribute__((visibility("default"))) void* yaml_realloc(void* ptr, size_t size) {
    if (g_fail_yaml_realloc) return nullptr;
    using Realloc = void* (*)(void*, size_t);
    static const Realloc real = reinterpret_cast<Realloc>(dlsym(RTLD_NEXT, "yaml_realloc"));
    return real(ptr, size);
}

namespace {

int lowest_free_fd() {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

std::string repeated(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += line;
    return s;
}

// Five thousand well-formed lines (55 000 bytes): a problem after them lies
// past the first buffers that libyaml's reader fills.
const std::string kLongPrefix = "preffix:\n" + repeated("  - r: [x]\n", 5000);

struct Refused {
    const char* name;
    std::string content;
    size_t line;
    size_t column;
    const char* problem;
};

TEST(YamlCheck, FilesThatAreNotWellFormedAreRefusedWhereTheProblemIs) {
    const std::vector<Refused> cases = {
        // What the token walks got through and built from.
        {"flow sequence unclosed at the end", "preffix:\n  - e: [system, exec\n", 3, 1,
         "did not find expected ',' or ']'"},
        {"flow mapping unclosed at the end", "preffix:\n  - f: [fopen]\nsigns: {a: 1\n", 4, 1,
         "did not find expected ',' or '}'"},
        {"flow sequence unclosed in the middle", "preffix:\n  - e: [system\n  - i: [include]\n  - f: [fopen]\n", 3,
         6, "did not find expected ',' or ']'"},
        {"flow mapping unclosed in the middle", "preffix:\n  - e: {a: 1\n  - i: [include]\n", 3, 6,
         "did not find expected ',' or '}'"},
        {"block entry inside a flow sequence", "preffix:\n  - e: [system,\n    - exec]\n", 3, 5,
         "did not find expected node content"},
        {"file cut inside a flow sequence", "preffix:\n  - e: [system]\n  - i: [inc", 4, 1,
         "did not find expected ',' or ']'"},
        {"block sequence after a mapping at the same level", "signs: 1\n- b\n", 2, 1, "did not find expected key"},
        {"undefined tag handle", "signs: !e!x 7\n", 1, 8, "found undefined tag handle"},
        // What the token walks refused as well.
        {"tab used for indentation", "preffix:\n  - e: [system]\n\t- i: [include]\n", 3, 1,
         "found character that cannot start any token"},
        {"unknown escape in a double-quoted scalar", "preffix:\n  - e: [system]\nsigns: \"a\\qb\"\n", 3, 10,
         "found unknown escape character"},
        {"scanner problem far into the file", kLongPrefix + "  - q: [ab\n", 5003, 1,
         "did not find expected ',' or ']'"},
        // Reader problems carry an offset only; line and column are counted.
        {"invalid UTF-8 octet", "preffix:\n  - e: [sys\xff]\n", 2, 12, "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after a two-byte character", "preffix:\n  - e: [\xc3\xa9\xff]\n", 2, 10,
         "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet far into the file", kLongPrefix + "  - q: [ab\xff]\n", 5002, 11,
         "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after CR LF breaks", "a: 1\r\nb: 2\r\nc: [\xff]\r\n", 3, 5,
         "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after a lone CR", "a: 1\rb: [\xff]\n", 2, 5, "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after NEL", "a: 1\xc2\x85" "b: [\xff]\n", 2, 5, "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after LS", "a: 1\xe2\x80\xa8" "b: [\xff]\n", 2, 5, "invalid leading UTF-8 octet"},
        {"invalid UTF-8 octet after a byte order mark", "\xef\xbb\xbf" "a: [\xff]\n", 1, 5,
         "invalid leading UTF-8 octet"},
        {"control character", "signs: \x01\n", 1, 8, "control characters are not allowed"},
    };
    const int free_fd = lowest_free_fd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("rules.yaml", c.content);
        yaml_problem p;
        ASSERT_EQ(yaml_check_file(dir.file("rules.yaml").c_str(), &p), yaml_check_result::not_well_formed);
        EXPECT_EQ(p.line, c.line);
        EXPECT_EQ(p.column, c.column);
        ASSERT_NE(p.problem, nullptr);
        EXPECT_STREQ(p.problem, c.problem);
    }
    EXPECT_EQ(lowest_free_fd(), free_fd) << "every check closes its file";
}

TEST(YamlCheck, WellFormedFilesPass) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"comments and blank lines only", "# nothing\n\n   \n# here\n"},
        {"no final line break", "preffix:\n  - e: [system]"},
        {"flow collections over several lines", "preffix:\n  - e: [system,\n        exec]\nsigns: {a: 1,\n  b: 2}\n"},
        {"quoted scalars with valid escapes", "a: \"x\\ty\\\\z\\\"\"\nb: 'it''s'\n"},
        {"two documents", "a: [1, 2]\n---\nb: 2\n...\n"},
        {"CR LF line breaks", "preffix:\r\n  - e: [system]\r\n"},
        {"byte order mark", "\xef\xbb\xbfpreffix:\n  - e: [system]\n"},
        // Aliases are resolved by a loader, not the parser; the readers
        // never resolve them either.
        {"alias to no anchor", "a: *nowhere\n"},
        {"long file", kLongPrefix},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        dir.write("rules.yaml", content);
        yaml_problem p;
        EXPECT_EQ(yaml_check_file(dir.file("rules.yaml").c_str(), &p), yaml_check_result::well_formed);
    }
}

TEST(YamlCheck, TheExampleRuleSourcesAreWellFormed) {
    for (const char* name : {"rules.yaml", "script_rules.yaml"}) {
        const std::string path = std::string(EXAMPLES_DIR) + "/" + name;
        EXPECT_EQ(yaml_check_file(path.c_str(), nullptr), yaml_check_result::well_formed) << name;
    }
}

// The section readers report these with their own messages, as they did
// before the check existed.
TEST(YamlCheck, FilesThatCannotBeReadAreLeftToTheReaders) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("a directory").c_str(), 0755), 0);
    dir.write("rules.yaml", "a: [1\n");
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(yaml_check_file(dir.file("missing.yaml").c_str(), nullptr), yaml_check_result::unreadable);
    EXPECT_EQ(yaml_check_file(dir.file("a directory").c_str(), nullptr), yaml_check_result::unreadable);
    EXPECT_EQ(yaml_check_file(nullptr, nullptr), yaml_check_result::unreadable);
    g_fail_parser_init = true;
    const yaml_check_result without_parser = yaml_check_file(dir.file("rules.yaml").c_str(), nullptr);
    g_fail_parser_init = false;
    EXPECT_EQ(without_parser, yaml_check_result::unreadable);
    EXPECT_EQ(lowest_free_fd(), free_fd);

    // require_well_formed_yaml returns for all of them.
    require_well_formed_yaml(dir.file("missing.yaml").c_str());
    require_well_formed_yaml(dir.file("a directory").c_str());
    g_fail_parser_init = true;
    require_well_formed_yaml(dir.file("rules.yaml").c_str());
    g_fail_parser_init = false;
}

TEST(YamlCheckTest, ANotWellFormedFileEndsWithOneNumberedLine) {
    TempDir dir;
    dir.write("rules.yaml", "preffix:\n  - e: [system]\nsigns: {a: 1\n");
    const std::string path = dir.file("rules.yaml");
    EXPECT_EQ(raised([&] { require_well_formed_yaml(path.c_str()); }), "[0280] " + path +
                        " is not well-formed YAML, line 4, column 1: did not find expected ',' or '}'\n");
    // A well-formed file raises nothing.
    dir.write("rules.yaml", "preffix:\n  - e: [system]\n");
    EXPECT_EQ(raised([&] { require_well_formed_yaml(path.c_str()); }), "");
}

// A check that runs out of memory has not shown the file well-formed: the
// build must not go on as if it had.
TEST(YamlCheckTest, RunningOutOfMemoryEndsTheRunWithItsOwnLine) {
    TempDir dir;
    // Nesting deeper than the parser's first stacks makes it grow them.
    dir.write("rules.yaml", std::string(200, '[') + std::string(200, ']') + "\n");
    const std::string path = dir.file("rules.yaml");
    ASSERT_EQ(yaml_check_file(path.c_str(), nullptr), yaml_check_result::well_formed);

    g_fail_yaml_realloc = true;
    yaml_problem p;
    const yaml_check_result result = yaml_check_file(path.c_str(), &p);
    g_fail_yaml_realloc = false;
    EXPECT_EQ(result, yaml_check_result::no_memory);
    EXPECT_STREQ(p.problem, "not enough memory");
    g_fail_yaml_realloc = true;
    EXPECT_EQ(raised([&] { require_well_formed_yaml(path.c_str()); }),
              "[0281] " + path + " could not be checked as YAML: not enough memory\n");
    g_fail_yaml_realloc = false;
}

}  // namespace
