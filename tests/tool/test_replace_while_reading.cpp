// Readers while the images are republished. One process publishes again
// and again, switching between two valid source sets A and B, with the
// ordinary tool; the test process meanwhile reads the published files the
// way the runtime does, as fast as it can. Every read must give the image of
// A or the image of B, whole: never a mix of the two, never a failure. The
// only refusal allowed is a dumpfile whose recorded address range is already
// in use in the reader, which says nothing about the file; those are
// counted apart.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "maps.h"
#include "mmap_dump.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_names.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads end when the publisher is done, or at these bounds.
constexpr int kMaxReads = 2000000;
// The bound is checked between reads only, and on the steady clock, so setting the system time
// cannot shorten or stretch a run.
constexpr auto kMaxReading = std::chrono::seconds(15);

// ---- the two source sets ------------------------------------------------------------

struct SourceSet {
    const char* tag;
    size_t urls, rules;
    int64_t first_id;
};
// The sets differ in URL names, URL count, rule count and rule ids (1000 to 1039 against 5000 to
// 5024), so the URLs of one set together with the rules of the other equal neither expectation.
// Overlapping names or ids would weaken that.
constexpr SourceSet kA{"a", 300, 40, 1000};
constexpr SourceSet kB{"b", 450, 25, 5000};

// The URLs form a set because the order in which the map yields them does not matter; the ids stay
// in list order, so a reordered rule list counts as different content.
struct Content {
    std::set<std::string> urls;
    std::vector<int64_t> ids;
    bool operator==(const Content&) const = default;
};

std::string url(const SourceSet& s, size_t k) { return std::string(s.tag) + std::to_string(k) + ".example.net/x"; }

// Computes in memory what classify() must find once write_sources() and the tool have run on the
// same set. Both sides number the rules first_id + k, so a change to one numbering needs the same
// change in the other.
Content expected(const SourceSet& s) {
    Content c;
    for (size_t k = 0; k < s.urls; ++k) c.urls.insert(url(s, k));
    for (size_t k = 0; k < s.rules; ++k) c.ids.push_back(s.first_id + static_cast<int64_t>(k));
    return c;
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

// Also run in the publishing child, which has no test fixture.
bool write_sources(const std::string& dir, const SourceSet& s) {
    std::string yaml = "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n"
                       "rules_group:\n  - group:\n      group_id: 1\n      group_name: G\n"
                       "      app_name_id: 0\n      enabled: yes\nrules:\n";
    for (size_t k = 0; k < s.rules; ++k) {
        // The repeat count in the pattern cycles through 1, 2 and 3: rule 0 gets r:e[fF]{1}, rule
        // 2 gets r:e[fF]{3}, and rule 3 is back at {1}. classify() compares ids alone, so the
        // patterns play no part in its answer.
        yaml += "  - rule:\n      id: " + std::to_string(s.first_id + static_cast<int64_t>(k)) +
                "\n      description: " + s.tag + std::to_string(k) + "\n      detection: \"r:e[fF]{" +
                std::to_string(k % 3 + 1) + "}\"\n      funcname: \"system\"\n      group_id: 1\n";
    }
    std::string urls;
    for (size_t k = 0; k < s.urls; ++k) urls += url(s, k) + "\n";
    return write_file(dir + "/rules.yaml", yaml) && write_file(dir + "/black_urls_list", urls);
}

// ---- one read -----------------------------------------------------------------------

enum class Seen { a, b, taken, fault };

struct Tally {
    int a = 0, b = 0, taken = 0, fault_count = 0;
    std::vector<std::string> faults;  // the first few, with what went wrong

    void add(Seen s, const std::string& why) {
        switch (s) {
        case Seen::a: ++a; break;
        case Seen::b: ++b; break;
        case Seen::taken: ++taken; break;
        case Seen::fault:
            ++fault_count;
            // From the sixth fault on, the last of the five entries is overwritten, so the report
            // holds the first four reasons and the newest one, marked with dots, however many
            // reads fail. fault_count still counts them all.
            if (faults.size() < 5) faults.push_back(why);
            else faults.back() = "... " + why;
            break;
        }
    }
};

std::ostream& operator<<(std::ostream& os, const Tally& t) {
    return os << t.a << " of A, " << t.b << " of B, " << t.taken << " address ranges taken, " << t.fault_count
              << " faults";
}

// Collects the keys of the URL map and the rule ids from the record in slot 0 and compares them
// with the two expectations. The text in why is written on a fault alone; after a good read it
// keeps its old value.
Seen classify(void* region, std::string* why) {
    auto* gd = static_cast<global_data_record*>(brp_get_pointer_with_number(region, 0));
    if (gd == nullptr) {
        *why = "slot 0 is empty";
        return Seen::fault;
    }
    Content c;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&gd->black_urls.base, &it)) {
        if (c.urls.size() > 100000) break;
        c.urls.insert(key);
    }
    // Each step adds one id, so a next chain that loops back on itself ends after 100001 entries
    // and is reported as a mix, where it would otherwise hang the test.
    for (auto* r = static_cast<const rule_record*>(gd->rules); r != nullptr && c.ids.size() <= 100000; r = r->next) {
        c.ids.push_back(r->id);
    }
    // Static, so both expectations are built on the first call and not again for each read of the
    // busy loop.
    static const Content a = expected(kA), b = expected(kB);
    if (c == a) return Seen::a;
    if (c == b) return Seen::b;
    *why = "a mix: " + std::to_string(c.urls.size()) + " URLs, " + std::to_string(c.ids.size()) + " rules";
    return Seen::fault;
}

Seen read_binfile(const std::string& path, std::string* why) {
    void* region = brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY);
    if (region == nullptr) {
        *why = path + " did not restore";
        return Seen::fault;
    }
    const Seen s = classify(region, why);
    std::free(region);
    return s;
}

// Whether any mapping of this process overlaps [start, start + length).
bool range_in_use(uint64_t start, uint64_t length) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2) continue;
        // Both ranges are half-open, so ranges that merely touch do not overlap. With start 0x5000
        // and length 0x2000, a mapping 6000-8000 is a hit (0x6000 < 0x7000 and 0x5000 < 0x8000),
        // while 7000-8000 is not.
        if (from < start + length && start < to) return true;
    }
    return false;
}

Seen map_dumpfile(const std::string& path, std::string* why) {
    // The descriptor holds on to the file that the name gave, so that a
    // refusal is judged against the very header that the reader saw.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + " does not open";
        return Seen::fault;
    }
    uint8_t header[32];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        close(fd);
        *why = path + " has no whole header";
        return Seen::fault;
    }
    // The header fields are taken in the machine's own byte order: the mapping address at offset
    // 8, the header size at 16 and the length of what follows at 24. memcpy makes no demand on the
    // alignment of the buffer.
    uint64_t address = 0, header_size = 0, length = 0;
    std::memcpy(&address, header + 8, 8);
    std::memcpy(&header_size, header + 16, 8);
    std::memcpy(&length, header + 24, 8);

    brp_release_cb release = nullptr;
    void* region = brp_restore_mmap_dump(("/proc/self/fd/" + std::to_string(fd)).c_str(), &release);
    Seen s;
    if (region == nullptr) {
        // A refusal is excused only if the recorded range, header included, overlaps a mapping
        // found in this process right after the attempt; with the range free, the refusal is a
        // fault.
        s = range_in_use(address, header_size + length) ? Seen::taken : Seen::fault;
        *why = path + " did not map";
    } else {
        s = classify(region, why);
        // A mapped region goes back through the callback that the restore filled in, not through
        // std::free as in read_binfile().
        release(region);
    }
    close(fd);
    return s;
}

// ---- the publisher ------------------------------------------------------------------

// Forks a process that runs `publish` for rounds 0 .. rounds - 1 and ends
// with 0, or with 1 + the round that failed.
template <class Publish>
pid_t start_publisher(int rounds, Publish publish) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (int round = 0; round < rounds; ++round) {
            // The failed round is shifted by one to keep 0 for success: a failure in round 0 ends
            // with 1, one in round 8 with 9.
            if (!publish(round)) _exit(1 + round);
        }
        // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the
        // parent, so buffered test output is not printed twice and the child does not return into
        // the test.
        _exit(0);
    }
    return pid;
}

// Reads with `read_once` until the publisher ends (or a bound is reached)
// and answers its exit code, or -1 when it had to be stopped.
template <class Read>
int read_while_publishing(pid_t publisher, Read read_once) {
    const auto until = Clock::now() + kMaxReading;
    for (int n = 0; n < kMaxReads && Clock::now() < until; ++n) {
        int status = 0;
        // With WNOHANG the call answers 0 while the child runs and the child's id once it has
        // ended, which also reaps it. An end by signal gives 128 plus the signal number, such as
        // 137 for SIGKILL, well above the round codes.
        if (waitpid(publisher, &status, WNOHANG) == publisher) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        read_once(n);
    }
    (void)kill(publisher, SIGKILL);
    int status = 0;
    (void)waitpid(publisher, &status, 0);
    return -1;
}

bool ran(const std::string& dir, const std::vector<std::string>& args) {
    return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir).status == 0;
}

// ---- binfile and dumpfile -----------------------------------------------------------

TEST(ReplaceWhileReading, EveryReadOfTheRulesAndTheDumpfileIsAWholeImageOfOneSourceSet) {
    TempDir dir;
    ASSERT_TRUE(write_sources(dir.path(), kA));
    ASSERT_TRUE(ran(dir.path(), {"mkbin"}));
    // mkdump takes .rules as its input, so mkbin has to run first. Publishing A once before the
    // fork gives the first reads a file to open.
    ASSERT_TRUE(ran(dir.path(), {"mkdump", ".rules", ".rulesdump"}));
    std::string why;
    ASSERT_EQ(read_binfile(dir.file(".rules"), &why), Seen::a) << why;
    const Seen first_map = map_dumpfile(dir.file(".rulesdump"), &why);
    ASSERT_TRUE(first_map == Seen::a || first_map == Seen::taken) << why;

    // B, A, B, ...: an odd count ends with B.
    constexpr int kRounds = 9;
    // The child works on its own copy of memory, so the captured reference to dir stays valid
    // there; && ends a round at its first failing step.
    const pid_t publisher = start_publisher(kRounds, [&dir](int round) {
        return write_sources(dir.path(), round % 2 == 0 ? kB : kA) && ran(dir.path(), {"mkbin"}) &&
               ran(dir.path(), {"mkdump", ".rules", ".rulesdump"});
    });
    // This must come before the reading loop: after a failed fork the id is -1, and kill(-1,
    // SIGKILL) addresses every process that this user may signal.
    ASSERT_GT(publisher, 0);
    Tally binfile, dumpfile;
    const int code = read_while_publishing(publisher, [&](int n) {
        std::string w;
        if (n % 2 == 0) {
            binfile.add(read_binfile(dir.file(".rules"), &w), w);
        } else {
            dumpfile.add(map_dumpfile(dir.file(".rulesdump"), &w), w);
        }
    });
    EXPECT_EQ(code, 0) << "the publisher stopped (a round number + 1, or -1 when it ran too long)";

    std::printf("[ counts   ] .rules: %s\n[ counts   ] .rulesdump: %s\n", testing::PrintToString(binfile).c_str(),
                testing::PrintToString(dumpfile).c_str());
    EXPECT_TRUE(binfile.faults.empty()) << testing::PrintToString(binfile.faults);
    EXPECT_EQ(binfile.taken, 0);
    EXPECT_TRUE(dumpfile.faults.empty()) << testing::PrintToString(dumpfile.faults);
    // Without this check, a run in which nearly all maps were refused for a taken range would pass
    // with no faults while having compared next to nothing.
    EXPECT_GT(dumpfile.a + dumpfile.b, dumpfile.taken) << "most maps must succeed";

    // The publisher has ended, so these reads see its last round: round 8 is even and published B.
    EXPECT_EQ(read_binfile(dir.file(".rules"), &why), Seen::b) << why;
    const Seen last_map = map_dumpfile(dir.file(".rulesdump"), &why);
    EXPECT_TRUE(last_map == Seen::b || last_map == Seen::taken) << why;
}

// ---- the list image and a script image ----------------------------------------------

std::string base_name(const std::string& script) { return script_base_name(script); }

// Set A names two scripts, B three; /a.php's rules differ between them.
struct ScriptSet {
    const char* file;
    // /a.php has to stand first: script_rules() gives it a_ids and numbers the scripts from index
    // 1 on by itself, 901 for index 1 and 902 for index 2.
    std::vector<std::string> scripts;
    std::vector<int64_t> a_ids;  // /a.php's rules
};
const ScriptSet kScriptsA{"host_a.yaml", {"/a.php", "/b.php"}, {11, 12, 13}};
const ScriptSet kScriptsB{"host_b.yaml", {"/a.php", "/b.php", "/c.php"}, {21, 22}};

std::string script_rules(const ScriptSet& s) {
    std::string yaml = "rules:\n";
    auto rule = [&yaml](int64_t id, const std::string& script) {
        yaml += "  - rule:\n      id: " + std::to_string(id) + "\n      description: r" + std::to_string(id) +
                "\n      detection: s:x\n      script: " + script + "\n";
    };
    for (int64_t id : s.a_ids) rule(id, "/a.php");
    for (size_t i = 1; i < s.scripts.size(); ++i) rule(900 + static_cast<int64_t>(i), s.scripts[i]);
    return yaml;
}

Seen read_list(const TempDir& dir, std::string* why) {
    void* list = brp_restore_dump(dir.file(SCRIPT_LIST_NAME).c_str(), ORVO_SCRAMBLE_KEY);
    if (list == nullptr) {
        *why = "the list did not restore";
        return Seen::fault;
    }
    auto* root = static_cast<map_record*>(brp_get_pointer_with_number(list, 0));
    std::set<std::string> keys;
    bool images_in_place = true;
    map_iter_t it = map_iter_();
    // With an empty slot 0 the walk ends at once, and the empty key set matches neither script
    // set, so the read counts as a fault.
    while (const char* key = root != nullptr ? map_next_(&root->base, &it) : nullptr) {
        keys.insert(key);
        const char* name = nullptr;
        // The map value is itself a pointer, to the image's name without the suffix. It is copied
        // out bytewise and used before the list is freed.
        std::memcpy(&name, map_value_(&it), sizeof name);
        // Script images are published before the list that names them.
        images_in_place &= name != nullptr && dir.exists(std::string(name) + SCRIPT_IMAGE_SUFFIX);
    }
    std::free(list);
    if (!images_in_place) {
        *why = "the list names an image that is not there";
        return Seen::fault;
    }
    if (keys == std::set<std::string>(kScriptsA.scripts.begin(), kScriptsA.scripts.end())) return Seen::a;
    if (keys == std::set<std::string>(kScriptsB.scripts.begin(), kScriptsB.scripts.end())) return Seen::b;
    *why = "the list holds " + std::to_string(keys.size()) + " scripts of neither set";
    return Seen::fault;
}

Seen read_script_image(const TempDir& dir, std::string* why) {
    const std::string path = dir.file(base_name("/a.php") + SCRIPT_IMAGE_SUFFIX);
    void* image = brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY);
    if (image == nullptr) {
        *why = "/a.php's image did not restore";
        return Seen::fault;
    }
    std::vector<int64_t> ids;
    // The walk stops at 100 ids, far above the two or three expected, so a looping next chain ends
    // in a fault.
    for (auto* r = static_cast<const rule_record*>(brp_get_pointer_with_number(image, 0));
         r != nullptr && ids.size() < 100; r = r->next) {
        ids.push_back(r->id);
    }
    std::free(image);
    if (ids == kScriptsA.a_ids) return Seen::a;
    if (ids == kScriptsB.a_ids) return Seen::b;
    *why = "/a.php's image holds " + std::to_string(ids.size()) + " rules of neither set";
    return Seen::fault;
}

TEST(ReplaceWhileReading, EveryReadOfTheScriptListAndAScriptImageIsWholeAndTheListNamesOnlyImagesInPlace) {
    TempDir dir;
    // Both source files are written once and stay as they are; each round merely hands the other
    // file name to mksbins, so only the tool's own output changes during the reads.
    dir.write(kScriptsA.file, script_rules(kScriptsA));
    dir.write(kScriptsB.file, script_rules(kScriptsB));
    ASSERT_TRUE(ran(dir.path(), {"mksbins", kScriptsA.file}));
    std::string why;
    ASSERT_EQ(read_list(dir, &why), Seen::a) << why;
    ASSERT_EQ(read_script_image(dir, &why), Seen::a) << why;

    constexpr int kRounds = 21;
    const pid_t publisher = start_publisher(kRounds, [&dir](int round) {
        return ran(dir.path(), {"mksbins", round % 2 == 0 ? kScriptsB.file : kScriptsA.file});
    });
    ASSERT_GT(publisher, 0);
    Tally list, image;
    const int code = read_while_publishing(publisher, [&](int n) {
        std::string w;
        if (n % 2 == 0) {
            list.add(read_list(dir, &w), w);
        } else {
            image.add(read_script_image(dir, &w), w);
        }
    });
    EXPECT_EQ(code, 0) << "the publisher stopped (a round number + 1, or -1 when it ran too long)";

    std::printf("[ counts   ] %s: %s\n[ counts   ] /a.php's image: %s\n", SCRIPT_LIST_NAME,
                testing::PrintToString(list).c_str(), testing::PrintToString(image).c_str());
    EXPECT_TRUE(list.faults.empty()) << testing::PrintToString(list.faults);
    EXPECT_TRUE(image.faults.empty()) << testing::PrintToString(image.faults);
    // Round 20 is the last and even, so list and image must both show B: three scripts, and ids 21
    // and 22 for /a.php.
    EXPECT_EQ(read_list(dir, &why), Seen::b) << why;
    EXPECT_EQ(read_script_image(dir, &why), Seen::b) << why;
}

}  // namespace
