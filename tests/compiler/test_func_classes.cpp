// The readers of the preffix, danger, writeloggers and signs sections, and
// the old-form tables, in build and in test mode.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "func_classes.h"
#include "func_id_table.h"
#include "global_data.h"
#include "maps.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "raised.h"
#include "temp_dir.h"

// Parser initialisation fails only when libyaml cannot allocate. libyaml
// allocates through its exported yaml_malloc, which this program supplies
// in its place, so that a test can make the allocation fail.
namespace {
// Set only inside death-test statements, which run in a child process, so the flag stays false in
// the parent and needs no reset between cases.
bool g_yaml_out_of_memory = false;
}
// C linkage and default visibility let libyaml's own calls bind to this definition when the
// library is loaded dynamically; a hidden or mangled symbol would leave the real allocator in use
// and the forced failure would not happen.
extern "C" __attribute__((visibility("default"))) void* yaml_malloc(size_t size) {
    if (g_yaml_out_of_memory) return nullptr;
    // malloc(0) may return null, which libyaml would take for a failed allocation, so a zero size
    // is raised to one byte.
    return std::malloc(size != 0 ? size : 1);
}

namespace {

using Strings = std::map<std::string, std::string>;
using Ints = std::map<std::string, int32_t>;

// A region in a heap block of its own, with a zeroed global data record in
// slot 0 of its pointers table, as the tool sets it up.
class Image : public TestRegion {
public:
    // The record is allocated before the pointers table, and two images of one size go through the
    // same steps. Their blocks therefore sit at the same offsets, which Restored and the
    // Repeatable test depend on when they compare two regions.
    explicit Image(uint64_t size = 1u << 20) : TestRegion(size) {
        gd_ = static_cast<global_data_record*>(brp_calloc(region(), 1, GLOBAL_DATA_SIZE));
        EXPECT_NE(gd_, nullptr);
        EXPECT_EQ(brp_make_pointers_table(region(), 1), 0);
        // Slot 0 is the number under which Restored looks up the record after the region has been
        // written out and read back.
        brp_set_pointer_to_number(region(), 0, gd_);
    }
    // Const applies to the wrapper and not to the memory behind it, so functions that take a const
    // Image can still build tables in the region.
    void* region() const { return get(); }
    global_data_record* gd() const { return gd_; }

private:
    global_data_record* gd_ = nullptr;
};

// The builders of this file, in the order of the full build.
void build_tables(const std::string& yaml, const Image& image) {
    // The order matters for the shared func_dict: make_danger marks class strings that
    // make_transformators has stored, and make_old_format derives old_convert from the same
    // dictionary. The writeloggers and signs readers fill fields of their own. The checks are
    // EXPECT, so a failing builder is reported and the later ones still run.
    global_data_record* gd = image.gd();
    const char* path = yaml.c_str();
    EXPECT_EQ(make_transformators(path, &gd->func_dict, image.region(), 0), 0);
    EXPECT_EQ(make_danger(path, &gd->func_dict, image.region(), 0), 0);
    make_old_format(&gd->old_format, &gd->old_convert, &gd->func_dict, image.region());
    EXPECT_EQ(make_writeloggers(path, &gd->writeloggers, image.region(), 0), 0);
    EXPECT_EQ(make_signs(path, &gd->signs, image.region(), 0), 0);
}

// Entries in the map's own iteration order are compared as a sorted map;
// tests that care about the order walk the map themselves.
Strings strings_of(map_record* m) {
    // Copies each value as a zero-terminated string, so it suits func_dict and old_convert but not
    // the integer tables. A map without entries gives an empty result, which the cases expecting
    // {} rely on.
    Strings out;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&m->base, &it)) {
        out[key] = static_cast<const char*>(map_value_(&it));
    }
    return out;
}

Ints ints_of(map_record* m) {
    Ints out;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&m->base, &it)) {
        int32_t v;
        // The value is copied out as bytes, so nothing is assumed about the alignment of the value
        // inside its node.
        std::memcpy(&v, map_value_(&it), sizeof v);
        out[key] = v;
    }
    return out;
}

int64_t signs_of(const global_data_record* gd) {
    int64_t v;
    // Reading by offset and memcpy makes the result independent of the field's declared type and
    // alignment.
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(gd) + offsetof(global_data_record, signs), sizeof v);
    return v;
}

int32_t staged_int(const map_record* m) {
    // Reads the slot in the map record itself, not an entry. In a zeroed record that got no store
    // it gives 0.
    int32_t v;
    std::memcpy(&v, m->value, sizeof v);
    return v;
}

// Builds the tables twice at two addresses, writes the binfile and reads it
// back as the parent of mkbin does.
class Restored {
public:
    Restored(const TempDir& dir, const std::string& yaml) {
        // Both images have to be alive at the same time: if the first were gone, the second could
        // get the same heap block and the two builds would hold equal addresses. The yaml argument
        // is the path of the file, not its text.
        Image first, second;
        build_tables(yaml, first);
        build_tables(yaml, second);
        const std::string raw = dir.file(".rules.raw");
        EXPECT_EQ(brp_dump_area(first.region(), second.region(), raw.c_str(), ORVO_SCRAMBLE_KEY), 0);
        image_.reset(brp_restore_dump(raw.c_str(), ORVO_SCRAMBLE_KEY));
        EXPECT_NE(image_, nullptr);
        // The record is found through slot 0 of the restored copy. The pointers of first and
        // second are of no use here, as both regions go away at the end of the constructor.
        if (image_ != nullptr) gd_ = static_cast<global_data_record*>(brp_get_pointer_with_number(image_.get(), 0));
        EXPECT_NE(gd_, nullptr);
    }
    global_data_record* gd() const { return gd_; }
    void* image() const { return image_.get(); }

private:
    struct Free {
        // The restored image is released with free, so this holder fits only a block that came
        // from the malloc family.
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<void, Free> image_;
    global_data_record* gd_ = nullptr;
};

std::string write_yaml(const TempDir& dir, const std::string& content, const std::string& name = "rules.yaml") {
    // Writes the text under the given name and returns the full path. Tests that need two sources
    // at once pass different names, since both would otherwise go to rules.yaml.
    dir.write(name, content);
    return dir.file(name);
}

// ---- preffix -----------------------------------------------------------------

struct DictCase {
    const char* name;
    const char* yaml;
    // Maps a function name to its class string, which is the section key followed by s0: key a
    // gives as0 and key bcd gives bcds0.
    Strings dict;
};

// The section counter decides where a section ends; a section that stays
// open reads the keys that follow as class letters.
const std::vector<DictCase> kPreffixShapes = {
    {"one name in a block sequence closes at the end of the mapping",
     "preffix:\n  a:\n    - system\ntail:\n  - fopen\n",
     {{"system", "as0"}}},
    {"two names leave the section open for the next key",
     "preffix:\n  a:\n    - system\n    - exec\ndanger:\n  - fopen\n  - system\n",
     {{"system", "as0"}, {"exec", "as0"}, {"fopen", "dangers0"}}},
    {"a block sequence of one-key mappings with flow sequences closes",
     "preffix:\n  - a: [system, exec]\n  - b: [fopen]\nother:\n  - mail\n",
     {{"system", "as0"}, {"exec", "as0"}, {"fopen", "bs0"}}},
    {"a flow sequence right after the key takes the class preffix",
     "preffix: [system]\nb:\n  - exec\n",
     {{"system", "preffixs0"}, {"exec", "bs0"}}},
    {"a mapping of flow sequences never closes (the count goes below 0)",
     "preffix:\n  a: [system]\n  b: [exec]\ntail: [fopen]\n",
     {{"system", "as0"}, {"exec", "bs0"}, {"fopen", "tails0"}}},
    {"indentless sequences count entries but no ends",
     "preffix:\n  a:\n  - system\n  - exec\n  b:\n  - fopen\ntail:\n  - mail\n",
     {{"system", "as0"}, {"exec", "as0"}, {"fopen", "bs0"}, {"mail", "tails0"}}},
    {"the first key that lists a name wins",
     "preffix:\n  a:\n    - system\n  b:\n    - system\n    - exec\n",
     {{"system", "as0"}, {"exec", "bs0"}}},
    {"an empty key gives no class strings",
     "preffix:\n  \"\":\n    - system\n  a:\n    - exec\n",
     {{"exec", "as0"}}},
    {"preffix as a value opens nothing",
     "name: preffix\nlist:\n  - system\n",
     {}},
    {"a nested key preffix opens the section again after it closed",
     "preffix:\n  a:\n    - system\ngroups:\n  preffix:\n    b:\n      - exec\n      - mail\n  c:\n    - fopen\n",
     {{"system", "as0"}, {"exec", "bs0"}, {"mail", "bs0"}, {"fopen", "cs0"}}},
    {"a name holding a zero byte is cut there",
     "preffix:\n  a:\n    - \"sys\\0tem\"\n",
     {{"sys", "as0"}}},
    {"no preffix section", "rules:\n  - id: 1\n", {}},
};

// Every shape gets a fresh image, and the whole dictionary is compared, so a name too many fails
// as well as a missing one. In the second shape the section is still open at the danger key: fopen
// gets dangers0, while system, listed there again, keeps as0.
TEST(Preffix, SectionShapesGiveTheseClassStrings) {
    for (const auto& c : kPreffixShapes) {
        TempDir dir;
        Image image;
        const std::string path = write_yaml(dir, c.yaml);
        EXPECT_EQ(make_transformators(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0) << c.name;
        EXPECT_EQ(strings_of(&image.gd()->func_dict), c.dict) << c.name;
    }
}

TEST(Preffix, ClassStringsAreStoredWithTheirZero) {
    TempDir dir;
    Image image;
    const std::string path = write_yaml(dir, "preffix:\n  - a: [system]\n  - bcd: [exec]\n");
    ASSERT_EQ(make_transformators(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0);
    // The node's block holds the header, the key area and the value; the
    // chunk header in front of it tells how much was asked for.
    for (const auto& [name, value_size] : std::vector<std::pair<std::string, uint64_t>>{{"system", 4}, {"exec", 6}}) {
        // The call gives the place where the node's address is kept, so the address itself is
        // copied out in a second step.
        map_node** ref = brp_map_getref(&image.gd()->func_dict.base, name.c_str(), image.region());
        ASSERT_NE(ref, nullptr) << name;
        map_node* node;
        std::memcpy(&node, ref, sizeof node);
        brp_chunk_header header;
        // The chunk header lies directly in front of the block handed out, so stepping back by its
        // size from the node reaches it.
        std::memcpy(&header, reinterpret_cast<uint8_t*>(node) - BRP_CHUNK_HEADER_SIZE, sizeof header);
        const uint64_t asked = header.size;
        // The key with its zero is rounded up to a multiple of 8. For system that is 7 rounded to
        // 8, plus 4 for the value, so 12 bytes after the node header; for exec it is 5 rounded to
        // 8, plus 6, so 14. A value stored without its zero would make the sum one less.
        EXPECT_EQ(asked, sizeof(map_node) + ((name.size() + 1 + 7) & ~size_t{7}) + value_size) << name;
    }
}

TEST(Preffix, LongKeysAreCutTo4095Bytes) {
    TempDir dir;
    Image image;
    const std::string key(5000, 'k');
    // An explicit key: an implicit one ends at 1024 characters.
    const std::string path = write_yaml(dir, "preffix:\n  ? " + key + "\n  :\n    - system\n");
    ASSERT_EQ(make_transformators(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0);
    // The cut applies to the key and not to the finished string: 4095 of the 5000 letters remain
    // and s0 is added after them, which makes 4097 characters.
    EXPECT_EQ(strings_of(&image.gd()->func_dict), (Strings{{"system", std::string(4095, 'k') + "s0"}}));
}

// ---- danger ------------------------------------------------------------------

const char kTwoClasses[] = "preffix:\n  - a: [system, exec]\n  - b: [fopen, mail]\n";

// The mark replaces the second character, so as0 becomes ad0 and bs0 becomes bd0. In the first
// case the section is still open at funcs: mail, so mail is marked too, while nosuch is not added
// to the dictionary. In the second case the end of the mapping closes the section first and mail
// keeps bs0.
TEST(Danger, MarksByte1OfListedNames) {
    const std::vector<DictCase> cases = {
        {"a danger sequence stays open and marks later values that name functions",
         "danger:\n  - exec\n  - nosuch\nrules:\n  - id: 1\n    funcs: mail\n",
         {{"system", "as0"}, {"exec", "ad0"}, {"fopen", "bs0"}, {"mail", "bd0"}}},
        {"a danger mapping closes at its end",
         "danger:\n  list:\n    - exec\nrules:\n  - funcs: mail\n",
         {{"system", "as0"}, {"exec", "ad0"}, {"fopen", "bs0"}, {"mail", "bs0"}}},
        {"no danger section", "rules:\n  - funcs: mail\n",
         {{"system", "as0"}, {"exec", "as0"}, {"fopen", "bs0"}, {"mail", "bs0"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Image image;
        // The two-class text comes first and closes its own section, being a block sequence of
        // one-key mappings. The danger key after it is therefore not taken for a class letter, and
        // the four names start out with the same classes in all cases.
        const std::string path = write_yaml(dir, std::string(kTwoClasses) + c.yaml);
        // ASSERT rather than EXPECT, because make_danger has nothing to mark when the dictionary
        // was not built.
        ASSERT_EQ(make_transformators(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0) << c.name;
        EXPECT_EQ(make_danger(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0) << c.name;
        EXPECT_EQ(strings_of(&image.gd()->func_dict), c.dict) << c.name;
    }
}

TEST(Danger, MarkOverwritesALongClassKeyInPlace) {
    TempDir dir;
    Image image;
    // The open preffix section takes "danger" as a class key, but system
    // keeps its first class string, which danger then marks at byte 1.
    const std::string path = write_yaml(dir, "preffix: [system]\ndanger:\n  - system\n");
    ASSERT_EQ(make_transformators(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0);
    ASSERT_EQ(make_danger(path.c_str(), &image.gd()->func_dict, image.region(), 0), 0);
    // The stored string is preffixs0; its byte 1, the r, becomes d and the rest stays as it was. A
    // mark that cut or rebuilt the string would show here, which a one-letter class could not
    // reveal.
    EXPECT_EQ(strings_of(&image.gd()->func_dict), (Strings{{"system", "pdeffixs0"}}));
}

// ---- writeloggers and signs --------------------------------------------------

TEST(Writeloggers, EveryBlockEndClosesTheSection) {
    struct Case {
        const char* name;
        const char* yaml;
        // Order and repeats do not matter here, as the names become the keys of a sorted map. In
        // the flow-sequence case no block end comes before the signs value, so 5 is collected as a
        // name; in the block-sequence case the end of the list closes the section before it.
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {"block sequence, a repeated name once", "writeloggers:\n  - fwrite\n  - fopen\n  - fwrite\nsigns: 5\n",
         {"fwrite", "fopen"}},
        {"a flow sequence runs on to the next value", "writeloggers: [fwrite, fopen]\nsigns: 5\n",
         {"fwrite", "fopen", "5"}},
        {"a mapping closes at its first block end", "writeloggers:\n  files: [fwrite]\n  net: [fsockopen]\nafter: [x]\n",
         {"fwrite", "fsockopen"}},
        {"no section", "signs: 5\n", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Image image;
        const std::string path = write_yaml(dir, c.yaml);
        EXPECT_EQ(make_writeloggers(path.c_str(), &image.gd()->writeloggers, image.region(), 0), 0) << c.name;
        Ints expected;
        // The table works as a set: each listed name has the value 1, and a name listed twice is
        // still one entry.
        for (const auto& n : c.names) expected[n] = 1;
        EXPECT_EQ(ints_of(&image.gd()->writeloggers), expected) << c.name;
        // The value is staged in the record's value slot, which the image keeps.
        EXPECT_EQ(staged_int(&image.gd()->writeloggers), c.names.empty() ? 0 : 1) << c.name;
    }
}

// The base follows the prefix, so 0x10 gives 16 and 010 gives 8. Reading ends with the first value
// after the key, wherever it stands: an empty section takes the 12 of the next key, and an
// unclosed quote further down is not reached.
TEST(Signs, FirstValueOfTheSection) {
    struct Case {
        const char* name;
        const char* yaml;
        int64_t expected;
    };
    // A pattern that no case yields. With a zeroed field, a reader that stored 0 could not be told
    // from one that stored nothing.
    constexpr int64_t kUntouched = 0x1122334455667788;
    const std::vector<Case> cases = {
        {"hexadecimal", "signs: 0x10\n", 16},
        {"negative decimal", "rules: []\nsigns: -42\n", -42},
        {"octal", "signs: 010\n", 8},
        {"the largest value", "signs: 9223372036854775807\n", INT64_MAX},
        {"a second section is not read", "signs: 7\nsigns: 9\n", 7},
        {"a block sequence", "signs:\n  - 3\n", 3},
        {"an empty section takes the next value", "signs:\nother: 12\n", 12},
        {"scanning stops at the value", "signs: 7\nbad: \"unclosed\n", 7},
        {"signs as a value opens nothing", "name: signs\nother: 3\n", kUntouched},
        {"no section leaves the field alone", "rules:\n  - id: 1\n", kUntouched},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Image image;
        // Has to come before make_signs, since Image leaves the field zeroed.
        std::memcpy(&image.gd()->signs, &kUntouched, sizeof kUntouched);
        const std::string path = write_yaml(dir, c.yaml);
        EXPECT_EQ(make_signs(path.c_str(), &image.gd()->signs, image.region(), 0), 0) << c.name;
        EXPECT_EQ(signs_of(image.gd()), c.expected) << c.name;
    }
}

// ---- old format --------------------------------------------------------------

TEST(OldFormat, IdsOfTheTableAndTheFirstFunctionOfEachClass) {
    TempDir dir;
    Image image;
    const std::string path =
        write_yaml(dir, "preffix:\n  - e: [system, exec, passthru]\n  - f: [fopen, file_get_contents]\n  - u: [curl_exec]\n");
    global_data_record* gd = image.gd();
    ASSERT_EQ(make_transformators(path.c_str(), &gd->func_dict, image.region(), 0), 0);
    // Needs the filled func_dict, as old_convert is worked out from it; with an empty one that
    // table would stay empty.
    make_old_format(&gd->old_format, &gd->old_convert, &gd->func_dict, image.region());

    const Ints ids = ints_of(&gd->old_format);
    // 59 rows, two names (exec, mail) given twice.
    EXPECT_EQ(ids.size(), 57u);
    // A sample of ids that includes both repeated names, 0, and 255, which lies outside the run of
    // the others.
    const Ints spot = {{"Reserved", 0}, {"fopen", 6},         {"exec", 50},       {"mail", 53},
                       {"NoCommand", 255}, {"BadRCE", 36},    {"gzuncompress", 47}, {"move_uploaded_file", 57}};
    for (const auto& [name, id] : spot) {
        ASSERT_TRUE(ids.count(name)) << name;
        EXPECT_EQ(ids.at(name), id) << name;
    }
    // An empty name among the keys would mean that a row without text had been stored.
    EXPECT_EQ(ids.count(""), 0u);
    // The last row's id stays in the value slot.
    EXPECT_EQ(staged_int(&gd->old_format), 57);

    // Each class letter maps to the first function of that class met in the
    // func dict's iteration order.
    Strings first_of_class;
    map_iter_t it = map_iter_();
    while (const char* name = map_next_(&gd->func_dict.base, &it)) {
        // The class letter is the first character of the class string, so es0 counts under e.
        const std::string letter(1, static_cast<const char*>(map_value_(&it))[0]);
        // emplace leaves an existing entry as it is, so the first name met for a letter stays.
        // Plain assignment would keep the last one and the comparison would fail for classes with
        // several functions.
        first_of_class.emplace(letter, name);
    }
    // The source has the classes e, f and u. Checking the count first keeps the comparison below
    // from passing on two empty maps.
    ASSERT_EQ(first_of_class.size(), 3u);
    EXPECT_EQ(strings_of(&gd->old_convert), first_of_class);
}

// ---- test mode ---------------------------------------------------------------

struct Readers {
    // Results of the four readers in test mode: 0 when no difference was found, 1 when the file
    // and the image disagree.
    int transformators, danger, writeloggers, signs;
    bool operator==(const Readers&) const = default;
};

Readers test_all(const std::string& yaml, global_data_record* gd, void* region) {
    const char* path = yaml.c_str();
    // Values in a braced list are evaluated from left to right, so the readers run in the order of
    // the fields. The last argument, 1, selects test mode.
    return Readers{make_transformators(path, &gd->func_dict, region, 1), make_danger(path, &gd->func_dict, region, 1),
                   make_writeloggers(path, &gd->writeloggers, region, 1), make_signs(path, &gd->signs, region, 1)};
}

std::ostream& operator<<(std::ostream& os, const Readers& r) {
    // GoogleTest finds this by the type's namespace and prints the four numbers on a failure;
    // without it the struct would be shown as raw bytes.
    return os << "{" << r.transformators << " " << r.danger << " " << r.writeloggers << " " << r.signs << "}";
}

// Section shapes in which the preffix section lists one name under keys of
// two class letters: the build keeps the first listing's class, and the
// test, which compares every listing, refuses the file.
const std::set<std::string> kNameUnderTwoLetters = {
    "two names leave the section open for the next key",
    "the first key that lists a name wins",
};

// Each source is built, written out, read back and then tested against itself. The reader follows
// the same section rules in both modes, so odd shapes pass too, apart from those where one name
// stands under two class letters.
TEST(TestMode, ARestoredImagePassesAgainstItsOwnSources) {
    std::vector<std::pair<std::string, Readers>> sources;
    for (const auto& c : kPreffixShapes) {
        // The lookup goes by the case's name, so a case renamed in kPreffixShapes has to be
        // renamed in the set too, or 0 is expected for it.
        sources.emplace_back(c.yaml, Readers{kNameUnderTwoLetters.count(c.name) != 0 ? 1 : 0, 0, 0, 0});
    }
    sources.emplace_back(std::string(kTwoClasses) + "danger:\n  - exec\n  - nosuch\nrules:\n  - id: 1\n    funcs: mail\n",
                         Readers{0, 0, 0, 0});
    // Here preffix comes last, so its open section has no later lists to take in. The danger mark
    // turns preffixs0 into pdeffixs0, which does not disturb the preffix reader, because the
    // letter p is unchanged.
    sources.emplace_back("danger:\n  - system\nwriteloggers: [fwrite, system]\nsigns: 0x10\npreffix: [system]\n",
                         Readers{0, 0, 0, 0});
    // The open section lists system again under danger and writeloggers.
    sources.emplace_back("preffix: [system]\ndanger:\n  - system\nwriteloggers: [fwrite, system]\nsigns: 0x10\n",
                         Readers{1, 0, 0, 0});
    sources.emplace_back("writeloggers:\n  - fwrite\n  - fwrite\nsigns: -3\n", Readers{0, 0, 0, 0});
    for (const auto& [yaml, expected] : sources) {
        TempDir dir;
        const std::string path = write_yaml(dir, yaml);
        Restored restored(dir, path);
        ASSERT_NE(restored.gd(), nullptr);
        EXPECT_EQ(test_all(path, restored.gd(), restored.image()), expected) << yaml;
    }
}

// The test walks the file and looks up what it lists. An extra writelogger in the image therefore
// goes unnoticed, while one that the image lacks gives 1. For preffix and danger, a name the image
// lacks is passed over; a name it has must agree in class letter or carry the mark.
TEST(TestMode, SourcesThatDifferFromTheImage) {
    struct Case {
        const char* name;
        const char* built_from;
        const char* tested_with;
        Readers expected;
    };
    const std::vector<Case> cases = {
        {"a class letter differs", "preffix:\n  a:\n    - system\n", "preffix:\n  b:\n    - system\n", {1, 0, 0, 0}},
        {"an earlier listing under another letter", "preffix:\n  - a: [system]\n",
         "preffix:\n  - b: [system]\n  - a: [system]\n", {1, 0, 0, 0}},
        {"a later listing under another letter", "preffix:\n  - a: [system]\n",
         "preffix:\n  - a: [system]\n  - b: [system]\n", {1, 0, 0, 0}},
        {"listings under two keys of one letter are no difference", "preffix:\n  - a: [system]\n",
         "preffix:\n  - a: [system]\n  - abc: [system]\n", {0, 0, 0, 0}},
        {"a name the image lacks is no difference", "preffix:\n  - a: [system]\n", "preffix:\n  - a: [system, exec]\n",
         {0, 0, 0, 0}},
        {"a name without its danger mark", "preffix:\n  - a: [system]\n",
         "preffix:\n  - a: [system]\ndanger:\n  - system\n", {0, 1, 0, 0}},
        {"a danger name the image lacks is no difference", "preffix:\n  - a: [system]\n",
         "preffix:\n  - a: [system]\ndanger:\n  - exec\n", {0, 0, 0, 0}},
        {"a missing writelogger", "writeloggers:\n  - fwrite\n", "writeloggers:\n  - fwrite\n  - fopen\n", {0, 0, 1, 0}},
        {"an extra writelogger in the image", "writeloggers:\n  - fwrite\n  - fopen\n", "writeloggers:\n  - fwrite\n",
         {0, 0, 0, 0}},
        {"another signs value", "signs: 5\n", "signs: 6\n", {0, 0, 0, 1}},
        {"no signs section compares nothing", "signs: 5\n", "rules: []\n", {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string built = write_yaml(dir, c.built_from, "built.yaml");
        const std::string tested = write_yaml(dir, c.tested_with, "tested.yaml");
        // The image comes from one file and the readers below are given the other, so a result of
        // 1 can stem only from the difference between the two texts.
        Restored restored(dir, built);
        ASSERT_NE(restored.gd(), nullptr) << c.name;
        EXPECT_EQ(test_all(tested, restored.gd(), restored.image()), c.expected) << c.name;
    }
}

TEST(TestMode, OnlyTheClassLetterCountsForThePreffixSection) {
    TempDir dir;
    const std::string path = write_yaml(dir, "preffix:\n  - a: [system]\ndanger:\n  - system\n");
    Restored restored(dir, path);
    ASSERT_NE(restored.gd(), nullptr);
    // The pointer leads to the string stored in the restored image, so the writes below change
    // what the readers compare with.
    auto* cls = static_cast<char*>(map_get_(&restored.gd()->func_dict.base, "system"));
    ASSERT_NE(cls, nullptr);
    // Fixes the starting point for the byte changes below: class letter a, danger mark d, then 0.
    ASSERT_STREQ(cls, "ad0");

    cls[2] = '<';
    // The string is now ad< and still passes. No region is given, as these test-mode calls have
    // nothing to store.
    EXPECT_EQ(make_transformators(path.c_str(), &restored.gd()->func_dict, nullptr, 1), 0);
    // This removes the danger mark. The preffix reader still returns 0, while the danger reader
    // returns 1 because system is listed in its section.
    cls[1] = 's';
    EXPECT_EQ(make_transformators(path.c_str(), &restored.gd()->func_dict, nullptr, 1), 0);
    EXPECT_EQ(make_danger(path.c_str(), &restored.gd()->func_dict, nullptr, 1), 1);
    // With b in place of a, the one byte the preffix reader compares is different, so it returns
    // 1.
    cls[0] = 'b';
    EXPECT_EQ(make_transformators(path.c_str(), &restored.gd()->func_dict, nullptr, 1), 1);
}

TEST(TestMode, ChangesNothingInTheImage) {
    TempDir dir;
    const std::string path =
        write_yaml(dir, std::string(kTwoClasses) + "danger:\n  - exec\nwriteloggers: [fwrite]\nsigns: 4\n");
    Image image;
    build_tables(path, image);
    // Copies the whole region, including the allocator's own data, so even an allocation without
    // any visible table change would be caught.
    const std::vector<uint8_t> before(static_cast<uint8_t*>(image.region()),
                                      static_cast<uint8_t*>(image.region()) + image.size());
    EXPECT_EQ(test_all(path, image.gd(), image.region()), (Readers{0, 0, 0, 0}));
    // Compared inside EXPECT_TRUE, so a failure does not print the contents of a region of 1 MiB.
    EXPECT_TRUE(std::memcmp(before.data(), image.region(), image.size()) == 0);
}

// ---- repeatable builds -------------------------------------------------------

TEST(Repeatable, TwoBuildsDifferOnlyInInRegionAddresses) {
    TempDir dir;
    const std::string path = write_yaml(dir, std::string(kTwoClasses) +
                                                 "danger:\n  - exec\nwriteloggers: [fwrite, fopen]\nsigns: 0x7f\n");
    const uint64_t size = 1u << 18;
    // Both regions exist together, so their base addresses differ and each stored pointer into its
    // own region differs between them as well.
    Image a(size), b(size);
    build_tables(path, a);
    build_tables(path, b);
    const auto* pa = static_cast<const uint8_t*>(a.region());
    const auto* pb = static_cast<const uint8_t*>(b.region());
    ASSERT_NE(pa, pb);
    uint64_t i = 0, address_words = 0;
    while (i < size) {
        // Equal bytes are stepped over one at a time, including those of an address word whose
        // other bytes differ.
        if (pa[i] == pb[i]) {
            ++i;
            continue;
        }
        // The differing byte lies in a word that, in both copies, holds the
        // address of the same offset inside its own region.
        bool matched = false;
        // The first differing byte can be any of the 8 bytes of a word, so the starts from i - 7
        // to i are tried: for byte 20, these are 13 to 20. The start is held at 0 near the front,
        // and a word must end within the region.
        for (uint64_t j = i >= 7 ? i - 7 : 0; j <= i && j + 8 <= size && !matched; ++j) {
            uintptr_t wa, wb;
            std::memcpy(&wa, pa + j, 8);
            std::memcpy(&wb, pb + j, 8);
            // The subtraction is unsigned: a word below the base wraps to a huge offset, which the
            // check against size rejects. With bases 0x1000 and 0x9000, the words 0x1040 and
            // 0x9040 both give 0x40 and match.
            const uintptr_t oa = wa - reinterpret_cast<uintptr_t>(pa), ob = wb - reinterpret_cast<uintptr_t>(pb);
            if (oa == ob && oa < size) {
                matched = true;
                // Goes on after the whole word, so its remaining bytes are not examined again. The
                // inner loop ends through matched, although i has just changed.
                i = j + 8;
                ++address_words;
            }
        }
        // This has to leave the test: after a failed search i has not moved, and the outer loop
        // would run over the same byte without end.
        ASSERT_TRUE(matched) << "byte " << i << " differs and is no address";
    }
    // Without any address word the loop would have proved nothing about pointers, for example if
    // the tables had stayed empty.
    EXPECT_GT(address_words, 0u);
    EXPECT_EQ(strings_of(&a.gd()->func_dict), strings_of(&b.gd()->func_dict));
}

// ---- failures ----------------------------------------------------------------

using Reader = int (*)(const char* path, const Image& image);

struct ReaderMessages {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    Reader run;
    // Given with its line end, because the complete error output is compared and not just a part
    // of it.
    const char* init_failed;
    const char* open_failed;
    const char* scan_number;  // the reader's scanner message number
    const char* section;
};

const std::vector<ReaderMessages> kReaders = {
    {"preffix",
     [](const char* p, const Image& i) { return make_transformators(p, &i.gd()->func_dict, i.region(), 0); },
     "[0084] Failed to initialize parser!\n", "[0085] Failed to open file! %s: %s\n", "0210", "preffix"},
    {"danger", [](const char* p, const Image& i) { return make_danger(p, &i.gd()->func_dict, i.region(), 0); },
     "[0114] Failed to initialize parser!\n", "[0115] Failed to open file! %s: %s\n", "0211", "danger"},
    {"writeloggers",
     [](const char* p, const Image& i) { return make_writeloggers(p, &i.gd()->writeloggers, i.region(), 0); },
     "[0116] Failed to initialize parser!\n", "[0117] Failed to open file! %s: %s\n", "0212", "writeloggers"},
    {"signs", [](const char* p, const Image& i) { return make_signs(p, &i.gd()->signs, i.region(), 0); },
     "[0180] Failed to initialize parser!\n", "[0181] Failed to open file! %s: %s\n", "0213", "signs"},
};

TEST(FuncClassesTest, ParserAndFileFailuresOfEachReader) {
    for (const auto& r : kReaders) {
        TempDir dir;
        Image image;
        const std::string missing = dir.file("rules.yaml");
        EXPECT_EQ(raised([&] { r.run(missing.c_str(), image); }),
                  make_message(r.open_failed, missing.c_str(), "No such file or directory").text)
            << r.name;
        // A failed initialisation is reported before a missing file.
        const std::string present = write_yaml(dir, "signs: 1\n");
        g_yaml_out_of_memory = true;
        EXPECT_EQ(raised([&] { r.run(missing.c_str(), image); }), r.init_failed) << r.name;
        EXPECT_EQ(raised([&] { r.run(present.c_str(), image); }), r.init_failed) << r.name;
        g_yaml_out_of_memory = false;
    }
}

TEST(FuncClassesTest, MalformedYamlEndsWithTheReadersScanMessage) {
    struct Case {
        const char* name;
        std::string content;
        const char* line;  // regex of the line number
    };
    const std::vector<Case> cases = {
        {"unclosed quote", "preffix:\n  a: \"open\n  b: 1\n", "4"},
        {"tab indentation", "preffix:\n\t- b\n", "2"},
        {"truncated inside a quoted name", "preffix:\n  a:\n    - system\n  b: \"trunc", "4"},
        {"binary garbage", std::string("\xff\xfe\x00\x01\x80zz", 7), "[0-9]+"},
        {"invalid UTF-8", "a: 1\n\x80\x81: 2\n", "[0-9]+"},
    };
    for (const auto& r : kReaders) {
        for (const auto& c : cases) {
            TempDir dir;
            Image image;
            const std::string path = write_yaml(dir, c.content);
            const std::string message = std::string("^\\[") + r.scan_number +
                                        "\\] Something wrong on reading rules\\.yaml for the " + r.section +
                                        " section, line " + c.line + ": [^\n]+\n$";
            EXPECT_TRUE(raised_matches([&] { r.run(path.c_str(), image); }, message)) << r.name << ": " << c.name;
        }
    }
}

TEST(FuncClassesTest, SignsThatAreNoNumber) {
    struct Case {
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"12abc", "[0200] Can't convert a 12abc signed long (Errno:22, Invalid argument)\n"},
        {"\"\"", "[0200] Can't convert a  signed long (Errno:22, Invalid argument)\n"},
        {"9223372036854775808", "[0200] Can't convert a 9223372036854775808 signed long (Errno:34, Numerical result out of range)\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Image image;
        const std::string path = write_yaml(dir, std::string("signs: ") + c.text + "\n");
        EXPECT_EQ(raised([&] { make_signs(path.c_str(), &image.gd()->signs, image.region(), 0); }), c.message)
            << c.text;
        // Test mode converts the same way.
        EXPECT_EQ(raised([&] { make_signs(path.c_str(), &image.gd()->signs, image.region(), 1); }), c.message)
            << c.text;
    }
}

TEST(FuncClassesTest, ARegionWithoutRoomForAStore) {
    TempDir dir;
    const std::string path = write_yaml(dir, "preffix:\n  - a: [system]\nwriteloggers: [fwrite]\n");
    // Room for the region's own bookkeeping only.
    Image big;
    const uint64_t tiny_size = 120;
    const TestRegion tiny(tiny_size);
    ASSERT_EQ(brp_get_region_size(tiny.get()), tiny_size) << "the region is initialised";
    map_record dict{}, loggers{}, old_format{}, old_convert{};

    EXPECT_TRUE(raised_matches([&] { make_transformators(path.c_str(), &dict, tiny.get(), 0); }, "^Something wrong on fields reading\n$"));
    EXPECT_EQ(raised([&] { make_writeloggers(path.c_str(), &loggers, tiny.get(), 0); }), "[0214] Something wrong on writeloggers creation\n");
    EXPECT_EQ(raised([&] { make_old_format(&old_format, &old_convert, &dict, tiny.get()); }), "[0118] Something wrong on old format creation\n");

    // Room for the old format table but not for a function name of 64 KiB in
    // the old convert table.
    Image sizing;
    map_record empty_dict{};
    make_old_format(&sizing.gd()->old_format, &sizing.gd()->old_convert, &empty_dict, sizing.region());
    const uint64_t old_format_size = brp_summary_allocation_size(sizing.region()) + 4096;
    const std::string huge(65536, 'f');
    ASSERT_EQ(brp_map_set_(&big.gd()->func_dict.base, huge.c_str(), "as0", 4, big.region()), 0);
    const TestRegion room(old_format_size);
    ASSERT_EQ(brp_get_region_size(room.get()), old_format_size) << "the region is initialised";
    EXPECT_EQ(raised([&] { make_old_format(&old_format, &old_convert, &big.gd()->func_dict, room.get()); }), "[0119] Something wrong on old convert table\n");
}

}  // namespace
