// The call history: its state before any initialisation, collapsing of
// repeated letters, the 512-entry limit, the move back to the end of the
// area, and upper-casing of the newest letter.
#include <gtest/gtest.h>

#include <string>

#include "test_capture_fixture.h"

namespace {

std::string history() { return std::string(orvo_queue_buffer_string(), orvo_queue_buffer_string_len()); }

// Runs first in this program: nothing has initialised the history yet.
TEST(CallHistory, AnswersAsEmptyBeforeTheFirstInit) {
    EXPECT_STREQ(orvo_queue_buffer_string(), "");
    EXPECT_EQ(orvo_queue_buffer_string_len(), 0u);
    EXPECT_EQ(orvo::g_queue.capacity, 4048u);
    EXPECT_EQ(orvo::g_queue.head, &orvo::g_queue.data[4047]);
    EXPECT_EQ(orvo::g_queue.length, 1u);
    orvo_queue_buffer_uppercase_last();  // harmless on an empty history
    orvo_queue_buffer_add('f');
    EXPECT_EQ(history(), "f|");
}

// Each script is a list of steps: a letter adds it, '+' counts an unhooked
// operation, '^' upper-cases the newest letter.
TEST(CallHistory, CollapsingTable) {
    const struct {
        uint64_t max_repeat;
        const char* steps;
        const char* text;
    } cases[] = {
        {2, "abb", "b|a|"},            // the second b collapses
        {2, "ab+++b", "b|b|a|"},       // enough unhooked operations between: kept
        {2, "ab+b", "b|a|"},           // one is below max_repeat
        {2, "ab++b", "b|b|a|"},        // two reach it
        {2, "abbbbbb", "b|a|"},
        {2, "ab^b", "b|B|a|"},          // an upper-cased newest letter is another letter
        {0, "aaa", "a|a|a|"},          // max_repeat 0 never collapses
        {1, "aa+a", "a|a|"},
        {5, "aba", "a|b|a|"},          // only the newest entry collapses
        {2, "a++a+a", "a|a|"},         // a collapse resets the count
        {2, "^", ""},
        {2, "a^^", "A|"},
        {2, "z^", "Z|"},
        {2, "1^", "1|"},               // not a lower-case letter: unchanged
    };
    for (const auto& c : cases) {
        orvo_queue_buffer_init(c.max_repeat);
        for (const char* s = c.steps; *s; ++s) {
            if (*s == '+') {
                orvo_queue_buffer_anyop();
            } else if (*s == '^') {
                orvo_queue_buffer_uppercase_last();
            } else {
                orvo_queue_buffer_add(*s);
            }
        }
        EXPECT_EQ(history(), c.text) << c.steps << " max " << c.max_repeat;
        EXPECT_EQ(orvo_queue_buffer_string_len(), strlen(c.text)) << c.steps;
    }
}

TEST(CallHistory, KeepsTheNewest512Entries) {
    orvo_queue_buffer_init(0);
    std::string expected;
    for (int i = 0; i < 513; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        orvo_queue_buffer_add(letter);
        expected = std::string(1, letter) + "|" + expected;
    }
    EXPECT_EQ(orvo::g_queue.entries, 512u);
    EXPECT_EQ(orvo_queue_buffer_string_len(), 1024u);
    EXPECT_EQ(history(), expected.substr(0, 1024));  // the oldest one gone
    EXPECT_EQ(strlen(orvo_queue_buffer_string()), 1024u);
}

TEST(CallHistory, LongRunsMoveTheTextBackAndStayBounded) {
    orvo_queue_buffer_init(0);
    std::string expected;
    const char* lo = orvo::g_queue.data;
    const char* hi = orvo::g_queue.data + sizeof orvo::g_queue.data;
    bool moved = false;
    const char* prev_head = orvo::g_queue.head;
    for (int i = 0; i < 20000; ++i) {
        const char letter = static_cast<char>('a' + (i * 7) % 26);
        orvo_queue_buffer_add(letter);
        expected = std::string(1, letter) + "|" + expected;
        if (expected.size() > 1024) expected.resize(1024);
        const char* head = orvo::g_queue.head;
        ASSERT_GE(head, lo) << i;
        ASSERT_LE(head + orvo::g_queue.length, hi) << i;
        if (head > prev_head) moved = true;
        prev_head = head;
        if (i % 997 == 0 || i > 19990) {
            ASSERT_EQ(history(), expected) << i;
        }
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(history(), expected);
    // The text still ends at its terminator.
    EXPECT_EQ(orvo_queue_buffer_string()[orvo_queue_buffer_string_len()], '\0');
}

TEST(CallHistory, InitEmptiesAndSetsMaxRepeat) {
    orvo_queue_buffer_init(3);
    orvo_queue_buffer_add('a');
    orvo_queue_buffer_anyop();
    orvo_queue_buffer_init(7);
    EXPECT_EQ(history(), "");
    EXPECT_EQ(orvo::g_queue.max_repeat, 7u);
    EXPECT_EQ(orvo::g_queue.entries, 0u);
    EXPECT_EQ(orvo::g_queue.anyops, 0u);
    EXPECT_EQ(orvo::g_queue.length, 1u);
}

TEST(CallHistory, OtherAreas) {
    // An area of its own, as the internal steps allow.
    alignas(8) unsigned char area[ORVO_QUEUE_AREA_SIZE];
    memset(area, 0x55, sizeof area);
    orvo::queue_buffer_init(area, sizeof area, 2);
    auto* q = reinterpret_cast<orvo_queue_area*>(area);
    EXPECT_EQ(q->capacity, 4048u);
    orvo::queue_buffer_prepend(area, 'x');
    orvo::queue_buffer_prepend(area, 'x');
    orvo::queue_buffer_anyop(area);
    orvo::queue_buffer_uppercase_last(area);
    EXPECT_STREQ(q->head, "X|");
    EXPECT_EQ(q->anyops, 1u);

    // Too small to hold a full history: left alone.
    unsigned char tiny[100];
    memset(tiny, 0x55, sizeof tiny);
    orvo::queue_buffer_init(tiny, sizeof tiny, 2);
    for (unsigned char b : tiny) ASSERT_EQ(b, 0x55);
    orvo::queue_buffer_init(nullptr, 4096, 2);
    orvo::queue_buffer_prepend(nullptr, 'a');
}

TEST(AnyopOld, Bytes) {
    const struct {
        uint8_t a, b;
        uint32_t value;
    } cases[] = {{0, 0, 0x00000001u}, {'f', 'x', 0x78660001u}, {0xFF, 0xFE, 0xFEFF0001u}, {1, 0, 0x00010001u}};
    for (const auto& c : cases) EXPECT_EQ(orvo_make_anyop_old(c.a, c.b), c.value);
}

}  // namespace
