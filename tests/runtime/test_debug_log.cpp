// The debug log: its per-process name, the four line forms, the time stamp
// and the names that must not be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "config/config_internal.h"
#include "orvo.h"
#include "temp_dir.h"
#include "config/config_test_hooks.h"

namespace {

// Drives orvo_write_debug_log with chosen modes, formats and base paths, then reads back the file
// named by the base path, a dot and the process id, and compares its bytes. Tests that need an
// exact stamp first call at(), which fills g_fixed_time and installs fixed_clock as the log's time
// source; the fixture's teardown takes the hook out again. LineFormsByMode keeps the real clock
// and checks that the stamp lies between two readings of its own. The log appends, so cases that
// are compared separately write under separate names.
struct timeval g_fixed_time;
// The hook is a plain function pointer and can capture nothing, so the time travels through the
// global.
void fixed_clock(struct timeval* now) { *now = g_fixed_time; }

class DebugLog : public ::testing::Test {
protected:
    void TearDown() override { orvo::debug_log_set_clock(nullptr); }
    std::string base(const std::string& name) const { return dir.file(name); }
    // The file that a base path names in this process.
    std::string log_of(const std::string& name) const { return dir.read(name + "." + std::to_string(getpid())); }
    bool has_log(const std::string& name) const { return dir.exists(name + "." + std::to_string(getpid())); }
    void at(long long seconds, long long micros) {
        g_fixed_time.tv_sec = static_cast<time_t>(seconds);
        g_fixed_time.tv_usec = static_cast<suseconds_t>(micros);
        orvo::debug_log_set_clock(fixed_clock);
    }
    TempDir dir;
};

// The lowest descriptor number free now: the same after a call when the
// call closed what it opened.
int lowest_free_fd() {
    // POSIX open returns the lowest unused number, which is what makes this a probe for leaked
    // descriptors.
    const int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

// Modes 1 and 2 put a stamp in front, modes 1 and 3 end the line, and mode 0 writes the bare
// message. The values -1 and 100 show that a mode outside 0 to 3 acts like 3.
TEST_F(DebugLog, LineFormsByMode) {
    // The real clock: the stamp is read back as "[seconds.milliseconds] ".
    const std::regex stamped(R"(^\[(0|[1-9][0-9]*)\.(0|[1-9][0-9]{0,2})\] (.*)$)");
    const struct {
        int32_t mode;
        bool stamp, end_of_line;
    } cases[] = {
        {1, true, true}, {2, true, false}, {0, false, false}, {3, false, true}, {-1, false, true}, {100, false, true},
    };
    for (const auto& c : cases) {
        const std::string name = "mode" + std::to_string(c.mode);
        struct timeval before, after;
        // The two readings around the call bracket the moment at which the log takes its own time.
        gettimeofday(&before, nullptr);
        EXPECT_EQ(orvo_write_debug_log(base(name).c_str(), c.mode, "msg %d %s", 42, "x y"), 0);
        gettimeofday(&after, nullptr);
        std::string text = log_of(name);
        if (c.end_of_line) {
            // Fatal on purpose: back() and pop_back() on an empty string are undefined.
            ASSERT_FALSE(text.empty()) << c.mode;
            EXPECT_EQ(text.back(), '\n') << c.mode;
            text.pop_back();
        }
        // One newline was removed above if the mode writes one, so a newline found here would be a
        // second one or one in a form that must stay open.
        EXPECT_EQ(text.find('\n'), std::string::npos) << c.mode << ": " << text;
        if (!c.stamp) {
            EXPECT_EQ(text, "msg 42 x y") << c.mode;
            continue;
        }
        std::smatch m;
        // Fatal because the groups are converted below, and std::stoll throws on the empty text of
        // a failed match.
        ASSERT_TRUE(std::regex_match(text, m, stamped)) << c.mode << ": " << text;
        EXPECT_EQ(m[3].str(), "msg 42 x y");
        // The part after the dot is a count of milliseconds, not a decimal fraction: "12.5" means
        // 12005 ms, not 12500.
        const long long stamp_ms = std::stoll(m[1].str()) * 1000 + std::stoll(m[2].str());
        // Divides microseconds with truncation, as the log does; rounding up here could put the
        // lower bound above a correct stamp.
        const long long before_ms = static_cast<long long>(before.tv_sec) * 1000 + before.tv_usec / 1000;
        const long long after_ms = static_cast<long long>(after.tv_sec) * 1000 + after.tv_usec / 1000;
        EXPECT_GE(stamp_ms, before_ms) << text;
        EXPECT_LE(stamp_ms, after_ms) << text;
    }
}

// 5000 microseconds print as ".5" and 50000 as ".50", so the digits have to be read as a whole
// number of milliseconds.
TEST_F(DebugLog, MillisecondsWithoutLeadingZeros) {
    const struct {
        long long seconds, micros;
        const char* want;
    } cases[] = {
        {1700000000, 5000, "[1700000000.5] m\n"},
        {1700000000, 5999, "[1700000000.5] m\n"},  // microseconds divided, not rounded
        {1700000000, 0, "[1700000000.0] m\n"},
        {1700000000, 999, "[1700000000.0] m\n"},
        {1700000000, 50000, "[1700000000.50] m\n"},
        {1700000000, 123456, "[1700000000.123] m\n"},
        {1700000000, 999999, "[1700000000.999] m\n"},
        {0, 1000, "[0.1] m\n"},
        {4102444800, 7000, "[4102444800.7] m\n"},  // beyond 32-bit seconds
    };
    int i = 0;
    for (const auto& c : cases) {
        at(c.seconds, c.micros);
        const std::string name = "t" + std::to_string(i++);
        orvo_write_debug_log(base(name).c_str(), 1, "m");
        EXPECT_EQ(log_of(name), c.want) << c.seconds << "." << c.micros;
    }
}

// Mode 2 opens a line with its stamp, mode 0 adds to it, and mode 3 with an empty message adds
// just the newline. The comma after the last value stays, since each value is written together
// with its own.
TEST_F(DebugLog, CallsAppendAndBuildOneLine) {
    at(12, 345000);
    const std::string b = base("params");
    // How the call parameters are printed: stamp and head, values, end.
    orvo_write_debug_log(b.c_str(), 2, "FUNC PARAMS %s:", "system");
    orvo_write_debug_log(b.c_str(), 0, "%s,", "ls");
    orvo_write_debug_log(b.c_str(), 0, "%s,", "-la");
    orvo_write_debug_log(b.c_str(), 3, "%s", "");
    // Moving the clock shows that the second line gets a fresh stamp.
    at(13, 0);
    orvo_write_debug_log(b.c_str(), 1, "next %u", 7u);
    EXPECT_EQ(log_of("params"), "[12.345] FUNC PARAMS system:ls,-la,\n[13.0] next 7\n");
}

TEST_F(DebugLog, MessagesAreCutToTheBuffer) {
    at(1, 0);
    // One byte of the buffer goes to the terminator. The limit covers the message alone: the stamp
    // and the newline are still written in full around a cut message.
    const size_t most = ORVO_DEBUG_LOG_MSG_SIZE - 1;
    const struct {
        size_t length;
        int32_t mode;
        std::string want;
    } cases[] = {
        {most, 0, std::string(most, 'x')},
        {most + 1, 0, std::string(most, 'x')},
        {3 * most, 0, std::string(most, 'x')},
        {most + 1, 1, "[1.0] " + std::string(most, 'x') + "\n"},
        {most + 1, 2, "[1.0] " + std::string(most, 'x')},
        {most + 1, 5, std::string(most, 'x') + "\n"},
        {0, 1, "[1.0] \n"},
        {0, 0, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string name = "cut" + std::to_string(i++);
        const std::string message(c.length, 'x');
        orvo_write_debug_log(base(name).c_str(), c.mode, "%s", message.c_str());
        EXPECT_EQ(log_of(name), c.want) << c.length << " mode " << c.mode;
    }
}

// The message is formatted once and the result is written as it stands. A second pass would take
// "%n" from the text as a conversion and look for an argument that was never passed.
TEST_F(DebugLog, MessageTextIsNotAFormat) {
    at(1, 0);
    orvo_write_debug_log(base("fmt").c_str(), 1, "%s", "%s%n%x%%");
    orvo_write_debug_log(base("fmt").c_str(), 1, "100%%");
    // A formatted NUL ends the message as text.
    orvo_write_debug_log(base("fmt").c_str(), 0, "a%cb", 0);
    EXPECT_EQ(log_of("fmt"), "[1.0] %s%n%x%%\n[1.0] 100%\na");
}

TEST_F(DebugLog, NamesOfOtherProcessesAreOtherFiles) {
    // The name carries the process id: a child writes a file of its own.
    const std::string b = base("shared");
    // The base path is built before the fork, so both processes pass the same one and only the
    // process id tells their files apart.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        orvo_write_debug_log(b.c_str(), 3, "child");
        // Leaves without returning into gtest; otherwise the child would run the rest of the test
        // and the teardown as a second process.
        _exit(0);
    }
    int status = 0;
    // Waiting first means the child's file is complete before it is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    orvo_write_debug_log(b.c_str(), 3, "parent");
    EXPECT_EQ(log_of("shared"), "parent\n");
    EXPECT_EQ(dir.read("shared." + std::to_string(child)), "child\n");
}

TEST_F(DebugLog, NothingIsWrittenWhereNoFileCanBe) {
    // Taken before the failing calls, so a descriptor left open by one of them, or by the hundred
    // good writes, would shift the number read at the end.
    const int free_fd = lowest_free_fd();
    EXPECT_EQ(orvo_write_debug_log(dir.file("missing/log").c_str(), 1, "x"), 0);
    EXPECT_EQ(orvo_write_debug_log(nullptr, 1, "x"), 0);
    // A null format returns 0 like the other cases, and has_log shows that it does not even create
    // an empty file.
    EXPECT_EQ(orvo_write_debug_log(base("nofmt").c_str(), 1, nullptr), 0);
    EXPECT_FALSE(has_log("nofmt"));
    // A directory in the place of the file.
    ASSERT_EQ(mkdir((base("isdir") + "." + std::to_string(getpid())).c_str(), 0700), 0);
    EXPECT_EQ(orvo_write_debug_log(base("isdir").c_str(), 1, "x"), 0);
    for (int i = 0; i < 100; ++i) orvo_write_debug_log(base("many").c_str(), 3, "%d", i);
    EXPECT_EQ(lowest_free_fd(), free_fd) << "every call closes its file";
    // Ten one-digit and ninety two-digit numbers, each with a newline: 10 * 2 + 90 * 3 = 290.
    EXPECT_EQ(log_of("many").size(), 290u);
}

TEST_F(DebugLog, NameThatDoesNotFitAPathBufferIsNeverUsedCut) {
    // A directory deep enough that the log's full name, "<base>.<pid>",
    // comes to 4095 characters (fits the buffer with its terminator) or
    // 4096 (does not). Cut to the buffer, the second would lose the end of
    // its process id and name a file that can be opened.
    std::string deep = dir.path();
    // Each step adds 201 characters, so a start below 3800 ends between 3800 and 4000 and leaves
    // at least 95 for the separator, the file name, the dot and the process id.
    while (deep.size() < 3800) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    const std::string pid = std::to_string(getpid());
    auto base_for = [&](size_t full_length) {
        // The two ones are the slash and the dot. With a directory path of 3900 and a five-digit
        // id, 4096 leaves a name of 189.
        const size_t name_length = full_length - deep.size() - 1 - 1 - pid.size();
        return deep + "/" + std::string(name_length, 'f');
    };
    const std::string too_long = base_for(ORVO_PATH_BUF_SIZE);
    ASSERT_EQ(too_long.size() + 1 + pid.size(), 4096u);
    EXPECT_EQ(orvo_write_debug_log(too_long.c_str(), 1, "x"), 0);
    // Has to be checked before the fitting name is written, while an empty directory still proves
    // that no shortened name was created.
    EXPECT_TRUE(std::filesystem::is_empty(deep)) << "nothing at a cut name";

    const std::string fits = base_for(ORVO_PATH_BUF_SIZE - 1);
    at(2, 0);
    orvo_write_debug_log(fits.c_str(), 1, "x");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(deep)) names.push_back(e.path().string());
    // Compares the whole listing, so an extra file beside the expected one fails too.
    ASSERT_EQ(names, std::vector<std::string>{fits + "." + pid});
    EXPECT_EQ(std::filesystem::file_size(names[0]), 8u);  // "[2.0] x\n"
}

// The file exists before the first call, so its earlier text survives only if opening it does not
// truncate.
TEST_F(DebugLog, ExistingFileIsAppendedToNotReplaced) {
    dir.write("keep." + std::to_string(getpid()), "earlier\n");
    at(3, 4000);
    orvo_write_debug_log(base("keep").c_str(), 1, "later");
    EXPECT_EQ(log_of("keep"), "earlier\n[3.4] later\n");
}

}  // namespace
