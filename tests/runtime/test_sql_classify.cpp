// SQL classifiers: writing statements and signs of injected code.
#include <gtest/gtest.h>

#include <string>

#include "helpers/helpers_internal.h"
#include "orvo.h"

namespace {

// Checks three SQL classifiers that take a text pointer and a length: a first-word match, a
// write-statement test and a marker search. Table tests run rows of SqlCase, whose expected value
// is the exact int result, and print the text when a row fails. Separate length tests pass fewer
// bytes than the string holds, so that a result reveals whether bytes past the length were used.
// The marker tests build their repeated backslash-x input with escapes().
struct SqlCase {
    std::string text;
    int expected;
};

TEST(SqlFirstWordIs, WordMustEndAtANonWordCharacter) {
    const SqlCase cases[] = {
        {"insert into t", 1}, {"INSERT", 1},     {"Insert(", 1},   {"insert\tinto", 1},
        {"INSERTED", 0},      {"insert_x", 0},   {"insert1", 0},   {"inser", 0},
        {"", 0},              {"insert-", 1},    {"insert\xC9", 1},  // a high byte is no letter
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo_sql_first_word_is(c.text.data(), c.text.size(), "INSERT"), c.expected) << c.text;
}

TEST(SqlFirstWordIs, LengthEndsTheText) {
    const std::string text = "INSERTED";
    // The uncounted seventh byte is 'E'; reading it would make the word longer and turn this 1
    // into 0.
    EXPECT_EQ(orvo_sql_first_word_is(text.data(), 6, "INSERT"), 1);  // "INSERT" exactly
    EXPECT_EQ(orvo_sql_first_word_is(text.data(), 7, "INSERT"), 0);
    EXPECT_EQ(orvo_sql_first_word_is(text.data(), 5, "INSERT"), 0);
}

TEST(SqlIsWrite, Table) {
    const SqlCase cases[] = {
        {" (insert into t values (1)", 1},
        {"Update t set a = 1", 1},
        {"REPLACE", 1},
        {"\r\n\t((  replace into t", 1},
        {"INSERTED", 0},
        {"select * from t", 0},
        {"DELETE FROM t", 0},
        {"-- x\ninsert into t", 0},  // comments are not skipped
        {"   ", 0},
        {"", 0},
        {"updates", 0},
        {"update_log", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(orvo_sql_is_write(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(SqlIsWrite, SkippingStopsAtTheLength) {
    const std::string text = "   insert";
    // All three counted bytes are spaces, so the skip must end at the length although "insert"
    // starts right behind it.
    EXPECT_EQ(orvo_sql_is_write(text.data(), 3), 0);
    EXPECT_EQ(orvo_sql_is_write(text.data(), 8), 0);  // "inser"
    EXPECT_EQ(orvo_sql_is_write(text.data(), text.size()), 1);
}

// Each round adds four characters, such as \x41, so escapes(8) is 32 bytes with eight backslash-x
// pairs.
std::string escapes(int n, char x = 'x') {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string("\\") + x + "41";
    return s;
}

TEST(SqlHasMarker, Table) {
    const SqlCase cases[] = {
        {"select '<SCRIPT>alert(1)</script>'", 1},
        {"a<IFrame src=x>", 1},
        {"EVAL($x)", 1},
        {"BASE64_DECODE('...')", 1},
        {"GzInflate(", 1},
        {"gzuncompress(", 1},
        {"str_rot13(", 1},
        {"create_function(", 1},
        {"eval ($x)", 0},  // the parenthesis belongs to the marker
        {"evaluate", 0},
        {"select 1", 0},
        {"", 0},
        {escapes(8), 1},
        {escapes(7), 0},
        {escapes(8, 'X'), 1},
        {escapes(4) + " and " + escapes(4, 'X'), 1},  // counted across the text
        {std::string(16, '\\'), 0},  // backslashes without x
        {"\\y\\y\\y\\y\\y\\y\\y\\y", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(orvo_sql_has_marker(c.text.data(), c.text.size()), c.expected) << c.text;
}

TEST(SqlHasMarker, PairsAndMarkersMustLieWithinTheLength) {
    // Seven whole pairs and a lone backslash at the last counted byte.
    const std::string text = escapes(7) + "\\x";
    // The text has 7 * 4 + 2 = 30 bytes. All 30 hold the eighth pair; 29 leave its x outside, and
    // seven pairs are too few.
    EXPECT_EQ(orvo_sql_has_marker(text.data(), text.size()), 1);
    EXPECT_EQ(orvo_sql_has_marker(text.data(), text.size() - 1), 0);

    const std::string script = "xx<script";
    // Eight of the nine bytes count, which leaves "xx<scrip".
    EXPECT_EQ(orvo_sql_has_marker(script.data(), script.size() - 1), 0);
}

}  // namespace
