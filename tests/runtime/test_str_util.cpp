// String helpers: case-insensitive matching, trimming, number texts and the
// bounded append.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <string>

#include "helpers/helpers_internal.h"
#include "orvo.h"

namespace {

// ---- case-insensitive matching ----------------------------------------------

TEST(CaseFolding, OnlyAsciiLettersAreLowered) {
    // Neighbours of the letter ranges and high bytes must pass unchanged:
    // '@' and '[' sit just outside 'A'..'Z', and 0xC9 + 32 would be 0xE9.
    const struct {
        char in, out;
    } cases[] = {
        {'A', 'a'}, {'Z', 'z'}, {'M', 'm'}, {'a', 'a'}, {'@', '@'}, {'[', '['},
        {'`', '`'}, {'{', '{'}, {'5', '5'}, {'\xC9', '\xC9'}, {'\xE9', '\xE9'}, {'\0', '\0'},
    };
    // The cast makes a failing high byte print as its value from 0 to 255, such as 201 for 0xC9,
    // also where char is signed.
    for (const auto& c : cases) EXPECT_EQ(orvo_lc(c.in), c.out) << int(static_cast<unsigned char>(c.in));

    EXPECT_EQ(orvo_ci_eq('Q', 'q'), 1);
    EXPECT_EQ(orvo_ci_eq('q', 'Q'), 1);
    // '[' is 0x5B and '{' is 0x7B, 32 apart like 'Q' and 'q'. Folding by that bit alone, without a
    // check of the letter range, would make them equal, and '@' and '`' too.
    EXPECT_EQ(orvo_ci_eq('[', '{'), 0);
    EXPECT_EQ(orvo_ci_eq('@', '`'), 0);
    EXPECT_EQ(orvo_ci_eq('\xC9', '\xE9'), 0);
}

// The fields are std::string because a row may hold a NUL byte, and size() still gives its full
// length.
struct ContainsCase {
    std::string text;
    std::string needle;
    int expected;
};

TEST(CiContains, Table) {
    const ContainsCase cases[] = {
        {"x = eval($y);", "EVAL(", 1},
        {"x = eval($y);", "eval(", 1},
        {"EVAL(", "eval(", 1},         // needle as long as the text
        {"abc", "abcd", 0},            // longer than the text
        {"abc", "", 0},                // empty needle
        {"", "", 0},
        {"xxxABC", "abc", 1},          // at the very end
        {"ABCxxx", "abc", 1},          // at the very start
        {"ab ab abd", "ABD", 1},       // after partial matches
        {"[x]", "{X}", 0},             // no folding outside the letters
        {"caf\xC9", "caf\xE9", 0},     // high bytes compare as they are
        {std::string("a\0EVAL(", 7), "eval(", 1},  // bytes after a NUL count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvo_ci_contains(c.text.data(), c.text.size(), c.needle.data(), c.needle.size()), c.expected)
            << "text '" << c.text << "' needle '" << c.needle << "'";
    }
}

TEST(CiContains, LooksOnlyInsideTheGivenLength) {
    const char text[] = "select eval(1)";
    // "select " takes 7 bytes and "eval(" 5, so a match needs at least 7 + 5 = 12 counted bytes.
    // The text stays the same in all three calls; only the length decides.
    EXPECT_EQ(orvo_ci_contains(text, strlen(text), "eval(", 5), 1);
    EXPECT_EQ(orvo_ci_contains(text, 11, "eval(", 5), 0);  // "(" is byte 12
    EXPECT_EQ(orvo_ci_contains(text, 12, "eval(", 5), 1);
}

TEST(CiPrefix, Table) {
    const struct {
        const char* text;
        // Kept apart from the text so that a row can stop before the literal does, as "insert"
        // with length 5.
        size_t length;
        const char* prefix;
        int expected;
    } cases[] = {
        {"Insert into", 11, "INSERT", 1},
        {"insert", 6, "INSERT", 1},
        {"insert", 5, "INSERT", 0},  // the length ends before the prefix
        {"ins", 3, "INSERT", 0},
        {"anything", 8, "", 1},
        {"", 0, "", 1},
        {"Update", 6, "UPDATE", 1},
        {"Updata", 6, "UPDATE", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo_ci_prefix(c.text, c.length, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

TEST(NameHasCi, Table) {
    const struct {
        const char* text;
        const char* needle;
        int expected;
    } cases[] = {
        {"/var/www/Index.PHP", "index.php", 1},
        {"/var/www/index.ph", "index.php", 0},  // the text ends inside the needle
        {"index.php", "INDEX.PHP", 1},
        {"abababc", "ABC", 1},
        {"abc", "", 0},
        {"", "a", 0},
        {"", "", 0},
        {"caf\xC9", "caf\xE9", 0},
        {nullptr, "a", 0},
        {"a", nullptr, 0},
    };
    // A null text or needle gives 0, the same as no match. The message swaps null for a word
    // because a null char pointer must not be streamed.
    for (const auto& c : cases)
        EXPECT_EQ(orvo_name_has_ci(c.text, c.needle), c.expected)
            << (c.text ? c.text : "(null)") << " / " << (c.needle ? c.needle : "(null)");
}

// Null on either side gives -1, not the 0 of a plain mismatch. As -1 is nonzero, a caller has to
// compare with 1 instead of testing for truth.
TEST(HasPrefix, IsCaseSensitiveAndRejectsNull) {
    EXPECT_EQ(orvo_has_prefix("/var/www/x", "/var/"), 1);
    EXPECT_EQ(orvo_has_prefix("/var/www/x", "/VAR/"), 0);
    EXPECT_EQ(orvo_has_prefix("/var", "/var/"), 0);
    EXPECT_EQ(orvo_has_prefix("x", ""), 1);
    EXPECT_EQ(orvo_has_prefix(nullptr, "x"), -1);
    EXPECT_EQ(orvo_has_prefix("x", nullptr), -1);
}

// ---- trimming --------------------------------------------------------------

TEST(StrTrim, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"   \n", ""},
        {"", ""},
        {"x", "x"},
        {"  a b  ", "a b"},
        {"\t\v\f\r\nkey\r\n", "key"},
        {"inner  \t space", "inner  \t space"},
        {" value=with = signs ", "value=with = signs"},
    };
    for (const auto& c : cases) {
        // The result belongs to the caller, who frees it, also when the trimmed text is empty or
        // nothing had to be removed.
        char* trimmed = orvo_my_strtrim(c.in);
        ASSERT_NE(trimmed, nullptr) << c.in;
        EXPECT_STREQ(trimmed, c.out);
        EXPECT_NE(trimmed, c.in);  // always a fresh heap copy
        free(trimmed);
    }
}

// ---- reversal and number texts ---------------------------------------------

TEST(Reverse, ReversesOnlyTheFirstCount) {
    const struct {
        const char* in;
        size_t count;
        const char* out;
    } cases[] = {
        {"abcde", 5, "edcba"}, {"abcde", 3, "cbade"}, {"abcd", 4, "dcba"}, {"ab", 1, "ab"}, {"ab", 0, "ab"},
    };
    for (const auto& c : cases) {
        // The reversal works in place and string literals can't be written, so each row gets its
        // own copy. The longest row needs 6 bytes with its terminator.
        char buf[16];
        strcpy(buf, c.in);
        // For "abcde" and 3, 'a' and 'c' trade places around 'b', giving "cbade"; "de" lies past
        // the count and stays. Counts of 0 and 1 change nothing.
        orvo_reverse(buf, c.count);
        EXPECT_STREQ(buf, c.out) << c.in << " " << c.count;
    }
    char a = 'a', b = 'b';
    orvo_swap(&a, &b);
    EXPECT_EQ(a, 'b');
    EXPECT_EQ(b, 'a');
}

// Runs one conversion in a buffer pre-filled with a canary byte, so that a
// write past the terminator shows up.
template <typename F>
std::string convert(F f, int* count) {
    // The longest text in these tests is 63 binary digits, 64 bytes with the terminator, so at
    // least 16 canary bytes remain behind it.
    char buf[80];
    memset(buf, '#', sizeof(buf));
    *count = f(buf);
    // Bounded, because a conversion that wrote no terminator would send strlen past the buffer. In
    // that case len is 80 and the check below fails.
    size_t len = strnlen(buf, sizeof(buf));
    EXPECT_LT(len, sizeof(buf)) << "unterminated";
    // Starts at len + 1 to step over the terminator. An empty result therefore has to leave 79
    // canary bytes untouched.
    for (size_t i = len + 1; i < sizeof(buf); ++i) EXPECT_EQ(buf[i], '#') << "written past the terminator at " << i;
    return std::string(buf, len);
}

// Value and base are held in the widest type and cast down for the narrower conversions.
struct NumberCase {
    long long value;
    long long base;
    const char* text;
};

// Every value must fit int32_t, since each row also goes through orvo_itoa and a larger one would
// change in the cast. Wider values have their own test below.
const NumberCase kNumberCases[] = {
    {255, 16, "ff"},
    {0, 10, "0"},
    {-5, 10, "0"},        // no sign: values below 1 write 0
    {7, 10, "7"},
    {10, 10, "10"},
    {1000, 10, "1000"},
    {5, 2, "101"},
    {35, 36, "z"},        // the last digit letter
    {36, 36, "10"},
    {10, 11, "a"},
    {INT32_MAX, 2, "1111111111111111111111111111111"},
    {INT32_MAX, 16, "7fffffff"},
    {INT32_MIN, 10, "0"},
};

TEST(NumberToText, SameResultsForEveryWidth) {
    for (const auto& c : kNumberCases) {
        int n = 0;
        std::string s = convert(
            [&](char* b) { return orvo_itoa(static_cast<int32_t>(c.value), b, static_cast<int32_t>(c.base)); }, &n);
        EXPECT_EQ(s, c.text) << "itoa " << c.value << " base " << c.base;
        // The returned count leaves out the terminator: 255 in base 16 gives "ff" and 2.
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));

        s = convert([&](char* b) { return orvo_ltoa(static_cast<long>(c.value), b, static_cast<long>(c.base)); }, &n);
        EXPECT_EQ(s, c.text) << "ltoa " << c.value << " base " << c.base;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));

        s = convert([&](char* b) { return orvo_lltoa(c.value, b, c.base); }, &n);
        EXPECT_EQ(s, c.text) << "lltoa " << c.value << " base " << c.base;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

TEST(NumberToText, WideValuesKeepAllTheirDigits) {
    int n = 0;
    // This needs a 64-bit long: 2^63 - 1 is a 7 followed by fifteen f digits, 16 in all.
    EXPECT_EQ(convert([](char* b) { return orvo_ltoa(LONG_MAX, b, 16); }, &n), "7fffffffffffffff");
    EXPECT_EQ(n, 16);
    EXPECT_EQ(convert([](char* b) { return orvo_lltoa(LLONG_MAX, b, 10); }, &n), "9223372036854775807");
    EXPECT_EQ(n, 19);
    // 2^63 - 1 has its low 63 bits set, hence 63 ones and no leading zero.
    EXPECT_EQ(convert([](char* b) { return orvo_lltoa(LLONG_MAX, b, 2); }, &n), std::string(63, '1'));
    EXPECT_EQ(n, 63);
    EXPECT_EQ(convert([](char* b) { return orvo_ltoa(LONG_MIN, b, 10); }, &n), "0");
    EXPECT_EQ(n, 1);
}

TEST(NumberToText, RefusesBasesOutsideTwoToThirtySix) {
    for (int base : {-2, 0, 1, 37, 100}) {
        int n = -1;
        EXPECT_EQ(convert([&](char* b) { return orvo_itoa(255, b, base); }, &n), "") << base;
        EXPECT_EQ(n, 0);
        EXPECT_EQ(convert([&](char* b) { return orvo_ltoa(255, b, base); }, &n), "") << base;
        EXPECT_EQ(n, 0);
        // The value 0 would give "0" and a count of 1 in a valid base. The empty text and count 0
        // show that the base is checked first.
        EXPECT_EQ(convert([&](char* b) { return orvo_lltoa(0, b, base); }, &n), "") << base;
        EXPECT_EQ(n, 0);
    }
}

// Zero has no significant digit, so it gives an empty text and count 0, unlike orvo_itoa and its
// siblings, which write "0".
TEST(Hex, SignificantDigitsOnly) {
    const struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0x1F, "1f"},
        {0, ""},
        {1, "1"},
        {0xF, "f"},
        {0x10, "10"},
        {0xABCDEF, "abcdef"},
        {0x100000000ULL, "100000000"},
        {0x8000000000000000ULL, "8000000000000000"},
        {UINT64_MAX, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        int n = 0;
        std::string s = convert([&](char* b) { return static_cast<int>(orvo_hex(c.value, b)); }, &n);
        EXPECT_EQ(s, c.text) << std::hex << c.value;
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
}

// ---- bounded append ----------------------------------------------------------

TEST(StrnAdd, FillsThenStopsWithoutTerminator) {
    char buf[9];
    memset(buf, '#', sizeof(buf));  // buf[8] lies outside the size given
    // The free byte count is read and updated by each call. The write position follows from it as
    // size minus remaining, so it has to start at the full size for an empty buffer.
    size_t remaining = 8;

    orvo_strnadd(buf, "abc", 3, 8, &remaining);
    // Only the three characters are deducted, 8 - 3 = 5. The terminator at buf[3] isn't counted,
    // and the next append overwrites it.
    EXPECT_EQ(remaining, 5u);
    EXPECT_STREQ(buf, "abc");

    // Writing resumes at 8 - 5 = 3, and five of the ten characters fit, at offsets 3 to 7.
    orvo_strnadd(buf, "0123456789", 10, 8, &remaining);
    EXPECT_EQ(remaining, 0u);
    // The length is given explicitly because a full buffer has no terminator to stop at.
    EXPECT_EQ(std::string(buf, 8), "abc01234");  // no terminator inside
    EXPECT_EQ(buf[8], '#');

    orvo_strnadd(buf, "zz", 2, 8, &remaining);  // a full buffer takes nothing
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(buf, 8), "abc01234");
    EXPECT_EQ(buf[8], '#');
}

TEST(StrnAdd, ExactFillAndBuildingAPath) {
    char buf[8];
    memset(buf, '#', sizeof(buf));
    size_t remaining = 8;
    orvo_strnadd(buf, "abcdefgh", 8, 8, &remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");

    char path[ORVO_PATH_BUF_SIZE];
    // The array itself isn't initialised, so the terminator that EXPECT_STREQ relies on has to
    // come from the appends.
    remaining = sizeof(path);
    const char* parts[] = {"/usr/share/", "name", ".sruledump"};
    for (const char* p : parts) orvo_strnadd(path, p, strlen(p), sizeof(path), &remaining);
    EXPECT_STREQ(path, "/usr/share/name.sruledump");
    // The three parts have 11 + 4 + 10 = 25 characters, and just these are deducted.
    EXPECT_EQ(remaining, sizeof(path) - strlen(path));
}

TEST(StrnAdd, RefusesFreeSpaceLargerThanTheBuffer) {
    char buf[8] = "keep";
    size_t remaining = 9;  // would start writing one byte before buf
    orvo_strnadd(buf, "abc", 3, 8, &remaining);
    // The count stays at 9 and the text is intact, so the refusal comes before anything is
    // written.
    EXPECT_EQ(remaining, 9u);
    EXPECT_STREQ(buf, "keep");
}

}  // namespace
