// The make-storage binary end to end: dispatch, usage text and the mkbin
// publishing path with its failure messages.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binfile_decoder.h"
#include "sources.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// Builds the expected usage text by putting n in place of each %s, so one template serves whatever
// name the tool was started under. The text has to match byte for byte, the spelling of its words
// and the missing newline at its end included.
std::string usage(const std::string& n) {
    std::string text = "Usage:\n  %s mkbin\n\tcreate .rules file from sources\n  %s mkdump binfile dumpfile\n"
                       "\tcreate dump for mmap from the preivous step .rules file\n  %s qtest dumpfile\n"
                       "\tdumpfile quicktest\n  %s test dumpfile\n\tdumpfile more thourough integrity test\n"
                       "  %s rwldump rules_whitelist_file\n\tdump rules whitelist file (v3, v4) content as yaml\n"
                       "  %s mksbins rulesfile\n       create per script rules files";
    // The search restarts at the front after each replacement and ends when no %s is left, so n
    // itself must not contain "%s".
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, n);
    return text;
}

// Sorted because directory_iterator gives entries in no specified order, while the callers compare
// with a fixed list. Subdirectories are listed by name but not entered.
std::vector<std::string> listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MakeStorageDispatch, UsageTextForEveryUnmatchedCall) {
    // Besides unknown words, these are known commands short of an argument (mkdump has one of its
    // two), a command in the wrong case and an empty word.
    const std::vector<std::vector<std::string>> calls = {
        {}, {"unknown"}, {"mkdump", "a"}, {"qtest"}, {"test"}, {"rwldump"}, {"mksbins"}, {"MKBIN"}, {""},
    };
    for (const auto& args : calls) {
        TempDir dir;
        // The usage text is expected to show only what follows the last slash: "/opt/some
        // where/ms-tool" gives "ms-tool", and the space in the directory name must not cut it.
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "/opt/some where/ms-tool", args, dir.path());
        const std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_EQ(r.out, usage("ms-tool")) << shown;
        EXPECT_EQ(r.err, "") << shown;
        EXPECT_TRUE(listing(dir).empty()) << shown << ": the usage text writes no file";
    }
}

TEST(MakeStorageMkbin, PublishesRulesWithMode0644AndNoRawFile) {
    TempDir dir;
    write_minimal_sources(dir);
    // Extra words after the command are ignored.
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin", "extra", "words"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The exact list also proves that no .rules.raw stays behind next to the source and the image.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{".rules", "rules.yaml"}));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(".rules").c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so one of those being
    // set would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(MakeStorageMkbin, PublishedImageDecodesAsARegionWithTheRecordInSlotZero) {
    using namespace binfile_decoder;
    TempDir dir;
    write_minimal_sources(dir);
    ASSERT_EQ(run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path()).status, 0);
    const std::string raw = dir.read(".rules");
    Decoded d;
    ASSERT_TRUE(decode_binfile(std::vector<uint8_t>(raw.begin(), raw.end()), &d));
    // rover, pointers table address and slot 0 at least
    ASSERT_GE(d.records.size(), 3u);
    // Any record tells where the writer's region began.
    const uintptr_t base = get64(&d.plain[d.records[0].position]) - d.records[0].target;
    EXPECT_TRUE(check_region_layout(d.plain, base));

    // Words in the image are addresses from the writer's process. Subtracting base turns them into
    // offsets that can index d.plain.
    const uint64_t table = get64(&d.plain[24]) - base;
    EXPECT_EQ(get64(&d.plain[48]), 1u) << "one pointers-table slot";
    const uint64_t root = get64(&d.plain[table]) - base;
    EXPECT_EQ(root, 67u) << "the record is the first allocation";
    // With root at 67, the mark is byte 66 and the chunk size is the eight bytes from 58 to 65.
    EXPECT_EQ(d.plain[root - 1], 'U');
    EXPECT_EQ(get64(&d.plain[root - 9]), 2392u) << "chunk size of the global data record";
    // A correct address in the slot is not enough: without a relocation record for it, a region
    // restored elsewhere would keep the writer's address there.
    bool slot_relocated = false;
    for (const Record& r : d.records) slot_relocated |= r.position == table && r.target == root;
    EXPECT_TRUE(slot_relocated);
}

// One way for mkbin to fail, with the exact output expected on each stream. The name becomes part
// of the test name, so it must be unique and hold only letters, digits or underscores.
struct FailureCase {
    const char* name;
    std::string fault;       // ORVO_FAULT of the test build, or empty
    bool raw_is_directory;   // make ".rules.raw" impossible to create
    bool rules_is_directory; // make the final rename impossible
    std::string out, err;
};

class MakeStorageMkbinFailure : public ::testing::TestWithParam<FailureCase> {};

// Sets up the obstacle or the fault switch of one case, runs the fault build and compares status
// and both streams.
TEST_P(MakeStorageMkbinFailure, EndsWithItsMessageAndKeepsTheOlderImage) {
    const FailureCase& c = GetParam();
    TempDir dir;
    write_minimal_sources(dir);
    // A plain file cannot be renamed over a directory, which gives the errno 21 of the RenameFails
    // case.
    if (c.rules_is_directory) {
        std::filesystem::create_directory(dir.file(".rules"));
        dir.write(".rules/keep", "x");
    } else {
        dir.write(".rules", "older image");
    }
    if (c.raw_is_directory) std::filesystem::create_directory(dir.file(".rules.raw"));
    std::vector<std::string> env;
    // Without a fault the variable is not passed at all, rather than passed empty.
    if (!c.fault.empty()) env.push_back("ORVO_FAULT=" + c.fault);
    const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkbin"}, dir.path(), env);
    // The tool's status is the same for each case; the child's signal 9 or exit code 3 shows only
    // in the message.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Where .rules is a directory there is no older image to read back.
    if (!c.rules_is_directory) {
        EXPECT_EQ(dir.read(".rules"), "older image");
    }
}

// Messages about how the child ended are expected on standard output, the others on standard
// error. Both killed cases expect the same line, whether the child dies at its start or after
// writing.
INSTANTIATE_TEST_SUITE_P(
    Messages, MakeStorageMkbinFailure,
    ::testing::Values(
        FailureCase{"ChildKilled", "child-start", false, false, "[0158] Child terminated abnormally, signal 9\n", ""},
        FailureCase{"ChildKilledAfterWriting", "child-written", false, false,
                    "[0158] Child terminated abnormally, signal 9\n", ""},
        FailureCase{"ChildExitCode", "child-exit", false, false, "[0157] Child exited with code 3\n", ""},
        FailureCase{"RawCannotBeCreated", "", true, false, "",
                    "[0156] Something wrong on bin creation\n"},
        FailureCase{"RawDoesNotRestore", "raw-truncate", false, false, "", "[0159] Something wrong on restore test\n"},
        FailureCase{"RenameFails", "", false, true, "",
                    "[0202] Can't rename .rules.raw to .rules (Errno:21, Is a directory)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Backs up the failure cases above: since this build publishes normally by itself, their failures
// come from the switch or the blocked path.
TEST(MakeStorageMkbin, PublishedBuildOfTheFaultBuildMatchesWithoutFaults) {
    // The test build behaves as the published one when no switch is set.
    TempDir dir;
    write_minimal_sources(dir);
    const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkbin"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(dir.exists(".rules"));
    EXPECT_FALSE(dir.exists(".rules.raw"));
}

}  // namespace
