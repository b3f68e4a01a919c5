// mkdump, qtest and test through the built make-storage: each run is its
// own process, so every dumpfile is mapped by a process other than the one
// that wrote it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dumper.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "sources.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// The tests run the tool as separate processes, take its stdout, stderr and exit status, and then
// look at the files it left. This builds the stdout line of mkdump, which names both the target
// and the temporary file that is renamed over it. A run that is killed prints the line only up to
// the result, so those tests spell it out themselves.
std::string created(const std::string& dumpfile, const std::string& result) {
    return "Create " + dumpfile + " [" + dumpfile + ".tmp] file... " + result + "\n";
}

// The mode word is the one printed, not the command: qtest prints "quick" and test prints
// "integrity". An image refused by the image test itself stops before the result, so this line
// does not fit that case.
std::string tested(const char* mode, const std::string& dumpfile, const std::string& result) {
    return std::string(mode) + " test mmap " + dumpfile + " file... " + result + "\n";
}

// Reads eight bytes in host order through memcpy, as the offset need not be aligned: the size in a
// binfile stands at offset 1. The caller must make sure that the string reaches to at + 8.
uint64_t get64(const std::string& s, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

class MkdumpTest : public ::testing::Test {
protected:
    // Every test of the fixture starts with a ".rules" made by the real mkbin in a directory of
    // its own; a failure here skips the test body.
    void SetUp() override {
        write_minimal_sources(dir);
        const ToolResult r = tool({"mkbin"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(dir.exists(".rules"));
    }

    ToolResult tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path(), env);
    }
    // Runs the build that has fault points and names one of them in the environment. Without that
    // variable it runs through like the normal tool.
    ToolResult faulty(const std::string& fault, const std::vector<std::string>& args) const {
        return run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", args, dir.path(), {"ORVO_FAULT=" + fault});
    }

    // Publishes ".rulesdump" from ".rules" and answers its bytes.
    std::string publish() const {
        const ToolResult r = tool({"mkdump", ".rules", ".rulesdump"});
        EXPECT_EQ(r.out, created(".rulesdump", "done"));
        EXPECT_EQ(r.status, 0) << r.err;
        return dir.read(".rulesdump");
    }

    void expect_qtest_success(const std::string& dumpfile) const {
        const ToolResult r = tool({"qtest", dumpfile});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, tested("quick", dumpfile, "success"));
        EXPECT_EQ(r.err, "");
    }

    // Searches subdirectories too, as a dumpfile may be given with a path. The size check leaves
    // out a file named just ".tmp".
    std::vector<std::string> temporary_files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
            const std::string n = e.path().filename();
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) names.push_back(n);
        }
        return names;
    }

    TempDir dir;
};

TEST_F(MkdumpTest, MkbinThenMkdumpThenQtestAndTest) {
    // The final mode does not depend on the umask of whoever runs mkdump.
    const mode_t old_mask = umask(077);
    const ToolResult made = tool({"mkdump", ".rules", ".rulesdump", "extra"});
    umask(old_mask);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, created(".rulesdump", "done"));
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(temporary_files().empty());
    struct stat st {};
    ASSERT_EQ(stat(dir.file(".rulesdump").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // 32 header bytes, then as many bytes as the binfile's region.
    const std::string dump = dir.read(".rulesdump");
    const uint64_t region_size = get64(dir.read(".rules"), 1);
    ASSERT_EQ(dump.size(), 32 + region_size);
    EXPECT_EQ(get64(dump, 0), 28u);
    EXPECT_NE(get64(dump, 8), 0u);
    EXPECT_EQ(get64(dump, 16), 32u);
    EXPECT_EQ(get64(dump, 24), region_size);

    expect_qtest_success(".rulesdump");
    const ToolResult full = tool({"test", ".rulesdump"});
    EXPECT_EQ(full.status, 0);
    EXPECT_EQ(full.out, tested("integrity", ".rulesdump", "success"));
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(dir.read(".rulesdump"), dump) << "readers never write the file";
}

TEST_F(MkdumpTest, FailuresPrintFailExitOneAndRemoveTheTemporaryFile) {
    // The dumpfile that must survive every failure below; each case compares it byte for byte.
    const std::string older = publish();
    const std::string rules = dir.read(".rules");
    struct Case {
        const char* name;
        std::string binfile, dumpfile;
        std::function<void(const TempDir&)> prepare;
        std::string err;
    };
    // Makes a prepare step that writes a changed copy of the binfile. It starts from the original
    // bytes each time, so damage does not add up between cases. The change is captured by value
    // because the returned function outlives this call, while rules lives as long as the test.
    auto binfile = [&rules](std::function<void(std::string&)> change) {
        return [&rules, change](const TempDir& d) {
            std::string b = rules;
            change(b);
            d.write("bad.rules", b);
        };
    };
    const std::vector<Case> cases = {
        {"missing binfile", "absent", ".rulesdump", nullptr, ""},
        {"content byte changed (CRC mismatch)", "bad.rules", ".rulesdump",
         binfile([](std::string& b) { b[b.size() - 40] ^= 0x10; }), ""},
        {"stored CRC changed", "bad.rules", ".rulesdump", binfile([](std::string& b) { b[9] ^= 0x01; }), ""},
        {"binfile cut short", "bad.rules", ".rulesdump", binfile([](std::string& b) { b.resize(b.size() - 1); }), ""},
        {"no directory for the dumpfile", ".rules", "no/dump", nullptr,
         "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n"},
        {"rename over a directory", ".rules", "dumpdir",
         [](const TempDir& d) {
             // The directory holds a file so that the test can show, after the loop, that the
             // failed rename left its content alone. This case fails at the last step, when the
             // temporary file is already complete.
             std::filesystem::create_directory(d.file("dumpdir"));
             d.write("dumpdir/keep", "x");
         },
         "rename(tmpfile, dumpfile): Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare) c.prepare(dir);
        // What an earlier killed run would have left (where it could).
        dir.write(c.dumpfile + ".tmp", "stale");
        const ToolResult r = tool({"mkdump", c.binfile, c.dumpfile});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, created(c.dumpfile, "fail"));
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(dir.read(".rulesdump"), older);
        EXPECT_TRUE(temporary_files().empty());
    }
    EXPECT_EQ(dir.read("dumpdir/keep"), "x");
    expect_qtest_success(".rulesdump");
}

TEST_F(MkdumpTest, TheBinfileIsNeverOverwritten) {
    const std::string rules = dir.read(".rules");
    dir.write("copy.tmp", rules);
    // A hard link gives the binfile a second name. Comparing the paths as text would not notice
    // it, so this case needs the files themselves to be compared.
    ASSERT_EQ(link(dir.file(".rules").c_str(), dir.file("hard.tmp").c_str()), 0);
    struct Case {
        std::string binfile, dumpfile, same;
    };
    // In the second case "copy" plus ".tmp" is the binfile's own name, so opening the temporary
    // file for writing would destroy the input before it was read. The third reaches the same file
    // through the link. The message names the path that collided, be it the target or the
    // temporary one.
    const std::vector<Case> cases = {
        {".rules", ".rules", ".rules"},  // renamed over itself
        {"copy.tmp", "copy", "copy.tmp"},  // the temporary name is the binfile
        {".rules", "hard", "hard.tmp"},  // the same file by another name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.binfile + " -> " + c.dumpfile);
        const ToolResult r = tool({"mkdump", c.binfile, c.dumpfile});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, created(c.dumpfile, "fail"));
        EXPECT_EQ(r.err, c.binfile + " and " + c.same + " are one file\n");
        EXPECT_EQ(dir.read(c.binfile), rules);
    }
    EXPECT_EQ(dir.read("hard.tmp"), rules);
    // The refusal comes before anything is published, so neither target exists.
    EXPECT_FALSE(dir.exists("copy"));
    EXPECT_FALSE(dir.exists("hard"));
}

TEST_F(MkdumpTest, TheTemporaryNameMustFitItsBuffer) {
    // "./" steps keep the path valid at any length: the temporary name of
    // the first takes 4095 bytes, the most that the 4096-byte buffer holds.
    std::string prefix;
    for (int i = 0; i < 2045; ++i) prefix += "./";
    const std::string fits = prefix + "d";
    // One character more: 4090 bytes of prefix, "dd" and ".tmp" make 4096, which leaves no room
    // for the terminating NUL. The run must fail and not cut the name short, since a cut name
    // would be another file.
    const std::string too_long = prefix + "dd";
    ASSERT_EQ((fits + ".tmp").size(), 4095u);

    ToolResult r = tool({"mkdump", ".rules", fits});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, created(fits, "done"));
    EXPECT_TRUE(dir.exists("d"));
    expect_qtest_success(fits);

    r = tool({"mkdump", ".rules", too_long});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, created(too_long, "fail"));
    EXPECT_EQ(r.err, "tmpfile: File name too long\n");
    EXPECT_FALSE(dir.exists("dd"));
    EXPECT_TRUE(temporary_files().empty());
}

TEST_F(MkdumpTest, KilledMidWriteKeepsTheOlderDumpfile) {
    const std::string older = publish();
    const ToolResult killed = faulty("mkdump-mid-write", {"mkdump", ".rules", ".rulesdump"});
    // A process ended by signal 9, SIGKILL, is reported as 128 + 9 = 137, as a shell does. The
    // tool cannot clean up after it, so what is on disk is all that protects the older dumpfile.
    EXPECT_EQ(killed.status, 128 + 9);
    // The text before the result has to be flushed before the work begins; buffered output would
    // be lost with the kill.
    EXPECT_EQ(killed.out, "Create .rulesdump [.rulesdump.tmp] file... ");
    EXPECT_EQ(dir.read(".rulesdump"), older);
    expect_qtest_success(".rulesdump");

    // The half-written file has its header and full length but no image;
    // no reader takes it, and the next run writes over it.
    EXPECT_EQ(dir.read(".rulesdump.tmp").size(), older.size());
    const ToolResult half = tool({"qtest", ".rulesdump.tmp"});
    EXPECT_EQ(half.status, 1);
    EXPECT_EQ(half.out, tested("quick", ".rulesdump.tmp", "fail"));
    publish();
    EXPECT_TRUE(temporary_files().empty());
    expect_qtest_success(".rulesdump");
}

TEST_F(MkdumpTest, KilledBeforeTheRenameKeepsTheOlderDumpfile) {
    const std::string older = publish();
    // Stops between the finished write and the rename, the last moment at which the older dumpfile
    // is still in place.
    const ToolResult killed = faulty("mkdump-written", {"mkdump", ".rules", ".rulesdump"});
    EXPECT_EQ(killed.status, 128 + 9);
    EXPECT_EQ(killed.out, "Create .rulesdump [.rulesdump.tmp] file... ");
    EXPECT_EQ(dir.read(".rulesdump"), older);
    expect_qtest_success(".rulesdump");
    // The kill came after the temporary file was complete, and it stays
    // behind; the next run writes over it and publishes.
    expect_qtest_success(".rulesdump.tmp");
    publish();
    EXPECT_TRUE(temporary_files().empty());
    expect_qtest_success(".rulesdump");

    // The fault build without a switch behaves as the published tool.
    const ToolResult plain = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkdump", ".rules", ".rulesdump"},
                                      dir.path());
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, created(".rulesdump", "done"));
}

TEST_F(MkdumpTest, QtestAndTestRefuseWhatCannotBeMapped) {
    const std::string dump = publish();
    // One byte short and eight bytes too long: the file size has to match the header exactly, in
    // both directions.
    dir.write("cut", dump.substr(0, dump.size() - 1));
    dir.write("longer", dump + std::string(8, '\0'));
    dir.write("empty", "");
    std::string bad_tag = dump;
    // The first header word is 28, and its low byte comes first on a little-endian machine, so
    // this makes it 27 and leaves the rest unchanged.
    bad_tag[0] = 27;
    dir.write("bad-tag", bad_tag);
    // ".rules" is a good binfile but has no dumpfile header, so it must be refused like the
    // damaged ones.
    for (const char* file : {"absent", "cut", "longer", "empty", "bad-tag", ".rules"}) {
        for (const auto& [command, mode] : {std::pair{"qtest", "quick"}, std::pair{"test", "integrity"}}) {
            SCOPED_TRACE(std::string(command) + " " + file);
            const ToolResult r = tool({command, file});
            // Status 1 stands for a file that could not be mapped. An image that maps and is then
            // refused gives 255, as the tests below show.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, tested(mode, file, "fail"));
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST_F(MkdumpTest, OnlyTestRunsTheImageTest) {
    // An image without a root record: it maps, but does not pass the test.
    const uint64_t size = 512;
    // brp_dump_area takes two regions of the same size, so both are prepared alike. Each gets a
    // pointer table with one entry, and that entry is left unset: the image is well formed but has
    // no root record at number 0.
    const TestRegion first(size), second(size);
    for (void* r : {first.get(), second.get()}) {
        ASSERT_EQ(brp_get_region_size(r), size) << "the region is initialised";
        ASSERT_EQ(brp_make_pointers_table(r, 1), 0);
    }
    ASSERT_EQ(brp_dump_area(first.get(), second.get(), dir.file("rootless.rules").c_str(), ORVO_SCRAMBLE_KEY), 0);
    const ToolResult made = tool({"mkdump", "rootless.rules", "rootless"});
    ASSERT_EQ(made.status, 0) << made.err;

    // The quick test succeeds on this image, so the failure of the full test below can come only
    // from its additional checks.
    expect_qtest_success("rootless");
    const ToolResult full = tool({"test", "rootless"});
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.out, "integrity test mmap rootless file... ");
    EXPECT_EQ(full.err, "[0140] Something wrong on restore pointer test\n");
}

// A dumpfile damaged in place (4 bytes overwritten) is answered by the
// runtime's bounds walk with a numbered message, by test and qtest alike,
// before anything follows an address read from it.
TEST(MkdumpDamage, TestAndQtestRefuseADamagedDumpfileWithANumberedMessage) {
    TempDir dir;
    std::filesystem::copy(EXAMPLES_DIR, dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    const auto tool = [&](const std::vector<std::string>& args) {
        return run_tool(MAKE_STORAGE_BIN, "make-storage", args, dir.path());
    };
    ASSERT_EQ(tool({"mkbin"}).status, 0);
    ASSERT_EQ(tool({"mkdump", ".rules", ".rulesdump"}).status, 0);
    const std::string sound = dir.read(".rulesdump");
    // Both offsets lie behind the 32 header bytes, at 68 and 4968 within the region, so the header
    // still fits the file and the damage has to be found in the content.
    for (const size_t at : {size_t{100}, size_t{5000}}) {
        // Keeps the overwrite inside the file, so its length stays the same; a longer file would
        // be refused for its size and the walk would not be tested.
        ASSERT_LT(at + 4, sound.size());
        std::string damaged = sound;
        // Read as a little-endian 32-bit number these bytes are 2147483647, far more than the
        // image's size as an offset or a count. The length is passed explicitly so that exactly
        // four bytes are put in.
        damaged.replace(at, 4, "\xff\xff\xff\x7f", 4);
        dir.write("damaged", damaged);
        for (const char* mode : {"test", "qtest"}) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(at));
            const ToolResult r = tool({mode, "damaged"});
            // Unlike a file that cannot be mapped, this one gives 255 and a message; unlike a
            // failed image test, stdout still gets its "fail".
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_EQ(r.out, tested(std::string(mode) == "test" ? "integrity" : "quick", "damaged", "fail"));
            EXPECT_EQ(r.err, "[0179] damaged is damaged: it refers outside itself or does not end\n");
        }
    }
}

}  // namespace
