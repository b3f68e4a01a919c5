// The parameter table (fixed slots with their "PHPFP_x=" prefixes, length
// rules, the 10-value limit, iteration) and the older heap parameter lists
// (length clamps, failed allocations, freeing), and both debug log
// printers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "heap_text.h"
#include "temp_dir.h"
#include "test_capture_fixture.h"
#include "capture/capture_test_hooks.h"

namespace {

// The parameter table is one process-wide store, so each test clears it before and after;
// otherwise values left by one test would count towards the next one's limit of ten.
class ParamTable : public ::testing::Test {
protected:
    void SetUp() override { orvo_free_func_params_new(); }
    void TearDown() override { orvo_free_func_params_new(); }
};

TEST_F(ParamTable, SlotsCarryTheirPrefixes) {
    // Ten values fill the slots A to J in the order they are added; the fourth (i = 3) must read
    // back as "PHPFP_D=value3".
    for (int i = 0; i < 10; ++i) {
        const std::string v = "value" + std::to_string(i);
        ASSERT_EQ(orvo_add_func_param_value_add_new(v.c_str(), v.size()), 0);
    }
    for (int i = 0; i < 10; ++i) {
        const std::string expected = std::string("PHPFP_") + static_cast<char>('A' + i) + "=value" + std::to_string(i);
        EXPECT_STREQ(orvo_get_params_new_raw(i), expected.c_str());
    }
    // The module's own slot is never touched by the library.
    EXPECT_EQ(std::string(orvo::g_params.slots[10]), "PHPFP_NAM=");
    for (int bad : {-1, 10, 11, 1 << 30}) EXPECT_EQ(orvo_get_params_new_raw(bad), nullptr) << bad;
}

// The length given by the caller decides how much is kept, not the first NUL. There is a step at
// the limit: 1024 bytes are stored whole, but 1025 are cut to 1023, so one byte more going in
// leaves one byte less stored.
TEST_F(ParamTable, LengthRules) {
    const std::string big(5000, 'x');
    const struct {
        std::string value;
        uint64_t length;
        std::string stored;  // the value's first length bytes
        int32_t recorded;
    } cases[] = {
        {"abc", 3, "abc", 3},
        {"abcdef", 3, "abc", 3},                            // cut to the length
        {std::string("\0ab", 3), 3, std::string("\0ab", 3), 3},     // a NUL first hides nothing
        {std::string("a\0bc", 4), 4, std::string("a\0bc", 4), 4},  // nor one inside
        {"", 0, "", 0},
        {big, 1024, big.substr(0, 1024), 1024},             // exactly the limit: whole
        {big, 1025, big.substr(0, 1023), 1023},             // above it: 1023
        {big, 5000, big.substr(0, 1023), 1023},
        {big, UINT64_MAX, big.substr(0, 1023), 1023},
    };
    for (const auto& c : cases) {
        orvo_free_func_params_new();
        ASSERT_EQ(orvo_add_func_param_new(c.value.data(), c.length), 0);
        int32_t index = 0;
        // Starts at a value no case expects, so a length that is not written back fails the
        // comparison.
        int32_t length = -5;
        const char* v = orvo_get_params_index_new(&index, &length);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(length, c.recorded) << c.length;
        EXPECT_EQ(std::string(v, static_cast<size_t>(length)), c.stored) << c.length;
        EXPECT_EQ(v[length], '\0') << c.length;  // always terminated
        // Emptiness is judged by the first byte, not by the recorded length: "\0ab" is recorded
        // with length 3 and still counts as empty.
        EXPECT_EQ((orvo::stored_call(nullptr, nullptr, 0).param_nonempty(0) ? 1 : 0), c.stored.empty() || c.stored[0] == '\0' ? 0 : 1);
    }
}

TEST_F(ParamTable, ShorterValueLeavesNoOldBytesBehind) {
    const std::string longer(800, 'L');
    ASSERT_EQ(orvo_add_func_param_new(longer.c_str(), longer.size()), 0);
    orvo_free_func_params_new();
    // 600 bytes go into the slot that held 800. Indexes 1 to 599 are then NULs of the new value
    // and index 600 is its terminator, so an 'L' at one of them would be a leftover.
    const std::string shorter = std::string("s") + std::string(599, '\0');
    ASSERT_EQ(orvo_add_func_param_new(shorter.data(), shorter.size()), 0);
    const char* v = orvo::stored_call(nullptr, nullptr, 0).param(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 's');
    for (int i = 1; i <= 600; ++i) ASSERT_EQ(v[i], '\0') << i;
}

TEST_F(ParamTable, NullValueIsEmpty) {
    ASSERT_EQ(orvo_add_func_param_new(nullptr, 7), 0);
    int32_t index = 0;
    int32_t length = 0;
    const char* v = orvo_get_params_index_new(&index, &length);
    ASSERT_NE(v, nullptr);
    // A null value keeps the length it came with; seven NULs and the terminator make the eight
    // bytes compared below.
    EXPECT_EQ(length, 7);
    EXPECT_EQ(std::string(v, 8), std::string(8, '\0'));
    EXPECT_EQ((orvo::stored_call(nullptr, nullptr, 0).param_nonempty(0) ? 1 : 0), 0);
}

TEST_F(ParamTable, TenValuesAtMost) {
    for (int round = 0; round < 2; ++round) {  // the limit holds again after a clear
        orvo_free_func_params_new();
        for (int i = 0; i < 10; ++i) ASSERT_EQ(orvo_add_func_param_value_new("v", 1), 0);
        // Both ways of adding share the one limit. A refused value returns -1 and changes neither
        // the count nor the last slot, which still reads "PHPFP_J=v".
        EXPECT_EQ(orvo_add_func_param_new("eleventh", 8), -1);
        EXPECT_EQ(orvo_add_func_param_value_add_new("twelfth", 7), -1);
        EXPECT_EQ(orvo_get_params_new_numb(), 10);
        EXPECT_STREQ(orvo_get_params_new_raw(9), "PHPFP_J=v");
    }
}

TEST_F(ParamTable, IterationAndBadIndexes) {
    set_params({"a", "bb", "ccc"});
    std::string seen;
    int32_t index = 0;
    int32_t length = 0;
    int calls = 0;
    // The iterator moves the index forward by itself; after the last value it returns null, with
    // the index at -1 and the length at 0.
    while (const char* v = orvo_get_params_new(&index, &length)) {
        seen += std::string(v, static_cast<size_t>(length)) + ",";
        ASSERT_LT(++calls, 4);
    }
    EXPECT_EQ(seen, "a,bb,ccc,");
    EXPECT_EQ(index, -1);
    EXPECT_EQ(length, 0);

    // Three values are stored, so 3 is the first unused slot and 9 the last one, also unused. The
    // caller must get the same answer for these as for an index out of range.
    for (int32_t bad : {-1, 3, 9, 10, 100}) {
        index = bad;
        length = 42;
        EXPECT_EQ(orvo_get_params_index_new(&index, &length), nullptr) << bad;
        EXPECT_EQ(index, -1) << bad;
        EXPECT_EQ(length, 0) << bad;
    }
    EXPECT_EQ(orvo_get_params_index_new(nullptr, &length), nullptr);
    index = 1;
    // The length pointer is optional, the index pointer is not. A lookup by index leaves a good
    // index as it was, while the iterator advances it.
    EXPECT_STREQ(orvo_get_params_index_new(&index, nullptr), "bb");
    EXPECT_EQ(index, 1);

    orvo_free_func_params_new();
    index = 0;
    EXPECT_EQ(orvo_get_params_new(&index, &length), nullptr);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(orvo::stored_call(nullptr, nullptr, 0).param(0), nullptr);
    EXPECT_EQ(orvo::stored_call(nullptr, nullptr, 0).param_len(0), 0);
}

// ---- parameter lists ------------------------------------------------------------

struct ListGuard {
    orvo_param_list list{};
    // Frees the nodes on each way out of a test, also when an ASSERT returns early.
    ~ListGuard() { orvo_free_func_params(&list); }
};

std::string list_values(const orvo_param_list& l) {
    std::string out;
    // Writes each node as index:value/length/name, with "-" for no name. The value is read as a C
    // string, so it can be shorter than the length beside it: a null added with length 4 prints as
    // "3:/4/-;".
    for (const orvo_param_node* n = l.head; n != nullptr; n = n->next) {
        out += std::to_string(n->index) + ":" + n->value + "/" + std::to_string(n->length) + "/" +
               (n->name ? n->name : "-") + ";";
    }
    return out;
}

TEST(ParamList, AppendsWithIndexesAndClampedLengths) {
    ListGuard g;
    const std::string big(3000, 'q');
    const std::string nul_inside("ab\0cd", 5);
    EXPECT_EQ(orvo_add_func_param_value_add(&g.list, "first", "n1", 5, 0), 0);
    EXPECT_EQ(orvo_add_func_param_value(&g.list, "second", "ignored", 3), 0);
    EXPECT_EQ(orvo_add_func_param(&g.list, nullptr, 4), 0);            // null is the empty text
    EXPECT_EQ(orvo_add_func_param(&g.list, "negative", -1), 0);        // empty value, length 0
    EXPECT_EQ(orvo_add_func_param(&g.list, "negative", INT32_MIN), 0);
    // The heap lists cut to 1024 bytes, one more than the table keeps of an overlong value.
    EXPECT_EQ(orvo_add_func_param(&g.list, big.c_str(), 3000), 0);     // cut to 1024
    EXPECT_EQ(orvo_add_func_param(&g.list, nul_inside.data(), 5), 0);  // copied up to the NUL
    EXPECT_EQ(g.list.count, 7);
    EXPECT_EQ(g.list.failed, 0);
    EXPECT_EQ(g.list.tail->index, 7);
    EXPECT_EQ(list_values(g.list), "1:first/5/n1;2:sec/3/-;3:/4/-;4:/0/-;5:/0/-;6:" + big.substr(0, 1024) +
                                       "/1024/-;7:ab/5/-;");
    EXPECT_EQ(orvo_add_func_param(nullptr, "x", 1), -1);
}

TEST(ParamList, FreeEmptiesAndKeepsFailed) {
    orvo_param_list list{};
    ASSERT_EQ(orvo_add_func_param(&list, "a", 1), 0);
    ASSERT_EQ(orvo_add_func_param(&list, "b", 1), 0);
    // Set by hand to show that freeing resets the nodes and the count but not this flag.
    list.failed = 1;
    orvo_free_func_params(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.failed, 1);
    // Usable again, numbered from 1.
    ASSERT_EQ(orvo_add_func_param(&list, "c", 1), 0);
    EXPECT_EQ(list.head->index, 1);
    orvo_free_func_params(&list);
    orvo_free_func_params(&list);
    orvo_free_func_params(nullptr);
}

// Fails allocation number `fail_at` (counted from 0) after arming.
int g_alloc_calls = 0;
// -1 equals no call number, so nothing fails until a test sets it.
int g_fail_at = -1;
void* failing_alloc(size_t size) { return g_alloc_calls++ == g_fail_at ? nullptr : malloc(size); }

TEST(ParamList, FailedAllocationsSetFailedAndLeakNothing) {
    // Allocations of one append: node, value, name.
    for (int fail_at = 0; fail_at < 3; ++fail_at) {
        ListGuard g;
        ASSERT_EQ(orvo_add_func_param_value_add(&g.list, "kept", nullptr, 4, 0), 0);
        g_alloc_calls = 0;
        g_fail_at = fail_at;
        orvo::capture_set_allocator(failing_alloc);
        EXPECT_EQ(orvo_add_func_param_value_add(&g.list, "value", "name", 5, 0), -1) << fail_at;
        orvo::capture_set_allocator(nullptr);
        EXPECT_EQ(g.list.failed, 1) << fail_at;
        EXPECT_EQ(g.list.count, 1) << fail_at;
        EXPECT_EQ(g.list.head, g.list.tail) << fail_at;
        // Still usable.
        EXPECT_EQ(orvo_add_func_param(&g.list, "after", 5), 0);
        // The failed append used up no index: the next node is number 2 and follows "kept"
        // directly.
        EXPECT_EQ(list_values(g.list), "1:kept/4/-;2:after/5/-;") << fail_at;
    }
}

TEST(InnerStrdup, Table) {
    EXPECT_EQ(orvo_inner_strdup(nullptr), nullptr);
    EXPECT_EQ(orvo_inner_strndup(nullptr, 4), nullptr);
    const struct {
        const char* in;
        // Greatest number of text bytes to copy; the terminator comes on top, so 3 of "hello"
        // gives "hel".
        size_t max;
        const char* out;
    } cases[] = {{"hello", 3, "hel"}, {"hi", 10, "hi"}, {"", 0, ""}, {"abc", 0, ""}};
    for (const auto& c : cases) {
        char* copy = orvo_inner_strndup(c.in, c.max);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.out);
        free(copy);
    }
    char* copy = orvo_inner_strdup("whole");
    EXPECT_STREQ(copy, "whole");
    free(copy);
}

// ---- printing to the debug log ---------------------------------------------------

std::string read_log(const std::string& base) {
    // The printers add "." and the process id to the path they are given. If nothing was written,
    // the stream fails to open and the result is the empty text.
    std::ifstream in(base + "." + std::to_string(getpid()));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(ParamTable, PrintersWriteOneLine) {
    TempDir tmp;
    const std::string base = tmp.path() + "/debug";

    orvo_print_params_new("fopen", base.c_str());  // nothing stored: nothing written
    EXPECT_EQ(read_log(base), "");
    set_params({"/etc/passwd", "r"});
    orvo_print_params_new("fopen", nullptr);  // no path: nothing
    EXPECT_EQ(read_log(base), "");
    orvo_print_params_new("fopen", base.c_str());

    ListGuard g;
    ASSERT_EQ(orvo_add_func_param(&g.list, "ls -la", 6), 0);
    ASSERT_EQ(orvo_add_func_param(&g.list, "x", 1), 0);
    orvo_print_params(&g.list.head, "exec", base.c_str());
    orvo_print_params(nullptr, "exec", base.c_str());
    orvo_print_params(&g.list.head, "exec", nullptr);

    // Each value is followed by a comma, the last one too. The whole log must match, so an extra
    // line from the calls with no path, no list or no values fails the test.
    const std::regex expected(
        "\\[[0-9]+\\.[0-9]+\\] FUNC PARAMS fopen:/etc/passwd,r,\n"
        "\\[[0-9]+\\.[0-9]+\\] FUNC PARAMS exec:ls -la,x,\n");
    const std::string log = read_log(base);
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

}  // namespace
