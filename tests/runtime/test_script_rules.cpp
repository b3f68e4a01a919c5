// Per-script rules in a worker: the script list and the script images that
// the built tool makes from the example rules (dumpfiles made by its
// mkdump), how each is loaded, the two token caches and the memory of keys
// without rules, and lists and images that are cut short, foreign or lying.
//
// The address range that each dumpfile records is kept reserved by a
// placeholder mapping except while a test loads it, so that nothing else of
// this process can take it by chance.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dumper.h"
#include "dumpfile.h"
#include "maps.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_names.h"
#include "script_rules/script_rules_internal.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

// The keys are looked up as whole strings, so each must match the script text in the example rules
// to the letter. The rule ids beside them are what ids() must return, in that order.
const std::string kCron = "/var/www/html/wp-cron.php";                 // rules 9001, 9002
const std::string kUpload = "/var/www/html/wp-admin/async-upload.php";  // rule 9003
const std::string kAll = "*";                                          // rule 9004
// Holds no slash, as dir() and in_dir() add their own. With one '/' added it must be as long as
// ORVO_SCRIPT_RULES_DIR, or the lengths worked out in the test of paths that do not fit come out
// wrong.
const std::string kDir = "phpquillon.compiled.rules";

// A file that cannot be opened gives an empty string and no error, so a caller that needs content
// checks the size, as Images::make does before it reads a header.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The tests use it on copies in their own directory, so the images shared
// through Images keep their bytes for the tests that follow.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// One image the tool made, its dumpfile, and the placeholder that keeps the
// dumpfile's range free for it.
struct ToolImage {
    std::string name;  // file name without the dump suffix ("autorules.slist", "<base>.srule")
    std::string bin, dump;
    // Both come from the dumpfile's header; the length counts the header as well as the data,
    // because the placeholder has to cover all that gets mapped.
    uint64_t address = 0, length = 0;
    // True only while this object's own placeholder lies on the range. It is what stops
    // unreserve() from unmapping something that another owner has put there since.
    bool reserved = false;

    // Takes the range with a mapping that can be neither read nor written and claims no memory.
    // MAP_FIXED_NOREPLACE makes the call fail where something is mapped already, so a mapping left
    // behind by a test shows up here as a failure instead of being silently replaced.
    void reserve() {
        if (reserved) return;
        void* const want = reinterpret_cast<void*>(address);
        void* got = mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                         -1, 0);
        ASSERT_EQ(got, want) << "the range of " << name << " was taken";
        reserved = true;
    }
    // Does nothing without a placeholder: a second call could otherwise unmap a dumpfile that the
    // module has loaded at the same address in the meantime.
    void unreserve() {
        if (!reserved) return;
        munmap(reinterpret_cast<void*>(address), length);
        reserved = false;
    }
};

// Runs the tool once per process and shares the results among the tests. The tests only read or
// copy these files; damage is done to copies. Between tests the placeholders hold the ranges,
// during a test they are lifted, so reserve_all and unreserve_all have to be called in pairs.
class Images {
public:
    // The first call does the slow work of running the tool. The object is never deleted, so the
    // directory with the images and the references the tests take into the map stay good for every
    // later test.
    static Images& get() {
        static Images* images = new Images();  // used until the process ends
        return *images;
    }
    ToolImage list;
    std::map<std::string, ToolImage> scripts;  // by script text

    void reserve_all() {
        list.reserve();
        for (auto& [key, image] : scripts) image.reserve();
    }
    void unreserve_all() {
        list.unreserve();
        for (auto& [key, image] : scripts) image.unreserve();
    }

private:
    // The binfiles have to exist first: mksbins writes them all in one run, then make() turns each
    // into a dumpfile. Failures are reported with EXPECT because the ASSERT macros return from the
    // function, which a constructor does not allow.
    Images() {
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage",
                                      {"mksbins", std::string(EXAMPLES_DIR) + "/script_rules.yaml"}, dir_.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        make(SCRIPT_LIST_NAME, SCRIPT_LIST_DUMP_NAME, &list);
        for (const std::string& key : {kCron, kUpload, kAll}) {
            // The tool names a script's files after a base name computed from the key, so the same
            // function must be used here to find them.
            const std::string base = script_base_name(key);
            make(base + SCRIPT_IMAGE_SUFFIX, base + SCRIPT_IMAGE_DUMP_SUFFIX, &scripts[key]);
        }
    }
    // Makes the dumpfile, reads from its header where it wants to be mapped, and puts the
    // placeholder there at once. As each range is held before the next dumpfile is made, the
    // ranges of all the images end up apart from one another and can be loaded together.
    void make(const std::string& bin, const std::string& dump, ToolImage* image) {
        image->name = bin;
        image->bin = dir_.file(bin);
        image->dump = dir_.file(dump);
        // Each mkdump maps in a process of its own; a range that collides
        // with one taken already here is made again.
        for (int attempt = 0; attempt < 8 && !image->reserved; ++attempt) {
            const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkdump", bin, dump}, dir_.path());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            dumpfile_header h{};
            const std::string bytes = file_bytes(image->dump);
            // Without a whole header there is no address to try. Leaving the loop keeps reserved
            // false, which the check at the end reports.
            if (bytes.size() < sizeof h) break;
            // Copied out rather than cast, since the bytes of a string need not be aligned for the
            // header.
            std::memcpy(&h, bytes.data(), sizeof h);
            image->address = h.mapping_address;
            image->length = h.header_size + h.data_length;
            void* const want = reinterpret_cast<void*>(image->address);
            void* got = mmap(want, image->length, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
            // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint and may
            // map elsewhere. Such a mapping is of no use and is given back before the next
            // attempt.
            if (got == want) image->reserved = true;
            else if (got != MAP_FAILED) munmap(got, image->length);
        }
        EXPECT_TRUE(image->reserved) << "no free range for " << dump;
    }
    TempDir dir_;
};

// Walks the rules in list order. The limit of 100 ends the walk even if the list loops, so a
// broken image fails a comparison instead of hanging the test; a null handle gives an empty
// vector.
std::vector<int64_t> ids(const orvo_script_rules_handle* h) {
    std::vector<int64_t> out;
    if (h == nullptr) return out;
    for (const rule_record* r = h->first; r != nullptr && out.size() < 100; r = r->next) out.push_back(r->id);
    return out;
}

// The value the loaded scripts map holds for a key, or 0 when it holds none.
uint64_t loaded_value(const std::string& key) {
    // Three answers are possible: 0 when the key was never looked up, ORVO_SCRIPT_NO_RULES when it
    // was and had none, and otherwise the address of its handle. The tests use the first two to
    // tell "not asked" from "asked in vain".
    const void* v = map_get_(&orvo::loaded_scripts()->base, key.c_str());
    if (v == nullptr) return 0;
    uint64_t out;
    std::memcpy(&out, v, sizeof out);
    return out;
}

// Gives each test an empty images directory under a root of its own and leaves the dumpfiles'
// ranges free while it runs. A test chooses which files to place, loads the list, and looks keys
// up through get().
class ScriptRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first so that the images are built, and their ranges known and held, before the
        // rest of the setup maps or allocates anything.
        Images::get();
        ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);
        std::filesystem::create_directories(dir());
        // Comes last, to keep the time short in which something else could land on the ranges
        // before the test loads from them.
        Images::get().unreserve_all();
    }
    void TearDown() override {
        // Has to come before reserve_all: scripts and lists loaded from dumpfiles still occupy
        // their ranges, and a placeholder cannot be put over them.
        orvo_free_script_rules();
        orvo_set_root_dir(nullptr);
        Images::get().reserve_all();
    }

    std::string dir() const { return root.file(kDir); }
    std::string in_dir(const std::string& name) const { return dir() + "/" + name; }

    // Copies the list (or a script's image) into the images' directory.
    void place(const ToolImage& image, bool bin, bool dump) const {
        // copy_file throws when the target exists, so a test that places files again must first
        // empty the directory or remove the old copy. The names are kept as the tool made them,
        // because the module derives the paths from them.
        if (bin) std::filesystem::copy_file(image.bin, in_dir(image.name));
        if (dump) std::filesystem::copy_file(image.dump, in_dir(std::filesystem::path(image.dump).filename()));
    }
    void place_all(bool bin = true, bool dump = true) const {
        place(Images::get().list, bin, dump);
        for (const auto& [key, image] : Images::get().scripts) place(image, bin, dump);
    }
    std::string script_bin(const std::string& key) const { return in_dir(script_base_name(key) + SCRIPT_IMAGE_SUFFIX); }
    std::string script_dump(const std::string& key) const {
        return in_dir(script_base_name(key) + SCRIPT_IMAGE_DUMP_SUFFIX);
    }

    // The module is given the address of one of the chars, and that address is the token. The same
    // index therefore means the same token, and another index a new one, whatever the chars
    // contain.
    orvo_script_rules_handle* get(const std::string& key, int token) {
        return orvo_get_script_rules(key.c_str(), &tokens[token]);
    }

    TempDir root;
    char tokens[16] = {};
};

// ---- the script list --------------------------------------------------------------

TEST_F(ScriptRulesTest, TheListComesFromItsDumpfileElseItsBinfile) {
    // The last two fields are the expected outcome. The release callback tells which file was
    // used: mmapdumpfile_free for a mapped dumpfile, free for a binfile read into memory. It is
    // expected to be free also where nothing could be loaded.
    struct Case {
        const char* name;
        bool bin, dump, take_dump_range;
        bool loaded;
        brp_release_cb release;
    };
    const Case cases[] = {
        {"both", true, true, false, true, mmapdumpfile_free},
        {"dumpfile only", false, true, false, true, mmapdumpfile_free},
        {"binfile only", true, false, false, true, free},
        {"dumpfile range taken", true, true, true, true, free},
        {"dumpfile range taken, no binfile", false, true, true, false, free},
        {"neither", false, false, false, false, free},
    };
    const ToolImage& list = Images::get().list;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        place(list, c.bin, c.dump);
        void* taken = nullptr;
        // Occupies the very address the dumpfile needs, which makes its mapping impossible
        // although the file itself is sound. With a binfile beside it the list still loads;
        // without one there is no list.
        if (c.take_dump_range) {
            taken = mmap(reinterpret_cast<void*>(list.address), list.length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ASSERT_EQ(taken, reinterpret_cast<void*>(list.address));
        }
        orvo_load_script_rules();
        EXPECT_EQ(orvo::script_list_root() != nullptr, c.loaded);
        EXPECT_EQ(orvo::g_rules->scripts.list_image != nullptr, c.loaded);
        EXPECT_EQ(orvo::g_rules->scripts.list_release, c.release);
        orvo_free_script_rules();
        EXPECT_EQ(orvo::script_list_root(), nullptr);
        EXPECT_EQ(orvo::g_rules->scripts.list_image, nullptr);
        // The range has to be empty again before the next case, which may want to map there, and
        // before TearDown puts the placeholder back.
        if (taken != nullptr) munmap(taken, list.length);
    }
}

TEST_F(ScriptRulesTest, WithoutAListEveryKeyHasNoRules) {
    // The script's own files are there and sound. Only the list leads from a key to a base name,
    // so without it they must not be found.
    place(Images::get().scripts.at(kCron), true, true);
    orvo_load_script_rules();
    EXPECT_EQ(get(kCron, 0), nullptr);
    EXPECT_EQ(get(kAll, 1), nullptr);
    // Nothing was looked up, so nothing was remembered either.
    EXPECT_EQ(loaded_value(kCron), 0u);
}

TEST_F(ScriptRulesTest, ALoadReplacesTheListAndForgetsItsScripts) {
    place_all();
    orvo_load_script_rules();
    ASSERT_NE(get(kCron, 0), nullptr);
    // There is no free between the two loads, so the second one has to drop the first list and its
    // scripts by itself. The check below asks only for a root, not for the file it came from.
    orvo_load_script_rules();
    EXPECT_NE(orvo::script_list_root(), nullptr);
    EXPECT_EQ(loaded_value(kCron), 0u);
    // The cache was emptied with the map: the same token looks again.
    EXPECT_EQ(ids(get(kCron, 0)), (std::vector<int64_t>{9001, 9002}));
}

// ---- lookups -----------------------------------------------------------------------

TEST_F(ScriptRulesTest, EachKeyGetsItsRulesInRulesFileOrder) {
    // With dumpfiles in place both kinds of file exist and the dumpfile must win; in the second
    // round only the binfiles are there. The rules must be the same either way, and only the
    // release callback differs.
    for (const bool dump : {true, false}) {
        SCOPED_TRACE(dump ? "dumpfiles" : "binfiles");
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        place_all(true, dump);
        orvo_load_script_rules();
        const struct {
            const std::string& key;
            std::vector<int64_t> ids;
        } cases[] = {{kCron, {9001, 9002}}, {kUpload, {9003}}, {kAll, {9004}}};
        // A fresh token for each key is needed here. With one token for all, the lookup of kUpload
        // would be answered from the cache with the handle of kCron.
        int token = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.key);
            orvo_script_rules_handle* h = get(c.key, token++);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ids(h), c.ids);
            EXPECT_EQ(h->release, dump ? mmapdumpfile_free : free);
            // The map must hold the very handle that was returned, since this entry is what later
            // tokens are answered from.
            EXPECT_EQ(loaded_value(c.key), reinterpret_cast<uintptr_t>(h));
        }
        orvo_free_script_rules();
    }
}

TEST_F(ScriptRulesTest, AScriptImageIsLoadedOncePerProcess) {
    place_all();
    orvo_load_script_rules();
    // The first lookup reads the files and enters the handle in the map. Equal pointers below
    // prove that nothing was loaded a second time, which equal ids could not.
    orvo_script_rules_handle* first = get(kCron, 0);
    ASSERT_NE(first, nullptr);
    // With its files gone, a new token still finds the image loaded.
    std::filesystem::remove(script_bin(kCron));
    std::filesystem::remove(script_dump(kCron));
    EXPECT_EQ(get(kCron, 1), first);
    EXPECT_EQ(get(kUpload, 2), get(kUpload, 3));
    // A reset forgets it, and then the missing files mean no rules.
    orvo_reset_script_rules();
    EXPECT_EQ(get(kCron, 4), nullptr);
    // The list itself survives the reset: kUpload is found again without another
    // orvo_load_script_rules, by reading its files, which are still there.
    EXPECT_NE(get(kUpload, 5), nullptr);
}

TEST_F(ScriptRulesTest, AKeyWithoutRulesIsRemembered) {
    place_all();
    // Leaves kUpload in the list but without an image, so that the loop below covers both ways to
    // end up without rules.
    std::filesystem::remove(script_bin(kUpload));
    std::filesystem::remove(script_dump(kUpload));
    orvo_load_script_rules();
    // Absent from the list, and listed with no image.
    int token = 3;
    for (const std::string& key : {std::string("index.php"), kUpload}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(get(key, token++), nullptr);
        EXPECT_EQ(loaded_value(key), ORVO_SCRIPT_NO_RULES);
    }
    // The image appearing later does not change the remembered answer.
    place(Images::get().scripts.at(kUpload), true, true);
    // A token not used before, so the answer has to come from the map of loaded scripts and not
    // from the token cache.
    EXPECT_EQ(get(kUpload, 1), nullptr);
    orvo_reset_script_rules();
    EXPECT_EQ(ids(get(kUpload, 2)), (std::vector<int64_t>{9003}));
}

TEST_F(ScriptRulesTest, TheSameTokenAnswersFromTheCacheByTokenAlone) {
    place_all();
    orvo_load_script_rules();
    // Fills the script cache with token 0 and the handle of kCron. The next two lookups ask for
    // other keys with that token and must get this handle back, even for index.php, which has no
    // rules at all.
    orvo_script_rules_handle* cron = get(kCron, 0);
    ASSERT_NE(cron, nullptr);
    // The contract: the token decides, not the key.
    EXPECT_EQ(get(kUpload, 0), cron);
    EXPECT_EQ(get("index.php", 0), cron);
    EXPECT_EQ(loaded_value(kUpload), 0u) << "a cached answer must not look anything up";
    orvo_script_rules_handle* upload = get(kUpload, 1);
    EXPECT_EQ(ids(upload), (std::vector<int64_t>{9003}));
    // A remembered "no rules" answers from the cache the same way.
    EXPECT_EQ(get("index.php", 2), nullptr);
    // kCron does have rules, but token 2 was last answered with "no rules" for index.php. A null
    // answer is cached like a handle and must not be taken for an empty cache.
    EXPECT_EQ(get(kCron, 2), nullptr);
}

TEST_F(ScriptRulesTest, TheWildcardAndScriptCachesDoNotDisturbEachOther) {
    place_all();
    orvo_load_script_rules();
    // Both keys use token 0 on purpose. If they shared one cache, the lookup of kCron would return
    // the wildcard's handle; the loop then alternates them to show that neither lookup pushes the
    // other out.
    orvo_script_rules_handle* all = get(kAll, 0);
    orvo_script_rules_handle* cron = get(kCron, 0);
    ASSERT_NE(all, nullptr);
    ASSERT_NE(cron, nullptr);
    EXPECT_NE(all, cron);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(get(kAll, 0), all);
        EXPECT_EQ(get(kCron, 0), cron);
    }
    // A new token for scripts leaves the wildcard's token in place.
    EXPECT_EQ(get("index.php", 1), nullptr);
    // Token 1 has just taken the place of token 0 in the script cache. The wildcard's cache must
    // still name token 0, so its next lookup is answered without a search.
    EXPECT_EQ(orvo::g_rules->scripts.wildcard_token, &tokens[0]);
    EXPECT_EQ(get(kAll, 0), all);
}

TEST_F(ScriptRulesTest, NullArgumentsAnswerNull) {
    place_all();
    orvo_load_script_rules();
    // Each argument is refused on its own while the other one is valid and rules are loaded, so a
    // null answer can only come from the null argument. The last lookup shows that the refused
    // calls left the module usable.
    EXPECT_EQ(orvo_get_script_rules(kCron.c_str(), nullptr), nullptr);
    EXPECT_EQ(orvo_get_script_rules(nullptr, &tokens[0]), nullptr);
    EXPECT_EQ(orvo::g_rules->scripts.script_token, nullptr) << "a refused call must not fill a cache";
    EXPECT_NE(get(kCron, 0), nullptr);
}

TEST_F(ScriptRulesTest, AScriptDumpfileThatCannotBeMappedFallsBackToItsBinfile) {
    const ToolImage& cron = Images::get().scripts.at(kCron);
    // A case first places sound files, then lets spoil overwrite the copy of the dumpfile, or
    // takes its range, or does neither. The binfile is never spoiled, so whether one is present
    // decides between a fallback and no rules.
    struct Case {
        const char* name;
        bool bin;
        std::function<void(const std::string& dump)> spoil;  // or none
        bool take_range;
        brp_release_cb release;  // null: no rules
    };
    const std::string dump_bytes = file_bytes(cron.dump);
    const Case cases[] = {
        {"mapped", true, nullptr, false, mmapdumpfile_free},
        {"range taken", true, nullptr, true, free},
        {"range taken, no binfile", false, nullptr, true, nullptr},
        {"dumpfile cut short", true, [&](const std::string& p) { write_bytes(p, dump_bytes.substr(0, 100)); }, false,
         free},
        {"binfile in place of the dumpfile", true, [&](const std::string& p) { write_bytes(p, file_bytes(cron.bin)); },
         false, free},
        {"dumpfile cut short, no binfile", false,
         [&](const std::string& p) { write_bytes(p, dump_bytes.substr(0, dump_bytes.size() - 1)); }, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        // The list comes from its binfile in every case, so the script's dumpfile is the only one
        // whose mapping is put to the test.
        place(Images::get().list, true, false);
        place(cron, c.bin, true);
        if (c.spoil) c.spoil(script_dump(kCron));
        void* taken = nullptr;
        if (c.take_range) {
            taken = mmap(reinterpret_cast<void*>(cron.address), cron.length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            ASSERT_EQ(taken, reinterpret_cast<void*>(cron.address));
        }
        orvo_load_script_rules();
        orvo_script_rules_handle* h = get(kCron, 0);
        if (c.release == nullptr) {
            // The failure must also be remembered, so the map holds the marker for "no rules" and
            // not merely no entry.
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(loaded_value(kCron), ORVO_SCRIPT_NO_RULES);
        } else {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->release, c.release);
            EXPECT_EQ(ids(h), (std::vector<int64_t>{9001, 9002}));
        }
        orvo_free_script_rules();
        if (taken != nullptr) munmap(taken, cron.length);
    }
}

// ---- paths that do not fit -----------------------------------------------------

// A root directory of exactly `length` characters (its '/' included) under
// the test's directory.
std::string root_of_length(const TempDir& base, size_t length) {
    // The parts stay at 200 characters or fewer because Linux limits a single name to 255. The
    // length must leave either nothing or at least two characters to add to the base path; less
    // would make the subtraction below wrap round.
    std::string path = base.path();
    size_t rest = length - 1 - path.size();  // characters still to add before the '/'
    while (rest > 0) {
        // Each part is "/" and at most 200 characters; never leave one
        // character, which could not make a part of its own.
        size_t n = rest - 1;
        // The 3 leaves at least two characters for the next part. With 202 to add, n is 199 and
        // uses up 200; the last part is then "/" and one 'd'. Taking the full 200 would leave a
        // single character, good only for a bare "/".
        if (n > 200) n = std::min<size_t>(200, rest - 3);
        path += "/" + std::string(n, 'd');
        rest -= n + 1;
    }
    std::filesystem::create_directories(path);
    return path + "/";
}

TEST_F(ScriptRulesTest, AnImagePathThatDoesNotFitIsNeverCut) {
    const ToolImage& cron = Images::get().scripts.at(kCron);
    const std::string base = script_base_name(kCron);
    // sizeof counts the terminator of the literal, hence the 1 taken off.
    constexpr size_t kDirPart = sizeof(ORVO_SCRIPT_RULES_DIR) - 1;
    struct Case {
        const char* name;
        // Worked out backwards from the longest path that fits, 4095 characters and a terminator.
        // A base name has 74 characters and ".srule" 6, so the first case needs a directory of
        // 4015 characters and the second one of 4021.
        size_t images_dir_length;  // the images' directory, its '/' included
        bool loaded;
    };
    const Case cases[] = {
        // The binfile path is 4095 characters: it fits, the dumpfile's does not.
        {"binfile path fits", ORVO_PATH_BUF_SIZE - 1 - base.size() - (sizeof(SCRIPT_IMAGE_SUFFIX) - 1), true},
        // Cut to 4095 characters the binfile path would be the bare base name.
        {"no path fits", ORVO_PATH_BUF_SIZE - 1 - base.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir deep;
        const std::string r = root_of_length(deep, c.images_dir_length - kDirPart);
        // Checks the arithmetic itself: one character off and the first case would not fit, or the
        // second would no longer end exactly at the base name.
        ASSERT_EQ(r.size() + kDirPart, c.images_dir_length);
        ASSERT_EQ(orvo_set_root_dir(r.c_str()), 0);
        const std::string images = r + kDir + "/";
        std::filesystem::create_directories(images);
        // The list's name is shorter than a base name, so its path fits in both cases. The list
        // therefore loads, and only the script's path is in question.
        std::filesystem::copy_file(Images::get().list.bin, images + SCRIPT_LIST_NAME);
        if (c.loaded) {
            std::filesystem::copy_file(cron.bin, images + base + SCRIPT_IMAGE_SUFFIX);
        } else {
            // What a cut path would read.
            std::filesystem::copy_file(cron.bin, images + base);
        }
        orvo_load_script_rules();
        ASSERT_NE(orvo::script_list_root(), nullptr);
        orvo_script_rules_handle* h = get(kCron, 0);
        if (c.loaded) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->release, free);
            EXPECT_EQ(ids(h), (std::vector<int64_t>{9001, 9002}));
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(loaded_value(kCron), ORVO_SCRIPT_NO_RULES);
        }
        orvo_free_script_rules();
    }
}

// ---- lists and images made here ---------------------------------------------------

// Builds the same content twice, the way the tool does, and writes the
// binfile. The builder gets the region and must do the same in both.
void write_region_binfile(const std::string& path, const std::function<void(void* region)>& build) {
    // Both builds exist at the same time and so lie at different addresses: a pointer into the
    // region differs between them, while a constant such as 0x1000 is the same in both. The
    // regions start zeroed, so bytes that nobody writes cannot differ by accident.
    constexpr uint64_t size = 65536;
    std::vector<void*> builds;
    for (int i = 0; i < 2; ++i) {
        void* r = std::calloc(1, size);
        ASSERT_EQ(brp_malloc_init2(r, size), 0);
        build(r);
        builds.push_back(r);
    }
    ASSERT_EQ(brp_dump_area(builds[0], builds[1], path.c_str(), ORVO_SCRAMBLE_KEY), 0);
    // The regions can go only after brp_dump_area, which reads both of them.
    for (void* r : builds) std::free(r);
}

// A list whose keys map to the given name bytes (each stored with a zero
// behind it); the map record comes first, as the tool makes it.
void write_list(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
                const std::function<void(void* region, map_record* m)>& spoil = nullptr) {
    write_region_binfile(path, [&](void* region) {
        auto* m = static_cast<map_record*>(brp_calloc(region, 1, sizeof(map_record)));
        ASSERT_NE(m, nullptr);
        for (const auto& [key, name] : entries) {
            // The extra byte takes the terminator along. The map's value is then the pointer to
            // this copy, not the name itself, so a lookup follows two pointers, and the tests of
            // lying lists break each one in turn.
            char* copy = static_cast<char*>(brp_dup(region, name.c_str(), name.size() + 1));
            ASSERT_NE(copy, nullptr);
            ASSERT_EQ(brp_map_set_(&m->base, key.c_str(), &copy, sizeof copy, region), 0);
        }
        // Runs when the map is complete, so there are nodes and values to damage, and before the
        // root is entered, so the root stays sound.
        if (spoil) spoil(region, m);
        ASSERT_EQ(brp_make_pointers_table(region, 1), 0);
        // Slot 0 is where the loader looks for the root of the list.
        brp_set_pointer_to_number(region, 0, m);
    });
}

TEST_F(ScriptRulesTest, OnlyBaseNamesOfTheToolsFormBuildAPath) {
    const std::string hex(64, 'a');
    struct Case {
        const char* name;
        std::string base;
        bool loaded;
    };
    const Case cases[] = {
        {"the tool's form", "autorules." + hex, true},
        {"parent directory", "../autorules." + hex, false},
        {"upper-case digits", "autorules." + std::string(64, 'A'), false},
        {"63 digits", "autorules." + hex.substr(1), false},
        {"65 digits", "autorules." + hex + "a", false},
        {"a letter past f", "autorules." + hex.substr(1) + "g", false},
        {"other prefix", "autorulez." + hex, false},
        {"empty", "", false},
    };
    const std::string image = file_bytes(Images::get().scripts.at(kCron).bin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case with the parent directory writes its image beside the images' directory, where
        // emptying that directory does not reach it. A leftover would stay for the cases that
        // follow.
        std::filesystem::remove_all(root.file("autorules." + hex + SCRIPT_IMAGE_SUFFIX));
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        write_list(in_dir(SCRIPT_LIST_NAME), {{"x.php", c.base}});
        // A sound image wherever the name would lead.
        const std::string target = in_dir(c.base + SCRIPT_IMAGE_SUFFIX);
        // The image is sound and lies just where the name points, so a lookup without rules shows
        // that the name was refused and not that a file was missing. An empty name leads to no
        // image of its own, so nothing is written.
        if (!c.base.empty()) write_bytes(target, image);
        orvo_load_script_rules();
        ASSERT_NE(orvo::script_list_root(), nullptr);
        orvo_script_rules_handle* h = get("x.php", 0);
        EXPECT_EQ(h != nullptr, c.loaded);
        if (!c.loaded) {
            EXPECT_EQ(loaded_value("x.php"), ORVO_SCRIPT_NO_RULES);
        }
        orvo_free_script_rules();
    }
}

TEST_F(ScriptRulesTest, LyingListsAreReadWithoutLeavingTheImage) {
    const std::string name = script_base_name(kCron);
    const std::vector<std::pair<std::string, std::string>> entries = {{kCron, name}};
    // The key's node; bucket slots are unaligned, so read through memcpy.
    auto node_of = [](map_record* m, const char* key) {
        map_node* node;
        std::memcpy(&node, brp_map_getref(&m->base, key, nullptr), sizeof node);
        return node;
    };
    struct Case {
        const char* name;
        // Changes the map in both builds in the same way. The address 0x1000 is the same number in
        // each, so it stays a constant that points outside the image.
        std::function<void(void* region, map_record* m)> spoil;
        bool found;  // the key's rules come back
    };
    const Case cases[] = {
        {"sound", nullptr, true},
        // The key is the chain's first node; any other key walks the loop.
        {"a chain that loops", [&](void*, map_record* m) { node_of(m, kCron.c_str())->next = node_of(m, kCron.c_str()); },
         true},
        {"value outside", [&](void*, map_record* m) { node_of(m, kCron.c_str())->value = reinterpret_cast<void*>(0x1000); },
         false},
        {"name outside",
         [&](void*, map_record* m) {
             void* far = reinterpret_cast<void*>(0x1000);
             std::memcpy(node_of(m, kCron.c_str())->value, &far, sizeof far);
         },
         false},
        {"buckets outside", [&](void*, map_record* m) { m->base.buckets = reinterpret_cast<map_node**>(0x1000); }, false},
        {"bucket count past the image", [&](void*, map_record* m) { m->base.bucket_count = 1u << 30; }, false},
        {"bucket count not a power of two", [&](void*, map_record* m) { m->base.bucket_count = 3; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        place(Images::get().scripts.at(kCron), true, false);
        write_list(in_dir(SCRIPT_LIST_NAME), entries, c.spoil);
        orvo_load_script_rules();
        // The root is sound in every case, so the list itself must load. The damage lies deeper
        // and may only show when a key is looked up.
        ASSERT_NE(orvo::script_list_root(), nullptr);
        const std::vector<int64_t> expected = c.found ? std::vector<int64_t>{9001, 9002} : std::vector<int64_t>{};
        EXPECT_EQ(ids(get(kCron, 0)), expected);
        if (!c.found) {
            EXPECT_EQ(loaded_value(kCron), ORVO_SCRIPT_NO_RULES);
        }
        // One bucket: another key walks the whole chain.
        EXPECT_EQ(get("absent.php", 1), nullptr);
        orvo_free_script_rules();
    }
}

TEST_F(ScriptRulesTest, ListRootsOutsideTheImageAreRefused) {
    struct Case {
        const char* name;
        std::function<void(void* region)> build;
    };
    const Case cases[] = {
        {"no pointers table", [](void*) {}},
        {"empty slot", [](void* r) { ASSERT_EQ(brp_make_pointers_table(r, 1), 0); }},
        {"root at a constant address",
         [](void* r) {
             ASSERT_EQ(brp_make_pointers_table(r, 1), 0);
             brp_set_pointer_to_number(r, 0, reinterpret_cast<void*>(0x1000));
         }},
        {"root across the end",
         [](void* r) {
             ASSERT_EQ(brp_make_pointers_table(r, 1), 0);
             // The address lies inside the image but only 16 bytes before its end, so the record
             // starts within it and runs past it. A check of the start address alone would accept
             // it.
             brp_set_pointer_to_number(r, 0, static_cast<char*>(r) + 65536 - 16);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_region_binfile(in_dir(SCRIPT_LIST_NAME), c.build);
        // No free is needed between the cases, as a refused list must leave neither a root nor an
        // image behind, which the next two checks confirm.
        orvo_load_script_rules();
        EXPECT_EQ(orvo::script_list_root(), nullptr);
        EXPECT_EQ(orvo::g_rules->scripts.list_image, nullptr);
        EXPECT_EQ(get(kCron, 0), nullptr);
    }
}

TEST_F(ScriptRulesTest, LyingScriptImagesHaveNoRules) {
    // Rule records made here: a zeroed record with an id; spoil changes
    // the first of two.
    auto image_with = [](const std::function<void(void* region, rule_record* first)>& spoil) {
        // The returned function keeps its own copy of spoil, because it is called after image_with
        // has returned, when the reference parameter can no longer be relied on.
        return [spoil](void* region) {
            // The second record is allocated first, so list order and memory order differ. The ids
            // 71, 72 can only come out right by following next.
            auto* second = static_cast<rule_record*>(brp_calloc(region, 1, sizeof(rule_record)));
            auto* first = static_cast<rule_record*>(brp_calloc(region, 1, sizeof(rule_record)));
            ASSERT_NE(first, nullptr);
            ASSERT_NE(second, nullptr);
            first->id = 71;
            second->id = 72;
            first->next = second;
            if (spoil) spoil(region, first);
            ASSERT_EQ(brp_make_pointers_table(region, 1), 0);
            brp_set_pointer_to_number(region, 0, first);
        };
    };
    struct Case {
        const char* name;
        std::function<void(void* region, rule_record* first)> spoil;
        bool loaded;
    };
    const Case cases[] = {
        {"sound", nullptr, true},
        {"a list that loops", [](void*, rule_record* f) { f->next->next = f; }, false},
        {"next outside", [](void*, rule_record* f) { f->next = reinterpret_cast<rule_record*>(0x1000); }, false},
        {"next across the end",
         [](void* r, rule_record* f) { f->next = reinterpret_cast<rule_record*>(static_cast<char*>(r) + 65536 - 100); },
         false},
        {"detection code outside",
         [](void*, rule_record* f) {
             f->detection_state = STORED_REGEX_USABLE;
             f->detection_code = reinterpret_cast<void*>(0x1000);
             f->detection_code_size = 100;
         },
         false},
        {"detection code too small for a pattern",
         [](void*, rule_record* f) {
             f->detection_state = STORED_REGEX_USABLE;
             // The second record merely serves as an address that does lie in the image. The size
             // of 8 is then the only thing wrong.
             f->detection_code = f->next;
             f->detection_code_size = 8;
         },
         false},
        {"study block with a foreign flag",
         [](void* r, rule_record* f) {
             f->detection_state = STORED_REGEX_USABLE;
             f->detection_code = f->next;
             // The code now passes the check of address and size, so the outcome depends on the
             // study block alone.
             f->detection_code_size = 64;
             void* study = brp_calloc(r, 1, 128);
             stored_study_rebase(study);
             const uint64_t flags = 0x0003;
             // Written after the rebase, so that the rebase cannot change the value under test.
             std::memcpy(study, &flags, sizeof flags);
             f->detection_study = study;
             f->detection_study_size = 128;
         },
         // Loaded: a study block of another form is never handed to PCRE.
         true},
        {"study block outside",
         [](void*, rule_record* f) {
             f->detection_state = STORED_REGEX_USABLE;
             f->detection_code = f->next;
             f->detection_code_size = 64;
             // The code before it is acceptable, so the refusal must come from the address of the
             // study block.
             f->detection_study = reinterpret_cast<void*>(0x1000);
             f->detection_study_size = 108;
         },
         false},
        {"check pattern outside",
         [](void*, rule_record* f) {
             f->check_buf.kind = PATTERN_KIND_REGEX;
             f->check_buf.state = STORED_REGEX_USABLE;
             f->check_buf.code = reinterpret_cast<void*>(0x1000);
             f->check_buf.code_size = 64;
         },
         false},
        {"fp lists outside",
         [](void*, rule_record* f) {
             f->fp_list.rule_count = 4;
             f->fp_list.record_lists = reinterpret_cast<rule_record**>(0x1000);
         },
         false},
        {"negative fp count", [](void*, rule_record* f) { f->fp_list.rule_count = -1; }, false},
        {"failed expression outside is never used",
         [](void*, rule_record* f) {
             // The same address makes the image be refused when the state is STORED_REGEX_USABLE.
             // Here the state says the expression is not to be used, so the address is never
             // followed and the rules load.
             f->detection_state = STORED_REGEX_FAILED;
             f->detection_code = reinterpret_cast<void*>(0x1000);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        place(Images::get().list, true, false);
        // Takes the place of the image that the sound list names for kCron, so the lookup reaches
        // it by the usual path.
        write_region_binfile(script_bin(kCron), image_with(c.spoil));
        orvo_load_script_rules();
        orvo_script_rules_handle* h = get(kCron, 0);
        if (c.loaded) {
            EXPECT_EQ(ids(h), (std::vector<int64_t>{71, 72}));
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(loaded_value(kCron), ORVO_SCRIPT_NO_RULES);
        }
        orvo_free_script_rules();
    }
}

// ---- files cut short and foreign files -------------------------------------------

TEST_F(ScriptRulesTest, CutShortAndForeignFilesAreNoRules) {
    const ToolImage& list = Images::get().list;
    const ToolImage& cron = Images::get().scripts.at(kCron);
    const std::string list_bin = file_bytes(list.bin);
    const std::string cron_bin = file_bytes(cron.bin);
    const std::string foreign = "<?php echo 'not an image'; ?>\n";
    struct Case {
        const char* name;
        // Only binfiles are written, so there is no dumpfile to fall back on or to hide the
        // damage.
        std::string list, script;  // bytes of the list and of the script's binfile
        bool list_loaded;
        bool script_checked = true;  // false: whatever the bytes say, only no crash
    };
    const std::vector<Case> cases = {
        {"list cut in its content", list_bin.substr(0, list_bin.size() / 2), cron_bin, false},
        {"list cut in its header", list_bin.substr(0, 10), cron_bin, false},
        {"list one byte short", list_bin.substr(0, list_bin.size() - 1), cron_bin, false},
        {"empty list", "", cron_bin, false},
        {"foreign list", foreign, cron_bin, false},
        {"a script image as the list", cron_bin, cron_bin, true},
        {"script image cut in its content", list_bin, cron_bin.substr(0, cron_bin.size() / 2), true},
        {"script image one byte short", list_bin, cron_bin.substr(0, cron_bin.size() - 1), true},
        {"foreign script image", list_bin, foreign, true},
        // The list's bytes read as rule records may even pass as rules.
        {"the list as a script image", list_bin, list_bin, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir());
        std::filesystem::create_directories(dir());
        write_bytes(in_dir(SCRIPT_LIST_NAME), c.list);
        // Written even when the list is broken, so that a missing script image cannot be the
        // reason why no rules are found.
        write_bytes(script_bin(kCron), c.script);
        orvo_load_script_rules();
        // Loading only looks at the root of the list. A script image in its place therefore
        // passes, as its slot 0 also leads to a record inside the image, and it is the lookup that
        // must find nothing in it.
        EXPECT_EQ(orvo::script_list_root() != nullptr, c.list_loaded);
        orvo_script_rules_handle* h = get(kCron, 0);
        if (c.script_checked) {
            EXPECT_EQ(h, nullptr);
        }
        // The wildcard has no image in this directory, so it gets no rules in any case, even where
        // the list is sound and names one.
        EXPECT_EQ(get(kAll, 0), nullptr);
        orvo_free_script_rules();
    }
}

}  // namespace

namespace {

// A base name read from a list image must end inside it: room for its
// characters but not for its terminator is no name, whatever byte follows.
TEST(ScriptBaseName, NeedsRoomForItsTerminator) {
    const std::string name = script_base_name("/srv/site/cron.php");
    ASSERT_EQ(name.size(), SCRIPT_BASE_NAME_LEN);
    // The second argument is the room up to the end of the image. For 74 characters a room of 75
    // is enough and 74 is not. The string does have its terminator in both calls, so the refusal
    // can only come from the room.
    EXPECT_EQ(orvo::script_base_name_valid(name.c_str(), SCRIPT_BASE_NAME_LEN + 1), 1);
    EXPECT_EQ(orvo::script_base_name_valid(name.c_str(), SCRIPT_BASE_NAME_LEN), 0);
}

}  // namespace
