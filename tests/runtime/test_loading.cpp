// Loading the rules into a worker: every path a load can take and the
// record it yields, the application's whitelist, images without a usable
// root, release and reload, the shared lock against a real second process,
// and files that are cut short, foreign or lying.
//
// The images come from the built tool (the example rule sources and the
// smallest sources, told apart by their signs). Dumpfiles are made in this
// process, and the address range each records is kept reserved by a
// placeholder mapping except while a load runs, so that nothing else of
// this process can take it by chance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pcre.h>
#include <signal.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "capture/capture_internal.h"
#include "dumper.h"
#include "global_data.h"
#include "group.h"
#include "loading/loading_internal.h"
#include "regex_run.h"
#include "map.h"
#include "maps.h"
#include "mmap_dump.h"
#include "orvo.h"
#include "pcre_store.h"
#include "proc_smaps.h"
#include "rce_pattern.h"
#include "region.h"
#include "region_alloc.h"
#include "helpers/root_dir.h"
#include "rule.h"
#include "script_rules/script_rules_internal.h"
#include "sources.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "whitelist_writer.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

// Must match the signs that the example rule sources give their image; the first test compares it
// with the loaded record, so new signs there need the same change here.
constexpr int64_t kExamplesSigns = 0x20261220;

// A missing or unreadable file comes back as an empty string and no failure is raised, so a caller
// that needs content has to check the size, as Images::make does.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories, since candidate A lies two levels below the root. An existing
// file is truncated and keeps its inode, which the rewritten-in-place case of the replaced
// dumpfile test relies on. The stream closes on return, so a set_mtime that follows is not undone
// by a late write.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets access and modification time with zero nanoseconds, so two files given the same second are
// exactly equal in time. The ASSERT leaves only this helper: the test is marked failed but runs
// on.
void set_mtime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Everything of a record that the tool wrote and the runtime reads, as
// text: equal texts mean the same rules, groups, maps and lists.
std::vector<std::string> map_entries(const map_record& m, bool string_values) {
    std::vector<std::string> out;
    map_base base = m.base;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&base, &it)) {
        std::string entry = key;
        // Only maps whose values are C strings may be read this way. describe() asks for it with
        // func_dict and old_convert and lists the other maps by key alone.
        if (string_values) entry += std::string("=") + static_cast<const char*>(map_value_(&it));
        out.push_back(entry);
    }
    // Sorting makes the text independent of the order in which the map yields its entries, so
    // equal maps give equal lines.
    std::sort(out.begin(), out.end());
    return out;
}

// Lists longer than any image holds end the description, so that a loader
// that let a cycle through fails here instead of hanging.
constexpr int kLongestList = 100000;

// Writes ids, texts, states and counts but no addresses, because the same image sits at one
// address when restored on the heap and at another when mapped. The steps counter is shared by the
// RCE, rule and fp slot loops: once a cycle has used it up, the later ones of these stop at once
// and the text no longer equals the reference.
std::string describe(const global_data_record* g) {
    std::ostringstream o;
    int steps = 0;
    o << "signs " << g->signs << '\n';
    for (const rce_pattern* p = g->rce_patterns; p != nullptr && ++steps < kLongestList; p = p->next)
        o << "rce " << p->text << ' ' << p->state << ' ' << p->log << ' ' << p->compiled.code_size << '\n';
    for (auto* r = static_cast<const rule_record*>(g->rules); r != nullptr && ++steps < kLongestList; r = r->next) {
        // A null description is written as "-", because a null char pointer must not be streamed:
        // the stream would at best fail and drop everything after it.
        o << "rule " << r->id << ' ' << (r->description ? r->description : "-") << ' ' << r->action << ' '
          << r->level << ' ' << r->group_id << ' ' << r->detection_state << ' ' << r->detection_code_size << ' '
          << r->check_buf.kind << r->file_op_name.kind << r->file_op_content.kind << r->script_ext_kind << ' '
          << r->fp_list.rule_count << ' ' << r->danger_files.count << '\n';
        // A rule holds its function map by pointer and may have none, unlike the maps of the root
        // record, which are embedded in it.
        if (r->funcs != nullptr)
            for (const auto& f : map_entries(*r->funcs, false)) o << "  func " << f << '\n';
    }
    for (auto* gr = static_cast<const group_record*>(g->groups); gr != nullptr; gr = gr->next) {
        int links = 0;
        for (const group_rule_link* l = gr->rule_links; l != nullptr; l = l->next) ++links;
        o << "group " << gr->group_id << ' ' << (gr->group_name ? gr->group_name : "-") << ' ' << gr->enabled << ' '
          << links << '\n';
    }
    for (const auto& e : map_entries(g->func_dict, true)) o << "func_dict " << e << '\n';
    for (const auto& e : map_entries(g->black_urls, false)) o << "black_url " << e << '\n';
    for (const auto& e : map_entries(g->writeloggers, false)) o << "writelogger " << e << '\n';
    for (const auto& e : map_entries(g->group_labels, false)) o << "group_label " << e << '\n';
    for (const auto& e : map_entries(g->old_convert, true)) o << "old_convert " << e << '\n';
    o << "exclude_files " << g->exclude_files.count << '\n';
    // The root record keeps fp_list as raw storage, so its fields are reached through a cast to
    // fp_list_record.
    const auto* fp = reinterpret_cast<const fp_list_record*>(g->fp_list);
    o << "fp_list " << fp->rule_count << '\n';
    for (int32_t slot = 0; slot < fp->rule_count; ++slot) {
        int n = 0;
        for (const rule_record* r = fp_list_head(fp, slot); r != nullptr && ++steps < kLongestList; r = r->next) ++n;
        const char* key;
        // Keys lie side by side as 8-byte pointers, so slot 2 is read at byte 16. The pointer is
        // copied out with memcpy instead of being read through a cast.
        std::memcpy(&key, reinterpret_cast<const char*>(fp->keys.items) + 8 * static_cast<size_t>(slot), sizeof key);
        o << "  slot " << slot << ' ' << key << ' ' << n << '\n';
    }
    return o.str();
}

// One image made by the tool, its dumpfile made here, and the placeholder
// that keeps the dumpfile's range free for it.
struct ToolImage {
    std::string binfile, dumpfile;
    // The whole range the dumpfile records, its header included. The region itself starts
    // DUMPFILE_HEADER_SIZE bytes after address, which is what data() returns and what
    // loaded_image() is compared with.
    uint64_t address = 0, length = 0;
    std::string reference;  // describe() of the binfile restored here
    bool reserved = false;

    // Does nothing when the placeholder already stands, so it can be called after every test
    // whatever that test loaded. The range must be free at that time: a dumpfile still mapped
    // there makes the assertion fail.
    void reserve() {
        if (reserved) return;
        void* const want = reinterpret_cast<void*>(address);
        // MAP_FIXED_NOREPLACE fails on an occupied range, where plain MAP_FIXED would silently
        // replace whatever this process has mapped there. A kernel that does not know the flag
        // treats the address as a hint and may answer with another one, which the comparison below
        // catches. PROT_NONE and MAP_NORESERVE keep the placeholder from costing memory.
        void* got = mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                         -1, 0);
        ASSERT_EQ(got, want) << "the dumpfile's range was taken";
        reserved = true;
    }
    // The flag decides, not the state of the range. After a load has mapped the dumpfile here,
    // reserved is false, so another call returns at once and does not unmap the loaded rules.
    void unreserve() {
        if (!reserved) return;
        munmap(reinterpret_cast<void*>(address), length);
        reserved = false;
    }
    void* data() const { return reinterpret_cast<void*>(address + DUMPFILE_HEADER_SIZE); }
};

// Builds both images once, on the first test that asks, and shares them between all tests of the
// process. The tests read the files of these directories and copy them into their own roots; they
// do not change them.
class Images {
public:
    // The static pointer keeps the object reachable, so the leak check in the cycles test does not
    // count it.
    static Images& get() {
        static Images* images = new Images();  // used until the process ends
        return *images;
    }
    ToolImage examples, minimal;
    // Both ranges are handled together, so a test need not know which of the two dumpfiles its
    // load will map.
    void reserve_all() {
        examples.reserve();
        minimal.reserve();
    }
    void unreserve_all() {
        examples.unreserve();
        minimal.unreserve();
    }
    const std::string& dir() const { return dir_.path(); }

private:
    Images() {
        const std::string ex = dir_.file("examples");
        // The tool runs inside the directory it is given and leaves .rules there, so it works on a
        // copy and the source tree stays as it is.
        std::filesystem::copy(EXAMPLES_DIR, ex, std::filesystem::copy_options::recursive);
        make(ex, &examples);
        const std::string min = dir_.file("minimal");
        std::filesystem::create_directories(min);
        write_bytes(min + "/rules.yaml", kMinimalRulesYaml);
        make(min, &minimal);
    }
    // The order matters: the tool writes the binfile, the dumpfile is made from it, its header
    // tells the address range, and that range is reserved before anything else here allocates
    // much.
    void make(const std::string& dir, ToolImage* image) {
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        image->binfile = dir + "/.rules";
        image->dumpfile = dir + "/.rulesdump";
        EXPECT_EQ(brp_create_mmap_dump(image->binfile.c_str(), image->dumpfile.c_str()), 0);
        dumpfile_header h{};
        const std::string bytes = file_bytes(image->dumpfile);
        EXPECT_GE(bytes.size(), sizeof h);
        // The header stays all zero when the file is shorter than one, so address and length are
        // not taken from bytes past the end.
        if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
        image->address = h.mapping_address;
        image->length = h.header_size + h.data_length;
        // Reserved before the restore below allocates its region, so that this allocation cannot
        // land in the recorded range.
        image->reserve();
        // The reference comes from restoring the binfile directly, without the loader under test.
        // The region is a heap block whose slot 0 holds the root record, and it is freed as soon
        // as its text is taken.
        void* region = brp_restore_dump(image->binfile.c_str(), ORVO_SCRAMBLE_KEY);
        EXPECT_NE(region, nullptr);
        if (region != nullptr) {
            image->reference = describe(static_cast<global_data_record*>(brp_get_pointer_with_number(region, 0)));
            std::free(region);
        }
    }
    TempDir dir_;
};

// Candidate locations, relative to the root.
const std::string kABin = "sigs/PA_RULES_VERSION/.rules";
const std::string kADump = "sigs/PA_RULES_VERSION/.rulesdump";
// The second candidate lies directly in the root. The tests below expect it only where A has no
// binfile or where B's binfile is at least one second newer; on a tie A is taken.
const std::string kBBin = ".rules";
const std::string kBDump = ".rulesdump";

// Gives each test a fresh root with a lock file. Between loads both placeholders stand: load()
// takes them away, and release() or TearDown() puts them back. A test that calls the loader
// directly decides for itself whether the ranges are free.
class LoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first call builds the images, which happens here before this test's root is set.
        Images::get();
        ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);
        // An empty file is enough, as the lock is taken on it and nothing is read from it. Without
        // it a load by rules_path ends in ORVO_LOAD_NO_LOCK_FILE.
        root.write(".orvo-lock", "");
    }
    void TearDown() override {
        // Must come before reserve_all(): a dumpfile that is still mapped occupies the very range
        // the placeholder needs.
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
        Images::get().reserve_all();
    }

    // A load with the dumpfiles' ranges free.
    int load(const orvo_load_options* options = nullptr) {
        // The placeholders stay away after the call, whatever its result. If the dumpfile was not
        // mapped, its range is open to any allocation until release() is called.
        Images::get().unreserve_all();
        return orvo_make_global_copy(options);
    }
    void release() {
        orvo_free_global_copy();
        Images::get().reserve_all();
    }

    // The default time is the same for every file, so a binfile and a dumpfile put side by side
    // count as equally new and the dumpfile is the one used.
    void put(const std::string& from, const std::string& rel, time_t mtime = 1700000000) {
        write_bytes(root.file(rel), file_bytes(from));
        set_mtime(root.file(rel), mtime);
    }

    static ToolImage& ex() { return Images::get().examples; }
    static ToolImage& min() { return Images::get().minimal; }

    // The record loaded is the one the tool wrote for the image, and the
    // image came the expected way.
    static void expect_loaded(const ToolImage& image, bool mapped) {
        const global_data_record* g = orvo_get_global_data();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(describe(g), image.reference);
        // The release operation tells which way the image came: a mapped dumpfile is given back
        // with mmapdumpfile_free, a restored binfile is a heap block for free. Only the mapped
        // image has an address known beforehand.
        if (mapped) {
            EXPECT_EQ(orvo::release_operation(), mmapdumpfile_free);
            EXPECT_EQ(orvo::loaded_image(), image.data());
        } else {
            EXPECT_EQ(orvo::release_operation(), free);
        }
        EXPECT_EQ(orvo_get_current_db_sig(), g->signs);
        EXPECT_EQ(orvo_get_database_version(), 0);
    }

    // Checks the record, the image pointer, one view and the signature together, because a failed
    // load must not leave any of them pointing at an image that is gone.
    static void expect_nothing_loaded() {
        EXPECT_EQ(orvo_get_global_data(), nullptr);
        EXPECT_EQ(orvo::loaded_image(), nullptr);
        EXPECT_EQ(orvo::func_dict_view(), nullptr);
        EXPECT_EQ(orvo_get_current_db_sig(), 0);
    }

    TempDir root;
};

TEST_F(LoadingTest, ToolImagesDifferAndTheExampleRulesArePresent) {
    ASSERT_FALSE(ex().reference.empty());
    EXPECT_NE(ex().reference, min().reference);
    // The root holds the lock file but no candidate yet, so this load has to fail for want of an
    // image.
    ASSERT_EQ(load(), ORVO_LOAD_NO_IMAGE);
    put(ex().binfile, kBBin);
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    const global_data_record* g = orvo_get_global_data();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->signs, kExamplesSigns);
    std::vector<int64_t> ids;
    for (auto* r = static_cast<const rule_record*>(g->rules); r != nullptr; r = r->next) ids.push_back(r->id);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], 1001);
    EXPECT_EQ(ids[1], 1002);
    // Only the first two ids are tied to their places; 2001 may stand anywhere in the list.
    EXPECT_NE(std::find(ids.begin(), ids.end(), 2001), ids.end());
    // The views are the record's own fields.
    ASSERT_EQ(orvo::func_dict_view(), &orvo_get_global_data()->func_dict);
    // func_dict values are C strings, and the first two characters of the entry are checked one by
    // one.
    const auto* system = static_cast<const char*>(map_find_(&orvo::func_dict_view()->base, "system"));
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[0], 'e');
    EXPECT_EQ(system[1], 'd');
    EXPECT_EQ(map_find_(&orvo::func_dict_view()->base, "no_such_function"), nullptr);
    EXPECT_NE(map_find_(&orvo::black_urls_view()->base, "transfer.sh"), nullptr);
    EXPECT_NE(map_find_(&orvo::writeloggers_view()->base, "mail"), nullptr);
    EXPECT_EQ(orvo::fp_list_view(), reinterpret_cast<const fp_list_record*>(g->fp_list));
    EXPECT_EQ(orvo::exclude_files_view(), &orvo_get_global_data()->exclude_files);
}

// One file of a case: whose image it is, which of that image's two files, where it goes below the
// root and the second it is dated to.
struct Placement {
    const char* image;  // "ex" or "min"
    bool dump;          // the image's dumpfile, else its binfile
    std::string at;
    time_t mtime;
};

struct PathCase {
    const char* name;
    std::vector<Placement> files;
    std::string chosen;  // the binfile path the selection copies
    const char* loaded;  // "ex" or "min"
    bool mapped;
};

TEST_F(LoadingTest, CandidatesAndTheirDumpfilesAreChosenByModificationSeconds) {
    const time_t t = 1700000000;
    // A dumpfile counts when its second is not below that of its own binfile: t and t + 9 against
    // t are mapped, t - 1 against t is not. Between candidates the binfiles' times decide. So in
    // the case of the other candidate's dumpfile, A's binfile of t wins over B's of t - 5,
    // although B's dumpfile is of t as well.
    const std::vector<PathCase> cases = {
        {"binfile of B only", {{"min", false, kBBin, t}}, kBBin, "min", false},
        {"binfile of A only", {{"ex", false, kABin, t}}, kABin, "ex", false},
        {"dumpfile as new as its binfile", {{"ex", false, kBBin, t}, {"ex", true, kBDump, t}}, kBBin, "ex", true},
        {"dumpfile newer than its binfile", {{"ex", false, kABin, t}, {"ex", true, kADump, t + 9}}, kABin, "ex", true},
        {"dumpfile a second older", {{"ex", false, kBBin, t}, {"ex", true, kBDump, t - 1}}, kBBin, "ex", false},
        {"A and B of the same second: A", {{"ex", false, kABin, t}, {"min", false, kBBin, t}}, kABin, "ex", false},
        {"B a second newer: B", {{"ex", false, kABin, t}, {"min", false, kBBin, t + 1}}, kBBin, "min", false},
        {"A newer: A", {{"min", false, kABin, t + 1}, {"ex", false, kBBin, t}}, kABin, "min", false},
        {"the other candidate's dumpfile is not used",
         {{"min", false, kABin, t}, {"ex", false, kBBin, t - 5}, {"ex", true, kBDump, t}},
         kABin,
         "min",
         false},
        {"a dumpfile without its binfile is not used",
         {{"min", false, kABin, t - 5}, {"ex", true, kBDump, t}},
         kABin,
         "min",
         false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a root of its own, so no file of an earlier case can take part in the
        // choice.
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        for (const Placement& p : c.files) {
            const ToolImage& image = std::string(p.image) == "ex" ? ex() : min();
            write_bytes(dir.file(p.at), file_bytes(p.dump ? image.dumpfile : image.binfile));
            // Set after the write, because writing stamps the file with the current time.
            set_mtime(dir.file(p.at), p.mtime);
        }
        ASSERT_EQ(load(), ORVO_LOAD_OK);
        expect_loaded(std::string(c.loaded) == "ex" ? ex() : min(), c.mapped);
        // The path reported is that of the binfile, also in the cases where the dumpfile beside it
        // was mapped.
        EXPECT_EQ(std::string(orvo_get_current_db_path()), dir.file(c.chosen));
        release();
    }
}

// A load chooses by the status that its refresh bookkeeping read just
// before it. A dumpfile published between that read and the mapping is not
// the file the choice was made for: the choice is made again from the
// files as they are, exactly as a load that read them itself would make it.
struct ReplacedDumpCase {
    const char* name;
    const char* replacement;  // "ex" or "min": whose dumpfile is renamed in
    time_t mtime;             // its time; the binfile's is 1700000000
    const char* loaded;
    bool mapped;
};

// Runs the stages of a load one by one, so that the dumpfile can be exchanged between the status
// read and the mapping. All cases share one root; the two put() calls at the start of each bring
// both files back to t.
TEST_F(LoadingTest, ADumpfileReplacedAfterTheStatusReadIsChosenByItsOwnStatus) {
    const time_t t = 1700000000;
    // Against the binfile's t, a replacement of t - 1 has to lose and one of t + 1 has to win. A
    // loader that trusted the earlier status, in which the dumpfile had t, would map the
    // replacement in all three cases.
    const std::vector<ReplacedDumpCase> cases = {
        {"replaced by one older than the binfile: the binfile", "min", t - 1, "ex", false},
        {"replaced by a newer one: the new one", "min", t + 1, "min", true},
        {"the same file rewritten in place, older: the binfile", "ex", t - 1, "ex", false},
    };
    for (const ReplacedDumpCase& c : cases) {
        SCOPED_TRACE(c.name);
        put(ex().binfile, kBBin, t);
        put(ex().dumpfile, kBDump, t);
        const ToolImage& replacement = std::string(c.replacement) == "ex" ? ex() : min();
        // load() cannot be used here because it runs all stages in one go, so the ranges are freed
        // by hand.
        Images::get().unreserve_all();
        orvo_free_global_copy();
        orvo::refresh_before_load(nullptr);
        // Without a stored status the loader would read the files itself, and the case would prove
        // nothing.
        ASSERT_NE(orvo::refresh_candidate_status(), nullptr);
        if (std::string(c.replacement) == "ex") {
            // The same inode and bytes: only its time tells it apart.
            write_bytes(root.file(kBDump), file_bytes(replacement.dumpfile));
        } else {
            // Renaming puts a file with another inode at the path, while the other branch rewrites
            // the existing one. The loader has to notice both.
            write_bytes(root.file(kBDump + ".tmp"), file_bytes(replacement.dumpfile));
            ASSERT_EQ(std::rename(root.file(kBDump + ".tmp").c_str(), root.file(kBDump).c_str()), 0);
        }
        set_mtime(root.file(kBDump), c.mtime);
        const int result = orvo::load_rules(nullptr, ORVO_LOAD_AS_LOADER);
        orvo::refresh_after_load(result);
        // The stored status is valid for one load only; left behind, it would let a later load
        // choose by old times.
        EXPECT_EQ(orvo::refresh_candidate_status(), nullptr);
        ASSERT_EQ(result, ORVO_LOAD_OK);
        expect_loaded(std::string(c.loaded) == "ex" ? ex() : min(), c.mapped);
        EXPECT_EQ(std::string(orvo_get_current_db_path()), root.file(kBBin));
        release();
    }
}

TEST_F(LoadingTest, DumpfileWhoseAddressIsTakenFallsBackToItsBinfile) {
    put(ex().binfile, kBBin);
    put(ex().dumpfile, kBDump);
    // The placeholder stays: the recorded range is occupied in this process.
    ASSERT_TRUE(ex().reserved);
    // Called directly, since load() would take the placeholder away and the dumpfile could then be
    // mapped.
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    expect_loaded(ex(), false);
    EXPECT_NE(orvo::loaded_image(), ex().data());
}

TEST_F(LoadingTest, ALoadWithoutReleaseReleasesTheFirstImage) {
    put(ex().binfile, kBBin);
    put(ex().dumpfile, kBDump);
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    expect_loaded(ex(), true);
    // The recorded range is free again only when the first mapping went.
    ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
    // Had the first mapping still stood during the second load, its range would have been taken
    // and the rules would have come from the binfile, as in the test above.
    expect_loaded(ex(), true);
}

TEST_F(LoadingTest, RulesPathIsReadUnderTheLockAndLeavesTheCandidatesAlone) {
    put(ex().binfile, kBBin);
    put(ex().dumpfile, kBDump);
    // Loads by rules_path must leave the recorded candidate path as it was, so the later checks
    // compare with this value.
    const std::string before = orvo_get_current_db_path();
    const orvo_load_options minimal{min().binfile.c_str(), nullptr};
    ASSERT_EQ(load(&minimal), ORVO_LOAD_OK);
    expect_loaded(min(), false);
    EXPECT_EQ(orvo_get_current_db_path(), before);
    release();

    const std::string missing_path = root.file("no-such.rules");
    const orvo_load_options missing{missing_path.c_str(), nullptr};
    EXPECT_EQ(load(&missing), ORVO_LOAD_NO_IMAGE);
    expect_nothing_loaded();
    // A dumpfile is no binfile: named as rules_path it is refused, although the same file is fine
    // beside a candidate.
    const orvo_load_options dumpfile{ex().dumpfile.c_str(), nullptr};
    EXPECT_EQ(load(&dumpfile), ORVO_LOAD_NO_IMAGE);
    expect_nothing_loaded();

    // Without the lock file nothing is read and nothing is set up.
    std::filesystem::remove(root.file(".orvo-lock"));
    // A missing lock file has its own result when a path was named. The candidates' load further
    // down reports the same lack as ORVO_LOAD_NO_IMAGE.
    EXPECT_EQ(load(&minimal), ORVO_LOAD_NO_LOCK_FILE);
    expect_nothing_loaded();
    EXPECT_EQ(orvo_get_current_db_path(), before);
    // The candidates' binfiles need the lock too; their dumpfile does not.
    std::filesystem::remove(root.file(kBDump));
    EXPECT_EQ(load(), ORVO_LOAD_NO_IMAGE);
    put(ex().dumpfile, kBDump);
    // The lock file is still missing here, which shows that the dumpfile is mapped without it.
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    expect_loaded(ex(), true);
}

TEST_F(LoadingTest, ReleaseTwiceAndReleaseWithoutLoad) {
    // Nothing has been loaded yet, so releasing has to be harmless on a fresh state, and again
    // after the image is already gone.
    orvo_free_global_copy();
    expect_nothing_loaded();
    put(min().binfile, kBBin);
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    orvo_free_global_copy();
    expect_nothing_loaded();
    orvo_free_global_copy();
    expect_nothing_loaded();
    EXPECT_EQ(orvo::release_operation(), free);
}

// A client's teardown is the one release: the rules and everything the
// module stored since go with it.
TEST_F(LoadingTest, OneReleaseTearsDownTheRulesAndWhatTheModuleStored) {
    put(ex().binfile, kBBin);
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    // One value goes into each store: configuration, malware directory, current script, function
    // parameters and server values.
    root.write("internal.conf", "key=value\n");
    orvo_read_internal_config(root.file("internal.conf").c_str());
    orvo_set_malware_directory_config(root.path().c_str());
    orvo_set_cur_php_fname("/var/www/html/index.php", nullptr, 1);
    ASSERT_EQ(orvo_add_func_param_new("value", 5), 0);
    // The length is given without a terminator: "REQUEST_URI=/" has 13 characters.
    orvo_add_value_to_global_server("REQUEST_URI=/", 13);
    // These checks come before the release so that the empty answers after it mean something.
    ASSERT_STREQ(orvo_get_config_key("key"), "value");
    ASSERT_GE(orvo::malware_directory_fd(), 0);
    ASSERT_EQ(orvo_get_global_server()->count, 1);

    orvo_free_global_copy();
    expect_nothing_loaded();
    EXPECT_EQ(orvo_get_params_new_numb(), 0);
    EXPECT_EQ(orvo_isset_cur_php_fname(), 0);
    EXPECT_EQ(orvo_get_config_key("key"), nullptr);
    // The directory was held open as a descriptor, so the release has to close it as well as
    // forget its path; -1 stands for none.
    EXPECT_EQ(orvo::malware_directory_fd(), -1);
    EXPECT_EQ(orvo::malware_directory_path(), nullptr);
    EXPECT_EQ(orvo_get_global_server()->count, 0);
}

TEST_F(LoadingTest, DatabaseVersionIsSetByEveryLoad) {
    // Set to another value first, so that the 0 after the load can only come from the load.
    orvo_set_database_version(1);
    EXPECT_EQ(orvo_get_database_version(), 1);
    put(min().binfile, kBBin);
    ASSERT_EQ(load(), ORVO_LOAD_OK);
    EXPECT_EQ(orvo_get_database_version(), 0);
}

// ---- whitelist by application id -------------------------------------------

TEST_F(LoadingTest, WhitelistIsChosenByApplicationId) {
    put(ex().binfile, kBBin);
    root.write("rules_whitelist", wl_v4_file({{"default.php", {1001}}}));
    std::filesystem::create_directories(root.file("applications"));
    root.write("applications/42_rules_whitelist", wl_v4_file({{"app42.php", {1002, 1003}}}));
    // A file for -2 exists to show that not every negative id falls back to the default whitelist.
    root.write("applications/-2_rules_whitelist", wl_v4_file({{"minus2.php", {1004}}}));

    struct Case {
        bool options;
        const char* app_id;
        const char* script;  // the one script of the file read, or null for none
    };
    // The ids here that begin with -1, namely -1, -17 and -1x, read the default file, as do a null
    // id and null options. -2 is treated like 42 and reads its own file. 43 has no file and gets
    // an empty whitelist, not the default one.
    const Case cases[] = {
        {false, nullptr, "default.php"}, {true, nullptr, "default.php"}, {true, "-1", "default.php"},
        {true, "-17", "default.php"},    {true, "-1x", "default.php"},   {true, "42", "app42.php"},
        {true, "-2", "minus2.php"},      {true, "43", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app_id ? c.app_id : "(null)");
        const orvo_load_options options{nullptr, c.app_id};
        ASSERT_EQ(load(c.options ? &options : nullptr), ORVO_LOAD_OK);
        const map_record& wl = orvo_get_global_data()->rules_whitelist;
        if (c.script == nullptr) {
            EXPECT_EQ(wl.base.node_count, 0u);
        } else {
            EXPECT_EQ(wl.base.node_count, 1u);
            EXPECT_NE(map_find_(&wl.base, c.script), nullptr);
        }
        release();
    }
}

// The current script's whitelist entry points into the buffer of the last
// whitelist read: after a reload the same name must find the new entry.
TEST_F(LoadingTest, AReloadMakesTheCurrentScriptLookItsWhitelistEntryUpAgain) {
    put(ex().binfile, kBBin);
    const char* script = "/var/www/site/a.php";
    // The two loads give the script one id and then three, so the count byte of the entry tells
    // which whitelist it came from.
    const struct {
        std::vector<uint32_t> ids;
    } loads[] = {{{1001}}, {{2002, 2003, 2004}}};
    for (const auto& l : loads) {
        root.write("rules_whitelist", wl_v4_file({{script, l.ids}}));
        ASSERT_EQ(load(), ORVO_LOAD_OK);
        // Must follow the load, because the entry is looked up in the whitelist map of the record
        // just loaded.
        orvo_set_cur_php_fname(script, &orvo_get_global_data()->rules_whitelist, 0);
        const auto* entry = static_cast<const uint8_t*>(orvo::cur_whitelist_entry());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry[0], l.ids.size());  // the v4 count byte
        release();
        // The entry pointed into a buffer that went with the release, so the remembered pointer
        // has to go too.
        EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr);
    }
}

TEST_F(LoadingTest, AnApplicationIdThatWouldCutThePathLeavesTheWhitelistEmpty) {
    put(ex().binfile, kBBin);
    root.write("rules_whitelist", wl_v4_file({{"default.php", {1001}}}));
    // An id whose path ends five characters into "_rules_whitelist": a
    // reader that used the cut path would open the file placed there.
    const std::string dir = root.file("applications/");
    // The longest path the buffer holds is its size minus one for the terminator, and five of
    // these characters are left for "_rule". With a buffer of 4096 and a directory of 30
    // characters, for instance, the id gets 4095 - 30 - 5 = 4060.
    const size_t id_len = ORVO_PATH_BUF_SIZE - 1 - dir.size() - 5;
    std::string id;
    while (id.size() + 101 + 40 < id_len) id += std::string(100, 'd') + "/";
    // The loop above cuts the id into directories of 100 characters, as a single file name of this
    // length would be refused. It stops with more than 40 and at most 141 characters to go, so the
    // last name stays within 157 even with the 16 of "_rules_whitelist", and the 11 removed
    // further down come from that last name.
    id += std::string(id_len - id.size(), 'x');
    ASSERT_EQ(id.size(), id_len);
    // The path exactly as a truncated copy in the buffer would read. The file written there makes
    // such a truncation visible, because its script cut.php would turn up in the map.
    const std::string cut = dir + id + "_rule";
    ASSERT_EQ(cut.size(), static_cast<size_t>(ORVO_PATH_BUF_SIZE - 1));
    write_bytes(cut, wl_v4_file({{"cut.php", {1001}}}));
    ASSERT_TRUE(std::filesystem::exists(cut));

    const orvo_load_options options{nullptr, id.c_str()};
    ASSERT_EQ(load(&options), ORVO_LOAD_OK);
    const map_record* wl = &orvo_get_global_data()->rules_whitelist;
    // An id that does not fit is not replaced by the default either: neither cut.php nor
    // default.php may be found.
    EXPECT_EQ(wl->base.node_count, 0u);
    EXPECT_EQ(map_find_(&wl->base, "cut.php"), nullptr);
    EXPECT_EQ(map_find_(&wl->base, "default.php"), nullptr);
    release();

    // Eleven characters shorter, the whole name just fits and is read.
    const std::string fits_id = id.substr(0, id.size() - 11);
    const std::string fits = dir + fits_id + "_rules_whitelist";
    ASSERT_EQ(fits.size(), static_cast<size_t>(ORVO_PATH_BUF_SIZE - 1));
    write_bytes(fits, wl_v4_file({{"fits.php", {1001}}}));
    const orvo_load_options fits_options{nullptr, fits_id.c_str()};
    ASSERT_EQ(load(&fits_options), ORVO_LOAD_OK);
    wl = &orvo_get_global_data()->rules_whitelist;
    EXPECT_EQ(wl->base.node_count, 1u);
    EXPECT_NE(map_find_(&wl->base, "fits.php"), nullptr);
}

// ---- images without a usable root record -----------------------------------

// What a hand-made region holds in slot 0.
enum class Root { no_table, null_slot, constant_address, record_past_end };

// Builds a small region with a pointers table (or none) and the given
// slot 0, twice at two addresses, and writes its binfile.
void write_rootless_binfile(const std::string& path, Root root) {
    constexpr uint64_t size = 16384;
    std::vector<uint8_t*> builds;
    for (int i = 0; i < 2; ++i) {
        // Zeroed memory keeps the two builds alike in every byte that building does not write, so
        // they differ just where an address of their own is stored.
        auto* r = static_cast<uint8_t*>(std::calloc(1, size));
        ASSERT_EQ(brp_malloc_init2(r, size), 0);
        if (root != Root::no_table) {
            ASSERT_EQ(brp_make_pointers_table(r, 4), 0);
        }
        // The same number in both builds, unlike the address in the next case, which moves with
        // its region.
        if (root == Root::constant_address) brp_set_pointer_to_number(r, 0, reinterpret_cast<void*>(0x1000));
        // Starts inside the region but leaves 100 bytes, too few for a root record, so checking
        // the start address alone would let it pass.
        if (root == Root::record_past_end) brp_set_pointer_to_number(r, 0, r + size - 100);
        builds.push_back(r);
    }
    ASSERT_EQ(brp_dump_area(builds[0], builds[1], path.c_str(), ORVO_SCRAMBLE_KEY), 0);
    for (uint8_t* r : builds) std::free(r);
}

TEST_F(LoadingTest, AnImageWithoutAUsableRootIsReleasedWithResultThree) {
    const Root roots[] = {Root::no_table, Root::null_slot, Root::constant_address, Root::record_past_end};
    for (Root r : roots) {
        SCOPED_TRACE(static_cast<int>(r));
        // The same file is loaded twice, as a candidate and by rules_path, since both ways have to
        // reject the root with the same result.
        write_rootless_binfile(root.file(kBBin), r);
        EXPECT_EQ(load(), ORVO_LOAD_NO_ROOT);
        expect_nothing_loaded();
        const std::string path = root.file(kBBin);
        const orvo_load_options options{path.c_str(), nullptr};
        EXPECT_EQ(load(&options), ORVO_LOAD_NO_ROOT);
        // The image itself was restored without error, so this also checks that it was given back
        // and not kept as loaded.
        expect_nothing_loaded();
    }
}

// ---- bad files at the candidate paths --------------------------------------

std::string truncated(const std::string& bytes, size_t keep) { return bytes.substr(0, std::min(keep, bytes.size())); }

TEST_F(LoadingTest, CutShortOrForeignFilesAtEveryPath) {
    const std::string bin = file_bytes(ex().binfile);
    const std::string dump = file_bytes(ex().dumpfile);
    const std::string foreign = "<?php echo 'not an image'; ?>\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path, bytes
        int result;
        bool mapped;  // when loaded: through the dumpfile
    };
    // A bad dumpfile costs nothing while the binfile is sound, and a sound dumpfile is enough
    // although its binfile is foreign. A broken binfile of the chosen candidate fails the load;
    // the other candidate is not tried. A bad whitelist does not fail the load of a sound image.
    const std::vector<Case> cases = {
        {"binfile cut in its content", {{kBBin, truncated(bin, bin.size() / 2)}}, ORVO_LOAD_NO_IMAGE, false},
        {"binfile cut in its header", {{kBBin, truncated(bin, 10)}}, ORVO_LOAD_NO_IMAGE, false},
        {"empty binfile", {{kBBin, ""}}, ORVO_LOAD_NO_IMAGE, false},
        {"foreign binfile", {{kBBin, foreign}}, ORVO_LOAD_NO_IMAGE, false},
        {"a dumpfile in place of the binfile", {{kBBin, dump}}, ORVO_LOAD_NO_IMAGE, false},
        {"chosen candidate broken, the other one sound",
         {{kABin, truncated(bin, 100)}, {kBBin, bin}},
         ORVO_LOAD_NO_IMAGE,
         false},
        {"dumpfile cut short", {{kBBin, bin}, {kBDump, truncated(dump, dump.size() - 1)}}, ORVO_LOAD_OK, false},
        {"dumpfile of its header only", {{kBBin, bin}, {kBDump, truncated(dump, 32)}}, ORVO_LOAD_OK, false},
        {"empty dumpfile", {{kBBin, bin}, {kBDump, ""}}, ORVO_LOAD_OK, false},
        {"foreign dumpfile", {{kBBin, bin}, {kBDump, foreign}}, ORVO_LOAD_OK, false},
        {"a binfile in place of the dumpfile", {{kBBin, bin}, {kBDump, bin}}, ORVO_LOAD_OK, false},
        {"dumpfile sound, binfile foreign", {{kBBin, foreign}, {kBDump, dump}}, ORVO_LOAD_OK, true},
        {"sound image, foreign whitelist", {{kBBin, bin}, {"rules_whitelist", foreign}}, ORVO_LOAD_OK, false},
        {"sound image, whitelist cut short",
         {{kBBin, bin}, {"rules_whitelist", truncated(wl_v4_file({{"a.php", {1, 2, 3}}}), 9)}},
         ORVO_LOAD_OK,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        for (const auto& [path, bytes] : c.files) {
            write_bytes(dir.file(path), bytes);
            // With one time for all files, every dumpfile is new enough to be tried, and A is
            // preferred over B.
            set_mtime(dir.file(path), 1700000000);
        }
        ASSERT_EQ(load(), c.result);
        if (c.result == ORVO_LOAD_OK) {
            expect_loaded(ex(), c.mapped);
        } else {
            expect_nothing_loaded();
        }
        // Needed after a failed load too, as load() has taken the placeholders away.
        release();
    }
    // A directory where a binfile should be.
    std::filesystem::create_directories(root.file(kBBin));
    EXPECT_EQ(load(), ORVO_LOAD_NO_IMAGE);
    expect_nothing_loaded();
}

// A dumpfile's bytes, read and patched at the addresses its region holds.
class DumpBytes {
public:
    // The pointers in a dumpfile are addresses within its recorded range, so they can be followed
    // in the plain bytes by subtracting the start of that range.
    explicit DumpBytes(const ToolImage& image) : bytes_(file_bytes(image.dumpfile)), address_(image.address) {}
    template <class T>
    T get(uint64_t address) const {
        T v;
        // memcpy, because the bytes sit in a string without any promise about alignment or type.
        std::memcpy(&v, bytes_.data() + offset(address), sizeof v);
        return v;
    }
    template <class T>
    void set(uint64_t address, T v) {
        std::memcpy(bytes_.data() + offset(address), &v, sizeof v);
    }
    uint64_t region() const { return address_ + DUMPFILE_HEADER_SIZE; }
    // Follows the region header to the pointers table and returns the table's slot 0, the address
    // of the root record.
    uint64_t root() const {
        const auto table = get<uint64_t>(region() + offsetof(brp_region_header, pointers_table));
        return get<uint64_t>(table);
    }
    uint64_t first_rule() const { return get<uint64_t>(root() + offsetof(global_data_record, rules)); }
    // The first rule with fp records of its own, and its first record.
    uint64_t rule_with_fp(uint64_t* fp) const {
        for (uint64_t r = first_rule(); r != 0; r = get<uint64_t>(r + offsetof(rule_record, next))) {
            const auto count = get<int32_t>(r + offsetof(rule_record, fp_list.rule_count));
            const auto lists = get<uint64_t>(r + offsetof(rule_record, fp_list.record_lists));
            // Slots may be empty, so the search goes on until one holds a record. The result is 0,
            // with *fp null or untouched, when no rule has one.
            for (int32_t i = 0; i < count; ++i) {
                *fp = get<uint64_t>(lists + 8 * static_cast<uint64_t>(i));
                if (*fp != 0) return r;
            }
        }
        return 0;
    }
    const std::string& bytes() const { return bytes_; }

private:
    // Turns a recorded address into a position in the file: region() becomes DUMPFILE_HEADER_SIZE.
    // An address outside the file marks the test as failed, but the expectation does not stop the
    // access that follows.
    size_t offset(uint64_t address) const {
        EXPECT_GE(address, address_);
        EXPECT_LT(address - address_, bytes_.size());
        return static_cast<size_t>(address - address_);
    }
    std::string bytes_;
    uint64_t address_;
};

TEST_F(LoadingTest, ADumpfileWhoseContentLeavesTheRegionIsRefusedForItsBinfile) {
    struct Case {
        const char* name;
        void (*patch)(DumpBytes&);
    };
    // Each patch damages one pointer or size and leaves the rest sound, so a refusal can be traced
    // to the one check the case is named after.
    const Case cases[] = {
        {"root record outside",
         [](DumpBytes& d) {
             const auto table = d.get<uint64_t>(d.region() + offsetof(brp_region_header, pointers_table));
             d.set<uint64_t>(table, 0x1000);
         }},
        {"rule list in a cycle",
         [](DumpBytes& d) { d.set<uint64_t>(d.first_rule() + offsetof(rule_record, next), d.first_rule()); }},
        {"rule list leaving the region",
         [](DumpBytes& d) { d.set<uint64_t>(d.first_rule() + offsetof(rule_record, next), d.region() - 4096); }},
        {"rule record running past the end",
         [](DumpBytes& d) {
             // region() already lies one header past the start of the file. With a header of 32
             // bytes this address is therefore 68 bytes before the end, inside the file but
             // without room for a whole rule record.
             d.set<uint64_t>(d.first_rule() + offsetof(rule_record, next), d.region() + d.bytes().size() - 100);
         }},
        {"RCE pattern code outside",
         [](DumpBytes& d) {
             const auto p = d.get<uint64_t>(d.root() + offsetof(global_data_record, rce_patterns));
             d.set<uint64_t>(p + offsetof(rce_pattern, compiled.code), 0x2000);
         }},
        {"detection code longer than the region",
         [](DumpBytes& d) { d.set<uint64_t>(d.first_rule() + offsetof(rule_record, detection_code_size), 1u << 30); }},
        {"study block outside the region",
         [](DumpBytes& d) { d.set<uint64_t>(d.first_rule() + offsetof(rule_record, detection_study), 0x3000); }},
        {"negative fp count",
         [](DumpBytes& d) { d.set<int32_t>(d.root() + offsetof(global_data_record, fp_list) + 32, -1); }},
        {"fp lists outside",
         [](DumpBytes& d) { d.set<uint64_t>(d.root() + offsetof(global_data_record, fp_list) + 24, 0x4000); }},
        {"fp records of a rule in a cycle",
         [](DumpBytes& d) {
             uint64_t fp = 0;
             // Without a rule that has fp records of its own there would be nothing to patch.
             ASSERT_NE(d.rule_with_fp(&fp), 0u);
             d.set<uint64_t>(fp + offsetof(rule_record, next), fp);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpBytes d(ex());
        c.patch(d);
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        write_bytes(dir.file(kBBin), file_bytes(ex().binfile));
        // Written after the binfile, so its time is not below the binfile's and the dumpfile is
        // the one tried first.
        write_bytes(dir.file(kBDump), d.bytes());
        ASSERT_EQ(load(), ORVO_LOAD_OK);
        expect_loaded(ex(), false);
        release();
        // Without a sound binfile the load fails and leaves the range free.
        write_bytes(dir.file(kBBin), "foreign");
        ASSERT_EQ(load(), ORVO_LOAD_NO_IMAGE);
        expect_nothing_loaded();
        release();
        // release() could set the placeholder again only because the refused dumpfile was
        // unmapped; a mapping left behind would have kept the range occupied.
        EXPECT_TRUE(ex().reserved);
    }
}

// Study blocks of other producers (a plain copy of the start of PCRE's own
// block, with an address of the building process inside) are never
// followed: the dumpfile itself is used, and its patterns run without study.
TEST_F(LoadingTest, AStudyBlockOfAnotherFormIsNeverFollowed) {
    struct Case {
        const char* name;
        void (*patch)(DumpBytes&, uint64_t study);
    };
    const Case cases[] = {
        {"header asking for compiled machine code",
         [](DumpBytes& d, uint64_t study) {
             d.set<uint64_t>(study + offsetof(stored_study_header, flags), STORED_STUDY_FLAGS | 0x0040);
         }},
        {"study data aimed at another process's heap",
         [](DumpBytes& d, uint64_t study) {
             d.set<uint64_t>(study + offsetof(stored_study_header, study_data), 0x3000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DumpBytes d(ex());
        // The patches write into the study block of the first rule, so that rule must have one.
        const auto study = d.get<uint64_t>(d.first_rule() + offsetof(rule_record, detection_study));
        ASSERT_NE(study, 0u);
        c.patch(d, study);
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        // No binfile to fall back on: the load can only succeed through the dumpfile.
        write_bytes(dir.file(kBBin), "foreign");
        write_bytes(dir.file(kBDump), d.bytes());
        ASSERT_EQ(load(), ORVO_LOAD_OK);
        auto* record = static_cast<global_data_record*>(orvo_get_global_data());
        ASSERT_NE(record, nullptr);
        auto* rule = static_cast<rule_record*>(record->rules);
        ASSERT_NE(rule, nullptr);
        // The detection answers as it does with no study block at all.
        for (const char* subject : {"", "e|", "e|f|", "E|e|i|", "f|f|f|f|f|", "r|w|e|"}) {
            SCOPED_TRACE(subject);
            // Runs the pattern with the blocks as the loader left them and then with no study at
            // all. A study block that was followed would give another answer or fault on the
            // planted address.
            EXPECT_EQ(orvo_regex_run(rule->detection_code, rule->detection_study, rule->detection_study_size,
                                     subject, strlen(subject), regex_anchor::anchored),
                      orvo_regex_run(rule->detection_code, nullptr, 0, subject, strlen(subject),
                                     regex_anchor::anchored));
        }
        release();
    }
}

// ---- preparing stored patterns ---------------------------------------------

// A pattern as images store it: the compiled bytes and a study block whose
// header points at its own data.
struct Compiled {
    std::vector<uint8_t> code, study;
};

// Compiles and studies a pattern and takes the stored form as plain bytes. With null tables PCRE
// uses its built-in ones and stores no address for them; with tables of the caller's own their
// address ends up in the code.
Compiled compile(const char* pattern, const unsigned char* tables) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(pattern, 0, &error, &offset, tables);
    EXPECT_NE(re, nullptr) << pattern;
    pcre_extra* extra = pcre_study(re, 0, &error);
    stored_regex_blocks blocks{};
    // With no region given the blocks come from the heap, hence the two calls of free below;
    // build_pattern_image passes its region and frees nothing.
    EXPECT_TRUE(store_compiled_pattern(re, extra, nullptr, &blocks));
    Compiled c;
    const auto* code = static_cast<const uint8_t*>(blocks.code);
    c.code.assign(code, code + blocks.code_size);
    // A pattern may have no study block; the vector then stays empty, and PatternCopy answers
    // study() with null.
    if (blocks.study != nullptr) {
        const auto* study = static_cast<const uint8_t*>(blocks.study);
        c.study.assign(study, study + blocks.study_size);
    }
    std::free(blocks.code);
    std::free(blocks.study);
    pcre_free_study(extra);
    pcre_free(re);
    return c;
}

// Only the width of T matters: its sizeof bytes from the given position on are reversed.
template <class T>
void swap_at(std::vector<uint8_t>& b, size_t at) {
    std::reverse(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + sizeof(T)));
}

// The pattern as a machine of the other byte order wrote it: the 32-bit
// and 16-bit header fields and the study data's words reversed.
Compiled reversed(Compiled c) {
    // The first 24 bytes are taken as six 32-bit fields and the next 24 as twelve 16-bit ones. The
    // tables pointer at byte 48 and the code after it are left as they are.
    for (size_t at = 0; at < 24; at += 4) swap_at<uint32_t>(c.code, at);
    for (size_t at = 24; at < 48; at += 2) swap_at<uint16_t>(c.code, at);
    if (!c.study.empty()) {
        // The words at 0, 4 and 40 of the study data are reversed. Bytes 8 to 39 are PCRE's table
        // of starting bytes, which has no byte order.
        for (size_t at : {0, 4, 40}) swap_at<uint32_t>(c.study, STORED_STUDY_HEADER_SIZE + at);
    }
    return c;
}

// Page-aligned memory holding one copy of a pattern, its study header aimed
// at the copy's own data; read-only on request.
class PatternCopy {
public:
    explicit PatternCopy(const Compiled& c) : code_size_(c.code.size()), study_size_(c.study.size()) {
        length_ = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // mmap gives whole pages, which mprotect needs; a heap block would share its pages with
        // other data and could not be made read-only.
        base_ = static_cast<uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        std::memcpy(code(), c.code.data(), code_size_);
        if (study_size_ > 0) {
            std::memcpy(study(), c.study.data(), study_size_);
            // The bytes just copied still carry the self-pointer of the block they came from, so
            // it is set to the new place.
            rebase_study_copy(study());
        }
    }
    ~PatternCopy() { munmap(base_, length_); }
    uint8_t* code() const { return base_; }
    // The code has the first 1024 bytes to itself. A pattern whose code is longer would be
    // overwritten by its own study block.
    uint8_t* study() const { return study_size_ > 0 ? base_ + 1024 : nullptr; }
    void read_only() const { mprotect(base_, length_, PROT_READ); }
    std::vector<uint8_t> code_bytes() const { return {code(), code() + code_size_}; }
    // The study block without its header's self-pointer.
    std::vector<uint8_t> study_data() const {
        if (study_size_ == 0) return {};
        return {study() + STORED_STUDY_HEADER_SIZE, study() + study_size_};
    }

private:
    uint8_t* base_;
    size_t length_;
    size_t code_size_, study_size_;
};

TEST(PreparePattern, WritesExactlyWhatPcreWritesAndNothingWhereNothingChanges) {
    const unsigned char* own_tables = pcre_maketables();
    struct Case {
        const char* name;
        Compiled pattern;
        bool pcre_called;
    };
    // The same expression with both kinds of tables, so that the cases differ only in what has to
    // be converted.
    const Compiled with_default = compile("ab+[c-f]", nullptr);
    const Compiled with_own = compile("ab+[c-f]", own_tables);
    Compiled foreign = with_own;
    // The first byte belongs to PCRE's magic number, so the block no longer passes as a pattern in
    // either byte order.
    foreign.code[0] ^= 0x5A;
    Compiled no_mode = with_own;
    no_mode.code[12] &= 0xF8;  // none of the 8, 16 and 32-bit mode flags
    const std::vector<Case> cases = {
        {"host order, built-in tables", with_default, false},
        {"host order, the compiler's own tables", with_own, true},
        {"other byte order, built-in tables", reversed(with_default), true},
        {"other byte order, own tables", reversed(with_own), true},
        {"not a pattern", foreign, false},
        {"no mode flag", no_mode, true},
    };
    // An empty study block would make the study comparisons below pass without testing anything.
    ASSERT_FALSE(with_default.study.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two copies of the same bytes: PCRE converts one as the model, the loader prepares the
        // other, and the results must be equal byte for byte.
        PatternCopy by_pcre(c.pattern), by_loader(c.pattern);
        pcre_pattern_to_host_byte_order(reinterpret_cast<pcre*>(by_pcre.code()),
                                        reinterpret_cast<pcre_extra*>(by_pcre.study()), nullptr);
        // Where nothing changes the loader must not write: a write into a
        // read-only copy would end this test with a fault.
        if (!c.pcre_called) by_loader.read_only();
        EXPECT_EQ(orvo::prepare_compiled(by_loader.code(), by_loader.study()), c.pcre_called ? 1 : 0);
        EXPECT_EQ(by_loader.code_bytes(), by_pcre.code_bytes());
        EXPECT_EQ(by_loader.study_data(), by_pcre.study_data());
    }
    // A converted pattern matches as the original does.
    PatternCopy converted(reversed(with_own));
    orvo::prepare_compiled(converted.code(), converted.study());
    int ovector[30];
    const char subject[] = "xxabbbd";
    // In "xxabbbd" the pattern ab+[c-f] matches "abbbd" from 2 to 7. With no groups in the pattern
    // the result 1 counts the whole match alone.
    EXPECT_EQ(pcre_exec(reinterpret_cast<pcre*>(converted.code()), reinterpret_cast<pcre_extra*>(converted.study()),
                        subject, 7, 0, 0, ovector, 30),
              1);
    EXPECT_EQ(ovector[0], 2);
    pcre_free(const_cast<unsigned char*>(own_tables));
}

// Tables field of a stored pattern.
uint64_t tables_of(const void* code) {
    uint64_t v;
    // The field follows the 48 bytes that reversed() treats as header fields. Zero means the
    // built-in tables; any other value is an address in the process that compiled the pattern.
    std::memcpy(&v, static_cast<const uint8_t*>(code) + 48, sizeof v);
    return v;
}

// A region whose record holds every kind of stored expression, each
// compiled with this process's own tables, and a few that the loader must
// leave alone: a text check that carries a compiled pattern, and patterns
// whose state says compiling failed.
void build_pattern_image(uint8_t* r, uint64_t size, const unsigned char* tables) {
    // Called twice with the same size and tables. It has to allocate in the same order each time,
    // so that both builds have every block at the same offset.
    brp_malloc_init2(r, size);
    brp_make_pointers_table(r, 4);
    auto* g = static_cast<global_data_record*>(brp_calloc(r, 1, GLOBAL_DATA_SIZE));
    brp_set_pointer_to_number(r, 0, g);
    // Compiles, studies and stores one pattern with its blocks inside the region; the heap copies
    // from PCRE are freed again at once.
    auto store = [&](const char* pattern, stored_regex_blocks* out) {
        const char* error = nullptr;
        int offset = 0;
        pcre* re = pcre_compile(pattern, 0, &error, &offset, tables);
        pcre_extra* extra = pcre_study(re, 0, &error);
        store_compiled_pattern(re, extra, r, out);
        pcre_free_study(extra);
        pcre_free(re);
    };
    auto fp_record = [&](const char* pattern, rule_record* next) {
        auto* fp = static_cast<rule_record*>(brp_calloc(r, 1, RULE_RECORD_SIZE));
        store(pattern, &fp->detection_re.blocks);
        fp->detection_state = 1;
        fp->next = next;
        return fp;
    };
    rce_pattern* failed = static_cast<rce_pattern*>(brp_calloc(r, 1, RCE_PATTERN_SIZE));
    store("failed+", &failed->compiled);
    // The blocks are complete and usable on purpose: the state alone has to keep the loader away
    // from them.
    failed->state = -1;
    rce_pattern* rce = static_cast<rce_pattern*>(brp_calloc(r, 1, RCE_PATTERN_SIZE));
    store("rce[0-9]+", &rce->compiled);
    rce->state = 1;
    rce->next = failed;
    g->rce_patterns = rce;

    auto* second = static_cast<rule_record*>(brp_calloc(r, 1, RULE_RECORD_SIZE));
    store("never+", &second->detection_re.blocks);
    second->detection_state = -1;
    auto* first = static_cast<rule_record*>(brp_calloc(r, 1, RULE_RECORD_SIZE));
    first->next = second;
    store("detect+", &first->detection_re.blocks);
    first->detection_state = 1;
    // The third check has a compiled pattern but is of the text kind, so its kind has to keep it
    // from being prepared even though its state is 1.
    const struct {
        pattern_check* check;
        int32_t kind;
    } checks[] = {{&first->check_buf, PATTERN_KIND_REGEX},
                  {&first->file_op_name, PATTERN_KIND_REGEX},
                  {&first->file_op_content, PATTERN_KIND_TEXT}};
    for (const auto& c : checks) {
        c.check->kind = c.kind;
        store("check+", &c.check->re.blocks);
        c.check->state = 1;
    }
    first->script_ext_kind = PATTERN_KIND_REGEX;
    store("/uploads/.*", &first->script_ext_re.blocks);
    first->script_ext_state = 1;
    // Slot 0 of the two stays empty from brp_calloc, so the walk over a rule's own fp lists has to
    // pass a null head before it reaches the record.
    first->fp_list.rule_count = 2;
    first->fp_list.record_lists = static_cast<rule_record**>(brp_calloc(r, 2, FP_LIST_ENTRY_SIZE));
    fp_list_set_head(&first->fp_list, 1, fp_record("own_fp+", nullptr));
    g->rules = first;

    auto* fp = reinterpret_cast<fp_list_record*>(g->fp_list);
    fp->rule_count = 2;
    fp->record_lists = static_cast<rule_record**>(brp_calloc(r, 2, FP_LIST_ENTRY_SIZE));
    fp_list_set_head(fp, 0, fp_record("fp_a+", nullptr));
    // Slot 1 holds two linked records, so preparing just the head of each list would leave fp_c
    // untouched and be noticed.
    fp_list_set_head(fp, 1, fp_record("fp_b+", fp_record("fp_c+", nullptr)));
}

TEST_F(LoadingTest, EveryListedExpressionIsPreparedAndNoOtherIsTouched) {
    // Both builds are compiled with the same tables, so the tables field holds the same number in
    // both. After the load it still holds that number unless the loader prepared the pattern and
    // cleared it.
    const unsigned char* tables = pcre_maketables();
    constexpr uint64_t size = 65536;
    std::vector<uint8_t*> builds;
    for (int i = 0; i < 2; ++i) {
        builds.push_back(static_cast<uint8_t*>(std::calloc(1, size)));
        build_pattern_image(builds.back(), size, tables);
    }
    const std::string path = root.file("patterns.rules");
    ASSERT_EQ(brp_dump_area(builds[0], builds[1], path.c_str(), ORVO_SCRAMBLE_KEY), 0);
    for (uint8_t* b : builds) std::free(b);

    const orvo_load_options options{path.c_str(), nullptr};
    ASSERT_EQ(load(&options), ORVO_LOAD_OK);
    const global_data_record* g = orvo_get_global_data();
    const uint64_t own = reinterpret_cast<uintptr_t>(tables);
    const rce_pattern* rce = g->rce_patterns;
    EXPECT_EQ(tables_of(rce->compiled.code), 0u);
    // The address is expected to survive in three places: the failed RCE pattern here, the text
    // check and the failed rule further down. Everywhere else the field must have become 0.
    EXPECT_EQ(tables_of(rce->next->compiled.code), own);
    const auto* first = static_cast<const rule_record*>(g->rules);
    EXPECT_EQ(tables_of(first->detection_code), 0u);
    EXPECT_EQ(tables_of(first->check_buf.code), 0u);
    EXPECT_EQ(tables_of(first->file_op_name.code), 0u);
    EXPECT_EQ(tables_of(first->file_op_content.code), own);
    EXPECT_EQ(tables_of(first->script_ext_code), 0u);
    EXPECT_EQ(tables_of(fp_list_head(&first->fp_list, 1)->detection_code), 0u);
    EXPECT_EQ(tables_of(first->next->detection_code), own);
    const auto* fp = reinterpret_cast<const fp_list_record*>(g->fp_list);
    EXPECT_EQ(tables_of(fp_list_head(fp, 0)->detection_code), 0u);
    EXPECT_EQ(tables_of(fp_list_head(fp, 1)->detection_code), 0u);
    EXPECT_EQ(tables_of(fp_list_head(fp, 1)->next->detection_code), 0u);
    pcre_free(const_cast<unsigned char*>(tables));
}

// ---- the shared lock against a second process ------------------------------

// True when /proc/locks shows a POSIX lock request of `pid` waiting on the
// file with inode `inode`.
bool waiting_for_lock(pid_t pid, ino_t inode) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        // A waiting request is listed with an arrow, for example "1: -> POSIX ADVISORY READ 1234
        // 08:01:5678 0 EOF". Lines without one are locks already held.
        const size_t arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        std::istringstream fields(line.substr(arrow + 2));
        std::string kind, advisory, mode, device;
        long holder = 0;
        fields >> kind >> advisory >> mode >> holder >> device;
        // The device field ends in the inode after its last colon, so 08:01:5678 gives 5678. The
        // process id on an arrow line is that of the waiting process, although the variable is
        // called holder.
        const size_t colon = device.rfind(':');
        if (holder == pid && colon != std::string::npos &&
            std::strtoull(device.c_str() + colon + 1, nullptr, 10) == inode)
            return true;
    }
    return false;
}

// A second process that takes a lock of the given type on the lock file and
// tells this one through a pipe. With wait_for_parent it lets go only once
// it sees this process waiting for the lock (then it says 'W'), or when this
// process says it is done; otherwise it lets go when told.
class LockHolder {
public:
    LockHolder(const std::string& lock_file, short type, bool wait_for_parent) {
        // The holder may be gone when it is told that this process is done.
        signal(SIGPIPE, SIG_IGN);
        if (pipe(to_parent_) != 0 || pipe(to_child_) != 0) return;
        struct stat st;
        if (stat(lock_file.c_str(), &st) != 0) return;
        // Taken before the fork, since the child has to look for this process among the waiting
        // ones.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ != 0) {
            // Each side closes the ends it does not use. With the write end closed here, next()
            // sees the end of the pipe when the holder dies, where it would otherwise block.
            close(to_parent_[1]);
            close(to_child_[0]);
            return;
        }
        close(to_parent_[0]);
        close(to_child_[1]);
        // Opened and locked in the child, because POSIX record locks belong to a process and are
        // not inherited across a fork.
        const int fd = open(lock_file.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(10);
        // Sent only once the lock is held, so a parent that has read 'L' can start its load
        // without a race.
        if (write(to_parent_[1], "L", 1) != 1) _exit(11);
        pollfd told{to_child_[0], POLLIN, 0};
        // At most some twenty seconds, so that a broken loader cannot hang
        // the test; the answer is then a failing exit status.
        for (int round = 0; round < 4000; ++round) {
            if (wait_for_parent && waiting_for_lock(parent, st.st_ino)) {
                // Written before the exit that drops the lock, so the byte is in the pipe by the
                // time the parent's load can go on.
                if (write(to_parent_[1], "W", 1) != 1) _exit(12);
                _exit(0);  // and with it the lock
            }
            // poll also serves as the pause of 5 ms between looks, 20 seconds over 4000 rounds.
            // Being told to stop while still watching for a waiter means the load never waited,
            // hence status 2 in that mode.
            if (poll(&told, 1, 5) > 0) _exit(wait_for_parent ? 2 : 0);
        }
        _exit(3);
    }
    ~LockHolder() {
        if (pid_ > 0) finish();
    }
    // Blocks until the holder writes a byte; 0 means that it ended without sending one.
    char next() const {
        char c = 0;
        return read(to_parent_[0], &c, 1) == 1 ? c : 0;
    }
    // Tells the holder that this process is done; its exit status.
    int finish() {
        // A holder that has already exited makes this write fail, which is expected: its exit
        // status below tells what happened.
        if (write(to_child_[1], "D", 1) != 1) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // Keeps the destructor from finishing the same child a second time.
        pid_ = -1;
        close(to_parent_[0]);
        close(to_child_[1]);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(LoadingTest, ABinfileReadWaitsForAnExclusiveHolderOfTheLockFile) {
    put(ex().binfile, kBBin);
    const orvo_load_options rules_path{ex().binfile.c_str(), nullptr};
    // Both ways of reading a binfile are run against the same kind of holder; the cast gives the
    // two list elements one type.
    for (const orvo_load_options* options : {static_cast<const orvo_load_options*>(nullptr), &rules_path}) {
        SCOPED_TRACE(options == nullptr ? "candidate" : "rules_path");
        LockHolder holder(root.file(".orvo-lock"), F_WRLCK, true);
        ASSERT_EQ(holder.next(), 'L');
        // Returns only after the holder has exited, since F_WRLCK excludes every other lock on the
        // file.
        ASSERT_EQ(load(options), ORVO_LOAD_OK);
        // The holder saw this process waiting before it let go.
        EXPECT_EQ(holder.next(), 'W');
        EXPECT_EQ(holder.finish(), 0);
        expect_loaded(ex(), false);
        release();
    }
}

TEST_F(LoadingTest, DumpfileReadsAndOtherReadersNeverWait) {
    struct Case {
        const char* name;
        short lock;
        bool dumpfile;
    };
    // The exclusive lock would stop any reader that asks for the lock, so a load beside it shows
    // that the dumpfile path does not ask. The shared lock shows that readers of binfiles do not
    // exclude each other.
    const Case cases[] = {
        {"dumpfile, exclusive holder", F_WRLCK, true},
        {"binfile, another reader", F_RDLCK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(orvo_set_root_dir(dir.path().c_str()), 0);
        dir.write(".orvo-lock", "");
        write_bytes(dir.file(kBBin), file_bytes(ex().binfile));
        if (c.dumpfile) write_bytes(dir.file(kBDump), file_bytes(ex().dumpfile));
        // With false the holder does not look for waiters and keeps its lock until finish(), so a
        // load that did wait would run into the holder's time limit.
        LockHolder holder(dir.file(".orvo-lock"), c.lock, false);
        ASSERT_EQ(holder.next(), 'L');
        ASSERT_EQ(load(), ORVO_LOAD_OK);
        // The holder still holds its lock: it lets go only when told, or
        // after its time ran out, which its exit status tells.
        EXPECT_EQ(holder.finish(), 0);
        expect_loaded(ex(), c.dumpfile);
        release();
    }
}

// ---- many cycles -----------------------------------------------------------

struct Usage {
    long fds = 0;
    size_t heap = 0;
    long rss_kb = 0;
};

Usage usage() {
    Usage u;
    // The iterator's own descriptor is counted as well, but equally in both measurements, so the
    // comparison holds.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++u.fds;
    }
    const struct mallinfo2 m = mallinfo2();
    // Bytes in use within the arenas plus blocks that malloc mapped on their own; a large block
    // would be missed without the second figure.
    u.heap = m.uordblks + m.hblkhd;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number starts after the six characters of "VmRSS:"; strtol skips the blanks before
        // it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return u;
}

TEST_F(LoadingTest, TenThousandCyclesLeaveMemoryAndDescriptorsFlat) {
    put(ex().binfile, kBBin);
    std::vector<WlRecord> scripts;
    for (int i = 0; i < 20; ++i) scripts.push_back({"script" + std::to_string(i) + ".php", {1001, 1002}});
    root.write("rules_whitelist", wl_v4_file(scripts));
    const orvo_load_options rules_path{ex().binfile.c_str(), nullptr};
    struct Case {
        const char* name;
        bool dumpfile;
        const orvo_load_options* options;
        // Two loads per release check that a load gives back what the one before it held;
        // otherwise one image would be lost in every cycle.
        int loads_per_release;
    };
    const Case cases[] = {
        {"dumpfile", true, nullptr, 1},
        {"binfile", false, nullptr, 1},
        {"rules_path", false, &rules_path, 1},
        {"dumpfile loaded twice per release", true, nullptr, 2},
        {"binfile loaded twice per release", false, nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dumpfile) {
            put(ex().dumpfile, kBDump);
        } else {
            std::filesystem::remove(root.file(kBDump));
        }
        // An ASSERT inside the lambda ends just this run of cycles. The failure is recorded and
        // the measuring code after it still runs.
        auto cycles = [&](int n) {
            for (int i = 0; i < n; ++i) {
                for (int k = 0; k < c.loads_per_release; ++k) {
                    ASSERT_EQ(load(c.options), ORVO_LOAD_OK);
                    ASSERT_EQ(orvo::release_operation() == mmapdumpfile_free, c.dumpfile);
                    ASSERT_EQ(orvo_get_global_data()->rules_whitelist.base.node_count, scripts.size());
                }
                // The loader's own release is used here, so the placeholders stay away during all
                // cycles and are set again once at the end of the case.
                orvo_free_global_copy();
            }
        };
        // The first hundred cycles let one-time allocations and the heap's own growth settle, so
        // that the measurement starts from a steady state.
        cycles(100);
        const Usage before = usage();
        cycles(10000);
        const Usage after = usage();
        EXPECT_EQ(after.fds, before.fds);
        // 16 KiB over 10000 cycles is less than two bytes per cycle. Losing even 16 bytes each
        // time would add 160000 and be noticed.
        EXPECT_LE(after.heap, before.heap + 16 * 1024);
#ifdef __SANITIZE_ADDRESS__
        // Freed blocks wait in the sanitizer's quarantine, so the resident
        // size grows without a leak; its leak checker tells instead.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
        // The limit is 4 MiB for 10000 cycles, whereas one 4 KiB page lost per cycle would add
        // about 39 MiB.
        EXPECT_LE(after.rss_kb, before.rss_kb + 4 * 1024);
#endif
        Images::get().reserve_all();
    }
}

// ---- pages shared between workers ------------------------------------------

TEST_F(LoadingTest, WorkersWriteAtMostAnEighthOfTheSharedDumpfile) {
    put(ex().binfile, kBBin);
    put(ex().dumpfile, kBDump);
    root.write("rules_whitelist", wl_v4_file({{"index.php", {1001}}, {"admin.php", {1002, 1003}}}));
    constexpr int kWorkers = 32;
    // Workers report through ready and then block on hold, which keeps their mappings alive until
    // the parent has measured them.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> workers;
    for (int i = 0; i < kWorkers; ++i) {
        // Forked before any load, so each worker maps the dumpfile itself. The placeholders are
        // inherited, and load() in a worker removes them in that process alone.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            // Every worker has to close its copy of the write end; one left open would keep the
            // others from seeing the end of the pipe.
            close(hold[1]);
            char answer = 'N';
            if (load() == ORVO_LOAD_OK && orvo::release_operation() == mmapdumpfile_free) {
                // What a worker judging calls reads: classes of functions,
                // and the rules with their ids and texts.
                int found = 0;
                for (const char* name : {"system", "eval", "fopen", "include", "mail", "no_such_function"})
                    found += map_find_(&orvo::func_dict_view()->base, name) != nullptr;
                size_t text = 0;
                for (auto* r = static_cast<const rule_record*>(orvo_get_global_data()->rules); r != nullptr;
                     r = r->next)
                    text += r->description != nullptr ? std::strlen(r->description) : 0;
                // Five of the six names exist in the example rules and no_such_function must not
                // be found. A load that fell back to the binfile does not get here and answers
                // 'N'.
                if (found == 5 && text > 0) answer = 'Y';
            }
            if (write(ready[1], &answer, 1) != 1) _exit(1);
            char c;
            if (read(hold[0], &c, 1) < 0) _exit(1);
            // _exit leaves out exit handlers and destructors, which here belong to objects and
            // files the parent is still using.
            _exit(0);
        }
        workers.push_back(pid);
    }
    // With the parent's write end closed, a worker that died without an answer ends the reads
    // below instead of blocking them for good.
    close(ready[1]);
    close(hold[0]);
    int loaded = 0;
    // Also serves as a barrier: memory is measured once every worker has answered or ended.
    for (int i = 0; i < kWorkers; ++i) {
        char c = 0;
        if (read(ready[0], &c, 1) == 1 && c == 'Y') ++loaded;
    }
    long worst_kb = 0;
    for (pid_t pid : workers)
        worst_kb = std::max(worst_kb, private_dirty_kb(pid, ex().address, ex().address + ex().length));
    // Closing the last write end wakes all workers at once; each read returns 0 and the worker
    // exits.
    close(hold[1]);
    for (pid_t pid : workers) waitpid(pid, nullptr, 0);
    close(ready[0]);

    EXPECT_EQ(loaded, kWorkers);
    // The share is taken of the whole mapping, and memory is counted in whole pages, so one
    // changed pointer costs its full page. For a mapping of 256 KiB the limit of one eighth would
    // be 32 KiB, or eight pages of 4 KiB, and the share has to stay below it.
    const double share = static_cast<double>(worst_kb) * 1024.0 / static_cast<double>(ex().length);
    std::printf("private dirty memory in the dumpfile mapping, worst of %d workers: %ld KiB of %llu KiB (%.3f)\n",
                kWorkers, worst_kb, static_cast<unsigned long long>(ex().length / 1024), share);
    RecordProperty("private_dirty_share", std::to_string(share));
    EXPECT_LT(share, 1.0 / 8);
}

}  // namespace
