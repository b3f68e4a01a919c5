// mkbin, mksbins and mkdump killed anywhere: at every fault point of the
// test build, twice in a row so that the second run starts on what the
// first left behind, and by a real SIGKILL from outside at delays spread
// over a whole run of a large rule set. Whatever is published under a final
// name is either the older file, byte for byte, or a complete image of the
// current sources that restores and passes the image test; the next
// ordinary run always succeeds.
//
// Every run compiles sources of its own generation (other rule ids, other
// black URLs), so an image tells by its content which run made it, however
// the addresses in it came out.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "maps.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_names.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- sources of one generation ------------------------------------------------------

struct Content {
    std::set<std::string> urls;
    std::vector<int64_t> ids;  // rule ids in rules-file order
    bool operator==(const Content&) const = default;
};

std::string url(int gen, size_t k) { return "g" + std::to_string(gen) + "-" + std::to_string(k) + ".example.org/p"; }
int64_t rule_id(int gen, size_t k) { return int64_t{gen} * 100000 + static_cast<int64_t>(k) + 1; }

struct Size {
    size_t urls, rules;
};
constexpr Size kSmall{40, 12};

Content expected(int gen, Size size) {
    Content c;
    for (size_t k = 0; k < size.urls; ++k) c.urls.insert(url(gen, k));
    for (size_t k = 0; k < size.rules; ++k) c.ids.push_back(rule_id(gen, k));
    return c;
}

// The classes the image test needs, one enabled group, and the rules.
void write_sources(const TempDir& dir, int gen, Size size) {
    std::string yaml = "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen, fwrite]\n"
                       "rules_group:\n  - group:\n      group_id: 1\n      group_name: Generated\n"
                       "      app_name_id: 0\n      enabled: yes\nrules:\n";
    for (size_t k = 0; k < size.rules; ++k) {
        yaml += "  - rule:\n      id: " + std::to_string(rule_id(gen, k)) + "\n      description: rule " +
                std::to_string(k) + " of generation " + std::to_string(gen) + "\n      detection: \"r:e[fF]{" +
                std::to_string(k % 5 + 1) + "}\"\n      funcname: \"system, exec\"\n      group_id: 1\n"
                "      action: BLOCK\n";
    }
    std::string urls;
    for (size_t k = 0; k < size.urls; ++k) urls += url(gen, k) + "\n";
    dir.write("rules.yaml", yaml);
    dir.write("black_urls_list", urls);
}

// ---- reading what was published -----------------------------------------------------

testing::AssertionResult content_of(void* region, Content* c) {
    auto* gd = static_cast<global_data_record*>(brp_get_pointer_with_number(region, 0));
    if (gd == nullptr) return testing::AssertionFailure() << "slot 0 is empty";
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&gd->black_urls.base, &it)) {
        if (c->urls.size() > 1000000) return testing::AssertionFailure() << "endless URL map";
        c->urls.insert(key);
    }
    for (auto* r = static_cast<const rule_record*>(gd->rules); r != nullptr; r = r->next) {
        if (c->ids.size() > 1000000) return testing::AssertionFailure() << "endless rule chain";
        c->ids.push_back(r->id);
    }
    return testing::AssertionSuccess();
}

// The binfile restores as the runtime reads it and holds exactly `want`.
testing::AssertionResult binfile_holds(const std::string& path, const Content& want) {
    void* region = brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY);
    if (region == nullptr) return testing::AssertionFailure() << path << " does not restore";
    Content got;
    const testing::AssertionResult read = content_of(region, &got);
    std::free(region);
    if (!read) return read;
    if (got != want) {
        return testing::AssertionFailure() << path << " holds " << got.urls.size() << " URLs and " << got.ids.size()
                                           << " rules, not the " << want.urls.size() << " and " << want.ids.size()
                                           << " of its sources";
    }
    return testing::AssertionSuccess();
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ToolResult plain(const TempDir& dir, const std::vector<std::string>& args) {
    return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path());
}

// Runs the test build with the fault switch, under a umask that would leave
// any file whose mode the tool does not set itself unreadable to others.
ToolResult faulty(const TempDir& dir, const std::string& fault, const std::vector<std::string>& args) {
    const mode_t saved = umask(077);
    ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", args, dir.path(), {"ORVO_FAULT=" + fault});
    umask(saved);
    return r;
}

// `make-storage test` on a dumpfile: it maps and agrees with the sources.
testing::AssertionResult dumpfile_passes_test(const TempDir& dir, const std::string& dumpfile) {
    const ToolResult r = plain(dir, {"test", dumpfile});
    if (r.status != 0) return testing::AssertionFailure() << "test " << dumpfile << ": " << r.status << " " << r.out << r.err;
    return testing::AssertionSuccess();
}

// A binfile passes the test through a dumpfile of its own.
testing::AssertionResult binfile_passes_test(const TempDir& dir, const std::string& binfile) {
    const std::string probe = "probe.dump";
    const ToolResult made = plain(dir, {"mkdump", binfile, probe});
    if (made.status != 0) return testing::AssertionFailure() << "mkdump " << binfile << ": " << made.out << made.err;
    testing::AssertionResult tested = dumpfile_passes_test(dir, probe);
    std::filesystem::remove(dir.file(probe));
    return tested;
}

bool has_suffix(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> files_ending(const TempDir& dir, const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (has_suffix(e.path().filename(), suffix)) names.push_back(e.path().filename());
    }
    return names;
}

// ---- mkbin at every point -----------------------------------------------------------

struct Point {
    const char* fault;
    int status;      // 137: the tool itself was killed
    bool publishes;  // the kill comes after the new image took the final name
};

TEST(CrashSafetyMkbin, KilledAtEveryPointTheOlderImageStaysOrAWholeTestedOneReplacesIt) {
    const Point points[] = {
        {"child-start", 255, false},    {"child-exit", 255, false},      {"child-sized", 255, false},
        {"child-built", 255, false},    {"child-written", 255, false},   {"parent-waited", 137, false},
        {"raw-truncate", 255, false},   {"parent-restored", 137, false}, {"parent-tested", 137, false},
        {"parent-renamed", 137, true},
    };
    TempDir dir;
    int gen = 1;
    write_sources(dir, gen, kSmall);
    ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
    std::string older = dir.read(".rules");

    for (const Point& p : points) {
        SCOPED_TRACE(p.fault);
        write_sources(dir, ++gen, kSmall);
        // The second run starts on the first's leftovers.
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const ToolResult r = faulty(dir, p.fault, {"mkbin"});
            EXPECT_EQ(r.status, p.status) << r.out << r.err;
            const std::string now = dir.read(".rules");
            if (p.publishes) {
                if (attempt == 0) {
                    EXPECT_NE(now, older);
                }
                EXPECT_TRUE(binfile_holds(dir.file(".rules"), expected(gen, kSmall)));
                EXPECT_TRUE(binfile_passes_test(dir, ".rules"));
            } else {
                EXPECT_EQ(now, older) << "an image that was not tested replaced the older one";
            }
            // Workers of other users read it, whenever the run was ended.
            EXPECT_EQ(mode_of(dir.file(".rules")), 0644u);
            older = now;
        }
        const ToolResult next = plain(dir, {"mkbin"});
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_TRUE(binfile_holds(dir.file(".rules"), expected(gen, kSmall)));
        EXPECT_FALSE(dir.exists(".rules.raw"));
        EXPECT_EQ(mode_of(dir.file(".rules")), 0644u);
        older = dir.read(".rules");
    }
    EXPECT_TRUE(binfile_passes_test(dir, ".rules"));
}

// ---- mkdump at every point ----------------------------------------------------------

TEST(CrashSafetyMkdump, KilledAtEveryPointTheOlderDumpfileStaysOrAWholeTestedOneReplacesIt) {
    const Point points[] = {
        {"mkdump-mid-write", 137, false},
        {"mkdump-written", 137, false},
        {"mkdump-renamed", 137, true},
    };
    TempDir dir;
    int gen = 1;
    write_sources(dir, gen, kSmall);
    ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
    ASSERT_EQ(plain(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    std::string older = dir.read(".rulesdump");

    // Twice through the table, so each point also meets the leftovers of
    // the others.
    for (int round = 0; round < 2; ++round) {
        for (const Point& p : points) {
            SCOPED_TRACE(p.fault);
            write_sources(dir, ++gen, kSmall);
            ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
            // What `test` accepts must depend on the sources, or it would
            // not tell a new dumpfile from the older one.
            ASSERT_FALSE(dumpfile_passes_test(dir, ".rulesdump")) << "the older dumpfile passes for new sources";
            for (int attempt = 0; attempt < 2; ++attempt) {
                SCOPED_TRACE(attempt);
                const ToolResult r = faulty(dir, p.fault, {"mkdump", ".rules", ".rulesdump"});
                EXPECT_EQ(r.status, p.status) << r.out << r.err;
                const std::string now = dir.read(".rulesdump");
                if (p.publishes) {
                    EXPECT_TRUE(dumpfile_passes_test(dir, ".rulesdump"));
                    EXPECT_TRUE(files_ending(dir, ".tmp").empty());
                } else {
                    EXPECT_EQ(now, older) << "a dumpfile that was not complete replaced the older one";
                }
                EXPECT_EQ(mode_of(dir.file(".rulesdump")), 0644u);
                older = now;
            }
            const ToolResult next = plain(dir, {"mkdump", ".rules", ".rulesdump"});
            ASSERT_EQ(next.status, 0) << next.out << next.err;
            EXPECT_TRUE(dumpfile_passes_test(dir, ".rulesdump"));
            EXPECT_TRUE(files_ending(dir, ".tmp").empty());
            older = dir.read(".rulesdump");
        }
    }
}

// ---- mksbins at every point ---------------------------------------------------------

std::string base_name(const std::string& script) { return script_base_name(script); }

// Every generation has /a.php and /b.php, its own marker script (so that
// the list tells its generation), and every other one also /c.php.
std::vector<std::string> scripts_of(int gen) {
    std::vector<std::string> s = {"/a.php", "/b.php", "/gen" + std::to_string(gen) + ".php"};
    if (gen % 2 == 0) s.push_back("/c.php");
    return s;
}

std::vector<int64_t> script_ids(int gen, size_t script, size_t per_script) {
    std::vector<int64_t> ids;
    for (size_t k = 0; k < per_script; ++k) ids.push_back(rule_id(gen, script * 1000 + k));
    return ids;
}

void write_script_rules(const TempDir& dir, int gen, size_t per_script = 2) {
    std::string yaml = "rules:\n";
    const std::vector<std::string> scripts = scripts_of(gen);
    for (size_t s = 0; s < scripts.size(); ++s) {
        for (int64_t id : script_ids(gen, s, per_script)) {
            yaml += "  - rule:\n      id: " + std::to_string(id) + "\n      description: d" + std::to_string(id) +
                    "\n      detection: s:x\n      script: " + scripts[s] + "\n";
        }
    }
    dir.write("host_rules.yaml", yaml);
}

// Which generation each final name holds; 0 when it does not exist, -1
// (with a failure) when it is not a whole image of one generation.
using Published = std::map<std::string, int>;

int generation_of_ids(const std::vector<int64_t>& ids) {
    return ids.empty() ? -1 : static_cast<int>(ids.front() / 100000);
}

testing::AssertionResult read_published(const TempDir& dir, const std::set<std::string>& scripts, Published* out,
                                        size_t per_script = 2) {
    for (const std::string& script : scripts) {
        const std::string name = base_name(script) + SCRIPT_IMAGE_SUFFIX;
        if (!dir.exists(name)) {
            (*out)[name] = 0;
            continue;
        }
        void* image = brp_restore_dump(dir.file(name).c_str(), ORVO_SCRAMBLE_KEY);
        if (image == nullptr) return testing::AssertionFailure() << script << "'s image does not restore";
        std::vector<int64_t> ids;
        for (auto* r = static_cast<const rule_record*>(brp_get_pointer_with_number(image, 0));
             r != nullptr && ids.size() <= per_script; r = r->next) {
            ids.push_back(r->id);
        }
        std::free(image);
        const int gen = generation_of_ids(ids);
        const auto& in_gen = scripts_of(gen);
        const auto at = std::find(in_gen.begin(), in_gen.end(), script);
        if (at == in_gen.end() || ids != script_ids(gen, static_cast<size_t>(at - in_gen.begin()), per_script)) {
            return testing::AssertionFailure() << script << "'s image is not one generation's rules";
        }
        (*out)[name] = gen;
    }
    if (!dir.exists(SCRIPT_LIST_NAME)) {
        (*out)[SCRIPT_LIST_NAME] = 0;
        return testing::AssertionSuccess();
    }
    void* list = brp_restore_dump(dir.file(SCRIPT_LIST_NAME).c_str(), ORVO_SCRAMBLE_KEY);
    if (list == nullptr) return testing::AssertionFailure() << "the list does not restore";
    auto* root = static_cast<map_record*>(brp_get_pointer_with_number(list, 0));
    std::set<std::string> keys;
    bool names_right = root != nullptr;
    map_iter_t it = map_iter_();
    while (const char* key = root != nullptr ? map_next_(&root->base, &it) : nullptr) {
        const char* name = nullptr;
        std::memcpy(&name, map_value_(&it), sizeof name);
        names_right &= name != nullptr && base_name(key) == name;
        keys.insert(key);
    }
    std::free(list);
    int gen = -1;
    for (const std::string& k : keys) {
        if (k.rfind("/gen", 0) == 0) gen = std::atoi(k.c_str() + 4);
    }
    const std::vector<std::string> want = gen > 0 ? scripts_of(gen) : std::vector<std::string>{};
    if (!names_right || keys != std::set<std::string>(want.begin(), want.end())) {
        return testing::AssertionFailure() << "the list is not one generation's";
    }
    (*out)[SCRIPT_LIST_NAME] = gen;
    return testing::AssertionSuccess();
}

enum class Publishes { nothing, one_script, scripts, everything };

struct SbinsPoint {
    const char* fault;
    int status;
    Publishes publishes;
};

TEST(CrashSafetyMksbins, KilledAtEveryPointNoFinalNameHoldsAPartImageAndTheListNamesOnlyNewImages) {
    const SbinsPoint points[] = {
        {"sbins-child-start", 255, Publishes::nothing},
        {"sbins-list-sized", 255, Publishes::nothing},
        {"sbins-list-built", 255, Publishes::nothing},
        {"sbins-list-written", 255, Publishes::nothing},
        {"sbins-script-sized", 255, Publishes::nothing},
        {"sbins-script-built", 255, Publishes::nothing},
        {"sbins-script-written", 255, Publishes::nothing},
        {"sbins-child-done", 255, Publishes::nothing},
        {"sbins-list-truncate", 255, Publishes::nothing},
        {"sbins-script-truncate", 255, Publishes::nothing},
        {"sbins-read-back", 137, Publishes::nothing},
        {"sbins-script-published", 137, Publishes::one_script},
        {"sbins-scripts-published", 137, Publishes::scripts},
        {"sbins-list-published", 137, Publishes::everything},
    };
    TempDir dir;
    int gen = 1;
    std::set<std::string> all_scripts;
    auto note_scripts = [&] {
        for (const std::string& s : scripts_of(gen)) all_scripts.insert(s);
    };
    write_script_rules(dir, gen);
    note_scripts();
    ASSERT_EQ(run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "host_rules.yaml"}, dir.path()).status, 0);
    Published before;
    ASSERT_TRUE(read_published(dir, all_scripts, &before));

    for (const SbinsPoint& p : points) {
        SCOPED_TRACE(p.fault);
        write_script_rules(dir, ++gen);
        note_scripts();
        ASSERT_TRUE(read_published(dir, all_scripts, &before));
        Published after_first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const ToolResult r = faulty(dir, p.fault, {"mksbins", "host_rules.yaml"});
            EXPECT_EQ(r.status, p.status) << r.out << r.err;
            Published now;
            ASSERT_TRUE(read_published(dir, all_scripts, &now));

            size_t new_scripts = 0;
            for (const auto& [name, held] : now) {
                if (name == SCRIPT_LIST_NAME || held == before[name]) continue;
                EXPECT_EQ(held, gen) << name;
                ++new_scripts;
            }
            const bool list_new = now[SCRIPT_LIST_NAME] != before[SCRIPT_LIST_NAME];
            const size_t all_new = scripts_of(gen).size();
            if (list_new) {
                EXPECT_EQ(new_scripts, all_new) << "the new list names an older image";
            }
            switch (p.publishes) {
            case Publishes::nothing: EXPECT_EQ(now, before); break;
            case Publishes::one_script:
                EXPECT_EQ(new_scripts, 1u);
                EXPECT_FALSE(list_new);
                break;
            case Publishes::scripts:
                EXPECT_EQ(new_scripts, all_new);
                EXPECT_FALSE(list_new);
                break;
            case Publishes::everything:
                EXPECT_EQ(new_scripts, all_new);
                EXPECT_TRUE(list_new);
                break;
            }
            // The same sources end at the same point the same way.
            if (attempt == 0) {
                after_first = now;
            } else {
                EXPECT_EQ(now, after_first);
            }
            for (const auto& [name, held] : now) {
                if (held != 0) {
                    EXPECT_EQ(mode_of(dir.file(name)), 0644u) << name;
                }
            }
        }
        const ToolResult next = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "host_rules.yaml"}, dir.path());
        ASSERT_EQ(next.status, 0) << next.out << next.err;
        Published now;
        ASSERT_TRUE(read_published(dir, all_scripts, &now));
        for (const std::string& s : scripts_of(gen)) EXPECT_EQ(now[base_name(s) + SCRIPT_IMAGE_SUFFIX], gen) << s;
        EXPECT_EQ(now[SCRIPT_LIST_NAME], gen);
        EXPECT_TRUE(files_ending(dir, ".raw").empty());
        before = now;
    }
}

// ---- real signals from outside ------------------------------------------------------

// The tool in a process group of its own, so that the whole run can be
// killed at once, with its output thrown away.
pid_t spawn_tool(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int nul = open("/dev/null", O_RDWR);
        if (nul < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        std::vector<char*> argv = {const_cast<char*>("make-storage")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // On both sides, so the group exists before the first kill.
    if (pid > 0) (void)setpgid(pid, pid);
    return pid;
}

int status_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Orphans of a killed tool become children of the test, which can then wait
// for every process of a run before it looks at the files.
void adopt_orphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Reaps what is left of the group after its leader was reaped: the exit
// codes of the others. A process still alive after `bound` is killed and
// reported as -1.
std::vector<int> reap_group(pid_t group, std::chrono::milliseconds bound) {
    std::vector<int> codes;
    const auto until = Clock::now() + bound;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(-group, &status, WNOHANG);
        if (got > 0) {
            codes.push_back(status_code(status));
            continue;
        }
        if (got < 0 && errno == ECHILD) return codes;
        if (Clock::now() > until) {
            (void)kill(-group, SIGKILL);
            while (waitpid(-group, &status, 0) > 0) codes.push_back(-1);
            return codes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

constexpr int kDelays = 30;

// From no delay to a little past the measured run, which has the last kills
// fall after the publication as well as just before it.
Clock::duration delay(Clock::duration run, int i) { return run * 5 * i / (4 * (kDelays - 1)); }

#if defined(__SANITIZE_ADDRESS__)
// The instrumented tool is several times slower; a smaller set gives a
// run of about the same length.
constexpr Size kLarge{500, 300};
#else
constexpr Size kLarge{2000, 1500};
#endif
// Rules per script of the script rules file of the same tests.
constexpr size_t kPerScript = kLarge.rules / 4;

TEST(CrashSafetySignals, MkbinKilledFromOutsideAtAnyMomentNeverLeavesAPartialImage) {
    adopt_orphans();
    TempDir dir;
    write_sources(dir, 1, kLarge);
    const auto start = Clock::now();
    ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
    const auto duration = Clock::now() - start;
    std::string older = dir.read(".rules");

    write_sources(dir, 2, kLarge);
    const Content want = expected(2, kLarge);
    int replaced = 0, kept = 0, tested = 0;
    const auto loop_end = Clock::now() + std::chrono::seconds(12);
    for (int i = 0; i < kDelays && Clock::now() < loop_end; ++i) {
        SCOPED_TRACE(i);
        const pid_t pid = spawn_tool(MAKE_STORAGE_BIN, {"mkbin"}, dir.path());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay(duration, i));
        // Half of the runs lose the whole group at once, the others only
        // the parent, as when an operator kills the process they started.
        (void)kill(i % 2 == 0 ? -pid : pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        for (int code : reap_group(pid, std::chrono::seconds(10))) EXPECT_NE(code, -1) << "a child outlived its run";

        const std::string now = dir.read(".rules");
        if (now == older) {
            ++kept;
            continue;
        }
        ++replaced;
        EXPECT_TRUE(binfile_holds(dir.file(".rules"), want));
        EXPECT_EQ(mode_of(dir.file(".rules")), 0644u);
        // The image test costs a run of its own; the first two replacements
        // are enough to show that what replaced the older image passes it.
        if (tested < 2) {
            EXPECT_TRUE(binfile_passes_test(dir, ".rules"));
            ++tested;
        }
        older = now;
    }
    std::printf("[ counts   ] %d kills: %d kept the older image, %d replaced it by a whole one\n", kept + replaced, kept,
                replaced);

    const ToolResult next = plain(dir, {"mkbin"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(binfile_holds(dir.file(".rules"), want));
    EXPECT_FALSE(dir.exists(".rules.raw"));
    EXPECT_TRUE(binfile_passes_test(dir, ".rules"));
}

TEST(CrashSafetySignals, MkdumpAndMksbinsKilledFromOutsideNeverLeaveAPartialImage) {
    adopt_orphans();
    TempDir dir;
    write_sources(dir, 1, kLarge);
    ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
    ASSERT_EQ(plain(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    write_script_rules(dir, 1, kPerScript);
    ASSERT_EQ(plain(dir, {"mksbins", "host_rules.yaml"}).status, 0);
    const std::vector<std::string> first_scripts = scripts_of(1);
    std::set<std::string> scripts(first_scripts.begin(), first_scripts.end());

    // mkdump: the dumpfile is whole or the older one. Both come from the
    // same sources, so only the bytes tell them apart.
    auto start = Clock::now();
    ASSERT_EQ(plain(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    auto duration = Clock::now() - start;
    std::string older = dir.read(".rulesdump");
    int replaced = 0;
    for (int i = 0; i < kDelays; ++i) {
        SCOPED_TRACE(i);
        const pid_t pid = spawn_tool(MAKE_STORAGE_BIN, {"mkdump", ".rules", ".rulesdump"}, dir.path());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay(duration, i));
        (void)kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::string now = dir.read(".rulesdump");
        if (now == older) continue;
        ++replaced;
        EXPECT_TRUE(dumpfile_passes_test(dir, ".rulesdump"));
        older = now;
    }
    ASSERT_EQ(plain(dir, {"mkdump", ".rules", ".rulesdump"}).status, 0);
    EXPECT_TRUE(dumpfile_passes_test(dir, ".rulesdump"));
    EXPECT_TRUE(files_ending(dir, ".tmp").empty());

    // mksbins: every final name holds the first generation or the second.
    write_script_rules(dir, 2, kPerScript);
    for (const std::string& s : scripts_of(2)) scripts.insert(s);
    start = Clock::now();
    {
        TempDir timing;
        write_script_rules(timing, 2, kPerScript);
        ASSERT_EQ(plain(timing, {"mksbins", "host_rules.yaml"}).status, 0);
    }
    duration = Clock::now() - start;
    int sbins_changed = 0;
    for (int i = 0; i < kDelays; ++i) {
        SCOPED_TRACE(i);
        const pid_t pid = spawn_tool(MAKE_STORAGE_BIN, {"mksbins", "host_rules.yaml"}, dir.path());
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay(duration, i));
        (void)kill(i % 2 == 0 ? -pid : pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        for (int code : reap_group(pid, std::chrono::seconds(10))) EXPECT_NE(code, -1) << "a child outlived its run";
        Published now;
        ASSERT_TRUE(read_published(dir, scripts, &now, kPerScript));
        bool all_scripts_new = true;
        for (const std::string& s : scripts_of(2)) all_scripts_new &= now[base_name(s) + SCRIPT_IMAGE_SUFFIX] == 2;
        if (now[SCRIPT_LIST_NAME] == 2) {
            EXPECT_TRUE(all_scripts_new) << "the new list names an older image";
            ++sbins_changed;
        }
    }
    ASSERT_EQ(plain(dir, {"mksbins", "host_rules.yaml"}).status, 0);
    Published now;
    ASSERT_TRUE(read_published(dir, scripts, &now, kPerScript));
    EXPECT_EQ(now[SCRIPT_LIST_NAME], 2);
    EXPECT_TRUE(files_ending(dir, ".raw").empty());
    std::printf("[ counts   ] mkdump: %d of %d kills replaced the dumpfile; mksbins: %d of %d ended with the new list\n",
                replaced, kDelays, sbins_changed, kDelays);
}

// A parent killed while its child builds must take the child with it: an
// orphan would go on and write ".rules.raw" after the run was ended, over
// the file that the next run has tested and is about to rename.
TEST(CrashSafetySignals, TheBuildChildDoesNotOutliveAKilledParent) {
    adopt_orphans();
    TempDir dir;
    write_sources(dir, 1, kSmall);
    ASSERT_EQ(plain(dir, {"mkbin"}).status, 0);
    const std::string older = dir.read(".rules");

    // The first source the build reads is a pipe that never delivers: the
    // child stays in the build until something ends it.
    ASSERT_EQ(mkfifo(dir.file("rce_patterns_list").c_str(), 0600), 0);
    const pid_t pid = spawn_tool(MAKE_STORAGE_BIN, {"mkbin"}, dir.path());
    ASSERT_GT(pid, 0);
    int writer = -1;
    for (int tries = 0; tries < 10000 && writer < 0; ++tries) {
        // Succeeds once the child has the pipe open for reading.
        writer = open(dir.file("rce_patterns_list").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(writer, 0) << "the build child never opened its first source";

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status_code(status), 128 + SIGKILL);
    const std::vector<int> children = reap_group(pid, std::chrono::seconds(10));
    if (writer >= 0) close(writer);
    EXPECT_EQ(children, std::vector<int>{128 + SIGKILL}) << "-1: the child was still running";
    EXPECT_EQ(dir.read(".rules"), older);
    EXPECT_FALSE(dir.exists(".rules.raw"));
}

}  // namespace
