// The exclude list expression, the time comparison that decides when the
// file is read again, and the malware directory. Patterns are compiled
// here with PCRE and written as their bytes, as the file's producer would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvo.h"
#include "pcre_header.h"
#include "regex_run.h"
#include "script_rules/script_rules_internal.h"
#include "compiled_pattern.h"
#include "temp_dir.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

// Matches the subject against the loaded expression as the chain will:
// the bytes as they are, no study block.
bool loaded_matches(const std::string& subject) {
    // The pointer is fetched for each match, because a later load or free may replace the
    // expression.
    const void* re = orvo::exclude_list_expression();
    if (re == nullptr) return false;
    // PCRE hands back offsets in the first two thirds of the vector and works in the last third,
    // so 30 ints leave room for ten pairs.
    int ovector[30];
    // Negative results cover both "no match" and errors, so a broken expression also counts as not
    // matching.
    return pcre_exec(static_cast<const pcre*>(re), nullptr, subject.data(), static_cast<int>(subject.size()), 0, 0,
                     ovector, 30) >= 0;
}

std::string loaded_bytes() {
    const void* re = orvo::exclude_list_expression();
    if (re == nullptr) return {};
    // Compiled code contains zero bytes, so the string needs the explicit size. An empty string
    // stands for "no expression".
    return std::string(static_cast<const char*>(re), orvo::exclude_list_size());
}

// These helpers copy in the machine's own byte order, as the header fields are stored. The links
// and group numbers inside the compiled code are big-endian and are patched byte by byte.
void put32(std::string& bytes, size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, sizeof v); }
void put16(std::string& bytes, size_t at, uint16_t v) { std::memcpy(&bytes[at], &v, sizeof v); }
uint32_t get32(const std::string& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], sizeof v);
    return v;
}

// Gives each test an empty root directory of its own, so a test starts without an exclude list
// file.
class ExcludeListTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0); }
    // The list, its option and the malware directory belong to the process, not to the fixture.
    // They are put back here so that the next test starts from the same state.
    void TearDown() override {
        orvo_free_exclude_list();
        orvo_set_exclude_list_opt(1);
        orvo_set_malware_directory_config(nullptr);
        orvo_set_root_dir(nullptr);
    }

    std::string path() const { return root.file(ORVO_EXCLUDE_LIST_NAME); }

    // Writes the file and gives it the modification time.
    void write(const std::string& bytes, time_t sec, long nsec) const {
        // The contents go first: writing sets the modification time to now and would undo a time
        // set earlier.
        root.write(ORVO_EXCLUDE_LIST_NAME, bytes);
        // The first entry is the access time, the second the modification time, which the loader
        // compares.
        const timespec times[2] = {{sec, nsec}, {sec, nsec}};
        // A failed assertion leaves only this helper, not the test that called it, but it still
        // marks the test as failed.
        ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    }

    TempDir root;
};

TEST(CompareTimespec, OrdersBySecondsThenNanoseconds) {
    struct Case {
        timespec a, b;
        int expected;
    };
    const Case cases[] = {
        {{5, 0}, {5, 0}, 0},
        {{5, 1}, {5, 0}, 1},
        {{5, 0}, {5, 1}, -1},
        {{6, 0}, {5, 999999999}, 1},
        {{4, 999999999}, {5, 0}, -1},
        {{0, 0}, {-1, 999999999}, 1},
        // Seconds so large that seconds times 10^9 leaves 64 bits.
        {{LLONG_MAX, 0}, {LLONG_MAX - 1, 999999999}, 1},
        {{LLONG_MIN, 0}, {LLONG_MAX, 0}, -1},
        {{LLONG_MAX, 999999999}, {LLONG_MAX, 999999999}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a.tv_sec) + "." + std::to_string(c.a.tv_nsec) + " vs " +
                     std::to_string(c.b.tv_sec) + "." + std::to_string(c.b.tv_nsec));
        EXPECT_EQ(orvo_compare_timespec_queue(c.a, c.b), c.expected);
        // The swapped pair has to give the opposite sign, so each row checks both directions.
        EXPECT_EQ(orvo_compare_timespec_queue(c.b, c.a), -c.expected);
    }
}

TEST_F(ExcludeListTest, ACompiledPatternIsKeptAndMatches) {
    const std::string bytes = compiled_pattern("^/var/www/(cache|tmp)/");
    write(bytes, 1000, 0);
    orvo_load_exclude_list("/var/www");
    // The pattern has no control verb or callout, so the kept bytes equal the file exactly.
    EXPECT_EQ(loaded_bytes(), bytes);
    EXPECT_TRUE(loaded_matches("/var/www/cache/a.php"));
    EXPECT_FALSE(loaded_matches("/var/www/html/a.php"));
}

TEST_F(ExcludeListTest, FilesThatAreNotOneCompiledPatternLeaveNoExpression) {
    const std::string good = compiled_pattern("a(b|c)+d");
    const std::string named = compiled_pattern("(?<first>x)(?<second>y)");
    // Takes the bytes by value, so each case changes its own copy and good and named stay intact.
    auto patched = [](std::string bytes, const std::function<void(std::string&)>& f) {
        f(bytes);
        return bytes;
    };
    // Header fields: magic 0, size 4, flags 12, name table offset 34,
    // entry size 36, entry count 38, tables 48.
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"text", "^/var/www/cache/\n"},
        {"header only", good.substr(0, 64)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"one byte more", good + '\0'},
        {"two patterns", good + good},
        {"other byte order", patched(good, [](std::string& b) { put32(b, 0, __builtin_bswap32(get32(b, 0))); })},
        {"other magic", patched(good, [](std::string& b) { b[0] ^= 1; })},
        {"size field too small", patched(good, [](std::string& b) { put32(b, 4, get32(b, 4) - 1); })},
        {"size field too large", patched(good, [](std::string& b) { put32(b, 4, get32(b, 4) + 1); })},
        {"not 8-bit mode", patched(good, [](std::string& b) { put32(b, 12, get32(b, 12) & ~1u); })},
        {"own tables", patched(good, [](std::string& b) { b[48] = 0x10; })},
        {"code behind the end",
         patched(named, [&](std::string& b) { put16(b, 38, static_cast<uint16_t>(named.size())); })},
        {"name table inside the header", patched(good, [](std::string& b) { put16(b, 34, 8); })},
    };
    // Each file gets a later second than the one before (2000, 2001 and so on). With an unchanged
    // time the loader would skip the file, and the case would be judged on the previous result.
    time_t sec = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes, sec++, 0);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
        // The size has to drop to zero together with the pointer, as callers read the two as a
        // pair.
        EXPECT_EQ(orvo::exclude_list_size(), 0u);
    }
    // The named pattern itself is sound: the check refused only the patch.
    write(named, sec, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(loaded_bytes(), named);
    EXPECT_TRUE(loaded_matches("xy"));
}

// Every construct pcre_compile writes passes the code check, and the kept
// expression matches as the pattern itself does. A pattern with a
// backtracking control verb or a callout is kept marked to start its
// matches without PCRE's start-up optimisations, which could change them.
TEST_F(ExcludeListTest, EveryKindOfCompiledCodeIsAccepted) {
    struct Case {
        const char* pattern;
        int options;
        std::vector<std::string> subjects;
        // True when the pattern holds a control verb or a callout, so the kept bytes differ from
        // the file in one option bit.
        bool controls = false;
    };
    const std::vector<Case> cases = {
        {"^/var/www/(?:cache|tmp)/.*\\.php$", 0, {"/var/www/cache/a.php", "/var/www/x.php"}},
        {"a*b+?c?d{2}e{1,3}f{2,}?g*+h++i?+", 0, {"bcddeffgghi", "abcddefffgh"}},
        {"[a-z_]+[^0-9]{2,5}[[:punct:]]*", PCRE_CASELESS, {"Ab_!x!", "12"}},
        {"(a)(?:b|(c))\\2?\\1", 0, {"acca", "aba"}},
        {"(?<dir>[^/]+)/(?P=dir)", 0, {"ab/ab", "ab/cd"}},
        {"(?J)(?<n>a)|(?<n>b)\\k<n>", 0, {"bb", "a"}},
        {"(?J)(?:(?<n>x)|(?<n>y))(?(<n>)z|w)", 0, {"xz", "yw"}},
        {"(?=.*\\d)(?!.*\\s)(?<=^)\\w+(?<!_)", 0, {"abc1", "a b1"}},
        {"(?<=/|\\\\)\\w+\\.php", 0, {"/x.php", "x.php"}},
        {"\\((?:[^()]++|(?R))*\\)", 0, {"(a(b)c)", "(a"}},
        {"(?<p>\\[(?:[^][]|(?&p))*\\])", 0, {"[a[b]]", "[a"}},
        {"(a)?(?(1)b|c)(?(R)d)(?(DEFINE)(?<e>e))", 0, {"ab", "c"}},
        {"(?>ab|a)c(*SKIP)(*MARK:m)(*PRUNE:p)(*THEN:t)x|(*COMMIT)(*FAIL)|(*ACCEPT)", 0, {"abcx", "ac"}, true},
        {"a(?C1)b(?C2)", 0, {"ab"}, true},
        {"(*MARK:a)b", 0, {"b"}, true},
        {"(*COMMIT)b", 0, {"ab", "b"}, true},
        {"\\Aab\\Z|^c$|\\Gd\\z|e\\b\\B\\K", PCRE_MULTILINE, {"ab", "c\n", "d"}},
        {"\\D\\d\\S\\s\\W\\w.\\C\\R\\H\\h\\V\\v", PCRE_DOTALL, {"a1b x!_yz\n+ \n"}},
        {"(?:ab){0}c(?:de)?f(?:gh)*?i(?:jk)++", 0, {"cfijk", "cdefghijk"}},
        {"\\x{100}+[\\x{100}-\\x{2ff}a]\\x{10ffff}?[^\\x{400}]", PCRE_UTF8, {"\xc4\x80\xc4\x81" "b", "ab"}},
        {"\\p{L}\\P{Nd}\\p{Greek}\\X[\\p{Lu}\\d]\\p{Xan}*", PCRE_UTF8 | PCRE_UCP, {"a\xce\xb1\xce\xb1xA1", "1"}},
        {"[[:alpha:]]\\w\\b", PCRE_UTF8 | PCRE_UCP, {"\xc3\xa9t", "1"}},
        {"\\x{212a}[k\\x{17f}s]", PCRE_UTF8 | PCRE_CASELESS, {"kS", "k\xc5\xbf"}},
        {"[^\\x{100}]{2,}+\\x{100}{3}", PCRE_UTF8 | PCRE_CASELESS, {"ab\xc4\x80\xc4\x80\xc4\x80"}},
        {"(a|b|c|d|e)(?1)(?-1)(?+1)(f)", 0, {"abcff"}},
        {"(a)\\1++b\\1?+c\\1{2,3}+[xy]++[^z]{2,}+", 0, {"aaabcaaxyww", "ab"}},
        {"(?i)(a)\\1*?\\1{1,2}?[\\x{100}x]*+", PCRE_UTF8, {"aAax\xc4\x80", "b"}},
    };
    time_t sec = 9000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string bytes = compiled_pattern(c.pattern, c.options);
        // An empty result would be written as an empty file and test something else.
        ASSERT_FALSE(bytes.empty());
        write(bytes, sec++, 0);
        orvo_load_exclude_list(nullptr);
        std::string kept = bytes;
        if (c.controls) {
            // The expected copy takes the file's own options and adds the single bit; the
            // remaining bytes have to stay as written.
            const uint32_t options = compiled_options(bytes) | PCRE_NO_START_OPTIMIZE;
            std::memcpy(&kept[offsetof(pcre_compiled_header, options)], &options, sizeof options);
        }
        ASSERT_EQ(loaded_bytes(), kept);
        const char* error = nullptr;
        int offset = 0;
        // The pattern is compiled a second time and run by PCRE directly, so the reference result
        // owes nothing to the loader.
        pcre* own = pcre_compile(c.pattern, c.options, &error, &offset, nullptr);
        ASSERT_NE(own, nullptr);
        for (const std::string& subject : c.subjects) {
            SCOPED_TRACE(subject);
            int a[30], b[30];
            // The reference run gets the same option the loader puts into the kept expression;
            // otherwise PCRE's start-up shortcuts could make the two results differ.
            const int expected = pcre_exec(own, nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                                           c.controls ? PCRE_NO_START_OPTIMIZE : 0, a, 30);
            EXPECT_EQ(orvo::exclude_list_exec(subject.data(), static_cast<int>(subject.size()), b, 30), expected);
            // A match returns one more than the highest group that was set, so a result of 3
            // compares six offsets. A failed match is negative and leaves the loop empty.
            for (int i = 0; i < 2 * expected; ++i) EXPECT_EQ(a[i], b[i]);
        }
        pcre_free(own);
    }
}

// Code that a pcre_exec would follow out of the pattern, or into the
// middle of an opcode, is refused although its header is sound.
TEST_F(ExcludeListTest, CodeThatLeadsAnywhereIsRefused) {
    // The code of "(a|bc)d\\1", behind the 64-byte header:
    //   64 BRA +25 | 67 CBRA +7 #1 | 72 CHAR a | 74 ALT +7 | 77 CHAR b |
    //   79 CHAR c | 81 KET -14 | 84 CHAR d | 86 REF 1 | 89 KET -25 | 92 END
    const std::string base = compiled_pattern("(a|bc)d\\1");
    // The patches below use fixed positions, so the layout is pinned first. A PCRE build with
    // other opcode numbers stops at the assertions instead of having the wrong bytes patched.
    const uint8_t expected_code[] = {131, 0, 25, 133, 0, 7, 0, 1, 29, 97, 119, 0, 7, 29, 98, 29,
                                     99, 120, 0, 14, 29, 100, 113, 0, 1, 120, 0, 25, 0};
    ASSERT_EQ(base.size(), 64 + sizeof expected_code);
    ASSERT_EQ(std::memcmp(base.data() + 64, expected_code, sizeof expected_code), 0);
    // Overwrites bytes in a copy, counting from the start of the header. The length doesn't
    // change, so the size field stays right and the refusal has to come from the code itself.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string b = base;
        size_t i = at;
        for (uint8_t v : bytes) b[i++] = static_cast<char>(v);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The links count from the opcode that holds them. A 6 at 68 sends the group at 67 to 73, the
    // operand of "CHAR a"; a 4 at 75 sends the branch at 74 to 78, the operand of "CHAR b". The
    // closing link counts backwards: 81 less 17 is 64, the outer bracket instead of 67. The
    // recursion counts from the start of the code: 64 plus 8 is 72, a character.
    const std::vector<Case> cases = {
        {"group link past the end", patched(65, {0xf6, 0xe8})},
        {"group link of zero", patched(65, {0, 0})},
        {"group link into an operand", patched(68, {0, 6})},
        {"closing link to another opener", patched(82, {0, 17})},
        {"unknown opcode", patched(72, {200})},
        {"alternative into an operand", patched(75, {0, 4})},
        {"recursion into a character", patched(86, {117, 0, 8})},
        {"zero-repeat before a character", patched(84, {146, 1})},
        {"name reference without names", patched(84, {115, 0, 0, 0, 1})},
        {"no end opcode", patched(92, {120})},
        {"back reference past the groups", patched(87, {0x20, 0x01})},
        {"group number past the groups", patched(70, {0, 9})},
    };
    time_t sec = 9500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards against a patch that runs past the end and changes the length.
        ASSERT_EQ(c.bytes.size(), base.size());
        write(c.bytes, sec++, 0);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    }
    // The unpatched pattern is kept: only the patches were refused.
    write(base, sec, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(loaded_bytes(), base);
}

// A match by name looks the group's number up in the name table and reads
// the output vector there without a bound: numbers that are no group's,
// and back references by name beyond the vector pcre_exec makes, are
// refused (fuzzed files read some 200 KB past the vector this way).
TEST_F(ExcludeListTest, NameTableEntriesOfNoGroupAreRefused) {
    // (?J) allows a repeated name, so the table has two entries for "n", one for group 1 and one
    // for group 2.
    const std::string sound = compiled_pattern("(?J)(?<n>a)(?<n>b)\\k<n>");
    ASSERT_FALSE(sound.empty());
    const auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, sound.data() + at, sizeof v);
        return v;
    };
    // Each entry holds a two-byte group number, then the name and its closing zero. For "n" that
    // makes four bytes, which is why a size of 3 below can't hold a name.
    const size_t table = u16(34), entry = u16(36);
    ASSERT_EQ(u16(38), 2) << "two names";
    ASSERT_EQ(u16(30), 2) << "two groups";
    // Gives the entry in the slot another group number, high byte first as the table stores it.
    auto numbered = [&](size_t slot, uint16_t number) {
        std::string b = sound;
        b[table + slot * entry] = static_cast<char>(number >> 8);
        b[table + slot * entry + 1] = static_cast<char>(number & 0xff);
        return b;
    };
    // Changes the header's count of groups without touching the code, so the count can exceed the
    // groups that exist.
    auto with_groups = [](std::string b, uint16_t top_bracket) {
        std::memcpy(b.data() + 30, &top_bracket, sizeof top_bracket);
        return b;
    };
    auto entry_size = [&](uint16_t size) {
        std::string b = sound;
        std::memcpy(b.data() + 36, &size, sizeof size);
        return b;
    };
    // A reference by name: its opcode, then the first name entry it means
    // and how many (2 bytes each, big-endian). A condition by name reads
    // no group, so only the range check stands between it and the bytes
    // after the table.
    const std::string condition = compiled_pattern("(?J)(?<n>a)(?<n>b)(?(<n>)c|d)");
    // The offsets taken from sound are used on this pattern too, which holds only while both have
    // the same table position, entry size and count.
    ASSERT_EQ(condition.substr(34, 6), sound.substr(34, 6)) << "the same name table";
    auto names_from = [&](const std::string& pattern, char op, uint16_t first, uint16_t count) {
        // The search starts behind the two table entries, where the code begins, so bytes of the
        // header or the names can't match. The sought operands mean "from entry 0, two entries";
        // the explicit length 4 keeps their zero bytes.
        const size_t at = pattern.find(std::string(1, op) + std::string("\x00\x00\x00\x02", 4), table + 2 * entry);
        EXPECT_NE(at, std::string::npos);
        std::string b = pattern;
        const char operands[4] = {static_cast<char>(first >> 8), static_cast<char>(first & 0xff),
                                  static_cast<char>(count >> 8), static_cast<char>(count & 0xff)};
        // Replaces only the operands and keeps the opcode and the length.
        if (at != std::string::npos) b.replace(at + 1, 4, operands, 4);
        return b;
    };
    const auto back_ref = [&](uint16_t first, uint16_t count) { return names_from(sound, '\x73', first, count); };
    const auto cond = [&](uint16_t first, uint16_t count) { return names_from(condition, '\x8e', first, count); };
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The table has entries 0 and 1. A start of 0 with a count of 3 and a start of 1 with a count
    // of 2 both reach entry 2, which doesn't exist. In the last case 299 is within the claimed 300
    // groups, yet the highest back reference the pattern was compiled with is far lower.
    const std::vector<Case> cases = {
        {"back reference by name one entry past the table", back_ref(0, 3)},
        {"condition by name one entry past the table", cond(0, 3)},
        {"condition by name from the last entry, two long", cond(1, 2)},
        {"number far past the groups", numbered(1, 0x60c0)},
        {"number one past the groups", numbered(0, 3)},
        {"number zero", numbered(1, 0)},
        {"entries too short for a name", entry_size(3)},
        // pcre_exec sizes its vector by the highest back reference, which
        // covers every group a back reference by name can mean.
        {"named back reference past the highest back reference", with_groups(numbered(1, 299), 300)},
    };
    time_t sec = 9600;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes, sec++, 0);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    }
    // Both names may stand for either group, and more groups may be
    // counted than are referenced: still patterns pcre_exec can run.
    for (const std::string& kept : {numbered(0, 2), with_groups(sound, 300), back_ref(1, 1), cond(1, 1)}) {
        // These variants sit just inside the limits: back_ref(1, 1) and cond(1, 1) use only the
        // last entry, and numbered(0, 2) gives both names the same group.
        write(kept, sec++, 0);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(loaded_bytes(), kept);
    }
    write(sound, sec, 0);
    orvo_load_exclude_list(nullptr);
    ASSERT_EQ(loaded_bytes(), sound);
    int ovector[30];
    // Group 1 takes "a", group 2 takes "b", and the reference then takes the final "a". The result
    // 3 counts the whole match and the two groups.
    EXPECT_EQ(orvo::exclude_list_exec("aba", 3, ovector, 30), 3) << "\\k<n> matches the first group set";
}

// A group closed by an opcode pcre_compile never pairs with its opener.
TEST_F(ExcludeListTest, GroupsClosedTheWrongWayAreRefused) {
    // The closing opcode of the first group opened by `opener` behind the
    // whole pattern's own bracket (64 to 66): the opener's link (2 bytes,
    // big-endian) leads to it in a one-branch group.
    auto closing = [](const std::string& b, uint8_t opener) {
        // Starting at 67 skips the header and the outer bracket. In "x(?=a)b" the character x
        // fills 67 and 68, so the lookahead is found at 69, and its link of 5 leads to the closing
        // opcode at 74.
        const size_t at = b.find(static_cast<char>(opener), 67);
        // The size serves as "not found"; the caller asserts that the position lies below it.
        if (at == std::string::npos || at + 2 >= b.size()) return b.size();
        return at + ((static_cast<uint8_t>(b[at + 1]) << 8) | static_cast<uint8_t>(b[at + 2]));
    };
    struct Case {
        const char* name;
        const char* pattern;
        uint8_t opener, closing_was, closing_made;
    };
    const Case cases[] = {
        {"lookahead closed as a repeat", "x(?=a)b", 125, 120, 122},
        {"lookbehind closed as a possessive repeat", "x(?<=a)b", 127, 120, 123},
        {"possessive repeat closed plainly", "x(?:ab)++c", 132, 123, 120},
        {"plain group closed as a possessive repeat", "x(?:ab)*c", 131, 121, 123},
    };
    time_t sec = 9700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sound = compiled_pattern(c.pattern);
        const size_t at = closing(sound, c.opener);
        ASSERT_LT(at, sound.size());
        ASSERT_EQ(static_cast<uint8_t>(sound[at]), c.closing_was);
        // The unpatched pattern has to load first, so that the later refusal can only come from
        // the one changed byte.
        write(sound, sec++, 0);
        orvo_load_exclude_list(nullptr);
        ASSERT_EQ(loaded_bytes(), sound);
        std::string bad = sound;
        bad[at] = static_cast<char>(c.closing_made);
        // The later second makes the loader read the file again; otherwise the sound expression
        // would still be in place.
        write(bad, sec++, 0);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    }
}

TEST_F(ExcludeListTest, AMatchThatLoopsOnEmptyIsStoppedByTheRunnersBound) {
    // "(?:a?)*b" compiled keeps an empty-checking bracket; made a plain one,
    // each repetition of the empty match recurses again.
    std::string bytes = compiled_pattern("(?:a?)*b");
    // Finds the opcode of the empty-checking bracket, which is replaced by that of the plain one.
    // Both have the same length, so the links still fit.
    const size_t sbra = bytes.find(static_cast<char>(136));
    ASSERT_NE(sbra, std::string::npos);
    bytes[sbra] = static_cast<char>(131);
    write(bytes, 9900, 0);
    orvo_load_exclude_list(nullptr);
    // The loader accepts this code, since its structure is sound. Only the bound at run time can
    // end the loop.
    ASSERT_EQ(loaded_bytes(), bytes);
    int ovector[30];
    // Each repetition is a step and a level: the step bound comes first.
    const uint64_t cuts = orvo_regex_cut_count();
    EXPECT_EQ(orvo::exclude_list_exec("b", 1, ovector, 30), PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(orvo::exclude_list_exec("xb", 2, ovector, 30), PCRE_ERROR_MATCHLIMIT);
    EXPECT_EQ(orvo_regex_cut_count(), cuts + 2);
    // With the step bound raised to its maximum, the same match runs into the bound on recursion
    // depth instead.
    orvo_regex_set_bound(UINT32_MAX, 0);
    EXPECT_EQ(orvo::exclude_list_exec("b", 1, ovector, 30), PCRE_ERROR_RECURSIONLIMIT);
    // The bound isn't tied to the loaded expression, so the raised value has to be taken back here
    // for the tests that follow.
    orvo_regex_set_bound(0, 0);
}

TEST_F(ExcludeListTest, MissingEmptyOrNonRegularFilesLeaveNoExpression) {
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    write("", 3000, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    // The path has to be free before a directory, and later a FIFO, can take the same name.
    std::filesystem::remove(path());
    std::filesystem::create_directory(path());
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    std::filesystem::remove(path());
    // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
    // the test here.
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    orvo_load_exclude_list(nullptr);  // must not wait for a writer
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
}

TEST_F(ExcludeListTest, TheFileIsReadAgainOnlyWhenItsTimeMovesForward) {
    const std::string a = compiled_pattern("alpha");
    const std::string b = compiled_pattern("beta");
    write(a, 5000, 500);
    orvo_load_exclude_list(nullptr);
    ASSERT_EQ(loaded_bytes(), a);
    struct Step {
        const char* name;
        const std::string& written;
        time_t sec;
        long nsec;
        const std::string& expected;
    };
    // The steps build on each other, and each one writes other bytes than those currently loaded.
    // A wrong decision to read or to skip therefore shows in the comparison.
    const Step steps[] = {
        {"same time", b, 5000, 500, a},
        {"earlier", b, 4999, 999999999, a},
        {"one nanosecond later", b, 5000, 501, b},
        {"same time again", a, 5000, 501, b},
        {"a second later", a, 5001, 0, a},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        write(s.written, s.sec, s.nsec);
        orvo_load_exclude_list(nullptr);
        EXPECT_EQ(loaded_bytes(), s.expected);
    }
}

TEST_F(ExcludeListTest, AFailedReadLeavesNothingUntilTheFileChanges) {
    const std::string good = compiled_pattern("gamma");
    write(good, 6000, 0);
    orvo_load_exclude_list(nullptr);
    ASSERT_EQ(loaded_bytes(), good);
    // The read fails, but the time 6001 is remembered all the same. The good pattern written next
    // with that same time is therefore not looked at, and only 6002 brings it in.
    write("not a pattern", 6001, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr) << "the earlier expression must go";
    write(good, 6001, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    write(good, 6002, 0);
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(loaded_bytes(), good);
}

TEST_F(ExcludeListTest, FreeingForgetsTheTimeSoTheSameFileIsReadAgain) {
    const std::string good = compiled_pattern("delta");
    write(good, 7000, 0);
    orvo_load_exclude_list(nullptr);
    ASSERT_EQ(loaded_bytes(), good);
    orvo_free_exclude_list();
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
    // Nothing was written since the first load, so the file still has the time 7000. It is read
    // again only because freeing dropped the remembered time.
    orvo_load_exclude_list(nullptr);
    EXPECT_EQ(loaded_bytes(), good);
    orvo_free_exclude_list();
    orvo_free_exclude_list();  // harmless twice
    EXPECT_EQ(orvo::exclude_list_expression(), nullptr);
}

TEST_F(ExcludeListTest, TheDirectoryIsRecordedAndCut) {
    struct Case {
        const char* name;
        const char* given;  // null: none
        std::string expected;
    };
    // Meant to exceed the path buffer; the expected text is cut one byte short of the buffer size,
    // which leaves room for the terminator.
    const std::string long_dir(5000, 'd');
    const Case cases[] = {
        {"none", nullptr, "/"},
        {"given", "/var/www/site", "/var/www/site"},
        {"empty", "", ""},
        {"too long", long_dir.c_str(), long_dir.substr(0, ORVO_PATH_BUF_SIZE - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The root holds no exclude list here, so the directory is recorded even when there is no
        // file to load. A null becomes "/", while an empty text stays empty.
        orvo_load_exclude_list(c.given);
        size_t length = 0;
        const char* dir = orvo::exclude_list_dir(&length);
        EXPECT_EQ(std::string(dir), c.expected);
        EXPECT_EQ(length, c.expected.size());
    }
}

TEST_F(ExcludeListTest, TheOptionIsStored) {
    EXPECT_EQ(orvo::exclude_list_opt(), 1);
    orvo_set_exclude_list_opt(0);
    EXPECT_EQ(orvo::exclude_list_opt(), 0);
    orvo_set_exclude_list_opt(1);
    EXPECT_EQ(orvo::exclude_list_opt(), 1);
}

// ---- malware directory ----------------------------------------------------------

bool is_open_directory(int fd) {
    // The descriptor is tested first, so fstat never sees the -1 that stands for "none".
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Asking for the descriptor's flags changes nothing, and EBADF is the answer for a number that
// isn't open.
bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

TEST_F(ExcludeListTest, TheMalwareDirectoryIsOpenedAndEarlierOnesClosed) {
    const std::string dir = root.file("marks");
    std::filesystem::create_directory(dir);
    root.write("plain", "x");
    const std::string plain = root.file("plain");
    const std::string missing = root.file("missing");
    // Kept as a named string so that its pointer stays the same for the whole loop, as the
    // comparison below is by address.
    const std::string empty;
    struct Case {
        const char* name;
        const char* path;
        bool opened;
    };
    // Every kind of failure follows an opened directory, so each one also shows that the old
    // descriptor is closed and not kept.
    const Case cases[] = {
        {"directory", dir.c_str(), true},
        {"empty text", empty.c_str(), false},
        {"directory again", dir.c_str(), true},
        {"a plain file", plain.c_str(), false},
        {"directory once more", dir.c_str(), true},
        {"missing", missing.c_str(), false},
        {"directory before null", dir.c_str(), true},
        {"null", nullptr, false},
    };
    int earlier = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvo_set_malware_directory_config(c.path);
        // The pointer is recorded as given, also when nothing was opened.
        EXPECT_EQ(orvo::malware_directory_path(), c.path);
        const int fd = orvo::malware_directory_fd();
        if (c.opened) {
            EXPECT_TRUE(is_open_directory(fd));
        } else {
            EXPECT_EQ(fd, -1);
        }
        // The system may give a new directory the number that was just closed. The check is
        // skipped then, because the number would rightly be open again.
        if (earlier >= 0 && earlier != fd) {
            EXPECT_TRUE(is_closed(earlier)) << "descriptor " << earlier;
        }
        // After a failed case this becomes -1, so the next round has no earlier descriptor to
        // check.
        earlier = fd;
    }
}

}  // namespace
