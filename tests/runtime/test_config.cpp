// The internal configuration file, the guarded environment read and the
// per-thread RCE logger mode.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "config/config_internal.h"
#include "maps.h"
#include "orvo.h"
#include "temp_dir.h"
#include "config/config_test_hooks.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Everything the configuration holds, walked through the map itself so
// that a stray key shows up too.
Entries config_entries() {
    Entries all;
    map_record* config = orvo::config_map();
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&config->base, &it)) {
        all[key] = static_cast<const char*>(map_value_(&it));
    }
    EXPECT_EQ(all.size(), config->base.node_count);
    return all;
}

bool config_record_is_zero() {
    static const map_record zero{};
    return memcmp(orvo::config_map(), &zero, sizeof zero) == 0;
}

class Config : public ::testing::Test {
protected:
    void TearDown() override { orvo_free_internal_config(); }
    // Writes the content as the configuration file and reads it.
    void read(const std::string& content) {
        dir.write("config", content);
        orvo_read_internal_config(dir.file("config").c_str());
    }
    TempDir dir;
};

// ---- lines of the file -------------------------------------------------------

TEST_F(Config, LinesGiveTrimmedKeysAndValues) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string content;
        Entries want;
    } cases[] = {
        {"last line for a key wins, no '=' is ignored", "a=1\na=2\nnothing here\n", {{"a", "2"}}},
        {"white space around key and value", "  key \t=  value with spaces \t\n", {{"key", "value with spaces"}}},
        {"the first '=' separates", "url = http://h/?a=b=c\n", {{"url", "http://h/?a=b=c"}}},
        {"no final end of line", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"carriage returns are white space", "a=1\r\nb = 2 \r\n", {{"a", "1"}, {"b", "2"}}},
        {"empty key and empty value are kept", "=v\nk=\n = \n", {{"", ""}, {"k", ""}}},
        {"blank and space-only lines", "\n\n   \n\t\nx=1\n\n", {{"x", "1"}}},
        {"an empty file", "", {}},
        {"a lone end of line", "\n", {}},
        {"only '='", "=", {{"", ""}}},
        // Longer values replacing shorter ones and back: each must get a
        // node of its own size.
        {"a key rewritten with other lengths", "k=short\nk=a much longer value than before\nk=x\n", {{"k", "x"}}},
        {"keys alike in their first 16 bytes", "abcdefghijklmnopq1=1\nabcdefghijklmnopq2=2\n",
         {{"abcdefghijklmnopq1", "1"}, {"abcdefghijklmnopq2", "2"}}},
        {"inner white space stays", "my key=a  b\tc\n", {{"my key", "a  b\tc"}}},
        {"high bytes pass unchanged", "n\xC3\xA9=\xFF\xFE\n", {{"n\xC3\xA9", "\xFF\xFE"}}},
        // A NUL byte ends the text of its line; the line's other bytes
        // are not a line of their own.
        {"NUL inside a value cuts the value", "c=d\0e=f\n"s, {{"c", "d"}}},
        {"NUL before the '='", "a\0=b\nz=1\n"s, {{"z", "1"}}},
        {"NUL at the start of a line", "\0k=v\nz=1\n"s, {{"z", "1"}}},
        {"a line that is only NUL", "x=1\n\0\ny=2"s, {{"x", "1"}, {"y", "2"}}},
        {"NUL right after the '='", "k=\0tail\n"s, {{"k", ""}}},
    };
    for (const auto& c : cases) {
        read(c.content);
        EXPECT_EQ(config_entries(), c.want) << c.what;
    }
}

TEST_F(Config, LinesTooLongForTheBufferAreSkippedWhole) {
    // A line fits when its characters, the end of line not counted, fill at
    // most 29999 bytes of the 30000-byte buffer.
    const size_t fits = ORVO_CONFIG_LINE_BUF_SIZE - 1;
    auto line = [](size_t length) { return "k=" + std::string(length - 2, 'v'); };
    const struct {
        const char* what;
        std::string content;
        Entries want;
    } cases[] = {
        {"longest line, end of line after it", line(fits) + "\nz=1\n", {{"k", std::string(fits - 2, 'v')}, {"z", "1"}}},
        {"longest line at the end of the file", "z=1\n" + line(fits), {{"k", std::string(fits - 2, 'v')}, {"z", "1"}}},
        {"one character more", line(fits + 1) + "\nz=1\n", {{"z", "1"}}},
        {"one character more at the end of the file", "z=1\n" + line(fits + 1), {{"z", "1"}}},
        {"twice the buffer", line(2 * fits + 7) + "\nz=1\n", {{"z", "1"}}},
        // The part beyond the buffer holds an '=': it must not become a key.
        {"a key in the tail of a long line", line(fits + 3) + "evil=1\nz=1\n", {{"z", "1"}}},
        {"a tail at a buffer boundary", line(fits) + "x=2\n", {}},
        {"a long line keeps the earlier value", "k=old\n" + line(fits + 50) + "\n", {{"k", "old"}}},
    };
    for (const auto& c : cases) {
        read(c.content);
        EXPECT_EQ(config_entries(), c.want) << c.what;
    }
}

// ---- the configuration between readings --------------------------------------

TEST_F(Config, EachReadingReplacesTheLast) {
    read("a=1\nb=2\n");
    ASSERT_NE(orvo_get_config_key("a"), nullptr);
    read("b=3\n");
    EXPECT_EQ(config_entries(), (Entries{{"b", "3"}}));
    EXPECT_EQ(orvo_get_config_key("a"), nullptr);

    // A file that cannot be opened, or no path, leaves it empty.
    for (const std::string& path : {dir.file("missing"), dir.file("missing/below")}) {
        read("c=4\n");
        orvo_read_internal_config(path.c_str());
        EXPECT_TRUE(config_record_is_zero()) << path;
        EXPECT_EQ(orvo_get_config_key("c"), nullptr) << path;
    }
    read("c=4\n");
    orvo_read_internal_config(nullptr);
    EXPECT_TRUE(config_record_is_zero());

    // A directory opens but holds no lines.
    read("c=4\n");
    orvo_read_internal_config(dir.path().c_str());
    EXPECT_TRUE(config_record_is_zero());
}

TEST_F(Config, LookupsAnswerTheStoredText) {
    read("name = worker one \nempty=\n");
    const char* v = orvo_get_config_key("name");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "worker one");
    EXPECT_EQ(orvo_get_config_key("name"), v) << "the stored text itself, not a copy";
    ASSERT_NE(orvo_get_config_key("empty"), nullptr);
    EXPECT_STREQ(orvo_get_config_key("empty"), "");
    EXPECT_EQ(orvo_get_config_key("nam"), nullptr);
    EXPECT_EQ(orvo_get_config_key("name "), nullptr);
    EXPECT_EQ(orvo_get_config_key("Name"), nullptr);
    EXPECT_EQ(orvo_get_config_key(nullptr), nullptr);
}

TEST_F(Config, FreeEmptiesAndZeroes) {
    orvo_free_internal_config();
    EXPECT_TRUE(config_record_is_zero());
    read("a=1\nb=2\n");
    ASSERT_FALSE(config_record_is_zero());
    orvo_free_internal_config();
    EXPECT_TRUE(config_record_is_zero());
    EXPECT_EQ(orvo_get_config_key("a"), nullptr);
    orvo_free_internal_config();
    EXPECT_TRUE(config_record_is_zero());
    // Usable again after a release.
    read("c=3\n");
    EXPECT_EQ(config_entries(), (Entries{{"c", "3"}}));
}

TEST_F(Config, ManyKeysAllFound) {
    std::string content;
    Entries want;
    for (int i = 0; i < 3000; ++i) {
        const std::string k = "key" + std::to_string(i);
        const std::string v = std::string(static_cast<size_t>(i % 40), 'x') + std::to_string(i);
        content += k + "=" + v + "\n";
        want[k] = v;
    }
    read(content);
    EXPECT_EQ(config_entries(), want);
    EXPECT_STREQ(orvo_get_config_key("key2999"), want["key2999"].c_str());
}

// ---- guarded environment read ------------------------------------------------

TEST(GetEnv, OnlyPlainWordsPassTheGuard) {
    const char* var = "ORVO_TEST_GETENV_VALUE";
    const struct {
        const char* value;  // null: unset
        const char* def;
        const char* want;   // null: null
    } cases[] = {
        {"abc_1-2", "dflt", "abc_1-2"},
        {"ABCxyz0189", nullptr, "ABCxyz0189"},
        {"-", nullptr, "-"},
        {"/usr/bin", "dflt", "dflt"},
        {"/usr/bin", nullptr, nullptr},
        {"/usr/bin", "", nullptr},
        {"", "dflt", "dflt"},
        {"", nullptr, nullptr},
        {nullptr, "dflt", "dflt"},
        {nullptr, "", nullptr},
        {nullptr, nullptr, nullptr},
        {"a b", "dflt", "dflt"},
        {"a.b", "dflt", "dflt"},
        {"a'b", "dflt", "dflt"},
        {"a\"b", "dflt", "dflt"},
        {"ab\n", "dflt", "dflt"},
        {"ab\t", "dflt", "dflt"},
        {"a;b", "dflt", "dflt"},
        {"a$b", "dflt", "dflt"},
        {"a+b", "dflt", "dflt"},
        {"\xC3\xA9t\xC3\xA9", "dflt", "dflt"},  // letters outside ASCII
        {"a@b", "dflt", "dflt"},   // '@' sits just before 'A'
        {"a[b", "dflt", "dflt"},   // '[' just after 'Z'
        {"a`b", "dflt", "dflt"},   // '`' just before 'a'
        {"a{b", "dflt", "dflt"},   // '{' just after 'z'
        {"a/b", "dflt", "dflt"},   // '/' just before '0'
        {"a:b", "dflt", "dflt"},   // ':' just after '9'
        // The default is the caller's own text and is not guarded.
        {"a/b", "/var/x", "/var/x"},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr) {
            ASSERT_EQ(setenv(var, c.value, 1), 0);
        } else {
            ASSERT_EQ(unsetenv(var), 0);
        }
        char* got = orvo_getenv(var, c.def);
        const std::string what = std::string(c.value ? c.value : "(unset)") + " / " + (c.def ? c.def : "(null)");
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << what;
        } else {
            ASSERT_NE(got, nullptr) << what;
            EXPECT_STREQ(got, c.want) << what;
            EXPECT_NE(got, getenv(var)) << "a heap copy: " << what;
            EXPECT_NE(got, c.def) << "a heap copy: " << what;
        }
        free(got);
    }
    unsetenv(var);
}

TEST(GetEnv, NullOrEmptyNameGivesNull) {
    EXPECT_EQ(orvo_getenv(nullptr, "dflt"), nullptr);
    EXPECT_EQ(orvo_getenv("", "dflt"), nullptr);
}

// ---- RCE logger mode ---------------------------------------------------------

TEST(RceLogger, ModeBelongsToEachThread) {
    orvo_reset_logger_rce();
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 0);
    orvo_set_logger_rce();
    orvo_set_logger_rce();
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 1);

    // A new thread starts with the mode off and changes only its own.
    std::atomic<int> seen_at_start{-1}, seen_after_set{-1}, seen_after_reset{-1};
    std::thread other([&] {
        seen_at_start = orvo_is_rce_logger_log_mode();
        orvo_set_logger_rce();
        seen_after_set = orvo_is_rce_logger_log_mode();
        orvo_reset_logger_rce();
        seen_after_reset = orvo_is_rce_logger_log_mode();
        orvo_set_logger_rce();  // left on as the thread ends
    });
    other.join();
    EXPECT_EQ(seen_at_start, 0);
    EXPECT_EQ(seen_after_set, 1);
    EXPECT_EQ(seen_after_reset, 0);
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 1) << "the other thread's reset must not reach this one";

    orvo_reset_logger_rce();
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 0);
    std::atomic<int> seen{-1};
    std::thread late([&] {
        orvo_set_logger_rce();
        seen = orvo_is_rce_logger_log_mode();
    });
    late.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(orvo_is_rce_logger_log_mode(), 0) << "the other thread's set must not reach this one";

    // Two threads side by side, each holding its own mode while the other
    // changes; they take turns through a shared step counter.
    std::atomic<int> step{0};
    std::atomic<int> a_saw{-1}, b_saw{-1};
    auto wait_for = [&](int s) {
        while (step.load() != s) std::this_thread::yield();
    };
    std::thread a([&] {
        orvo_set_logger_rce();
        step = 1;
        wait_for(2);
        a_saw = orvo_is_rce_logger_log_mode();
        step = 3;
    });
    std::thread b([&] {
        wait_for(1);
        b_saw = orvo_is_rce_logger_log_mode();
        orvo_reset_logger_rce();
        step = 2;
        wait_for(3);
    });
    a.join();
    b.join();
    EXPECT_EQ(b_saw, 0);
    EXPECT_EQ(a_saw, 1);
}

TEST(RceLogger, OnlyTheValueOneIsOn) {
    // The mode is on only while the value is exactly 1.
    for (int32_t v : {0, 2, -1, 1}) {
        *orvo::rce_logger_mode() = v;
        EXPECT_EQ(orvo_is_rce_logger_log_mode(), v == 1 ? 1 : 0) << v;
    }
    orvo_reset_logger_rce();
    EXPECT_EQ(*orvo::rce_logger_mode(), 0);
}

// ---- the exported interface --------------------------------------------------

TEST(ConfigExports, PublicOperationsAreExportedStateIsNot) {
    void* lib = dlopen(ORVO_RUNTIME_LIB, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"orvo_read_internal_config", "orvo_get_config_key", "orvo_free_internal_config",
                             "orvo_getenv", "orvo_write_debug_log", "orvo_set_logger_rce", "orvo_reset_logger_rce",
                             "orvo_is_rce_logger_log_mode"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    for (const char* name : {"orvo::config_map", "orvo::rce_logger_mode", "orvo::debug_log_set_clock",
                             "orvo::debug_log_now"}) {
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    }
    dlclose(lib);
}

}  // namespace
