// Request environment: the name filter, the walk of an environment array
// or file into the global server, reading a whole file, the prepared
// buffer and the small wrappers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "env_table.h"
#include "request_env/request_env_internal.h"
#include "temp_dir.h"
#include "capture/capture_test_hooks.h"
#include "request_env/request_env_test_hooks.h"

// Each test drives code whose state belongs to the whole process: the global server list, the
// prepared buffer, the test flag and two allocation hooks. Three fixtures reset what their tests
// touch. Environment data comes in as a pointer array, a memory block or a file; a walk hands the
// entries to a callback, and orvo_init_global_server_cb turns the ones whose name is listed into
// nodes that saved_values reads back. File input first passes through slurp_file, whose growth is
// tested on its own. The prepared buffer is separate from that path and keeps a fixed front part
// under a part that is rewritten.
extern char** environ;

namespace {

// The values of the global server, in order.
std::vector<std::string> saved_values() {
    // Copies the texts, so the result stays valid after the list is emptied. Each copy ends at the
    // value's first zero byte; the node's own length field is not looked at here.
    std::vector<std::string> out;
    for (const orvo_param_node* n = orvo_get_global_server()->head; n != nullptr; n = n->next) out.push_back(n->value);
    return out;
}

// The position numbers stored in the nodes, read in list order, so a gap or a wrong start shows
// even when the values are right.
std::vector<int32_t> saved_indexes() {
    std::vector<int32_t> out;
    for (const orvo_param_node* n = orvo_get_global_server()->head; n != nullptr; n = n->next) out.push_back(n->index);
    return out;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast on the way in.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A heap block of exactly the text's bytes, no terminator: a read past its
// end is an error under the address sanitizer.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
    // Empty text gives a block of zero bytes: the pointer is not null, but not even its first byte
    // may be read.
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    return block;
}

// Gives each test an empty list, whatever an earlier test of the same process left in it.
class GlobalServer : public ::testing::Test {
protected:
    void SetUp() override { orvo_clean_global_server(); }
    void TearDown() override {
        // A failed ASSERT leaves the test body at once, so a test that installed a failing
        // allocator cannot be relied on to remove it. Doing it here keeps later tests from running
        // without memory.
        orvo::capture_set_allocator(nullptr);
        orvo_clean_global_server();
    }
};

// ---- filter -----------------------------------------------------------------------

TEST(EnvFilter, AcceptsExactlyTheCompilersNameList) {
    // Both halves of the system must agree on the set.
    std::set<std::string> names(orvo_env_names, orvo_env_names + ORVO_ENV_NAME_COUNT);
    // The set drops duplicates, so this counts distinct names. Adding a name to the list or
    // removing one means changing the number here too.
    ASSERT_EQ(names.size(), 21u);
    for (const std::string& name : names) {
        const char* hit = orvo_env_filter_check(name.c_str(), static_cast<uint32_t>(name.size()));
        ASSERT_NE(hit, nullptr) << name;
        EXPECT_EQ(std::string(hit), name);
        // Every other length of the same bytes is refused, cut or extended.
        const std::string longer = name + "_X";
        // For HTTP_HOST this tries 0 to 11, leaving out 9. It also demands that no listed name is
        // the beginning of another, since the shorter one would then be accepted as a cut of the
        // longer.
        for (uint32_t len = 0; len <= longer.size(); ++len) {
            if (len == name.size()) continue;
            EXPECT_EQ(orvo_env_filter_check(longer.c_str(), len), nullptr) << name << " length " << len;
        }
        EXPECT_EQ(orvo_env_filter_check(lower(name).c_str(), static_cast<uint32_t>(name.size())), nullptr) << name;
        // Any one byte changed, at any position, makes it another name.
        for (size_t i = 0; i < name.size(); ++i) {
            // Six bytes are tried at each position. The zero byte is among them, so the size is
            // passed from the string and never measured by strlen. A byte equal to the one already
            // there is skipped, because the name would not change.
            for (char c : {'A', 'Z', '_', 'a', '=', '\0'}) {
                std::string other = name;
                if (other[i] == c) continue;
                other[i] = c;
                EXPECT_EQ(orvo_env_filter_check(other.data(), static_cast<uint32_t>(other.size())), nullptr)
                    << name << " byte " << i << " as " << static_cast<int>(c);
            }
        }
    }
}

TEST(EnvFilter, OnlyTheGivenBytesCount) {
    const struct {
        const char* text;
        // The length decides, not a terminator: the same text HTTP_HOSTNAME is a hit with 9 and a
        // miss with 13. Null text is a miss even when the length given with it would fit a name.
        uint32_t length;
        const char* expected;
    } cases[] = {
        {"HTTP_HOST", 9, "HTTP_HOST"},
        {"HTTP_HOST", 8, nullptr},
        {"http_host", 9, nullptr},
        {"HTTP_HOSTNAME", 9, "HTTP_HOST"},  // the text goes on: only 9 bytes are looked at
        {"HTTP_HOSTNAME", 13, nullptr},
        {"PATH", 4, nullptr},
        {"HOME", 4, nullptr},
        {"LD_PRELOAD_AND_MORE_STUFF", 25, nullptr},
        {"PHPE_REQUEST_SCHEMEX", 20, nullptr},  // length 20: in range, no name of it
        {"", 0, nullptr},
        {nullptr, 9, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = orvo_env_filter_check(c.text, c.length);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << (c.text ? c.text : "(null)") << " " << c.length;
        } else {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.expected);
        }
    }
}

TEST(EnvFilter, HashSeparatesTheNames) {
    std::set<uint32_t> slots;
    for (const char* name : orvo_env_names) {
        // As many distinct slots as names means that no two names share one. A new name that
        // collides with an old one, or hashes past the slot count, fails here.
        const uint32_t slot = orvo::env_filter_hash(name, static_cast<uint32_t>(std::strlen(name)));
        EXPECT_LT(slot, static_cast<uint32_t>(ORVO_ENV_FILTER_SLOTS));
        slots.insert(slot);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(ORVO_ENV_NAME_COUNT));
}

TEST(EnvFilter, NameOfAnEntry) {
    const struct {
        std::string entry;
        int32_t length;  // -1: the entry's own length
        // 1 means the entry is kept, 0 that it is not. The name runs to the first '=' within the
        // length, or over the whole length if there is none. "HTTP_HOSTx=1" with 9 has its '=' at
        // offset 10, so the name is the 9 bytes HTTP_HOST and the answer is 1; "HTTP_HOST=x" with
        // 4 leaves only HTTP and gives 0.
        int32_t expected;
    } cases[] = {
        {"HTTP_HOST=x", -1, 1},
        {"HTTP_HOSTNAME=x", -1, 0},
        {"HTTP_HOST=x", 4, 0},
        {"HTTP_HOST", -1, 1},         // no '=': the whole given length is the name
        {"HTTP_HOST", 8, 0},
        {"HTTP_HOST=", -1, 1},        // empty value
        {"HTTP_HOST==x", -1, 1},      // the first '=' ends the name
        {"=HTTP_HOST", -1, 0},
        {"HTTP_HOSTx=1", 9, 1},       // '=' past the length is not looked for
        {"SERVER_NAME=a=b", -1, 1},
        {"server_name=a", -1, 0},
        {"REQUEST_URI=/index.php?a=1", -1, 1},
        {"PATH=/usr/bin", -1, 0},
        {"HTTP_HOST=x", 0, 0},
        {"HTTP_HOST=x", -5, 0},
    };
    for (const auto& c : cases) {
        // Only -1 is replaced by the entry's size. The -5 case goes through unchanged, to show
        // that a negative length is answered with 0.
        const int32_t length = c.length == -1 ? static_cast<int32_t>(c.entry.size()) : c.length;
        EXPECT_EQ(orvo_need_save_env_variable(c.entry.c_str(), length), c.expected) << c.entry << " " << length;
    }
    EXPECT_EQ(orvo_need_save_env_variable(nullptr, 9), 0);
}

TEST(EnvFilter, SearchForEqualsStaysInsideTheEntry) {
    // The last entry of an environment file may have no terminator: its
    // bytes end where the block ends.
    const struct {
        std::string entry;
        int32_t expected;
    } cases[] = {
        {"HTTP_HOST", 1}, {"SERVER_NAME", 1}, {"HTTP_HOST=v", 1}, {"PATH", 0}, {"X", 0}, {"HTTP_HOSTNAMES_ARE_MANY", 0},
    };
    for (const auto& c : cases) {
        // A search without a bound, such as strchr, would run past these blocks when there is no
        // '='. It could still return the expected answer, so the mistake may show only in a
        // sanitizer build.
        auto block = exact_copy(c.entry);
        EXPECT_EQ(orvo_need_save_env_variable(block.get(), static_cast<int32_t>(c.entry.size())), c.expected)
            << c.entry;
    }
}

// ---- walking an environment into the global server ---------------------------------

TEST_F(GlobalServer, KeepsRequestEntriesInOrder) {
    std::string e1 = "SERVER_NAME=example.test", e2 = "PATH=/usr/bin", e3 = "PHPE_REQUEST_URI=/a?b=c";
    // The null pointer ends the walk. The array points into the strings above, so they have to
    // outlive the call.
    char* env[] = {e1.data(), e2.data(), e3.data(), nullptr};
    orvo::iter_env_array(env, orvo_init_global_server_cb, nullptr);
    EXPECT_EQ(saved_values(), (std::vector<std::string>{e1, e3}));
    // The numbers count kept entries, not places in the array: PATH uses none, so the third entry
    // gets 2.
    EXPECT_EQ(saved_indexes(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(orvo_get_global_server()->count, 2);
    // The nodes carry no name.
    for (const orvo_param_node* n = orvo_get_global_server()->head; n != nullptr; n = n->next)
        EXPECT_EQ(n->name, nullptr);
}

TEST_F(GlobalServer, FromTheProcessEnvironment) {
    ASSERT_EQ(setenv("REQUEST_METHOD", "POST", 1), 0);
    ASSERT_EQ(setenv("HTTP_HOST", "shop.example", 1), 0);
    ASSERT_EQ(setenv("HTTP_HOSTX", "not this", 1), 0);
    // What the filter should keep, worked out from the name list.
    std::set<std::string> names(orvo_env_names, orvo_env_names + ORVO_ENV_NAME_COUNT);
    std::vector<std::string> expected;
    // The expectation is built from the live environment because the machine running the test may
    // already set some of the listed names.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // An entry without '=' makes find return npos, so the whole entry is taken as the name, as
        // the filter does. The cut to 1024 mirrors the limit on a stored value.
        if (names.count(entry.substr(0, entry.find('='))) != 0) expected.push_back(entry.substr(0, 1024));
    }
    // Planted to show that the walk starts from an emptied list. If it survived, it would be the
    // first value and the comparison with the expected list would fail.
    orvo_add_value_to_global_server("left over", 9);
    orvo_init_global_server();
    const std::vector<std::string> got = saved_values();
    EXPECT_EQ(got, expected);
    EXPECT_NE(std::find(got.begin(), got.end(), "REQUEST_METHOD=POST"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "HTTP_HOST=shop.example"), got.end());
    // The checks after the walk are EXPECTs, which carry on after a failure, so the variables are
    // still removed for the tests that follow.
    unsetenv("REQUEST_METHOD");
    unsetenv("HTTP_HOST");
    unsetenv("HTTP_HOSTX");
}

TEST_F(GlobalServer, EmptyingCalls) {
    // Both functions must leave the same empty list, so the loop fills it anew before each of
    // them.
    for (void (*empty)(void) : {orvo_clean_global_server, orvo_init_global_server_no_env}) {
        orvo_add_value_to_global_server("SERVER_PORT=80", 14);
        ASSERT_EQ(orvo_get_global_server()->count, 1);
        empty();
        EXPECT_EQ(orvo_get_global_server()->head, nullptr);
        EXPECT_EQ(orvo_get_global_server()->count, 0);
    }
}

TEST_F(GlobalServer, FileEntriesEachEndAtTheirZeroOrTheEnd) {
    const struct {
        const char* what;
        // Built with an explicit length, since a string made from the bare literal would stop at
        // its first zero. The first case is 14 + 10 + 12 = 36 bytes, each entry counted with its
        // zero; a wrong count would drop the end or read past the literal.
        std::string data;
        std::vector<std::string> expected;
    } cases[] = {
        {"terminated", std::string("SERVER_NAME=a\0PATH=/bin\0HTTP_HOST=h\0", 36), {"SERVER_NAME=a", "HTTP_HOST=h"}},
        {"last entry unterminated", std::string("PATH=/bin\0HTTP_HOST=h", 21), {"HTTP_HOST=h"}},
        {"last entry a bare name", std::string("PATH=/bin\0HTTP_HOST", 19), {"HTTP_HOST"}},
        {"cut name at the end", std::string("HTTP_HOST=h\0HTTP_HO", 19), {"HTTP_HOST=h"}},
        {"empty entries", std::string("\0\0REMOTE_ADDR=1.2.3.4\0\0\0", 24), {"REMOTE_ADDR=1.2.3.4"}},
        {"empty file", std::string(), {}},
        {"only zeros", std::string(5, '\0'), {}},
        {"no name", std::string("=SERVER_NAME\0", 13), {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        orvo_clean_global_server();
        dir.write("environ", c.data);
        EXPECT_EQ(iter_proc_self_environ(orvo_init_global_server_cb, dir.file("environ").c_str(), nullptr), 0) << c.what;
        EXPECT_EQ(saved_values(), c.expected) << c.what;
        // The same walk over an exactly sized block in memory.
        orvo_clean_global_server();
        // For empty data the block holds one byte, but the walk is told 0. The pointer is real,
        // and the 'x' must not be taken for an entry.
        auto block = exact_copy(c.data.empty() ? std::string(1, 'x') : c.data);
        orvo::iter_env_block(block.get(), c.data.size(), orvo_init_global_server_cb, nullptr);
        EXPECT_EQ(saved_values(), c.expected) << c.what << " (block)";
    }
}

TEST_F(GlobalServer, UnreadableFileCallsNothing) {
    TempDir dir;
    int calls = 0;
    // A lambda without captures converts to the plain function pointer the walk takes, so the
    // counter has to travel through the argument pointer.
    auto count = [](const char*, size_t, void* arg) { ++*static_cast<int*>(arg); };
    EXPECT_EQ(iter_proc_self_environ(count, dir.file("missing").c_str(), &calls), -1);
    EXPECT_EQ(iter_proc_self_environ(count, dir.path().c_str(), &calls), -1);  // a directory
    EXPECT_EQ(iter_proc_self_environ(count, nullptr, &calls), -1);
    EXPECT_EQ(calls, 0);
}

TEST_F(GlobalServer, HugeEntriesAreCutTo1024) {
    const std::string uri = "REQUEST_URI=/" + std::string(5000, 'q');
    const std::string other = "X_LONG=" + std::string(70000, 'z');
    // The 70007 bytes of X_LONG must be passed over whole for the next entry to be found. The URI
    // entry has 13 + 5000 bytes and is cut; this last one has 13 + 1011 = 1024 and fits exactly,
    // without a terminator after it.
    std::string data = other + '\0' + uri + '\0' + "QUERY_STRING=" + std::string(1011, 'k');  // exactly 1024
    TempDir dir;
    dir.write("environ", data);
    ASSERT_EQ(iter_proc_self_environ(orvo_init_global_server_cb, dir.file("environ").c_str(), nullptr), 0);
    const std::vector<std::string> got = saved_values();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], uri.substr(0, 1024));
    EXPECT_EQ(got[1].size(), 1024u);
    // The stored length is the one after the cut, not the 5013 bytes of the entry.
    EXPECT_EQ(orvo_get_global_server()->head->length, 1024);
}

TEST_F(GlobalServer, ManyEntries) {
    std::string data;
    std::vector<std::string> expected;
    for (int i = 0; i < 20000; ++i) {
        // Every third entry has the same listed name: 0 gives SCRIPT_NAME=/s0, 1 gives VAR_1=/s1,
        // 3 gives SCRIPT_NAME=/s3. Repeated names are not merged, so all 6667 of them are expected
        // as separate nodes.
        const std::string entry = (i % 3 == 0 ? "SCRIPT_NAME=/s" : "VAR_" + std::to_string(i) + "=/s") + std::to_string(i);
        data += entry + '\0';
        if (i % 3 == 0) expected.push_back(entry);
    }
    TempDir dir;
    dir.write("environ", data);
    ASSERT_EQ(iter_proc_self_environ(orvo_init_global_server_cb, dir.file("environ").c_str(), nullptr), 0);
    EXPECT_EQ(saved_values(), expected);
    EXPECT_EQ(orvo_get_global_server()->tail->index, static_cast<int32_t>(expected.size()));
}

TEST_F(GlobalServer, FailedAllocationIsFlaggedUntilTheListIsEmptied) {
    orvo::capture_set_allocator([](size_t) -> void* { return nullptr; });
    std::string e1 = "SERVER_NAME=a";
    char* env[] = {e1.data(), nullptr};
    orvo::iter_env_array(env, orvo_init_global_server_cb, nullptr);
    EXPECT_EQ(orvo_get_global_server()->count, 0);
    // The entry is dropped, so the count alone looks like an environment without request entries.
    // The flag is what tells the two apart.
    EXPECT_EQ(orvo_get_global_server()->failed, 1);
    orvo::capture_set_allocator(nullptr);
    orvo_clean_global_server();
    EXPECT_EQ(orvo_get_global_server()->failed, 0);
    orvo::iter_env_array(env, orvo_init_global_server_cb, nullptr);
    EXPECT_EQ(saved_values(), std::vector<std::string>{e1});
    EXPECT_EQ(orvo_get_global_server()->failed, 0);
}

// ---- reading a whole file -----------------------------------------------------------

class Slurp : public ::testing::Test {
protected:
    // Puts the default back even when an ASSERT ended the test while the limited function was
    // installed.
    void TearDown() override { orvo::request_env_set_realloc(nullptr); }
};

TEST_F(Slurp, ReadsEveryByteAcrossGrowths) {
    TempDir dir;
    // The sizes sit on both sides of the growth points: 4096 fills the first block exactly and
    // 4097 needs a second. The larger ones take several growths, each of which has to keep the
    // bytes read so far.
    for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 3u * 4096u + 5u, 100000u}) {
        std::string content(size, '\0');
        // The factor 7 is odd, so the bytes run through all 256 values, zero included: i = 219
        // gives 1536, which is 6 * 256. Code that took the content for text would stop there.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        dir.write("f", content);
        char* buf = nullptr;
        const int64_t n = slurp_file(dir.file("f").c_str(), &buf);
        ASSERT_EQ(n, static_cast<int64_t>(size));
        // An empty file is a success too: the length is 0 and there is still a buffer, which the
        // caller has to free.
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), content) << size;
        free(buf);
    }
}

TEST_F(Slurp, ReadsAProcFile) {
    // /proc files have no size and hand their content out in pieces.
    char* buf = nullptr;
    const int64_t n = slurp_file("/proc/self/environ", &buf);
    ASSERT_GE(n, 0);
    free(buf);
    int saved = 0;
    auto count = [](const char*, size_t, void* arg) { ++*static_cast<int*>(arg); };
    EXPECT_EQ(iter_proc_self_environ(count, "/proc/self/environ", &saved), 0);
    // The counting callback has no name filter, so one call is expected whenever the file has
    // content, whatever the variables are called.
    EXPECT_EQ(saved > 0, n > 0);
}

TEST_F(Slurp, Failures) {
    TempDir dir;
    // The variable's own address serves as a value that is not null, so the check for null proves
    // that slurp_file wrote it. The pointer is never followed or freed.
    char* buf = reinterpret_cast<char*>(&buf);
    EXPECT_EQ(slurp_file(dir.file("missing").c_str(), &buf), -1);
    EXPECT_EQ(buf, nullptr);
    buf = reinterpret_cast<char*>(&buf);
    EXPECT_EQ(slurp_file(dir.path().c_str(), &buf), -1);  // open works, read does not
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(slurp_file(nullptr, &buf), -1);
    EXPECT_EQ(slurp_file(dir.path().c_str(), nullptr), -1);

    // The first block, then a failed growth: nothing is handed out.
    dir.write("big", std::string(10000, 'b'));
    // Static, because the lambda below must stay free of captures to convert to a function
    // pointer, and it can still reach a static variable.
    static int allowed;
    // Grants as many calls as the counter says, then returns null. As with realloc itself, the old
    // block is still allocated after a refusal, so releasing it remains the caller's task.
    auto limited = [](void* block, size_t size) -> void* { return allowed-- > 0 ? realloc(block, size) : nullptr; };
    orvo::request_env_set_realloc(limited);
    // The number is how many calls succeed before the refusal. With 0 the first block of 4096
    // fails, with 1 the growth to 8192, with 2 the growth to 16384, which 10000 bytes need.
    for (int first_failure : {0, 1, 2}) {
        allowed = first_failure;
        buf = reinterpret_cast<char*>(&buf);
        EXPECT_EQ(slurp_file(dir.file("big").c_str(), &buf), -1) << first_failure;
        EXPECT_EQ(buf, nullptr);
    }
    allowed = 3;  // 4096, 8192, 16384
    EXPECT_EQ(slurp_file(dir.file("big").c_str(), &buf), 10000);
    free(buf);
}

// ---- prepared buffer ------------------------------------------------------------------

class PreparedBuffer : public ::testing::Test {
protected:
    void SetUp() override { orvo_clear_prepared_buffer(); }
    void TearDown() override { orvo_clear_prepared_buffer(); }
};

// Adding returns 1 when the text is stored, -1 when there is no room and 0 for null. Request texts
// stop at 80 entries, and the buffer as a whole is full at 100, which leaves 20 for the dynamic
// part here.
TEST_F(PreparedBuffer, RequestPartThenDynamicPart) {
    for (int i = 0; i < 80; ++i) ASSERT_EQ(orvo_add_prepared_buffer_req_data(("req" + std::to_string(i)).c_str()), 1) << i;
    EXPECT_EQ(orvo_add_prepared_buffer_req_data("one too many"), -1);
    EXPECT_EQ(orvo_prepared_buffer_length(), 80);
    EXPECT_EQ(orvo_is_prepared_buffer_fixed(), 0);
    orvo_fix_prepared_buffer();
    // The answer is the number of fixed entries rather than a plain yes, so 0 stands for not
    // fixed.
    EXPECT_EQ(orvo_is_prepared_buffer_fixed(), 80);
    for (int call = 0; call < 3; ++call) {
        // Sets the length back to the fixed 80, so each round writes over slots 80 to 99 of the
        // round before. Without it the second round would find the buffer full at its first text.
        orvo_restore_buffer_for_dynamic();
        EXPECT_EQ(orvo_prepared_buffer_length(), 80);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(orvo_add_prepared_buffer_dyn_data(("call" + std::to_string(call) + "." + std::to_string(i)).c_str()), 1);
        EXPECT_EQ(orvo_add_prepared_buffer_dyn_data("full"), -1);
        EXPECT_EQ(orvo_add_prepared_buffer_req_data("full"), -1);
        EXPECT_EQ(orvo_prepared_buffer_length(), 100);
        EXPECT_STREQ(orvo_prepared_buffer_get(80), ("call" + std::to_string(call) + ".0").c_str());
        EXPECT_STREQ(orvo_prepared_buffer_get(99), ("call" + std::to_string(call) + ".19").c_str());
    }
    // Three rounds of dynamic texts have left both ends of the fixed part as they were.
    EXPECT_STREQ(orvo_prepared_buffer_get(0), "req0");
    EXPECT_STREQ(orvo_prepared_buffer_get(79), "req79");
}

TEST_F(PreparedBuffer, IndexesOutsideTheCount) {
    EXPECT_EQ(orvo_prepared_buffer_get(0), nullptr);
    ASSERT_EQ(orvo_add_prepared_buffer_req_data("a"), 1);
    ASSERT_EQ(orvo_add_prepared_buffer_req_data("b"), 1);
    orvo_fix_prepared_buffer();
    ASSERT_EQ(orvo_add_prepared_buffer_dyn_data("dyn"), 1);
    // Three texts are stored, so 3 is the first index outside. The negative ones would slip
    // through a signed check made only against the count.
    for (int32_t index : {-1, 3, 100, INT32_MIN, INT32_MAX}) EXPECT_EQ(orvo_prepared_buffer_get(index), nullptr) << index;
    EXPECT_STREQ(orvo_prepared_buffer_get(2), "dyn");
    // Rolled back, the dynamic slot is out of reach though its bytes stay.
    orvo_restore_buffer_for_dynamic();
    EXPECT_EQ(orvo_prepared_buffer_get(2), nullptr);
}

TEST_F(PreparedBuffer, TextsAreCutAndNullIsRefused) {
    const std::string big(5000, 'x');
    EXPECT_EQ(orvo_add_prepared_buffer_req_data(nullptr), 0);
    EXPECT_EQ(orvo_add_prepared_buffer_dyn_data(nullptr), 0);
    EXPECT_EQ(orvo_prepared_buffer_length(), 0);
    ASSERT_EQ(orvo_add_prepared_buffer_req_data(big.c_str()), 1);
    ASSERT_EQ(orvo_add_prepared_buffer_req_data(big.substr(0, 4095).c_str()), 1);
    // Empty text is an entry of its own and takes slot 2, unlike null, which takes none.
    ASSERT_EQ(orvo_add_prepared_buffer_dyn_data(""), 1);
    EXPECT_EQ(std::string(orvo_prepared_buffer_get(0)), big.substr(0, 4095));
    EXPECT_EQ(std::string(orvo_prepared_buffer_get(1)), big.substr(0, 4095));
    EXPECT_STREQ(orvo_prepared_buffer_get(2), "");
    // A short text after a long one in the same slot ends at its own end.
    orvo_clear_prepared_buffer();
    ASSERT_EQ(orvo_add_prepared_buffer_req_data(big.c_str()), 1);
    // Slot 0 still holds 4095 letters when it is used again, so "short" needs its own terminator
    // to be read back alone.
    orvo_restore_buffer_for_dynamic();  // never fixed: back to 0
    ASSERT_EQ(orvo_prepared_buffer_length(), 0);
    ASSERT_EQ(orvo_add_prepared_buffer_dyn_data("short"), 1);
    EXPECT_STREQ(orvo_prepared_buffer_get(0), "short");
}

TEST_F(PreparedBuffer, ClearForgetsEverything) {
    ASSERT_EQ(orvo_add_prepared_buffer_req_data("secret"), 1);
    orvo_fix_prepared_buffer();
    orvo_clear_prepared_buffer();
    EXPECT_EQ(orvo_prepared_buffer_length(), 0);
    EXPECT_EQ(orvo_is_prepared_buffer_fixed(), 0);
    // Looks at the slot itself, because orvo_prepared_buffer_get(0) returns null for an empty
    // buffer whether or not the old text is still there.
    EXPECT_EQ(orvo::g_prepared.slots[0][0], '\0');
    // Fixing an empty buffer leaves it unfixed by the count.
    orvo_fix_prepared_buffer();
    EXPECT_EQ(orvo_is_prepared_buffer_fixed(), 0);
}

// ---- small wrappers --------------------------------------------------------------------

TEST(RequestEnvWrappers, TestFlagStaysOff) {
    // Starting from 1 shows that orvo_check_test_enabled clears the flag; from 0 the test would
    // pass even if the call did nothing.
    orvo::g_test_env_flag = 1;  // as if something had set it
    orvo_check_test_enabled();
    EXPECT_EQ(orvo_is_test_env_enabled(), 0);
}

TEST(RequestEnvWrappers, StatWrap) {
    TempDir dir;
    dir.write("f", "12345");
    struct stat st {};
    ASSERT_EQ(stat_wrap(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    // A successful call need not reset errno, so it is cleared first to make sure the value
    // checked comes from the next call.
    errno = 0;
    EXPECT_EQ(stat_wrap(dir.file("missing").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(stat_wrap(nullptr, &st), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(stat_wrap(dir.file("f").c_str(), nullptr), -1);
}

}  // namespace
