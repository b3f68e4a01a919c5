// The image consistency test in process: each list check against the table
// its builder made, the table dump, and test_restore_data's steps on images
// built from a source directory and restored as the parent of mkbin
// restores them, with the sources changed after the build.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "binfile.h"
#include "build.h"
#include "dumper.h"
#include "func_classes.h"
#include "global_data.h"
#include "group.h"
#include "image_test.h"
#include "list_files.h"
#include "maps.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "raised.h"
#include "temp_dir.h"

namespace {

// The test reads fixed names in the working directory; this makes the
// source directory the working directory for a scope.
class InDir {
public:
    // The member initialiser runs before the body, so the old directory is captured before chdir
    // leaves it. With a null buffer and size 0, getcwd allocates the string itself and hands over
    // ownership.
    explicit InDir(const TempDir& dir) : old_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir.path().c_str()), 0); }
    // Objects die in reverse order, so an InDir declared after its TempDir returns to the old
    // directory while the temporary one still exists. Keep that order of declaration.
    ~InDir() {
        // old_ is null when getcwd failed. There is then no directory to return to, and the free
        // below does nothing.
        if (old_ != nullptr) {
            EXPECT_EQ(chdir(old_), 0);
        }
        std::free(old_);
    }
    // A copy would share old_, and the two destructors would free it twice.
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

private:
    // Owned here and released with free, because getcwd allocates it with malloc.
    char* old_;
};

// Deleter for a unique_ptr to void, which the default deleter cannot handle because delete needs a
// complete type.
struct Free {
    void operator()(void* p) const { std::free(p); }
};

// A heap region with a zeroed global data record in slot 0.
class Region : public TestRegion {
public:
    // The steps depend on each other: the record is allocated first, then a pointer table with one
    // slot is made, then the record goes into slot 0, where Restored looks for it after the round
    // trip. The default size is 4 << 20, or 4194304 bytes. The checks are EXPECT because the fatal
    // ASSERT forms cannot be used in a constructor.
    explicit Region(uint64_t size = 4u << 20) : TestRegion(size) {
        gd_ = static_cast<global_data_record*>(brp_calloc(get(), 1, GLOBAL_DATA_SIZE));
        EXPECT_NE(gd_, nullptr);
        EXPECT_EQ(brp_make_pointers_table(get(), 1), 0);
        brp_set_pointer_to_number(get(), 0, gd_);
    }
    // The record lives inside the region, so the pointer is valid no longer than this object.
    global_data_record* gd() const { return gd_; }

private:
    // Not owned: it points into the region held by the base class.
    global_data_record* gd_ = nullptr;
};

// Fills the record of r from the source files and expects an empty error text. The region must be
// fresh, as the tables are built into its zeroed record. The const reference does not protect the
// contents, since get() and gd() give writable pointers.
void build(const Region& r) {
    EXPECT_EQ(fill_params_list_full(SRC_RCE_PATTERNS, SRC_SUSPICIOUS_FILES, SRC_BLACK_URLS, SRC_PARAMS_PATTERNS,
                                    SRC_RULES_YAML, SRC_EXCLUDE_FILES, r.get(), r.gd())
                  .text,
              "");
}

// The sources of the directory built twice at two addresses, written as a
// binfile and read back, as mkbin does before its test.
class Restored {
public:
    // Both regions are local and end with the constructor, so what survives is the image read back
    // from RULES_RAW. The sources must be in dir before this runs; files rewritten afterwards
    // change what the test reads but not the image.
    explicit Restored(const TempDir& dir) {
        InDir in(dir);
        Region first, second;
        build(first);
        build(second);
        // Both builds read the same unchanged sources, so they hold the same content at different
        // addresses. The key given here must be the one given to the restore below.
        EXPECT_EQ(brp_dump_area(first.get(), second.get(), RULES_RAW, ORVO_SCRAMBLE_KEY), 0);
        image_.reset(brp_restore_dump(RULES_RAW, ORVO_SCRAMBLE_KEY));
        EXPECT_NE(image_, nullptr);
        // Slot 0 is where Region put the record. The lookup is skipped when the restore failed,
        // which leaves gd_ null for the callers' ASSERT_NE to stop on.
        if (image_ != nullptr) gd_ = static_cast<global_data_record*>(brp_get_pointer_with_number(image_.get(), 0));
        EXPECT_NE(gd_, nullptr);
    }
    void* image() const { return image_.get(); }
    global_data_record* gd() const { return gd_; }

private:
    // Owns the whole restored image. gd_ points into it, so neither pointer may outlive this
    // object.
    std::unique_ptr<void, Free> image_;
    global_data_record* gd_ = nullptr;
};

// The dump lines of a map, in its iteration order, as the test prints them.
std::string dump_of(map_record* m, bool numeric = false) {
    // The result is compared byte for byte with the text that raise_with_table_dump writes, so the
    // dashes, spaces and line ends here must follow that function exactly.
    std::string out;
    map_iter_t it = map_iter_();
    // A null key ends the walk, so an empty map gives an empty string.
    while (const char* key = map_next_(&m->base, &it)) {
        std::string value;
        if (numeric) {
            int32_t n;
            // Copying the bytes avoids reading an int32_t through a pointer that may not be
            // aligned for it.
            std::memcpy(&n, map_value_(&it), sizeof n);
            value = std::to_string(n);
        } else {
            // The value is read up to its terminating zero, so text must be stored with its
            // terminator counted in the size.
            value = static_cast<const char*>(map_value_(&it));
        }
        out += "Array --" + std::string(key) + "-- --> --" + value + "--\n";
    }
    return out;
}

// Sources on which every step has something to compare.
const char kRulesYaml[] = R"(preffix:
  - e: [system, exec]
  - i: [include]
  - f: [fopen, fwrite]
danger:
  - d: [exec]
writeloggers:
  - fwrite
  - fopen
signs: 7
groups:
  - exec: [e]
  - file: [f]
fp_rules:
  - fp_rule:
      fp_id: 1
      filename: a.php
      detection: "abc"
      check_right: "abcd"
      check_wrong: "xabc"
rules_group:
  - group:
      group_id: 1
      group_name: one
      enabled: yes
  - group:
      group_id: 2
      group_name: two
rules:
  - rule:
      id: 10
      detection: "r:e"
      funcname: "exec"
      group_id: 1
      action: LOG
  - rule:
      id: 20
      detection: "r:f"
      funcname: "fopen"
      group_id: 2
      action: BLOCK
)";

// Writes a set of sources that agree with each other: exec and fopen, named in the params list,
// both have a class in the default YAML. A test that takes fopen out of its class must also
// rewrite params_pattern_list, or the params check stops the run first.
void write_sources(const TempDir& dir, const std::string& rules_yaml = kRulesYaml) {
    dir.write("rules.yaml", rules_yaml);
    // Holds a plain entry, one with spaces and a carriage return around it, and an empty line, so
    // a full run also covers trimming and skipping.
    dir.write("black_urls_list", "evil.example\n  bad.test/x \r\n\n");
    dir.write("params_pattern_list", "exec: rce_patterns_list, log_check_list\nfopen: black_urls_list\n");
    dir.write("rce_patterns_list", "\ncmd|log|wget\\s\nphp|block|eval\\(\n");
    // The last entry ends in .tpl.php and is therefore covered by the entry before it; the first
    // has a comment after its name.
    dir.write("exclude_files_list", "cache/a.php # generated\n.tpl.php\nx/b.tpl.php\n");
}

// Runs the test in the directory; a difference is raised as its message.
void run_test(const TempDir& dir, void* image, void* region) {
    // Needed because the test opens its sources by fixed relative names. The old directory is
    // restored when this function returns normally.
    InDir in(dir);
    raise_if_failed(test_restore_data(image, region));
}

// Changes the first occurrence alone. A missing text fails the test, since otherwise a case would
// run on unchanged sources and prove nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Holds no state: each test makes its own directories, regions and images, so the tests can run in
// any order.
class ImageTest : public ::testing::Test {
protected:
};

// ---- list checks ---------------------------------------------------------

// A list file as it was when the table was built and as it is when tested;
// the expected standard error, empty for a pass.
struct ListCase {
    // Shown when the case fails, to tell the cases apart.
    const char* name;
    std::string built_from;
    std::string tested_with;
    std::string err;
};

// Builds the table from built_from with the list's own builder, rewrites
// the file and runs the check on it in a child.
template <class BuildAndCheck>
void run_list_cases(const char* file, const std::vector<ListCase>& cases, BuildAndCheck&& build_and_check) {
    // A new directory and region for each case keep one case's files and table entries out of the
    // next.
    for (const ListCase& c : cases) {
        TempDir dir;
        Region region;
        dir.write(file, c.built_from);
        InDir in(dir);
        // The build runs inside raised together with the check, so a message from the builder also
        // counts against the expected text. The rewrite is passed in as a function because the
        // callback has to place it between the two.
        EXPECT_EQ(raised([&] { build_and_check(region, [&] { dir.write(file, c.tested_with); }); }), c.err)
            << c.name;
    }
}

// 4091 letters and the four of ".php" make 4095, which with a terminating zero fills 4096 bytes.
const std::string kLong4095(4091, 'u');  // with ".php" a whole 4095-byte piece

TEST_F(ImageTest, BlackUrlList) {
    // The check looks up each line and then the same line with 1______1 appended, which must be
    // absent. In the stored probe case the line x is found, but x1______1 is found as well, which
    // gives 0133. In the white space case the table holds the name with its tab while the check
    // looks for evil.com without it, which gives 0132.
    const std::vector<ListCase> cases = {
        {"the builder's own file", "a\n  b.com \r\n   \n#c", "a\n  b.com \r\n   \n#c", ""},
        {"white space that the builder keeps", "x\n\tevil.com\n", "x\n\tevil.com\n",
         "[0132] Something wrong on finding of evil.com, filename: 'black_urls_list'\n"},
        {"a line added after the build", "a\n", "a\nnew.test\n",
         "[0132] Something wrong on finding of new.test, filename: 'black_urls_list'\n"},
        {"a stored probe", "x\nx1______1\n", "x\nx1______1\n",
         "[0133] Something wrong on finding of x1______1(should be absent), filename: 'black_urls_list'\n"},
        // The probe of a 4095-byte line does not fit a line buffer; cut to
        // one it would be the line itself.
        {"a line of a whole buffer", kLong4095 + ".php\n", kLong4095 + ".php\n", ""},
        {"a file removed after the build", "a\n", "", ""},
    };
    // The rewrite must come after the read and before the check. Any earlier and the table would
    // be built from the changed file, so no difference could show.
    run_list_cases("black_urls_list", cases, [](const Region& r, auto rewrite) {
        read_file_from_map("black_urls_list", &r.gd()->black_urls, r.get());
        rewrite();
        check_file("black_urls_list", &r.gd()->black_urls);
    });
}

TEST_F(ImageTest, ExcludeFileList) {
    // In the first case .php covers a/shell.php and c99.php, and README has no dot, so the check
    // must skip what the builder dropped or it would report 0130. The case built from an empty
    // file shows that an entry is reported as missing even when there is no set to search.
    const std::vector<ListCase> cases = {
        // Covered entries and entries without a dot are dropped on both sides.
        {"the builder's own file", "a/shell.php\n.php\nc99.php\nREADME\n # comment\n",
         "a/shell.php\n.php\nc99.php\nREADME\n # comment\n", ""},
        {"an entry added after the build", "a.php\n", "a.php\nnew.inc\n",
         "[0130] Something wrong on finding of new.inc\n"},
        {"no set at all", "", "a.php\n", "[0130] Something wrong on finding of a.php\n"},
        {"a stored probe", "a.php\na.php1______1\n", "a.php\na.php1______1\n",
         "[0131] Something wrong on finding of a.php1______1(should be absent)\n"},
        {"an entry of a whole buffer", kLong4095 + ".php\n", kLong4095 + ".php\n", ""},
    };
    run_list_cases("exclude_files_list", cases, [](const Region& r, auto rewrite) {
        read_rev_ordered_set_from_file("exclude_files_list", &r.gd()->exclude_files, r.get());
        rewrite();
        check_file_rev_ordered_set("exclude_files_list", &r.gd()->exclude_files);
        // The scratch list is left empty for the next reader.
        if (susp_list_head() != nullptr) std::exit(3);
    });
}

TEST_F(ImageTest, RcePatternList) {
    // A line has three parts split by bars: name, mode and pattern. The message repeats the line
    // as read, with its line end, and adds one more, so a tested line ending in a newline gives
    // two newlines and the unterminated x|block|a gives one. In the last case LOG was not stored
    // as the log mode, so a tested log disagrees with it.
    const std::vector<ListCase> cases = {
        {"the builder's own file", "\ncmd|log|a+\n  x|y|b\t\n\tphp|log|c\nx|y|(\n",
         "\ncmd|log|a+\n  x|y|b\t\n\tphp|log|c\nx|y|(\n", ""},
        // The builder takes the whole line as the pattern; the test wants a mode.
        {"no bar", "cat /etc/passwd\n", "cat /etc/passwd\n", "[0137] Something wrong on rce checking cat /etc/passwd\n\n"},
        {"one bar", "a|b\n", "a|b\n", "[0138] Something wrong on rce checking a|b\n\n"},
        {"a line added after the build", "x|log|a\n", "x|log|a\n  x|log|new\r\n",
         "[0139] Something wrong on rce checking   x|log|new\r\n\n"},
        {"another mode", "x|log|a\n", "x|block|a", "[0139] Something wrong on rce checking x|block|a\n"},
        {"log is exact", "x|LOG|a\n", "x|log|a\n", "[0139] Something wrong on rce checking x|log|a\n\n"},
    };
    run_list_cases("rce_patterns_list", cases, [](const Region& r, auto rewrite) {
        // This builder returns the head of its list instead of filling a field through a pointer,
        // so the result has to be stored before the check can use it.
        r.gd()->rce_patterns = read_file_from_storage("rce_patterns_list", r.get());
        rewrite();
        check_file_rce("rce_patterns_list", r.gd()->rce_patterns);
    });
}

TEST_F(ImageTest, ParamsList) {
    // The params builder adds flags to functions that already have a class, so the table needs
    // this small dictionary first. It puts exec and system under e, and fopen under f.
    const std::string dict = "preffix:\n  - e: [exec, system]\n  - f: [fopen]\n";
    // With two lines for exec, the flags of the second are kept, so the first line already
    // disagrees and gives 0135. A line that names no known list is passed over before its function
    // is looked up, which is why nosuch: other_list passes while nosuch: black_urls_list gives
    // 0134.
    const std::vector<ListCase> cases = {
        {"the builder's own file", "exec: rce_patterns_list, log_check_list\n  fopen:black_urls_list\nfoo: x\n",
         "exec: rce_patterns_list, log_check_list\n  fopen:black_urls_list\nfoo: x\n", ""},
        {"flags changed after the build", "exec: rce_patterns_list\n", "exec: black_urls_list\n",
         "[0135] Something wrong on params value checking exec\n"},
        // The builder keeps the last line's flags; every line is checked.
        {"two lines for one function", "exec: black_urls_list\nexec: rce_patterns_list\n",
         "exec: black_urls_list\nexec: rce_patterns_list\n", "[0135] Something wrong on params value checking exec\n"},
        // The builder ignores a function without a class.
        {"a function without a class", "nosuch: black_urls_list\n", "nosuch: black_urls_list\n",
         "[0134] Something wrong on params checking nosuch\n"},
        {"no known list checks nothing", "nosuch: other_list\n", "nosuch: other_list\nexec: x\nexec\n", ""},
    };
    run_list_cases("params_pattern_list", cases, [&dict](const Region& r, auto rewrite) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before make_transformators reads it.
        std::ofstream("rules.yaml") << dict;
        // Must run before read_file_params_from_map, which would otherwise find no function to
        // give flags to.
        make_transformators("rules.yaml", &r.gd()->func_dict, r.get(), 0);
        read_file_params_from_map("params_pattern_list", &r.gd()->func_dict, r.get());
        rewrite();
        check_file_param("params_pattern_list", &r.gd()->func_dict);
    });
}

TEST_F(ImageTest, OneParamsLine) {
    Region r;
    // Stores the text with its terminator, hence the length plus one. The ASSERT leaves just this
    // lambda, so a failed insert is recorded and the test goes on.
    const auto set = [&r](const char* name, const char* cls) {
        ASSERT_EQ(brp_map_set_(&r.gd()->func_dict.base, name, cls, static_cast<int32_t>(std::strlen(cls) + 1), r.get()),
                  0);
    };
    set("exec", "es<");
    set("system", "ed2");
    set("short", "m");
    struct Case {
        std::string line;
        // npos marks a case that passes the whole line; any other value is the length given to
        // check_param.
        size_t length;
        std::string err;
    };
    // An empty name before the colon is looked up like any other and reported as an empty name. In
    // the case of length 5 the check sees just "exec:", so the mismatching list after it goes
    // unnoticed.
    const std::vector<Case> cases = {
        {"exec: rce_patterns_list, log_check_list", std::string::npos, ""},
        {"  system:black_urls_list\r\n", std::string::npos, ""},
        {"exec:rce_patterns_list", std::string::npos, "[0135] Something wrong on params value checking exec\n"},
        {"nosuch: black_urls_list", std::string::npos, "[0134] Something wrong on params checking nosuch\n"},
        {":black_urls_list", std::string::npos, "[0134] Something wrong on params checking \n"},
        {"nosuch: unknown_list", std::string::npos, ""},
        {"exec", std::string::npos, ""},
        // A tab belongs to the token, so the list name is unknown.
        {"exec:\trce_patterns_list", std::string::npos, ""},
        // Only the given length is read: what is left names no list.
        {"exec: black_urls_list", 5, ""},
        // Too short to hold a flags digit.
        {"short: log_check_list", std::string::npos, "[0135] Something wrong on params value checking short\n"},
    };
    for (const Case& c : cases) {
        const size_t length = c.length == std::string::npos ? c.line.size() : c.length;
        EXPECT_EQ(raised([&] { (void)check_param(c.line.c_str(), length, &r.gd()->func_dict); }), c.err)
            << c.line;
    }
}

// ---- table dump ------------------------------------------------------------

TEST_F(ImageTest, TableDumpInIterationOrder) {
    Region r;
    map_record* text = &r.gd()->func_dict;
    map_record* numbers = &r.gd()->writeloggers;
    const char* names[] = {"system", "exec", "fopen", "include", "a", "zz"};
    // Both maps get the same names, one with text such as as0 for system and bs1 for exec, the
    // other with numbers from -3 to 2, so negative values and zero are printed too.
    for (size_t i = 0; i < std::size(names); ++i) {
        const std::string cls = std::string(1, static_cast<char>('a' + i)) + "s" + std::to_string(i);
        ASSERT_EQ(brp_map_set_(&text->base, names[i], cls.c_str(), static_cast<int32_t>(cls.size() + 1), r.get()), 0);
        // The cast comes before the subtraction because i is unsigned and 0 - 3 would wrap to a
        // huge value.
        const int32_t n = static_cast<int32_t>(i) - 3;
        ASSERT_EQ(brp_map_set_(&numbers->base, names[i], &n, sizeof n, r.get()), 0);
    }
    const std::string text_dump = dump_of(text);
    const std::string number_dump = dump_of(numbers, true);
    // These two lines pin the format of dump_of itself, which the comparisons below use as the
    // expected text. The value -3 between its two pairs of dashes reads ---3--.
    ASSERT_NE(text_dump.find("Array --exec-- --> --bs1--\n"), std::string::npos);
    ASSERT_NE(number_dump.find("Array --system-- --> ---3--\n"), std::string::npos);
    EXPECT_EQ(raised([&] { raise_with_table_dump("[0141] x\n", text, dump_values::text); }), "[0141] x\n" + text_dump);
    EXPECT_EQ(raised([&] { raise_with_table_dump("[0144] y\n", numbers, dump_values::int32); }), "[0144] y\n" + number_dump);
    // The label map was never filled, so the message stands alone with no table lines after it.
    EXPECT_EQ(raised([&] { raise_with_table_dump("[0142] z\n", &r.gd()->group_labels, dump_values::text); }), "[0142] z\n");
}

// ---- test_restore_data -----------------------------------------------------------

TEST_F(ImageTest, AnImageWithoutRootEndsBeforeAnyFileIsRead) {
    TempDir dir;
    // A source that every later step would refuse.
    dir.write("black_urls_list", "\tx\n");
    // Has a pointer table, but its slot is cleared again, so the lookup of the root finds null.
    Region no_slot;
    brp_set_pointer_to_number(no_slot.get(), 0, nullptr);
    // A bare TestRegion never gets a pointer table, unlike Region, so there is no slot to look in.
    const TestRegion no_table(4096);
    ASSERT_EQ(brp_get_region_size(no_table.get()), 4096u) << "the region is initialised";
    // Each kind of image runs with itself as the region and with none. Every run must stop at
    // 0140, so the root is tested before the region argument matters.
    for (void* image : {no_slot.get(), no_table.get(), static_cast<void*>(nullptr)}) {
        for (void* region : {image, static_cast<void*>(nullptr)}) {
            EXPECT_EQ(raised([&] { run_test(dir, image, region); }), "[0140] Something wrong on restore pointer test\n");
        }
    }
}

TEST_F(ImageTest, AnImagePassesAgainstItsOwnSourcesWithAndWithoutRegion) {
    TempDir dir;
    write_sources(dir);
    // Built after the sources are written and with no change in between, so any message from the
    // runs below would be a false alarm.
    Restored restored(dir);
    ASSERT_NE(restored.gd(), nullptr);
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), restored.image()); }), "");
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), nullptr); }), "");
}

TEST_F(ImageTest, ListFilesAreComparedInBothModes) {
    struct Case {
        const char* file;
        const char* content;
        const char* err;
    };
    // Each case spoils one file and leaves the others as built, so the first difference the run
    // meets is the one expected. For example, exec was built with two lists, and naming one of
    // them changes its flags.
    const std::vector<Case> cases = {
        {"exclude_files_list", "other.php\n", "[0130] Something wrong on finding of other.php\n"},
        {"black_urls_list", "evil.example\n\tother.example\n",
         "[0132] Something wrong on finding of other.example, filename: 'black_urls_list'\n"},
        {"params_pattern_list", "exec: rce_patterns_list\n", "[0135] Something wrong on params value checking exec\n"},
        {"rce_patterns_list", "cmd|log|wget\\s\nphp|block\n", "[0138] Something wrong on rce checking php|block\n\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_sources(dir);
        Restored restored(dir);
        ASSERT_NE(restored.gd(), nullptr);
        // Written after the image is built, so the image keeps the old content and the test reads
        // the new.
        dir.write(c.file, c.content);
        // The list files are read whether or not a region is given, so both runs must end with the
        // same message.
        for (void* region : {restored.image(), static_cast<void*>(nullptr)}) {
            EXPECT_EQ(raised([&] { run_test(dir, restored.image(), region); }), c.err)
                << c.file;
        }
    }
}

TEST_F(ImageTest, YamlTablesAreComparedOnlyWithARegion) {
    struct Case {
        const char* name;
        std::string from, to;
        std::string message;
        // The table dumped after the message, if any.
        map_record* (*dumped)(global_data_record*);
        // Selects how dump_of reads the values: writeloggers holds int32_t numbers, the other
        // dumped tables hold text.
        bool numeric;
    };
    // Captures nothing, so it converts to the plain function pointer that Case stores.
    const auto func_dict = [](global_data_record* gd) { return &gd->func_dict; };
    // Each edit makes the YAML disagree with the built table in one place. The class letter case
    // lists exec again under x while the image keeps it under e. The writelogger case adds exec,
    // which the image's table does not hold. The fp sample case shortens check_right to ab, which
    // the detection abc can no longer match.
    const std::vector<Case> cases = {
        {"a class letter", "  - i: [include]\n", "  - i: [include]\n  - x: [exec]\n",
         "[0141] Something wrong in STRING PREPARE\n", func_dict, false},
        {"a group label", "  - exec: [e]\n", "  - other: [e]\n", "[0142] Something wrong in STRING PREPARE\n",
         [](global_data_record* gd) { return &gd->group_labels; }, false},
        {"a danger mark", "  - d: [exec]\n", "  - d: [exec, fopen]\n",
         "[0143] Something wrong in STRING DANGER PREPARE\n", func_dict, false},
        {"a writelogger", "  - fopen\n", "  - fopen\n  - exec\n", "[0144] Something wrong in WRITELOGGERS PREPARE\n",
         [](global_data_record* gd) { return &gd->writeloggers; }, true},
        {"the signs", "signs: 7\n", "signs: 8\n", "[0190] Something wrong in signs\n", nullptr, false},
        {"an fp sample", "check_right: \"abcd\"", "check_right: \"ab\"",
         "[0105] Something wrong with yaml generator check. Can't find info for abc:        ab\n", nullptr, false},
        {"the rules file is gone", "", "", "[0085] Failed to open file! rules.yaml: No such file or directory\n", nullptr,
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_sources(dir);
        Restored restored(dir);
        ASSERT_NE(restored.gd(), nullptr);
        // An empty from marks the case that deletes rules.yaml instead of editing it.
        if (c.from.empty()) {
            std::filesystem::remove(dir.file("rules.yaml"));
        } else {
            dir.write("rules.yaml", replaced(kRulesYaml, c.from, c.to));
        }
        std::string err = c.message;
        // The expected table comes from the restored image, not from the edited YAML, because the
        // image's table is the one dumped.
        if (c.dumped != nullptr) err += dump_of(c.dumped(restored.gd()), c.numeric);
        EXPECT_EQ(raised([&] { run_test(dir, restored.image(), restored.image()); }), err)
            << c.name;
        // Without a region the first reader of rules.yaml is the rules pass.
        if (c.from.empty()) {
            // The number tells the two readers apart: 0085 comes from the table comparison that
            // needs a region, 0029 from the rules pass that runs without one.
            EXPECT_EQ(raised([&] { run_test(dir, restored.image(), nullptr); }),
                      "[0029] Failed to open file! rules.yaml: No such file or directory\n");
        } else {
            // The edited YAML is still read here, but the tables it disagrees with are not
            // compared, so the run ends without a message.
            EXPECT_EQ(raised([&] { run_test(dir, restored.image(), nullptr); }), "") << c.name;
        }
    }
}

TEST_F(ImageTest, ANameUnderTwoClassLettersBuildsWithTheFirstAndFailsTheTest) {
    TempDir dir;
    // exec is now listed under e and again under i. The kept value ed< has e from the first
    // listing, d from the danger section and < for the two lists that the params file gives exec.
    write_sources(dir, replaced(kRulesYaml, "  - i: [include]\n", "  - i: [include, exec]\n"));
    Restored restored(dir);
    ASSERT_NE(restored.gd(), nullptr);
    // The builder: the first key's class, as for any name listed twice.
    EXPECT_STREQ(static_cast<const char*>(map_get_(&restored.gd()->func_dict.base, "exec")), "ed<");
    // The test: the second listing disagrees with the class kept.
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), restored.image()); }), "[0141] Something wrong in STRING PREPARE\n" + dump_of(&restored.gd()->func_dict));
    // Without a region the class listings are not compared, so the double name passes.
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), nullptr); }), "");
}

TEST_F(ImageTest, TheThreeRequiredFunctionsInTheirOrder) {
    struct Case {
        const char* preffix;
        const char* err;
    };
    // The names looked for are system, include and fopen. The first case lacks both system and
    // fopen and must report 0145, which shows that system is looked up first; the other two lack
    // one name each.
    const std::vector<Case> cases = {
        {"  - e: [exec]\n  - i: [include]\n  - f: [fwrite]\n", "[0145] Something wrong in STRING PREPARE_exec\n"},
        {"  - e: [system, exec]\n  - f: [fopen, fwrite]\n", "[0146] Something wrong in STRING PREPARE_url\n"},
        {"  - e: [system, exec]\n  - i: [include]\n  - f: [fwrite]\n", "[0147] Something wrong in STRING PREPARE_file\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The image is built from this same YAML, so the table comparisons agree and the missing
        // name is left for the required function check to find.
        write_sources(dir, replaced(kRulesYaml, "  - e: [system, exec]\n  - i: [include]\n  - f: [fopen, fwrite]\n",
                                    c.preffix));
        // The params list names only functions that still have a class.
        dir.write("params_pattern_list", "exec: rce_patterns_list, log_check_list\n");
        Restored restored(dir);
        ASSERT_NE(restored.gd(), nullptr);
        const std::string err = c.err + dump_of(&restored.gd()->func_dict);
        // The required functions are looked up in the image itself, so the result does not depend
        // on the region.
        for (void* region : {restored.image(), static_cast<void*>(nullptr)}) {
            EXPECT_EQ(raised([&] { run_test(dir, restored.image(), region); }), err)
                << c.err;
        }
    }
}

TEST_F(ImageTest, EnvTableAndGroupLinksInBothModes) {
    TempDir dir;
    write_sources(dir);
    struct Case {
        const char* name;
        void (*damage)(global_data_record*);
        const char* err;
    };
    // Static, so the text outlives the damage function that stores its address, and a lambda
    // without captures may still name it.
    static const char kOther[] = "OTHER";
    // Slot 154 belongs to REQUEST_METHOD. The group cases rely on list order: the head of groups
    // is group 1, which holds the link to rule 10, and the next one is group 2. Clearing the
    // head's links leaves rule 10 in no group, which gives 0129.
    const std::vector<Case> cases = {
        {"a slot with another text",
         [](global_data_record* gd) {
             const char* p = kOther;
             // Copies the pointer, not the characters, so the slot now refers to kOther.
             std::memcpy(&gd->env_table[154], &p, sizeof p);
         },
         "[0121] Something wrong on env table test wrong value REQUEST_METHOD=>OTHER\n"},
        {"an empty slot", [](global_data_record* gd) { std::memset(&gd->env_table[154], 0, sizeof(char*)); },
         "[0120] Something wrong on env table test can't find REQUEST_METHOD\n"},
        {"a rule linked into no group",
         [](global_data_record* gd) { static_cast<group_record*>(gd->groups)->rule_links = nullptr; },
         "[0129] Something wrong in rule id 10 and group 1 does not exists\n"},
        {"a rule linked into another group too",
         [](global_data_record* gd) {
             // Group 2's link to rule 20 now names rule 10.
             static_cast<group_record*>(gd->groups)->next->rule_links->rule = static_cast<rule_record*>(gd->rules);
         },
         "[0128] Something wrong in rule id 10 and group. Should be in 1 but it is in 2\n"},
    };
    for (const Case& c : cases) {
        // A new image for each case, because the damage is written into it and would otherwise
        // carry over to the next case. The sources stay the same throughout.
        Restored restored(dir);
        ASSERT_NE(restored.gd(), nullptr);
        c.damage(restored.gd());
        for (void* region : {restored.image(), static_cast<void*>(nullptr)}) {
            EXPECT_EQ(raised([&] { run_test(dir, restored.image(), region); }), c.err)
                << c.name;
        }
    }
}

TEST_F(ImageTest, ListsComeBeforeYamlTablesAndTablesBeforeRequiredFunctions) {
    TempDir dir;
    // Leaves fopen without a class, so this image would fail the required function check with 0147
    // if nothing stopped the run earlier.
    write_sources(dir, replaced(kRulesYaml, "[fopen, fwrite]", "[fwrite]"));
    // The default params list names fopen, which has no class here; left in place, it would end
    // each run with 0134 before the steps under test.
    dir.write("params_pattern_list", "");
    Restored restored(dir);
    ASSERT_NE(restored.gd(), nullptr);
    // fopen is missing from the image; the changed class letter is found first.
    dir.write("rules.yaml", replaced(replaced(kRulesYaml, "[fopen, fwrite]", "[fwrite]"), "- i: [include]", "- j: [include]"));
    // Two differences exist at this point, the letter j and the missing fopen. Getting 0141 and
    // not 0147 shows that the tables are compared first.
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), restored.image()); }), "[0141] Something wrong in STRING PREPARE\n" + dump_of(&restored.gd()->func_dict));
    // A list difference is found before either.
    dir.write("black_urls_list", "new.example\n");
    // Now three differences exist at once, as the YAML is still changed. The list message wins,
    // which completes the order: list files, YAML tables, required functions.
    EXPECT_EQ(raised([&] { run_test(dir, restored.image(), restored.image()); }), "[0132] Something wrong on finding of new.example, filename: 'black_urls_list'\n");
}

}  // namespace
