// Refreshing the rules at request start: nothing is loaded while nothing
// was published, a publication by rename is loaded and judged by, a
// broken publication leaves the rules in use alone (and is not tried
// again until it changes), for the classic image and for the pattern
// database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dumpfile.h"
#include "capture/capture_internal.h"
#include "loading/loading_internal.h"
#include "whitelist_writer.h"
#include "rule.h"
#include "script_rules/script_rules_internal.h"
#include "tool_runner.h"
#include "make_pd/pd_writer.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "temp_dir.h"
#include "test_refresh_world.h"
#include "loading/loading_test_hooks.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

const std::string kABin = "sigs/PA_RULES_VERSION/.rules";
const std::string kADump = "sigs/PA_RULES_VERSION/.rulesdump";
const std::string kBBin = ".rules";
const std::string kBDump = ".rulesdump";
const std::string kPdA = "sigs/PA_RULES_VERSION/.rules.v2";

std::string pd_bytes(int signature) {
    pd_writer::description d;
    std::string error, file;
    // Its one rule carries the signature as its id, so a verdict names the
    // database that gave it.
    const std::string text = "signature " + std::to_string(signature) +
                             "\nwords 1\ngroup on 1 1\ndatabase h\npattern 41 a1\nfunction system e 0xC\n history h\n"
                             " rule " + std::to_string(signature) + " 1 0 on 41 : hit\n";
    EXPECT_TRUE(pd_writer::parse(text, &d, &error)) << error;
    EXPECT_TRUE(pd_writer::build(d, &file, &error)) << error;
    return file;
}

class RefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RefreshWorld::get().ok);
        ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);
        root.write(".orvo-lock", "");
        std::filesystem::create_directories(root.file("sigs/PA_RULES_VERSION"));
    }
    void TearDown() override {
        orvo_free_global_copy();
        orvo::refresh_set_intervals(-1, -1);
        orvo_set_root_dir(nullptr);
    }

    // Publishes the bytes as the tool does: a temporary file renamed over
    // the destination, its time set before the rename.
    void publish_bytes(const std::string& bytes, const std::string& rel, time_t mtime = 0) {
        publish_into(root, bytes, rel, mtime);
    }
    static void publish_into(const TempDir& into, const std::string& bytes, const std::string& rel, time_t mtime) {
        const std::string tmp = into.file(rel + ".tmp");
        std::filesystem::create_directories(std::filesystem::path(tmp).parent_path());
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        if (mtime != 0) {
            const timespec t[2] = {{mtime, 0}, {mtime, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, tmp.c_str(), t, 0), 0);
        }
        ASSERT_EQ(std::rename(tmp.c_str(), into.file(rel).c_str()), 0);
    }
    void publish(int set, bool dump, const std::string& rel, time_t mtime = 0) {
        const RefreshWorld& w = RefreshWorld::get();
        publish_bytes(refresh_file_bytes(dump ? w.dumpfile(set) : w.binfile(set)), rel, mtime);
    }

    static void expect_judged_by(int set) {
        EXPECT_TRUE(RefreshWorld::verdicts(RefreshWorld::get().calls()) == RefreshWorld::get().expected(set))
            << "the calls were not judged by set " << set;
    }
    static int64_t signs() { return orvo_get_current_db_sig(); }
    static int64_t signs_of(int set) { return set == 1 ? 0x1111 : 0x2222; }

    TempDir root;
};

TEST_F(RefreshTest, NothingPublishedLoadsNothing) {
    publish(1, false, kBBin);
    publish(1, true, kBDump);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    void* const image = orvo::loaded_image();
    for (int64_t full_check : {int64_t{-1}, int64_t{0}}) {
        // Also when every file is looked at on every call.
        orvo::refresh_set_intervals(full_check, -1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
            EXPECT_EQ(orvo::loaded_image(), image);
        }
    }
    // Another file of the same directory changes the directory, not the
    // rules; so does an older candidate A, which the loader would not choose.
    root.write("unrelated", "x");
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
    publish(2, false, kABin, 1600000000);
    publish(2, true, kADump, 1600000000);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
    EXPECT_EQ(orvo::loaded_image(), image);
    EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
    expect_judged_by(1);
}

TEST_F(RefreshTest, WithoutRulesInUseARefreshLoadsAndAMissingImageIsNotRetried) {
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), -ORVO_LOAD_NO_IMAGE);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
    EXPECT_EQ(orvo_get_global_data(), nullptr);
    publish(2, false, kBBin);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(signs(), signs_of(2));
    expect_judged_by(2);
}

struct Publication {
    int set;
    bool dump;
    std::string at;
    time_t mtime;  // 0: now
};

struct PublishCase {
    const char* name;
    std::vector<Publication> before, after;
    std::string chosen;  // binfile path the selection copies
    bool mapped;         // the new rules came from their dumpfile
};

TEST_F(RefreshTest, PublishedImagesAreLoadedAndJudgeTheNextCalls) {
    const time_t t = 1700000000;
    const std::vector<PublishCase> cases = {
        {"binfile replaced", {{1, false, kBBin, t}}, {{2, false, kBBin, t + 1}}, kBBin, false},
        {"binfile and dumpfile replaced",
         {{1, false, kBBin, t}, {1, true, kBDump, t}},
         {{2, false, kBBin, t + 5}, {2, true, kBDump, t + 5}},
         kBBin,
         true},
        {"binfile newer than the mapped dumpfile",
         {{1, false, kBBin, t}, {1, true, kBDump, t}},
         {{2, false, kBBin, t + 5}},
         kBBin,
         false},
        {"candidate A appears, as new as B", {{1, false, kBBin, t}}, {{2, false, kABin, t}}, kABin, false},
        {"candidate B becomes newer than A",
         {{1, false, kABin, t}, {1, true, kADump, t}},
         {{2, false, kBBin, t + 1}},
         kBBin,
         false},
    };
    for (const PublishCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        const RefreshWorld& w = RefreshWorld::get();
        auto publish_in = [&w](const TempDir& d, const Publication& p) {
            publish_into(d, refresh_file_bytes(p.dump ? w.dumpfile(p.set) : w.binfile(p.set)), p.at, p.mtime);
        };
        for (const Publication& p : c.before) publish_in(dir, p);
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        expect_judged_by(1);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
        for (const Publication& p : c.after) publish_in(dir, p);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
        EXPECT_EQ(signs(), signs_of(2));
        expect_judged_by(2);
        EXPECT_EQ(std::string(orvo_get_current_db_path()), dir.file(c.chosen));
        EXPECT_EQ(orvo::release_operation() == mmapdumpfile_free, c.mapped);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
        orvo_free_global_copy();
    }
}

struct BrokenCase {
    const char* name;
    std::string bytes;
    std::string at;
    int result;
};

TEST_F(RefreshTest, ABrokenPublicationKeepsTheRulesInUseUntilAGoodOneFollows) {
    const std::string good = refresh_file_bytes(RefreshWorld::get().binfile(2));
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x40;
    const std::vector<BrokenCase> cases = {
        {"binfile cut short", good.substr(0, good.size() / 2), kBBin, -ORVO_LOAD_NO_IMAGE},
        {"binfile with a flipped byte", flipped, kBBin, -ORVO_LOAD_NO_IMAGE},
        {"empty binfile", "", kBBin, -ORVO_LOAD_NO_IMAGE},
        {"newer candidate A that is garbage", std::string(4096, 'x'), kABin, -ORVO_LOAD_NO_IMAGE},
    };
    const time_t t = 1700000000;
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        publish(1, false, kBBin, t);
        std::filesystem::remove(root.file(kABin));
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        void* const image = orvo::loaded_image();
        publish_bytes(c.bytes, c.at, t + 1);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), c.result);
        EXPECT_EQ(orvo::loaded_image(), image);
        EXPECT_EQ(signs(), signs_of(1));
        expect_judged_by(1);
        // The same broken file is not read again at every request.
        orvo::refresh_set_intervals(0, 0);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
        EXPECT_EQ(orvo::loaded_image(), image);
        orvo::refresh_set_intervals(-1, -1);
        publish(2, false, c.at, t + 2);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
        expect_judged_by(2);
        orvo_free_global_copy();
    }
}

TEST_F(RefreshTest, ADumpfileThatCannotBeMappedBesideTheOldOneIsReadFromItsBinfile) {
    // Set 2's dumpfile made here at set 1's recorded address: it overlaps
    // the mapping in use, so only its binfile can be loaded beside it.
    const time_t t = 1700000000;
    publish(1, false, kBBin, t);
    publish(1, true, kBDump, t);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    ASSERT_EQ(orvo::release_operation(), mmapdumpfile_free) << "set 1's recorded range is taken in this process";
    void* const old_data = orvo::loaded_image();
    // A copy of set 1's dumpfile header on set 2's dumpfile keeps set 2's
    // region but records set 1's address: loading it would be refused.
    std::string clash = refresh_file_bytes(RefreshWorld::get().dumpfile(2));
    const std::string one = refresh_file_bytes(RefreshWorld::get().dumpfile(1));
    std::memcpy(&clash[8], &one[8], 8);
    publish(2, false, kBBin, t + 5);
    publish_bytes(clash, kBDump, t + 5);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(orvo::release_operation(), free);
    EXPECT_NE(orvo::loaded_image(), old_data);
    expect_judged_by(2);
}

TEST_F(RefreshTest, AFileWrittenInPlaceIsSeenByTheFullLook) {
    // Settle 0 trusts the directories at once: the periodic full look alone
    // must then see the write.
    for (const int64_t settle : {int64_t{-1}, int64_t{0}}) {
        SCOPED_TRACE(settle);
        const time_t t = 1700000000;
        publish(1, false, kBBin, t);
        orvo::refresh_set_intervals(-1, -1);
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        expect_judged_by(1);
        // In place: same inode, no rename, so the directory stays as it was.
        {
            std::ofstream out(root.file(kBBin), std::ios::binary | std::ios::trunc);
            out << refresh_file_bytes(RefreshWorld::get().binfile(2));
        }
        orvo::refresh_set_intervals(0, settle);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
        expect_judged_by(2);
        orvo_free_global_copy();
    }
}

// A mapped file written or truncated in place changes no directory, and
// its old pages fault once the file is shorter: refresh sees the change
// through the descriptor kept for the mapping, even while it trusts every
// directory and its periodic full look is an hour away, and loads afresh.
TEST_F(RefreshTest, AMappedFileWrittenInPlaceIsLoadedAfreshAtTheNextRefresh) {
    const int64_t hour = int64_t{3600} * 1000000000;
    const auto in_place = [&](const std::string& rel, const std::string& bytes) {
        std::ofstream out(root.file(rel), std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    const RefreshWorld& w = RefreshWorld::get();
    publish(1, false, kBBin, 1700000000);
    publish(1, true, kBDump, 1700000000);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    ASSERT_EQ(orvo::release_operation(), mmapdumpfile_free);
    orvo::refresh_set_intervals(hour, 0);
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);

    // Set 2's dumpfile copied over set 1's: it maps at its own address.
    in_place(kBDump, refresh_file_bytes(w.dumpfile(2)));
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
    expect_judged_by(2);
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);

    // Truncated to a part: no dumpfile any more, so set 1's binfile decides.
    in_place(kBDump, refresh_file_bytes(w.dumpfile(2)).substr(0, 100));
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(orvo::release_operation(), free);
    expect_judged_by(1);
    orvo_free_global_copy();

    // The pattern database, mapped as well.
    std::filesystem::remove(root.file(kBDump));
    publish_bytes(pd_bytes(7), kPdA);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    ASSERT_EQ(signs(), 7);
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
    in_place(kPdA, pd_bytes(8));
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(signs(), 8);
    in_place(kPdA, pd_bytes(8).substr(0, 64));
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(orvo_get_database_version(), 0) << "the database is gone: the classic image is in use";
    expect_judged_by(1);
}

// A mapped file cut short in place with nothing sound to load in its place:
// its pages fault past the new end, so no rules are safer than those. The
// worker runs unjudged until a sound image is published, and loads it then.
TEST_F(RefreshTest, AMappedFileCutShortWithNothingToLoadIsReleased) {
    const RefreshWorld& w = RefreshWorld::get();
    publish(1, false, kBBin, 1700000000);
    publish(1, true, kBDump, 1700000000);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    ASSERT_EQ(orvo::release_operation(), mmapdumpfile_free);
    orvo::refresh_set_intervals(int64_t{3600} * 1000000000, 0);
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);
    // Both files in place: the binfile is no image any more, the mapped
    // dumpfile keeps only its first bytes.
    const std::string dump = refresh_file_bytes(w.dumpfile(1));
    ASSERT_GT(dump.size(), size_t{8192}) << "the mapping must reach past the page the cut keeps";
    root.write(kBBin, "not an image");
    truncate(root.file(kBDump).c_str(), 100);
    EXPECT_LT(orvo_refresh_global_copy(nullptr), 0);
    ASSERT_EQ(orvo_get_global_data(), nullptr) << "the cut mapping is still in use";
    for (const Verdict& v : RefreshWorld::verdicts(w.calls())) EXPECT_EQ(v.matched, 0) << "judged without rules";
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED) << "the same files are not tried again";
    publish(2, false, kBBin);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    expect_judged_by(2);
}

// A reload by refresh reads the rules whitelist into the new record, as a
// fresh load does: the whitelist as it stands then, not the one before.
TEST_F(RefreshTest, AReloadReadsTheRulesWhitelistAgain) {
    const char* script = "/var/www/site/a.php";
    const auto entry_count = [&]() -> int {
        orvo_set_cur_php_fname(script, &orvo_get_global_data()->rules_whitelist, 0);
        const auto* entry = static_cast<const uint8_t*>(orvo::cur_whitelist_entry());
        return entry != nullptr ? entry[0] : -1;  // the v4 count byte
    };
    root.write("rules_whitelist", wl_v4_file({{script, {1001}}}));
    publish(1, false, kBBin);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    EXPECT_EQ(entry_count(), 1);
    root.write("rules_whitelist", wl_v4_file({{script, {2002, 2003, 2004}}}));
    publish(2, false, kBBin);
    ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    expect_judged_by(2);
    EXPECT_EQ(entry_count(), 3);
    orvo_reset_cur_php_fname();
}

TEST_F(RefreshTest, ADirectoryTimeThatARenameLeftAsItWasIsNotTrusted) {
    // Two renames within one tick of the directory's clock leave its time
    // as it was; a directory whose time is recent is looked into anyway.
    publish(1, false, kBBin);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    struct stat before;
    ASSERT_EQ(stat(root.path().c_str(), &before), 0);
    publish(2, false, kBBin);
    const timespec keep[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, root.path().c_str(), keep, 0), 0);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    expect_judged_by(2);
}

TEST_F(RefreshTest, RulesPathAndApplicationChangesReload) {
    const std::string one = RefreshWorld::get().binfile(1);
    const orvo_load_options first{one.c_str(), nullptr};
    ASSERT_EQ(orvo_make_global_copy(&first), ORVO_LOAD_OK);
    EXPECT_EQ(orvo_refresh_global_copy(&first), ORVO_REFRESH_UNCHANGED);
    const std::string two = RefreshWorld::get().binfile(2);
    const orvo_load_options second{two.c_str(), nullptr};
    EXPECT_EQ(orvo_refresh_global_copy(&second), ORVO_REFRESH_RELOADED);
    expect_judged_by(2);
    EXPECT_EQ(orvo_refresh_global_copy(&second), ORVO_REFRESH_UNCHANGED);
    // The candidates, once the rules path is no longer given.
    publish(1, false, kBBin);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    expect_judged_by(1);
    const orvo_load_options app{nullptr, "42"};
    EXPECT_EQ(orvo_refresh_global_copy(&app), ORVO_REFRESH_RELOADED);
    const orvo_load_options none{nullptr, "-17"};
    EXPECT_EQ(orvo_refresh_global_copy(&none), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);  // both mean no application

    // Without the lock file the rules path cannot be read; once it is
    // there, the same rules path is tried again.
    std::filesystem::remove(root.file(".orvo-lock"));
    EXPECT_EQ(orvo_refresh_global_copy(&first), -ORVO_LOAD_NO_LOCK_FILE);
    expect_judged_by(1);
    EXPECT_EQ(orvo_refresh_global_copy(&first), ORVO_REFRESH_UNCHANGED);
    root.write(".orvo-lock", "");
    EXPECT_EQ(orvo_refresh_global_copy(&first), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(signs(), signs_of(1));
}

TEST_F(RefreshTest, PatternDatabasePublishedReplacedBrokenAndRemoved) {
    const time_t t = 1700000000;
    publish(1, true, kBDump, t);
    publish(1, false, kBBin, t);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    ASSERT_EQ(orvo_get_database_version(), 0);

    struct Step {
        const char* what;
        std::string bytes;  // empty: remove the database
        int result;
        int version;
        int64_t signature;
    } steps[] = {
        {"a database is published", pd_bytes(7), ORVO_REFRESH_RELOADED, 1, 7},
        {"it is replaced", pd_bytes(8), ORVO_REFRESH_RELOADED, 1, 8},
        {"a broken one replaces it", std::string(64, '\0'), -ORVO_LOAD_NO_IMAGE, 1, 8},
        {"it is removed", "", ORVO_REFRESH_RELOADED, 0, signs_of(1)},
        {"a broken one beside the classic image", std::string(64, '\0'), -ORVO_LOAD_NO_IMAGE, 0, signs_of(1)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        void* const image = orvo::loaded_image();
        if (s.bytes.empty())
            std::filesystem::remove(root.file(kPdA));
        else
            publish_bytes(s.bytes, kPdA);
        EXPECT_EQ(orvo_refresh_global_copy(nullptr), s.result);
        EXPECT_EQ(orvo_get_database_version(), s.version);
        EXPECT_EQ(orvo_get_current_db_sig(), s.signature);
        if (s.version == 0) {
            expect_judged_by(1);
            if (s.result < 0) {
                // The mapped image stays; nothing was read in its place.
                EXPECT_EQ(orvo::loaded_image(), image);
                EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
            }
        } else {
            // The walk reports the records of the database in use, and a
            // call is judged by its rule.
            static const void* system;
            system = nullptr;
            EXPECT_EQ(orvo_pd_database_func_foreach([](const char* name, const char*, int32_t, int32_t, const void* f) {
                          if (std::string(name) == "system") system = f;
                      }),
                      1);
            ASSERT_NE(system, nullptr);
            char subject[] = "a1";
            orvo_check_result r;
            orvo_pd_database_check(&r, system, subject, 2, 0, 0, 0);
            EXPECT_EQ(r.matched, 1);
            EXPECT_EQ(r.rule_id, s.signature);
        }
    }
}

}  // namespace

namespace {

// The script list made by the tool from one rule for every script.
std::string make_script_list(const TempDir& dir, int id) {
    const std::string yaml = "rules:\n  - rule:\n      id: " + std::to_string(id) +
                             "\n      detection: \"r:e\"\n      script: \"*\"\n      check_fp: 0\n";
    dir.write("script_rules.yaml", yaml);
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "script_rules.yaml"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return refresh_file_bytes(dir.file("autorules.slist"));
}

int64_t wildcard_rule_id() {
    // A token other than the last: the cache never answers for it.
    static int tokens[2];
    static int calls;
    const orvo_script_rules_handle* h = orvo_get_script_rules("*", &tokens[calls++ % 2]);
    return h != nullptr && h->first != nullptr ? h->first->id : 0;
}

TEST_F(RefreshTest, AScriptListIsReloadedOnItsOwnAndABrokenOneKeepsTheOld) {
    TempDir one, two;
    make_script_list(one, 5101);
    make_script_list(two, 5102);
    const std::string dir = "phpquillon.compiled.rules/";
    std::filesystem::create_directories(root.file(dir));
    auto publish_list = [&](const TempDir& from) {
        for (const auto& e : std::filesystem::directory_iterator(from.path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("autorules.", 0) == 0) publish_bytes(refresh_file_bytes(e.path().string()), dir + name);
        }
    };
    publish(1, true, kBDump);
    publish(1, false, kBBin);
    publish_list(one);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    void* const image = orvo::loaded_image();
    EXPECT_EQ(wildcard_rule_id(), 5101);

    publish_list(two);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(wildcard_rule_id(), 5102);
    // The rules image was not touched by the list's publication.
    EXPECT_EQ(orvo::loaded_image(), image);

    publish_bytes(std::string(100, 'x'), dir + "autorules.slist");
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_BAD_SCRIPT_LIST);
    EXPECT_EQ(wildcard_rule_id(), 5102);
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_UNCHANGED);

    // A list that is taken away leaves no per-script rules.
    std::filesystem::remove(root.file(dir + "autorules.slist"));
    EXPECT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
    EXPECT_EQ(wildcard_rule_id(), 0);
    EXPECT_EQ(orvo::loaded_image(), image);
}

}  // namespace

namespace {

struct Usage {
    long fds = 0, mappings = 0;
    size_t heap = 0;
};

// Mappings are counted only for files under `dir`: every mapping the
// library makes is of an image there, while malloc and the loader may add
// or merge anonymous ones at any time (the heap figure covers those).
Usage usage(const std::string& dir) {
    Usage u;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++u.fds;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(dir + "/") != std::string::npos) ++u.mappings;
    const struct mallinfo2 m = mallinfo2();
    u.heap = m.uordblks + m.hblkhd;
    return u;
}

TEST_F(RefreshTest, ReloadsLeaveNoMemoryMappingOrDescriptorBehind) {
    const RefreshWorld& w = RefreshWorld::get();
    const std::string bins[2] = {refresh_file_bytes(w.binfile(1)), refresh_file_bytes(w.binfile(2))};
    const std::string dumps[2] = {refresh_file_bytes(w.dumpfile(1)), refresh_file_bytes(w.dumpfile(2))};
    const std::string pds[2] = {pd_bytes(1), pd_bytes(2)};
    std::filesystem::create_directories(root.file("phpquillon.compiled.rules"));
    publish_bytes(bins[0], kBBin);
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    // Each cycle goes through a binfile, a dumpfile, a database, its
    // removal and a broken binfile, each loaded beside what was in use.
    auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const int s = i % 2;
            publish_bytes(bins[s], kBBin);
            ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
            publish_bytes(dumps[s], kBDump);
            ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
            publish_bytes(pds[s], kPdA);
            ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
            std::filesystem::remove(root.file(kPdA));
            ASSERT_EQ(orvo_refresh_global_copy(nullptr), ORVO_REFRESH_RELOADED);
            std::filesystem::remove(root.file(kBDump));
            publish_bytes(bins[s].substr(0, 100), kBBin);
            ASSERT_EQ(orvo_refresh_global_copy(nullptr), -ORVO_LOAD_NO_IMAGE);
        }
    };
    cycles(20);
    const Usage before = usage(root.path());
    ASSERT_GT(before.mappings, 0) << "the dumpfile in use is mapped from the root";
    cycles(300);
    const Usage after = usage(root.path());
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.mappings, before.mappings);
    EXPECT_LE(after.heap, before.heap + 16 * 1024);
}

}  // namespace
