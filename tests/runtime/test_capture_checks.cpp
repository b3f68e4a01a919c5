// Hooked-function lookups, the fast parameter checks (RCE patterns,
// black-listed domains, suspicious-file suffixes), domain extraction, the
// function walk, the listings, and the read-only open test.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "temp_dir.h"
#include "test_capture_fixture.h"
#include "capture/capture_test_hooks.h"

namespace {

class Checks : public ::testing::Test {
protected:
    void SetUp() override {
        orvo_free_func_params_new();
        orvo_reset_logger_rce();
    }
    void TearDown() override {
        orvo_free_func_params_new();
        orvo_reset_logger_rce();
    }
};

// ---- lookups ----------------------------------------------------------------------

TEST_F(Checks, HookedFunctions) {
    CaptureRecord r;
    r.hook("exec", "xd4");
    r.hook("fopen", "fs0");
    r.hook("odd", "q");  // a short class string from a damaged image
    char out[3];
    const struct {
        const char* name;
        const char* cls;  // null: not hooked
    } cases[] = {{"exec", "xd4"}, {"fopen", "fs0"}, {"odd", "q\0\0"}, {"system", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        memset(out, '#', sizeof out);
        char* got = orvo_is_function_hooked(c.name, out);
        if (c.cls == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            ASSERT_EQ(got, out) << c.name;
            EXPECT_EQ(std::string(out, 3), std::string(c.cls, 3)) << c.name;
        }
    }
    EXPECT_EQ(orvo_is_function_hooked(nullptr, out), nullptr);
    EXPECT_EQ(orvo_is_function_hooked("exec", nullptr), nullptr);
    // The lookups leave the image's map record as it was.
    EXPECT_EQ(r.rec().func_dict.lookup, nullptr);

    r.views(0);  // pattern database active: no func dict view
    EXPECT_EQ(orvo_is_function_hooked("exec", out), nullptr);
    orvo::capture_use_record(nullptr, 0);  // nothing loaded
    EXPECT_EQ(orvo_is_function_hooked("exec", out), nullptr);
}

TEST_F(Checks, ParamsFlags) {
    const struct {
        const char* cls;
        int32_t flags;
    } cases[] = {{"fs0", 0}, {"fs6", 6}, {"xd4", 4}, {"fs1", 1}, {"fs8", 8}, {"a0@", 16}, {"adP", 32},
                 {"ab", 0},  {"a", 0},   {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(orvo_get_params_flags(c.cls), c.flags) << c.cls;
    EXPECT_EQ(orvo_get_params_flags(nullptr), 0);
}

TEST_F(Checks, EvalInFuncList) {
    CaptureRecord r;
    EXPECT_EQ(orvo_is_eval_in_func_list(), 0);
    r.hook("eval", "es0");
    EXPECT_EQ(orvo_is_eval_in_func_list(), 1);
    CaptureRecord without;
    without.views(0);
    EXPECT_EQ(orvo_is_eval_in_func_list(), 1);  // no func dict view
}

// ---- domain extraction ----------------------------------------------------------

TEST(ExtractDomain, Table) {
    const std::string long_host(400, 'h');
    const struct {
        std::string text;
        size_t size;
        std::string domain;
    } cases[] = {
        {"", 256, ""},
        {"abc", 256, "abc"},
        {"ab", 256, "ab"},
        {"abc", 3, "ab"},                                         // cut to size - 1
        {"://ab", 256, "ab"},
        {"http://x.y", 256, "x.y"},
        {"http://www.evil.com:8080/path", 256, "evil.com"},
        {"https://evil.com/a:b", 256, "evil.com"},
        {"www.evil.com", 256, "evil.com"},
        {"wwwxevil.com", 256, "wwwxevil.com"},
        {"WWW.evil.com", 256, "WWW.evil.com"},                    // the prefix is lower-case bytes
        {"evil.com:25", 256, "evil.com"},
        {"/local/file", 256, ""},
        {"ftp://www.", 256, ""},
        {"a://b://c.d/e", 256, "b"},                             // the first "://" only
        {"http://" + long_host + "/x", 256, long_host.substr(0, 255)},
        {"http://host", 1, ""},
    };
    for (const auto& c : cases) {
        std::string out(c.size + 8, '#');
        orvo_extract_domain_name(c.text.c_str(), out.data(), c.size);
        EXPECT_EQ(std::string(out.c_str()), c.domain) << c.text;
    }
    char out[4] = {'#', '#', '#', '#'};
    orvo_extract_domain_name("abc", out, 0);  // no room: untouched
    EXPECT_EQ(out[0], '#');
    orvo_extract_domain_name(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

// ---- fast parameter checks ---------------------------------------------------------

TEST_F(Checks, ParamCheckTable) {
    CaptureRecord r;
    r.rce("wget\\s");                  // usable, log 0
    r.rce("curl", 1);                  // usable, marked "log"
    r.rce("rm -rf", 0, -1);            // failed: never run
    r.rce("ab", 0, 0);                 // state 0: never run
    r.black_url("evil.com");
    r.black_url("ab");

    const struct {
        std::vector<std::string> params;
        int32_t flags;
        char after;
        int32_t rce_log;
    } cases[] = {
        {{"wget http://x"}, 4, 'E', 0},
        {{"curl x"}, 4, 'E', 1},                       // the "log" pattern switches the mode on
        {{"echo wget x"}, 4, 'e', 0},                  // anchored: only at the start
        {{"rm -rf /"}, 4, 'e', 0},                     // failed pattern
        {{"abcdef"}, 4, 'e', 0},                       // pattern with state 0
        {{"x", "wget y"}, 4, 'E', 0},                  // any parameter
        {{"c"}, 4, 'e', 0},                            // shorter than 2 bytes
        {{"http://www.evil.com/x"}, 2, 'E', 0},
        {{"http://good.com/x"}, 2, 'e', 0},
        {{"ab"}, 2, 'e', 0},                           // not longer than 4 bytes
        {{"http://evil.com"}, 4, 'e', 0},              // RCE only: URLs are not checked
        {{"http://evil.com"}, 6, 'E', 0},              // both: URLs when no pattern matched
        {{"wget http://evil.com"}, 6, 'E', 0},
        {{"curl http://evil.com"}, 6, 'E', 1},
        {{"wget x"}, 2, 'e', 0},                       // URLs only: patterns are not run
        {{"wget x"}, 1, 'e', 0},
        {{"wget x"}, 8, 'e', 0},
        {{"wget x"}, 0, 'e', 0},
        {{}, 6, 'e', 0},                               // no parameters
    };
    for (const auto& c : cases) {
        orvo_reset_logger_rce();
        set_params(c.params);
        char letter = 'e';
        orvo_param_check(&letter, nullptr, c.flags);
        const std::string what = (c.params.empty() ? std::string("()") : c.params[0]) + " flags " +
                                 std::to_string(c.flags);
        EXPECT_EQ(letter, c.after) << what;
        EXPECT_EQ(orvo_is_rce_logger_log_mode(), c.rce_log) << what;
    }
    orvo_param_check(nullptr, nullptr, 6);
    EXPECT_EQ(r.rec().black_urls.lookup, nullptr);
}

TEST_F(Checks, ParamCheckParametersOuterPatternsInner) {
    // The first parameter that any pattern matches decides, so the "log"
    // pattern that matches parameter 0 wins over an earlier pattern that
    // matches only parameter 1.
    CaptureRecord r;
    r.rce("second");
    r.rce("first", 1);
    set_params({"first param", "second param"});
    char letter = 'f';
    orvo_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'F');
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 1);
}

TEST_F(Checks, ParamChecksUseTheRecordedLength) {
    CaptureRecord r;
    r.rce("ab$");
    r.black_url("evil.com");
    // "ab\0\0" recorded with length 4: the pattern sees every byte, so
    // "ab$" does not match at the end of the recorded bytes.
    orvo_free_func_params_new();
    ASSERT_EQ(orvo_add_func_param_new("ab\0\0", 4), 0);
    char letter = 'x';
    orvo_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'x');
    orvo_free_func_params_new();
    ASSERT_EQ(orvo_add_func_param_new("ab", 2), 0);
    orvo_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'X');

    // A NUL hides nothing after it from either list: the domain ends at a
    // NUL, but a scheme after one is still found, and so is a pattern.
    const struct {
        std::string param;
        int32_t flags;
    } hidden[] = {
        {std::string("http://evil.com\0/more", 21), 2},
        {std::string("\0http://evil.com/x", 18), 2},
        {std::string("a\0c", 3), 4},
    };
    r.rce("a.c");
    for (const auto& h : hidden) {
        set_params({"x", h.param});
        letter = 'x';
        orvo_param_check(&letter, nullptr, h.flags);
        EXPECT_EQ(letter, 'X') << h.flags;
    }
    // A long parameter, cut to 1023 bytes, is still checked.
    const std::string long_param = "wget " + std::string(5000, 'a');
    r.rce("wget a+$");
    set_params({long_param});
    letter = 'x';
    orvo_param_check(&letter, nullptr, 4);
    EXPECT_EQ(letter, 'X');
}

TEST_F(Checks, ParamCheckWithoutRulesFindsNothing) {
    set_params({"wget http://evil.com"});
    char letter = 'e';
    orvo_param_check(&letter, nullptr, 6);  // nothing loaded
    EXPECT_EQ(letter, 'e');
    CaptureRecord r;
    r.black_url("evil.com");
    r.views(0);  // no black_urls view, no patterns
    orvo_param_check(&letter, nullptr, 6);
    EXPECT_EQ(letter, 'e');
}

TEST_F(Checks, SuspiciousFileSuffixes) {
    rev_ordered_set set;
    orvo_initialize_rev_ordered_set(&set, 4, nullptr);
    for (const char* s : {"/shell.php", "c99.php"}) ASSERT_GE(orvo_rev_ordered_set_insert(&set, s, strlen(s)), 0);
    const struct {
        std::vector<std::string> params;
        int32_t found;
    } cases[] = {
        {{"/var/www/shell.php"}, 1},
        {{"x", "/tmp/c99.php"}, 1},
        {{"/var/www/index.php"}, 0},
        {{"c99.php"}, 1},
        {{"c99"}, 0},          // not longer than 4 bytes
        {{}, 0},
    };
    for (const auto& c : cases) {
        set_params(c.params);
        EXPECT_EQ(orvo_fast_bad_syscall_detection_by_map_reverse(&set), c.found)
            << (c.params.empty() ? "()" : c.params.back());
    }
    EXPECT_EQ(orvo_fast_bad_syscall_detection_by_map_reverse(nullptr), 0);
    orvo_deallocated_rev_ordered_set(&set);
}

TEST_F(Checks, DetectionHelpersWithoutLists) {
    set_params({"wget http://evil.com"});
    EXPECT_EQ(orvo_fast_bad_syscall_detection_files(nullptr, nullptr), 0);
    EXPECT_EQ(orvo_fast_bad_syscall_detection_by_map_domain(nullptr, nullptr), 0);
}

// ---- walk and listings ---------------------------------------------------------------

struct Walked {
    std::string cls;  // "(null)" for none
    int32_t hooked;
    int32_t logs;
    const void* pd;
    bool operator==(const Walked& o) const {
        return std::tie(cls, hooked, logs, pd) == std::tie(o.cls, o.hooked, o.logs, o.pd);
    }
};
std::map<std::string, Walked> g_walked;
int g_walk_calls = 0;

void record_walk(const char* name, const char* cls, int32_t hooked, int32_t logs, const void* pd) {
    ++g_walk_calls;
    g_walked[name] = Walked{cls ? cls : "(null)", hooked, logs, pd};
}

TEST_F(Checks, FuncForeach) {
    CaptureRecord r;
    r.hook("exec", "xd4");
    r.hook("fwrite", "ws0");
    r.writelogger("fwrite");
    r.writelogger("file_put_contents");

    g_walked.clear();
    g_walk_calls = 0;
    orvo_func_foreach(record_walk);
    const std::map<std::string, Walked> expected = {
        {"exec", {"xd4", 1, 0, nullptr}},
        {"fwrite", {"ws0", 1, 1, nullptr}},
        {"file_put_contents", {"(null)", 0, 1, nullptr}},
    };
    EXPECT_EQ(g_walk_calls, 3);
    EXPECT_EQ(g_walked, expected);

    // No func dict view: no calls.
    r.views(0);
    g_walk_calls = 0;
    orvo_func_foreach(record_walk);
    EXPECT_EQ(g_walk_calls, 0);
    orvo_func_foreach(nullptr);
}

// The lines a listing writes to a descriptor, as a set (map order is the
// map's own).
std::multiset<std::string> listing(void (*print)(int)) {
    TempDir tmp;
    const std::string path = tmp.file("out");
    FILE* f = fopen(path.c_str(), "w+");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    print(fileno(f));
    rewind(f);
    std::multiset<std::string> lines;
    char line[512];
    while (fgets(line, sizeof line, f)) lines.insert(line);
    fclose(f);
    return lines;
}

TEST_F(Checks, Listings) {
    CaptureRecord r;
    r.hook("exec", "xd4");
    r.hook("system", "xd4");
    r.hook("fopen", "fs0");
    r.label("x", "Command execution");
    r.label("z", "exec");                // a label naming a hooked function: left out
    r.label("m", "Mail");
    r.group(10, "web", 1);
    r.group(11, "off", 0);
    r.group(12, nullptr, 1);

    EXPECT_EQ(listing(orvo_print_func_dict_letter),
              (std::multiset<std::string>{"x\texec\n", "x\tsystem\n", "f\tfopen\n", "x\tCommand execution\n",
                                          "m\tMail\n"}));
    // One line per class letter: its label, or a function name when it has none.
    const auto per_letter = listing(orvo_print_func_dict);
    EXPECT_EQ(per_letter, (std::multiset<std::string>{"x\tCommand execution\n", "f\tfopen\n"}));
    EXPECT_EQ(listing(orvo_print_groups_dict), (std::multiset<std::string>{"10\tweb\n", "12\t\n"}));

    // Nothing to list without views, or to a bad descriptor.
    r.views(0);
    EXPECT_TRUE(listing(orvo_print_func_dict_letter).empty());
    EXPECT_TRUE(listing(orvo_print_func_dict).empty());
    orvo_print_groups_dict(-1);
    orvo::capture_use_record(nullptr, 0);
    EXPECT_TRUE(listing(orvo_print_groups_dict).empty());
}

// ---- read-only open ---------------------------------------------------------------

TEST_F(Checks, CheckOpenRead) {
    const struct {
        const char* name;
        std::vector<std::string> params;
        int32_t recognizer;
        int32_t rule_id;
        int32_t result;
    } cases[] = {
        {"fopen", {"/f", "rb"}, 4, 80000, 1},
        {"fopen", {"/f", "r"}, 4, 119999, 1},
        {"fopen", {"/f", "R"}, 4, 100000, 1},
        {"fopen", {"/f", "Rt"}, 4, 100000, 1},
        {"fopen", {"/f", "r+"}, 4, 100000, 0},
        {"fopen", {"/f", "w"}, 4, 100000, 0},
        {"fopen", {"/f", "wb"}, 4, 100000, 0},
        {"fopen", {"/f", "rb+"}, 4, 100000, 0},    // 3 bytes
        {"fopen", {"/f", ""}, 4, 100000, 0},
        {"fopen", {"/f"}, 4, 100000, 0},           // no mode
        {"file_get_contents", {}, 4, 100000, 1},
        {"file_get_contents", {"/f"}, 4, 79999, 0},  // id range bounds
        {"file_get_contents", {"/f"}, 4, 120000, 0},
        {"file_get_contents", {"/f"}, 5, 100000, 0},
        {"fopen", {"/f", "rb"}, 2, 100000, 0},
        {"fopen_x", {"/f", "rb"}, 4, 100000, 0},   // names compared whole
        {"readfile", {"/f"}, 4, 100000, 0},
    };
    for (const auto& c : cases) {
        set_params(c.params);
        EXPECT_EQ(orvo_check_open_read(c.name, 'f', c.recognizer, c.rule_id), c.result)
            << c.name << " " << (c.params.size() > 1 ? c.params[1] : "-") << " " << c.rule_id;
    }
    EXPECT_EQ(orvo_check_open_read(nullptr, 'f', 4, 100000), 0);
    // The mode is judged by its recorded length.
    orvo_free_func_params_new();
    ASSERT_EQ(orvo_add_func_param_new("/f", 2), 0);
    ASSERT_EQ(orvo_add_func_param_new("r\0\0", 3), 0);
    EXPECT_EQ(orvo_check_open_read("fopen", 'f', 4, 100000), 0);
}

}  // namespace
