// Workers under republishing: forked workers load, judge, release or
// refresh, again and again, while a publisher process replaces the classic
// image (binfile under an exclusive lock on the lock file, then its
// dumpfile, each by rename) between two rule sets, and workers that are
// reading a binfile under the shared lock are killed at random moments.
//
// Every round of calls a worker judges between two loads or refreshes must
// be judged wholly by one of the two sets (never a mix, never a torn
// image); nobody may crash or hang (every process has a watchdog, the test
// a deadline); the killed readers must not keep the publisher from its
// exclusive lock; and no file changes but by the publisher.
//
// ORVO_REPUBLISH_WORKERS and ORVO_REPUBLISH_SECONDS make it a longer
// campaign (scripts/soak-republish).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvo.h"
#include "temp_dir.h"
#include "test_refresh_world.h"

namespace {

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What a child tells the parent at its end, through a pipe.
struct Report {
    long rounds = 0, reloads = 0, mismatches = 0, publications = 0, failures = 0;
};

void send(int fd, const Report& r) {
    const ssize_t n = write(fd, &r, sizeof r);
    (void)n;
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool lock_file(int fd, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    int rc;
    do {
        rc = fcntl(fd, F_SETLKW, &l);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Alternates the two sets as the tool publishes: the binfile written under
// a temporary name and renamed over the old one while the lock file is
// held exclusively, then the dumpfile the same way without the lock.
[[noreturn]] void publisher(const TempDir& root, double until, int out) {
    alarm(static_cast<unsigned>(until - now_s()) + 20);
    const RefreshWorld& w = RefreshWorld::get();
    const std::string bins[2] = {refresh_file_bytes(w.binfile(1)), refresh_file_bytes(w.binfile(2))};
    const std::string dumps[2] = {refresh_file_bytes(w.dumpfile(1)), refresh_file_bytes(w.dumpfile(2))};
    const int lock = open(root.file(".orvo-lock").c_str(), O_RDWR | O_CLOEXEC);
    Report r;
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    int set = 1;
    while (now_s() < until && lock >= 0) {
        set = 1 - set;
        write_file(root.file(".rules.raw"), bins[set]);
        if (!lock_file(lock, F_WRLCK)) break;
        const bool renamed = std::rename(root.file(".rules.raw").c_str(), root.file(".rules").c_str()) == 0;
        lock_file(lock, F_UNLCK);
        // Now and then the dumpfile stays behind, older than its binfile.
        if (rng() % 4 != 0) {
            write_file(root.file(".rulesdump.tmp"), dumps[set]);
            if (std::rename(root.file(".rulesdump.tmp").c_str(), root.file(".rulesdump").c_str()) != 0) ++r.failures;
        }
        r.publications += renamed ? 1 : 0;
        r.failures += renamed ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 8000));
    }
    send(out, r);
    _exit(lock >= 0 ? 0 : 3);
}

// Loads, then judges rounds of calls, refreshing before most rounds and
// releasing and loading again before the others.
[[noreturn]] void worker(double until, int out, unsigned seed) {
    alarm(static_cast<unsigned>(until - now_s()) + 20);
    const RefreshWorld& w = RefreshWorld::get();
    const auto& calls = w.calls();
    std::mt19937 rng(seed);
    Report r;
    if (orvo_make_global_copy(nullptr) != ORVO_LOAD_OK) ++r.failures;
    while (now_s() < until) {
        if (rng() % 8 == 0) {
            orvo_free_global_copy();
            if (orvo_make_global_copy(nullptr) != ORVO_LOAD_OK) ++r.failures;
        } else {
            const int refreshed = orvo_refresh_global_copy(nullptr);
            if (refreshed == ORVO_REFRESH_RELOADED) ++r.reloads;
            // Every publication is whole: no load may fail.
            if (refreshed < 0) ++r.failures;
        }
        const size_t from = rng() % calls.size();
        const size_t count = 1 + rng() % 30;
        bool one = true, two = true;
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (from + k) % calls.size();
            const Verdict v = judge(calls[i]);
            one = one && v == w.expected(1)[i];
            two = two && v == w.expected(2)[i];
        }
        ++r.rounds;
        if (!one && !two) ++r.mismatches;
    }
    orvo_free_global_copy();
    send(out, r);
    _exit(0);
}

// Reads the binfile under the shared lock, over and over, until killed.
[[noreturn]] void reader(const TempDir& root) {
    alarm(30);
    const std::string bin = root.file(".rules");
    const orvo_load_options options{bin.c_str(), nullptr};
    for (;;) {
        orvo_free_global_copy();
        (void)orvo_make_global_copy(&options);
    }
}

struct Child {
    pid_t pid;
    int fd;  // read end of its report pipe
};

Child start(const std::function<void(int)>& body) {
    int p[2];
    if (pipe(p) != 0) return {-1, -1};
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        _exit(0);
    }
    close(p[1]);
    return {pid, p[0]};
}

// Waits for the child until the deadline; a child still running then is
// killed and counted as hung.
bool finish(const Child& c, double deadline, Report* report, std::string* why) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(c.pid, &status, WNOHANG)) == 0 && now_s() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
        *why = "hung";
        close(c.fd);
        return false;
    }
    const ssize_t n = read(c.fd, report, sizeof *report);
    close(c.fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                   : "exit status " + std::to_string(WEXITSTATUS(status));
        return false;
    }
    if (n != static_cast<ssize_t>(sizeof *report)) {
        *why = "no report";
        return false;
    }
    return true;
}

TEST(Republish, WorkersJudgeByOneSetWhileTheImageIsReplacedAndReadersAreKilled) {
    RefreshWorld& w = RefreshWorld::get();
    ASSERT_TRUE(w.ok);
    const int workers = env_int("ORVO_REPUBLISH_WORKERS", 4);
    const double seconds = env_int("ORVO_REPUBLISH_SECONDS", 4);

    TempDir root;
    root.write(".orvo-lock", "");
    root.write(".rules", refresh_file_bytes(w.binfile(1)));
    root.write(".rulesdump", refresh_file_bytes(w.dumpfile(1)));
    ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);

    const double until = now_s() + seconds;
    std::vector<Child> children;
    children.push_back(start([&](int out) { publisher(root, until, out); }));
    for (int i = 0; i < workers; ++i)
        children.push_back(start([&, i](int out) { worker(until, out, 1000u + static_cast<unsigned>(i)); }));
    for (const Child& c : children) ASSERT_GT(c.pid, 0);

    // Readers killed while they hold, or wait for, the shared lock.
    std::mt19937 rng(99);
    int killed = 0;
    while (now_s() < until - 0.5) {
        const Child victim = start([&](int) { reader(root); });
        ASSERT_GT(victim.pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 15000));
        kill(victim.pid, SIGKILL);
        int status = 0;
        waitpid(victim.pid, &status, 0);
        close(victim.fd);
        killed += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 1 : 0;
    }

    Report total;
    const double deadline = until + 20;
    for (size_t i = 0; i < children.size(); ++i) {
        Report r;
        std::string why;
        EXPECT_TRUE(finish(children[i], deadline, &r, &why)) << (i == 0 ? "publisher " : "worker ") << why;
        total.rounds += r.rounds;
        total.reloads += r.reloads;
        total.mismatches += r.mismatches;
        total.publications += r.publications;
        total.failures += r.failures;
    }
    orvo_set_root_dir(nullptr);
    std::printf("republish: %d workers, %.0f s: %ld publications, %ld rounds judged, %ld reloads by refresh, "
                "%d readers killed\n",
                workers, seconds, total.publications, total.rounds, total.reloads, killed);
    EXPECT_EQ(total.mismatches, 0) << "rounds judged by neither set alone";
    EXPECT_EQ(total.failures, 0) << "loads or publications that failed";
    // The campaign really ran: images were replaced while workers judged,
    // the refreshes saw it, readers died in the middle of their reads.
    EXPECT_GT(total.publications, 10);
    EXPECT_GT(total.reloads, 0);
    EXPECT_GT(total.rounds, 100);
    EXPECT_GT(killed, 5);

    // Nobody but the publisher wrote: each published file is one set's
    // file exactly, the lock file is as it was, and nothing else appeared
    // but the publisher's temporary names.
    const std::string bin = root.read(".rules");
    EXPECT_TRUE(bin == refresh_file_bytes(w.binfile(1)) || bin == refresh_file_bytes(w.binfile(2)));
    const std::string dump = root.read(".rulesdump");
    EXPECT_TRUE(dump == refresh_file_bytes(w.dumpfile(1)) || dump == refresh_file_bytes(w.dumpfile(2)));
    EXPECT_EQ(root.read(".orvo-lock"), "");
    for (const auto& e : std::filesystem::directory_iterator(root.path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == ".rules" || name == ".rulesdump" || name == ".orvo-lock" || name == ".rules.raw" ||
                    name == ".rulesdump.tmp")
            << name;
    }
}

}  // namespace
