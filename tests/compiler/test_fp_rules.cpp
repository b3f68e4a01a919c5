// False-positive rules: the fp list built from the `fp_rules` section, its
// test against a restored image, and the fp rule info list.
//
// Built lists are decoded from the region bytes by the offsets of the file
// layout, not through the packed types of the code under test, so a layout
// fault cannot hide behind a shared header.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "fp_rules.h"
#include "messages.h"
#include "orvo.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "sources.h"
#include "raised.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// ---------------------------------------------------------------------------
// Bytes and regions.

uint64_t get64(const uint8_t* p) {
    // Fields in a region can lie at odd addresses, so this and the two readers below copy the
    // bytes instead of dereferencing a cast pointer.
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int32_t get32s(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where an image lies; pointers of a sound image point inside it.
struct Span {
    const uint8_t* base;
    uint64_t size;
    // The range is half open: base itself is inside, base + size is not. A null pointer fails the
    // test too, so callers can use it as the check before they follow an address.
    bool holds(uint64_t address) const {
        const auto b = reinterpret_cast<uint64_t>(base);
        return address >= b && address < b + size;
    }
};

// A region at a chosen misalignment, since nothing in a region is aligned.
class Region : public TestRegion {
public:
    // The tests pass different offsets, among them 0, 1, 3 and 5, so code that assumes alignment
    // meets an unaligned region in several of them.
    Region(uint64_t size, size_t misalign) : TestRegion(size, misalign) {}
    Span span() const { return {base(), size()}; }
    bool holds(uint64_t address) const { return span().holds(address); }
};

// The fp list record lives in the region, first allocation and slot 0, as
// inside the global data record of a real image.
fp_list_record* new_list(void* region) {
    // The pointers table has to exist before brp_set_pointer_to_number can fill number 0. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(brp_make_pointers_table(region, 1), 0);
    // 40 bytes is the whole record as decode reads it: 16 of key pointer and counts, two more
    // pointers, then the rule count and its padding. The zeroed memory is what lets decode demand
    // a zero padding word.
    auto* list = static_cast<fp_list_record*>(brp_calloc(region, 1, 40));
    brp_set_pointer_to_number(region, 0, list);
    return list;
}

// A regular expression matching exactly the text.
std::string quoted(const std::string& s) {
    std::string out = "^";
    for (char ch : s) {
        // Messages contain brackets, stars and parentheses that must match literally. For example,
        // "a(" becomes "^a\($"; without the escape the expression would be malformed.
        if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr) out += '\\';
        out += ch;
    }
    return out + "$";
}

// ---------------------------------------------------------------------------
// Decoding a built fp list by the layout's offsets.

struct RecordView {
    // The text is a copy, while code, study and raw point into the decoded image. A view must
    // therefore not be used after its region or restored image is gone.
    std::string detection;
    // 1 when PCRE compiled the detection, -1 when it refused it; a refused one keeps its record
    // and text but has no code and no study block.
    int32_t state;
    const uint8_t* code;
    uint64_t code_size;
    const uint8_t* study;
    uint64_t study_size;
    const uint8_t* raw;
};

struct ListView {
    // Counts the rules, not the keys. It is also the number of list heads and the capacity of the
    // key array, so key_count may be smaller and leaves zeroed slots at the end.
    int32_t rule_count = 0;
    uint32_t padding = 0;
    uint32_t key_count = 0;
    uint32_t key_capacity = 0;
    std::vector<std::string> keys;               // as written, in slot order
    std::vector<std::vector<RecordView>> lists;  // per slot, head first
};

std::string unreversed(const char* item) {
    // Keys are stored back to front, login.php as php.nigol, which makes their sorted order group
    // names by their ending. Reversing again gives the name as the rules wrote it.
    const std::string s(item);
    return std::string(s.rbegin(), s.rend());
}

// Checks the shape that every built list has (pointers into the region,
// zero bytes where nothing is set) and returns its contents.
ListView decode(const Span& region, const void* list_address) {
    // The record is read as raw bytes: key array at 0, key count at 8, capacity at 12, region at
    // 16, list heads at 24, rule count at 32 and padding at 36. Slot i of the key array and slot i
    // of the list heads belong together.
    const auto* l = static_cast<const uint8_t*>(list_address);
    ListView v;
    const uint64_t items = get64(l + 0);
    v.key_count = get32(l + 8);
    v.key_capacity = get32(l + 12);
    // The key set keeps the address of the region it allocates from. In a restored image this has
    // to be the new address, so the same check also covers relocation.
    EXPECT_EQ(get64(l + 16), reinterpret_cast<uint64_t>(region.base)) << "keys live in the region";
    const uint64_t lists = get64(l + 24);
    v.rule_count = get32s(l + 32);
    v.padding = get32(l + 36);
    EXPECT_TRUE(region.holds(items));
    EXPECT_TRUE(region.holds(lists));
    EXPECT_EQ(v.key_capacity, static_cast<uint32_t>(v.rule_count));
    // The EXPECT lines above only record a failure and go on, so this return is what keeps the
    // loops below from following a bad address.
    if (!region.holds(items) || !region.holds(lists)) return v;

    for (uint32_t i = 0; i < v.key_capacity; ++i) {
        const uint64_t item = get64(reinterpret_cast<const uint8_t*>(items) + 8 * i);
        // Keys fill the array from the front, so the slots from key_count up to the capacity must
        // still hold the zero they were allocated with.
        if (i >= v.key_count) {
            EXPECT_EQ(item, 0u) << "unused key slot " << i;
            continue;
        }
        EXPECT_TRUE(region.holds(item));
        v.keys.push_back(unreversed(reinterpret_cast<const char*>(item)));
    }
    // Walks as many list heads as there are rules, not keys. With two rules for login.php there is
    // one key but two heads, and the second must be null.
    for (int32_t slot = 0; slot < v.rule_count; ++slot) {
        uint64_t at = get64(reinterpret_cast<const uint8_t*>(lists) + 8 * static_cast<uint64_t>(slot));
        if (static_cast<uint32_t>(slot) >= v.key_count) {
            EXPECT_EQ(at, 0u) << "list beyond the keys";
        }
        // Added before the records are read, so a key without records still gets an empty vector
        // and lists stays index for index in step with keys.
        if (static_cast<uint32_t>(slot) < v.key_count) v.lists.emplace_back();
        // A list ends at a null next pointer. The limit of 1000 records stops the walk if damaged
        // pointers form a ring, which would otherwise hang the test.
        for (int guard = 0; at != 0 && guard < 1000; ++guard) {
            EXPECT_TRUE(region.holds(at));
            const auto* r = reinterpret_cast<const uint8_t*>(at);
            // A record is 464 bytes. Only 16 to 63 (text, state, code and study with their sizes)
            // and 424 to 431 (next pointer) may hold data; a nonzero byte elsewhere means that
            // something was written at a wrong offset.
            for (int off = 0; off < 464; ++off) {
                const bool set = (off >= 16 && off < 64) || (off >= 424 && off < 432);
                if (!set) {
                    EXPECT_EQ(r[off], 0) << "fp record byte " << off;
                }
            }
            // The state at 24 takes 4 bytes and the next pointer-sized field starts at 32, so 28
            // to 31 are padding. They lie inside the range skipped above and need their own check.
            EXPECT_EQ(get32(r + 28), 0u);
            RecordView rec{};
            rec.raw = r;
            const uint64_t text = get64(r + 16);
            EXPECT_TRUE(region.holds(text));
            // Guarded again because the EXPECT before it does not stop the function; a bad text
            // address then leaves the detection empty.
            if (region.holds(text)) rec.detection = reinterpret_cast<const char*>(text);
            rec.state = get32s(r + 24);
            rec.code = reinterpret_cast<const uint8_t*>(get64(r + 32));
            rec.code_size = get64(r + 40);
            rec.study = reinterpret_cast<const uint8_t*>(get64(r + 48));
            rec.study_size = get64(r + 56);
            // Null is valid here: a detection that PCRE refuses has no code. The same holds for
            // study, which is also null when there was nothing to study.
            if (rec.code != nullptr) {
                EXPECT_TRUE(region.holds(reinterpret_cast<uint64_t>(rec.code)));
            }
            if (rec.study != nullptr) {
                EXPECT_TRUE(region.holds(reinterpret_cast<uint64_t>(rec.study)));
            }
            if (static_cast<uint32_t>(slot) < v.key_count) v.lists.back().push_back(rec);
            // Follows the link at offset 424 to the next older record of the same key; the newest
            // record is the head.
            at = get64(r + 424);
        }
    }
    return v;
}

// The record must hold exactly what PCRE makes of its text: the whole
// compiled pattern, and a self-contained study block (a fresh extra-data
// header aimed at the study data behind it), or none when PCRE had nothing
// to study.
void expect_compiled_as_pcre_does(const RecordView& rec) {
    // Compiles the record's own text again with the same PCRE and options 0, so the expected bytes
    // come from the library that runs the test and need no stored copy.
    const char* error = nullptr;
    int offset = 0;
    pcre* code = pcre_compile(rec.detection.c_str(), 0, &error, &offset, nullptr);
    // A refused pattern such as a( must be kept as a record with state -1 and empty fields, not
    // dropped: the check of an image still has to find its text.
    if (code == nullptr) {
        EXPECT_EQ(rec.state, -1) << rec.detection;
        EXPECT_EQ(rec.code, nullptr);
        EXPECT_EQ(rec.code_size, 0u);
        EXPECT_EQ(rec.study, nullptr);
        EXPECT_EQ(rec.study_size, 0u);
        return;
    }
    // pcre_study returns null when it finds nothing useful, without that being an error.
    // pcre_fullinfo accepts the null and then reports a study size of 0, which selects the branch
    // without a block.
    pcre_extra* study = pcre_study(code, 0, &error);
    size_t code_size = 0, study_size = 0;
    pcre_fullinfo(code, study, PCRE_INFO_SIZE, &code_size);
    pcre_fullinfo(code, study, PCRE_INFO_STUDYSIZE, &study_size);
    EXPECT_EQ(rec.state, 1) << rec.detection;
    // An ASSERT, because the memcmp below reads through the pointer. It leaves just this function,
    // so the caller goes on with its next record.
    ASSERT_NE(rec.code, nullptr);
    EXPECT_EQ(rec.code_size, code_size);
    EXPECT_EQ(std::memcmp(rec.code, code, code_size), 0) << "compiled bytes of " << rec.detection;
    if (study_size == 0) {
        EXPECT_EQ(rec.study, nullptr) << "nothing to study: no block";
        EXPECT_EQ(rec.study_size, 0u);
    } else {
        ASSERT_NE(rec.study, nullptr);
        // The block is one piece of memory: the extra-data header, then the study data directly
        // behind it. Both parts count in the stored size.
        EXPECT_EQ(rec.study_size, STORED_STUDY_HEADER_SIZE + study_size);
        const auto* block = static_cast<const uint8_t*>(rec.study);
        // Just this flag may be set, because the study data is the one optional part of the header
        // that the block supplies.
        EXPECT_EQ(get64(block), uint64_t{PCRE_EXTRA_STUDY_DATA}) << "flags";
        // A header copied as it was from pcre_study would still point to PCRE's heap block, which
        // is not part of the image. The pointer at offset 8 must aim at the bytes that follow the
        // header.
        EXPECT_EQ(get64(block + 8), reinterpret_cast<uint64_t>(block + STORED_STUDY_HEADER_SIZE))
            << "the header aims at its own data";
        EXPECT_EQ(std::memcmp(block + STORED_STUDY_HEADER_SIZE, study->study_data, study_size), 0)
            << "study data of " << rec.detection;
    }
    if (study != nullptr) pcre_free_study(study);
    pcre_free(code);
}

// ---------------------------------------------------------------------------
// The fp rule info list: what a call appended.

struct Info {
    // Optional, because a node can lack either text: a rule with a file name and no detection has
    // a null detection, and one with a detection but no file name has a null filename. An fp_id
    // that was not given is 0.
    std::optional<std::string> filename;
    int32_t fp_id;
    std::optional<std::string> detection;
    bool operator==(const Info&) const = default;
};

// Lets gtest print the nodes when two lists differ, with null shown as (null) and so distinct from
// an empty text.
std::ostream& operator<<(std::ostream& os, const Info& i) {
    return os << "{" << i.filename.value_or("(null)") << ", " << i.fp_id << ", " << i.detection.value_or("(null)")
              << "}";
}

// The info list belongs to the process and keeps the nodes of earlier builds. Tests take its tail
// as a mark before they build, then look only at what was appended behind it. Null means the list
// is still empty.
const fp_rule_info* info_tail() {
    const fp_rule_info* last = nullptr;
    for (const fp_rule_info* n = fp_rule_info_list(); n != nullptr; n = n->next) last = n;
    return last;
}

std::vector<Info> infos_after(const fp_rule_info* mark) {
    std::vector<Info> out;
    // A null mark means that there was no node when it was taken, so the new nodes start at the
    // head of the list.
    for (const fp_rule_info* n = mark != nullptr ? mark->next : fp_rule_info_list(); n != nullptr; n = n->next) {
        Info i{std::nullopt, n->fp_id, std::nullopt};
        // Null is tested first, since assigning a null char pointer to the string would be
        // undefined behaviour.
        if (n->filename != nullptr) i.filename = n->filename;
        if (n->detection != nullptr) i.detection = n->detection;
        out.push_back(i);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Building: a table of small rules.yaml files and the list each must give.

struct Slot {
    std::string key;
    // A new record is put in front of its list, so this is the reverse of the order in the rules:
    // user=admin followed by pass=\d+ is listed as pass=\d+, user=admin.
    std::vector<std::string> detections;  // head first
};

struct BuildCase {
    const char* name;
    std::string yaml;
    // What make_fp_list_count must return: the number of fp_rule entries, whatever they hold. It
    // fixes the capacity of the keys, so it can differ from the number of slots listed next to it.
    int32_t rule_count;
    std::vector<Slot> slots;  // in slot order
    // In the order of the rules, unlike the slots. A node holds one detection, so a rule with
    // several of them shows its last one here, while the lists keep a record for each detection
    // that had a current file name.
    std::vector<Info> infos;
};

// Slots follow the reversed names: a.php, b.php and /srv/www/index.php sort as php.a, php.b and
// php.xedni/www/vrs/, whatever their order in the rules. A new case belongs at the end, because
// the test of the prepared keys picks its case by index 5.
const std::vector<BuildCase>& build_cases() {
    // Static, so the table is built at the first call and references to its cases stay valid for
    // the rest of the run.
    static const std::vector<BuildCase> cases = {
        {"same file name twice: one key, newest record first",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      fp_id: 1\n"
         "      filename: login.php\n"
         "      detection: user=admin\n"
         "      check_wrong: user=guest\n"
         "  - fp_rule:\n"
         "      fp_id: 2\n"
         "      filename: login.php\n"
         "      detection: pass=\\d+\n"
         "      check_right: pass=12\n",
         2,
         {{"login.php", {"pass=\\d+", "user=admin"}}},
         {{"login.php", 1, "user=admin"}, {"login.php", 2, "pass=\\d+"}}},
        {"no fp rules: empty list; keys of other sections are not read",
         "rules:\n  - rule:\n      id: 5\n      filename: x.php\n      detection: abc\n",
         0,
         {},
         {}},
        {"slots in reversed-key order; check_right is not evaluated when building",
         "fp_rules:\n"
         "  - fp_rule: {fp_id: 1, filename: b.php, detection: abc, check_right: nothing alike}\n"
         "  - fp_rule: {fp_id: 2, filename: a.php, detection: a(, check_right: a}\n"
         "  - fp_rule: {fp_id: 3, filename: /srv/www/index.php, detection: 'a*'}\n",
         3,
         {{"a.php", {"a("}}, {"b.php", {"abc"}}, {"/srv/www/index.php", {"a*"}}},
         {{"b.php", 1, "abc"}, {"a.php", 2, "a("}, {"/srv/www/index.php", 3, "a*"}}},
        {"check_right without check_wrong keeps the file name for the next rule",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: one\n"
         "      check_right: one\n"
         "  - fp_rule:\n"
         "      detection: two\n"
         "      filename: b.php\n"
         "      detection: three\n",
         2,
         {{"a.php", {"two", "one"}}, {"b.php", {"three"}}},
         {{"a.php", 0, "one"}, {"b.php", 0, "three"}}},
        {"check_wrong closes the file name: a later detection makes no record",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: x\n"
         "      check_wrong: q\n"
         "      detection: y\n",
         1,
         {{"a.php", {"x"}}},
         {{"a.php", 0, "y"}}},
        {"fp_id right after filename is an extra key with an empty list",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      fp_id: 7\n"
         "      detection: x\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: y\n",
         2,
         {{"7", {}}, {"a.php", {"y", "x"}}},
         {{"a.php", 7, "x"}, {"a.php", 0, "y"}}},
        {"an unknown key keeps the selection: its value is a file name",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      note: b.php\n"
         "      detection: x\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: y\n",
         2,
         {{"a.php", {"y"}}, {"b.php", {"x"}}},
         {{"b.php", 0, "x"}, {"a.php", 0, "y"}}},
        {"a nested block feeds the selected field, then its end closes the rule",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: x\n"
         "      samples:\n"
         "        - s1\n"
         "      detection: y\n",
         1,
         {{"a.php", {"s1", "x"}}},
         {{"a.php", 0, "s1"}}},
        {"fp_rule anywhere opens a rule; a flow mapping closes none",
         "fp_rules:\n"
         "  - fp_rule: {filename: g.php, detection: def}\n"
         "fp_rule: {fp_id: 3, filename: f.php, detection: abc}\n"
         "signs: 5\n",
         2,
         {{"f.php", {"5", "abc"}}, {"g.php", {"def"}}},
         {{"g.php", 0, "def"}, {"f.php", 3, "5"}}},
        {"values after the section do not feed the last fp rule",
         "fp_rules:\n"
         "  - fp_rule:\n"
         "      filename: a.php\n"
         "      detection: x\n"
         "rules:\n"
         "  - rule:\n"
         "      id: 9\n"
         "      description: not an fp rule\n",
         1,
         {{"a.php", {"x"}}},
         {{"a.php", 0, "x"}}},
        // Each rule ends with its detection selected, so the next rule's
        // leading fp_id is no file name to the keys reader.
        {"fp_id is read as atoi reads it",
         "fp_rules:\n"
         "  - fp_rule: {fp_id: 12abc, filename: f.php, detection: d1}\n"
         "  - fp_rule: {fp_id: -3, filename: f.php, detection: d2}\n"
         "  - fp_rule: {fp_id: x, filename: f.php, detection: d3}\n"
         "  - fp_rule: {fp_id: '  5', filename: f.php, detection: d4}\n"
         "  - fp_rule: {fp_id: 4294967297, filename: f.php, detection: d5}\n",
         5,
         {{"f.php", {"d5", "d4", "d3", "d2", "d1"}}},
         {{"f.php", 12, "d1"}, {"f.php", -3, "d2"}, {"f.php", 0, "d3"}, {"f.php", 5, "d4"}, {"f.php", 1, "d5"}}},
        {"the selection outlives its rule: a leading fp_id after a file name is a key",
         "fp_rules:\n"
         "  - fp_rule: {filename: a.php}\n"
         "  - fp_rule: {fp_id: 5, detection: x}\n",
         2,
         {{"5", {}}, {"a.php", {"x"}}},
         {{"a.php", 0, std::nullopt}, {std::nullopt, 5, "x"}}},
        {"a 0 byte ends a scalar everywhere",
         "fp_rules:\n  - fp_rule: {filename: \"a.php\\0junk\", detection: \"x\\0y\"}\n",
         1,
         {{"a.php", {"x"}}},
         {{"a.php", 0, "x"}}},
    };
    return cases;
}

void expect_built_as(const BuildCase& c, const ListView& v) {
    EXPECT_EQ(v.rule_count, c.rule_count);
    EXPECT_EQ(v.padding, 0u);
    EXPECT_EQ(v.key_count, c.slots.size());
    // These must hold before the loop, which uses one index for the expected slots, the keys and
    // the lists.
    ASSERT_EQ(v.keys.size(), c.slots.size());
    ASSERT_EQ(v.lists.size(), c.slots.size());
    for (size_t s = 0; s < c.slots.size(); ++s) {
        EXPECT_EQ(v.keys[s], c.slots[s].key) << "slot " << s;
        std::vector<std::string> got;
        for (const RecordView& r : v.lists[s]) got.push_back(r.detection);
        EXPECT_EQ(got, c.slots[s].detections) << "list of " << c.slots[s].key;
        // The texts alone would not show a wrong compile, so each record is also compared with a
        // fresh PCRE result.
        for (const RecordView& r : v.lists[s]) expect_compiled_as_pcre_does(r);
    }
}

TEST(FpListBuild, EachFixtureGivesItsKeysListsAndInfos) {
    for (const BuildCase& c : build_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("rules.yaml", c.yaml);
        // The offset of 3 leaves the region's 8-byte fields unaligned, and 1 MiB is ample room, so
        // that running out of space plays no part in these cases.
        Region region(1 << 20, 3);
        fp_list_record* list = new_list(region.base());
        // Taken before the count as well as before the build, so the comparison at the end would
        // also catch nodes that the count had added.
        const fp_rule_info* mark = info_tail();
        EXPECT_EQ(make_fp_list_count(dir.file("rules.yaml").c_str()), c.rule_count);
        // A failure would raise its message, which the test reports; what
        // matters is what was built.
        make_fp_list(dir.file("rules.yaml").c_str(), list, region.base(), 0);
        expect_built_as(c, decode(region.span(), list));
        EXPECT_EQ(infos_after(mark), c.infos);
    }
}

TEST(FpListBuild, PrepareKeysSizesAndNamesBeforeAnyRecord) {
    // Two rules give room for two keys. The fp_id that follows the filename is read as the name 7,
    // so 7 and a.php fill both places, and 7 comes first because it sorts before php.a.
    const BuildCase& c = build_cases()[5];  // the extra key from fp_id
    TempDir dir;
    dir.write("rules.yaml", c.yaml);
    Region region(1 << 16, 0);
    fp_list_record* list = new_list(region.base());
    const fp_rule_info* mark = info_tail();
    // The first of the two passes over the rules: it sizes the arrays and enters the names.
    // Records and info nodes come from the second pass, in make_fp_list.
    make_fp_list_prepare_keys(dir.file("rules.yaml").c_str(), list, region.base());
    const ListView v = decode(region.span(), list);
    EXPECT_EQ(v.rule_count, 2);
    EXPECT_EQ(v.keys, (std::vector<std::string>{"7", "a.php"}));
    // The keys have their slots already, but each list head must still be null.
    for (const auto& l : v.lists) EXPECT_TRUE(l.empty());
    EXPECT_TRUE(infos_after(mark).empty()) << "only the building reader makes info nodes";
}

TEST(FpListBuild, StudyFreePatternHasNoStudyBlockAndIsUsable) {
    TempDir dir;
    // The pattern a* also matches the empty text, which leaves PCRE without a start character or
    // minimum length to record.
    dir.write("rules.yaml", "fp_rules:\n  - fp_rule: {filename: a.php, detection: 'a*'}\n");
    Region region(1 << 16, 5);
    fp_list_record* list = new_list(region.base());
    make_fp_list(dir.file("rules.yaml").c_str(), list, region.base(), 0);
    const ListView v = decode(region.span(), list);
    ASSERT_EQ(v.lists.size(), 1u);
    ASSERT_EQ(v.lists[0].size(), 1u);
    // State 1 together with a null study block: whoever uses the record must judge by the state,
    // as a missing block does not mean a failed compile.
    EXPECT_EQ(v.lists[0][0].state, 1);
    EXPECT_EQ(v.lists[0][0].study_size, 0u);
    EXPECT_EQ(v.lists[0][0].study, nullptr);
}

// ---------------------------------------------------------------------------
// The fp rule info list.

TEST(FpRuleInfo, EveryBuildAppendsAndLookupsTakeTheFirstNode) {
    TempDir dir;
    dir.write("rules.yaml",
              "fp_rules:\n"
              "  - fp_rule: {fp_id: 90001, filename: first.php, detection: a}\n"
              "  - fp_rule: {fp_id: 90002, filename: second.php, detection: b}\n");
    // Ids such as 90001 appear in no other test here. A lookup takes the first node of an id, so a
    // shared id could find the node of an earlier test instead.
    const fp_rule_info* mark = info_tail();
    for (int run = 0; run < 2; ++run) {
        // The region ends with each pass, while the nodes are read after the loop. Their texts
        // therefore have to be kept outside the region.
        Region region(1 << 16, static_cast<size_t>(run));
        make_fp_list(dir.file("rules.yaml").c_str(), new_list(region.base()), region.base(), 0);
    }
    // The second run appends its nodes again instead of reusing those of the first, so each id now
    // appears twice.
    const std::vector<Info> expected = {{"first.php", 90001, "a"},
                                        {"second.php", 90002, "b"},
                                        {"first.php", 90001, "a"},
                                        {"second.php", 90002, "b"}};
    EXPECT_EQ(infos_after(mark), expected);
    const fp_rule_info* first_run = mark != nullptr ? mark->next : fp_rule_info_list();
    ASSERT_NE(first_run, nullptr);
    // Comparing addresses and not ids is what tells the node of the first run from its equal twin
    // of the second.
    EXPECT_EQ(fp_rule_info_find(90001), first_run);
    EXPECT_EQ(fp_rule_info_find(90002), first_run->next);
    // An id that no rule has gives null, so the caller must test the result.
    EXPECT_EQ(fp_rule_info_find(-90001), nullptr);
    EXPECT_NE(fp_rule_info_list(), nullptr);
}

// ---------------------------------------------------------------------------
// Repeatable builds and the round trip through a binfile.

const char* const kRichYaml =
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      fp_id: 1\n"
    "      filename: login.php\n"
    "      detection: user=admin\n"
    "      check_right: user=admin&x\n"
    "      check_wrong: xuser=admin\n"
    "  - fp_rule:\n"
    "      fp_id: 2\n"
    "      filename: login.php\n"
    "      detection: pass=\\d+\n"
    "      check_right: pass=12\n"
    "      check_wrong: pass=\n"
    "  - fp_rule:\n"
    "      fp_id: 3\n"
    "      filename: /srv/a.php\n"
    "      detection: 'a*'\n"
    "      check_right: b\n"
    "  - fp_rule:\n"
    "      fp_id: 4\n"
    "      detection: (?i)ABC\n"
    "      check_right: abcd\n"
    "      filename: b.php\n"
    "      detection: bad(\n"
    "      filename: c.php\n"
    "      detection: '[0-9]{3}'\n"
    "      check_right: '123'\n"
    "      check_wrong: '12'\n";

// Two regions built from the same file may differ only in words that hold
// an address of their own region at the same offset, and inside study
// copies (PCRE's header there holds a heap address of the build).
TEST(FpListRepeatable, TwoBuildsDifferOnlyInAddressesAndStudyHeaders) {
    TempDir dir;
    dir.write("rules.yaml", kRichYaml);
    const uint64_t size = 1 << 16;
    // Equal sizes but different offsets, so the two base addresses differ and the pointers inside
    // the regions differ with them.
    Region a(size, 1), b(size, 6);
    make_fp_list(dir.file("rules.yaml").c_str(), new_list(a.base()), a.base(), 0);
    make_fp_list(dir.file("rules.yaml").c_str(), new_list(b.base()), b.base(), 0);

    const auto* ha = reinterpret_cast<const brp_region_header*>(a.base());
    const auto* hb = reinterpret_cast<const brp_region_header*>(b.base());
    // Equal counters show that both builds asked for the same number of allocations and bytes,
    // which the comparison by offset depends on.
    EXPECT_EQ(ha->request_count, hb->request_count);
    EXPECT_EQ(ha->requested_total, hb->requested_total);

    std::vector<std::pair<uint64_t, uint64_t>> study_ranges;
    const ListView va = decode(a.span(), brp_get_pointer_with_number(a.base(), 0));
    for (const auto& l : va.lists) {
        for (const RecordView& r : l) {
            if (r.study != nullptr) {
                // Kept as an offset, so the ranges found in region a can be applied to region b,
                // where the same block has to lie at the same place.
                const uint64_t off = reinterpret_cast<uint64_t>(r.study) - reinterpret_cast<uint64_t>(a.base());
                study_ranges.emplace_back(off, off + r.study_size);
            }
        }
    }
    const uint64_t da = reinterpret_cast<uint64_t>(a.base());
    const uint64_t db = reinterpret_cast<uint64_t>(b.base());
    int address_words = 0;
    // Compares byte by byte, but a difference is explained in whole words. Where two bytes differ,
    // some 8-byte word around them must be an address in its own region, with the same distance
    // from the base on both sides.
    for (uint64_t i = 0; i < size; ++i) {
        if (a.base()[i] == b.base()[i]) continue;
        bool in_study = false;
        for (const auto& [from, to] : study_ranges) in_study |= i >= from && i < to;
        if (in_study) continue;
        bool explained = false;
        // The differing byte can be anywhere in the address, since the bytes before it may happen
        // to agree. For offset 100 the words starting at 93 to 100 are tried. Below offset 7 the
        // search starts at 0, as i - 7 would wrap around.
        for (uint64_t j = i >= 7 ? i - 7 : 0; j <= i && j + 8 <= size && !explained; ++j) {
            const uint64_t wa = get64(a.base() + j), wb = get64(b.base() + j);
            explained = a.holds(wa) && b.holds(wb) && wa - da == wb - db;
            if (explained) {
                ++address_words;
                // Moves to the last byte of the explained word, and the loop's increment then
                // steps past it. This way the word is counted once and not again for each of its
                // differing bytes.
                i = j + 7;
            }
        }
        EXPECT_TRUE(explained) << "offset " << i;
        // Stops at the first unexplained byte, because a shift in the layout would otherwise
        // report a failure for a large part of the region.
        if (!explained) break;
    }
    // Without this a comparison that met no pointers, for example of two empty regions, would pass
    // without having shown anything.
    EXPECT_GT(address_words, 10) << "the comparison saw the list's pointers";
}

TEST(FpListRepeatable, RestoredImageHoldsTheSameListAndPassesItsTest) {
    TempDir dir;
    dir.write("rules.yaml", kRichYaml);
    const uint64_t size = 1 << 16;
    Region a(size, 2), b(size, 7);
    make_fp_list(dir.file("rules.yaml").c_str(), new_list(a.base()), a.base(), 0);
    make_fp_list(dir.file("rules.yaml").c_str(), new_list(b.base()), b.base(), 0);
    // The writer scrambles the first region in place; the second stays as built.
    const ListView built = decode(b.span(), brp_get_pointer_with_number(b.base(), 0));
    // The texts are copied together with their states, so a whole list compares in one step and a
    // failure prints both.
    std::vector<std::vector<std::string>> built_texts;
    for (const auto& l : built.lists) {
        built_texts.emplace_back();
        for (const RecordView& r : l) built_texts.back().push_back(r.detection + "/" + std::to_string(r.state));
    }
    // The order of the reversed names: php.a/vrs/ comes before php.b, php.c and php.nigol.
    EXPECT_EQ(built.keys, (std::vector<std::string>{"/srv/a.php", "b.php", "c.php", "login.php"}));
    // (?i)ABC stands under /srv/a.php although its rule names b.php: the detection comes before
    // that name, and the rule before it had no check_wrong to close /srv/a.php. The malformed bad(
    // is kept with state -1.
    EXPECT_EQ(built_texts, (std::vector<std::vector<std::string>>{{"(?i)ABC/1", "a*/1"},
                                                                  {"bad(/-1"},
                                                                  {"[0-9]{3}/1"},
                                                                  {"pass=\\d+/1", "user=admin/1"}}));

    ASSERT_EQ(brp_dump_area(a.base(), b.base(), dir.file(".rules.raw").c_str(), ORVO_SCRAMBLE_KEY), 0);
    // The restored image is a plain heap block that the caller has to free; the list, the span and
    // the decoded views below all point into it.
    std::unique_ptr<uint8_t, decltype(&std::free)> image(
        static_cast<uint8_t*>(brp_restore_dump(dir.file(".rules.raw").c_str(), ORVO_SCRAMBLE_KEY)), &std::free);
    ASSERT_NE(image, nullptr);
    auto* list = static_cast<fp_list_record*>(brp_get_pointer_with_number(image.get(), 0));
    ASSERT_NE(list, nullptr);
    // The size comes from the image's own header. With this span, decode also proves that the
    // pointers were moved to the new address and do not still point into a or b.
    const Span restored{image.get(), brp_get_region_size(image.get())};
    const ListView back = decode(restored, list);
    EXPECT_EQ(back.keys, built.keys);
    ASSERT_EQ(back.lists.size(), built.lists.size());
    for (size_t s = 0; s < back.lists.size(); ++s) {
        ASSERT_EQ(back.lists[s].size(), built.lists[s].size());
        for (size_t i = 0; i < back.lists[s].size(); ++i) {
            const RecordView &x = back.lists[s][i], &y = built.lists[s][i];
            EXPECT_EQ(x.detection, y.detection);
            EXPECT_EQ(x.state, y.state);
            // The sizes must agree before they are used as the length of the memcmp.
            ASSERT_EQ(x.code_size, y.code_size);
            // The refused pattern bad( has a null code pointer with size 0, and memcmp must not be
            // given a null pointer even for no bytes.
            if (x.code_size > 0) {
                EXPECT_EQ(std::memcmp(x.code, y.code, x.code_size), 0);
            }
            // Only the size is compared: a study block holds the address of its own data, which
            // differs between the two places.
            EXPECT_EQ(x.study_size, y.study_size);
        }
    }
    // Taken after both builds, which added four nodes each, so that only the nodes of the test run
    // are counted below.
    const fp_rule_info* mark = info_tail();
    // Testing raises its message at the first difference: coming back is the pass.
    make_fp_list(dir.file("rules.yaml").c_str(), list, image.get(), 1);
    EXPECT_EQ(infos_after(mark).size(), 4u) << "testing appends the info nodes too";
}

// ---------------------------------------------------------------------------
// Testing an image against a file that differs from its source.

struct TestCase {
    const char* name;
    std::string built_from;
    std::string tested_with;
    // The complete text expected on standard error. The test quotes it and ties it to both ends,
    // so further output before or after it fails too.
    std::string message;  // empty: the test passes
    // Damage done to the built list before the test, as a corrupt image
    // would hold it; null: none.
    void (*damage)(fp_list_record*) = nullptr;
};

// In the built image a.php gets slot 0 and b.php slot 1. The damaged cases rely on this: cutting
// the rule count to 1 puts b.php out of reach, while a.php would still be found.
const std::string kTwoFiles =
    "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc}\n  - fp_rule: {filename: b.php, detection: abd}\n";

const std::string kOneRule = "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc}\n";

// Samples are tried at their first character only: for abc, abcd matches and xabc does not, though
// it contains abc. So xabc passes as check_wrong and fails as check_right. A pattern that did not
// compile fails with either kind of sample.
const std::vector<TestCase>& test_cases() {
    static const std::vector<TestCase> cases = {
        {"samples are matched anchored at their start", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc, check_right: abcd, check_wrong: xabc}\n", ""},
        {"check_right only counts while the file name is current", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc, check_wrong: x, check_right: never}\n", ""},
        {"a file name the image lacks", kOneRule, "fp_rules:\n  - fp_rule: {filename: b.php, detection: abc}\n",
         "[0097] Something wrong with yaml generator check. Can't find info for b.php\n"},
        {"a key with an empty list",
         "fp_rules:\n  - fp_rule: {filename: a.php, fp_id: 7, detection: x}\n  - fp_rule: {filename: a.php}\n",
         "fp_rules:\n  - fp_rule: {filename: '7', detection: x}\n",
         "[0098] Something wrong with yaml generator check. Can't find info for 7. Empty list\n"},
        {"a detection the list lacks", kOneRule, "fp_rules:\n  - fp_rule: {filename: a.php, detection: abd}\n",
         "[0099] Something wrong with yaml generator check. Can't find info for a.php. Rule abd\n"},
        {"check_right before any detection of the file name", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc, filename: a.php, check_right: abc}\n",
         "[0104] Something wrong with yaml generator check. Can't find info for a.php:      abc\n"},
        {"check_right that does not match", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc, check_right: xabc}\n",
         "[0105] Something wrong with yaml generator check. Can't find info for abc:        xabc\n"},
        {"check_right of an expression that does not compile",
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: a(}\n",
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: a(, check_right: a}\n",
         "[0106] Something wrong with yaml generator check. Can't find info for a(:        a\n"},
        {"check_wrong before any detection of the file name", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, check_wrong: abc}\n",
         "[0107] Something wrong with yaml generator check. Can't find info for (right) a.php:       abc\n"},
        {"check_wrong that matches", kOneRule,
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc, check_wrong: abcd}\n",
         "[0108] Something wrong with yaml generator check. Can't find info for (wrong) abc:        abcd\n"},
        {"check_wrong of an expression that does not compile",
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: a(}\n",
         "fp_rules:\n  - fp_rule: {filename: a.php, detection: a(, check_wrong: a}\n",
         "[0109] Something wrong with yaml generator check. Can't find info for (wrong) a(:        a\n"},
        {"the same file with its samples",
         kRichYaml, kRichYaml, ""},
        // b.php has slot 1; its list head is still there, but beyond the
        // rule count the image claims, so it must not be read.
        {"damaged image: a key slot beyond the rule count", kTwoFiles,
         "fp_rules:\n  - fp_rule: {filename: b.php, detection: abd}\n",
         "[0098] Something wrong with yaml generator check. Can't find info for b.php. Empty list\n",
         [](fp_list_record* l) { l->rule_count = 1; }},
        {"damaged image: a negative rule count", kTwoFiles, "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc}\n",
         "[0098] Something wrong with yaml generator check. Can't find info for a.php. Empty list\n",
         [](fp_list_record* l) { l->rule_count = -1; }},
        {"damaged image: no record lists", kTwoFiles, "fp_rules:\n  - fp_rule: {filename: a.php, detection: abc}\n",
         "[0098] Something wrong with yaml generator check. Can't find info for a.php. Empty list\n",
         [](fp_list_record* l) { l->record_lists = nullptr; }},
        {"the undamaged image of two files passes", kTwoFiles,
         "fp_rules:\n  - fp_rule: {filename: b.php, detection: abd}\n  - fp_rule: {filename: a.php, detection: abc}\n",
         ""},
    };
    return cases;
}

// Builds the image from one file, then tests it against another.
void build_then_test(const TempDir& dir, const TestCase& c) {
    // Two files, because the image must come from rules other than those it is checked against; a
    // difference between them is what most cases are about.
    dir.write("built.yaml", c.built_from);
    dir.write("rules.yaml", c.tested_with);
    Region region(1 << 16, 4);
    fp_list_record* list = new_list(region.base());
    make_fp_list(dir.file("built.yaml").c_str(), list, region.base(), 0);
    // Between the build and the check, directly in the region, so the check meets the damage as it
    // would in a restored image. The build itself has to be complete by then.
    if (c.damage != nullptr) c.damage(list);
    // The last argument selects the check instead of a build. It compares with the list made above
    // and exits at the first difference, so a normal return means that the two agree.
    make_fp_list(dir.file("rules.yaml").c_str(), list, region.base(), 1);
}

TEST(FpListTest, EachDifferenceEndsWithItsMessage) {
    for (const TestCase& c : test_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.message.empty()) {
            build_then_test(dir, c);
            continue;
        }
        EXPECT_EQ(raised([&] { build_then_test(dir, c); }), c.message)
            << c.name;
    }
}

// ---------------------------------------------------------------------------
// Failures while building, and unreadable files.

TEST(FpListBuildTest, FailuresEndWithTheirMessage) {
    struct Case {
        const char* name;
        const char* yaml;  // null: no file
        int test;
        std::string message;  // a regular expression on standard error
    };
    const std::vector<Case> cases = {
        {"missing file: the count reads first", nullptr, 0, "^\\[0087\\] Failed to open file! .*/rules\\.yaml: No such file or directory\n$"},
        {"missing file when testing", nullptr, 1, "^\\[0093\\] Failed to open file! .*/rules\\.yaml: No such file or directory\n$"},
        {"full keys refuse a name, its detection fails",
         "fp_rules:\n  - fp_rule: {filename: a.php, fp_id: 7, detection: x}\n"
         "  - fp_rule: {filename: b.php, detection: y}\n",
         0, quoted("[0100] Something wrong with yaml generator. Can't find info for b.php\n")},
        {"malformed YAML stops the count", "fp_rules:\n  - fp_rule: {filename: \"a.php\n", 0,
         "^\\[0220\\] Something wrong on reading rules.yaml for fp_rules counting, line [0-9]+: .+\n$"},
        {"malformed YAML stops the test", "fp_rules:\n\t- fp_rule: x\n", 1,
         "^\\[0222\\] Something wrong on reading rules.yaml for fp_rules, line 2: .+\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.yaml != nullptr) dir.write("rules.yaml", c.yaml);
        EXPECT_TRUE(raised_matches(
            [&] {
                Region region(1 << 16, 0);
                make_fp_list(dir.file("rules.yaml").c_str(), new_list(region.base()), region.base(), c.test);
            },
            c.message))
            << c.name;
    }
}

// Region exhaustion at each of the three allocations that report it. Each
// region is sized by running the allocations before the failing one in a
// large region: the failing one then finds no room.
TEST(FpListBuildTest, ExhaustedRegionEndsAtTheAllocationThatFailed) {
    const std::string long_detection(300, 'q');
    const std::string yaml = "fp_rules:\n  - fp_rule: {filename: a.php, detection: " + long_detection +
                             "}\n  - fp_rule: {filename: b.php, detection: x}\n";
    TempDir dir;
    dir.write("rules.yaml", yaml);
    const std::string path = dir.file("rules.yaml");

    // What the keys array alone needs.
    Region probe_keys(1 << 16, 0);
    rev_ordered_set set{};
    orvo_initialize_rev_ordered_set(&set, 2, probe_keys.base());
    const uint64_t keys_only = brp_summary_allocation_size(probe_keys.base());
    // What the prepared keys need.
    Region probe_prepared(1 << 16, 0);
    fp_list_record prepared{};
    make_fp_list_prepare_keys(path.c_str(), &prepared, probe_prepared.base());
    const uint64_t keys_filled = brp_summary_allocation_size(probe_prepared.base());
    // And the first fp record with them.
    ASSERT_NE(brp_calloc(probe_prepared.base(), 1, 464), nullptr);
    const uint64_t first_record = brp_summary_allocation_size(probe_prepared.base());

    struct Case {
        uint64_t size;
        std::string message;
    };
    const std::vector<Case> cases = {
        {keys_only, quoted("[0091] Failed to create fp_rules array!\n")},
        {keys_filled, quoted("[0101] Something wrong with yaml generator. Not enough of memory for fp_rules\n")},
        {first_record,
         quoted("[0102] Something wrong with yaml paser. Not enough of memory for " + long_detection + "\n")},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(raised_matches(
            [&] {
                Region region(c.size, 1);
                fp_list_record list{};
                make_fp_list(path.c_str(), &list, region.base(), 0);
            },
            c.message))
            << c.size;
    }
    // One allocation more of room and the same file builds.
    Region roomy(first_record + 302 + 11 + 4096, 1);
    fp_list_record list{};
    make_fp_list(path.c_str(), &list, roomy.base(), 0);
    const ListView built = decode(roomy.span(), &list);
    EXPECT_EQ(built.keys, (std::vector<std::string>{"a.php", "b.php"}));
    ASSERT_EQ(built.lists.size(), 2u);
    ASSERT_EQ(built.lists[0].size(), 1u);
    EXPECT_EQ(built.lists[0][0].detection, long_detection);
    ASSERT_EQ(built.lists[1].size(), 1u);
    EXPECT_EQ(built.lists[1][0].detection, "x");
}

// ---------------------------------------------------------------------------
// Failures that only the fault build of the tool reaches: heap exhaustion,
// the guards of a lost info node, and a file that changes between readings.

TEST(FpListFaults, MkbinEndsWithTheMessageOfTheFault) {
    struct Case {
        const char* fault;
        std::string yaml;
        std::string err;
    };
    const std::string rule =
        std::string(kMinimalRulesYaml) + "fp_rules:\n  - fp_rule:\n      filename: a.php\n      detection: x\n      fp_id: 1\n";
    const std::vector<Case> cases = {
        {"fp-info-alloc", rule, MSG_0094_FP_INFO_ALLOC},
        {"fp-heap-copy", rule, MSG_0095_FP_HEAP_COPY},
        {"fp-info-lost", rule, MSG_0096_FP_NO_INFO_FILENAME},
        {"fp-info-lost", "fp_rules:\n  - fp_rule:\n      detection: x\n", MSG_0103_FP_NO_INFO_DETECTION},
        {"fp-info-lost", "fp_rules:\n  - fp_rule:\n      fp_id: 3\n", MSG_0110_FP_NO_INFO_FP_ID},
        {"fp-yaml-vanishes", rule, "[0090] Failed to open file! rules.yaml: No such file or directory\n"},
        {"fp-yaml-spoils", rule, ""},
    };
    {
        // Without a fault the same file builds.
        TempDir dir;
        dir.write("rules.yaml", rule);
        const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkbin"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(dir.exists(".rules"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        dir.write("rules.yaml", c.yaml);
        // Fp rules of one or two keys: the builders see them under the
        // lenient switch.
        const ToolResult r = run_tool(MAKE_STORAGE_FAULTS_BIN, "make-storage", {"mkbin"}, dir.path(),
                                      {std::string("ORVO_FAULT=") + c.fault, kLenientSources});
        EXPECT_EQ(r.status, 255);
        // The child's own message is the one message of the failure.
        EXPECT_EQ(r.out, "");
        const std::string err = without_warnings(r.err);
        if (c.err.empty()) {
            EXPECT_TRUE(err.rfind("[0221] Something wrong on reading rules.yaml for fp_rules file names, line ", 0) ==
                        0)
                << err;
        } else {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_FALSE(dir.exists(".rules"));
    }
}

}  // namespace
