// mksbins end to end: the list image and the per-script images it publishes,
// read both with the independent decoder and the way the runtime reads
// them, the runs that write nothing, and the failures, each of which must
// leave older published images as they were or replaced by complete ones.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "binfile.h"
#include "binfile_decoder.h"
#include "dumper.h"
#include "maps.h"
#include "orvo.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_rules/script_rules_internal.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

using namespace binfile_decoder;

// ---- names --------------------------------------------------------------------------

std::string hex(const unsigned char* digest) {
    // Each byte gives two digits, high half first: 0xba becomes "b" then "a". The 32 bytes of a
    // SHA-256 digest therefore give 64 lowercase characters, and leading zeros are kept.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0xF];
    }
    return out;
}

// Hashes bytes.size() bytes and does not stop at a zero byte. base_name relies on this, because
// the zero it appends has to enter the digest.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex(digest);
}

// The digest covers the text and its terminating zero byte.
std::string base_name(const std::string& script) {
    // c_str() guarantees a readable zero at index size(), so taking size() + 1 bytes copies the
    // terminator into the string as an ordinary character. For "/a.php" seven bytes are hashed,
    // not six. The result is 10 characters of prefix plus 64 of digest.
    return "autorules." + sha256_hex(std::string(script.c_str(), script.size() + 1));
}

// Directory iteration has no defined order, so the names are sorted. Callers compare the result
// with a sorted expectation or with another listing. The whole directory is listed, which is how a
// leftover raw file is noticed even though no test names it.
std::vector<std::string> listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the tool inside the test's own directory, so the relative rules name and the published
// images both resolve there. ORVO_FAULT is passed through env together with faults = true, which
// selects the build that the fault tests run.
ToolResult run_mksbins(const TempDir& dir, const std::vector<std::string>& env = {}, bool faults = false,
                       const std::string& rules = "host_rules.yaml") {
    return run_tool(faults ? MAKE_STORAGE_FAULTS_BIN : MAKE_STORAGE_BIN, "make-storage", {"mksbins", rules},
                    dir.path(), env);
}

// ---- the independent reading of an image --------------------------------------------

struct ImageView {
    // The decoded image. All offsets used by the readers below index into its plain bytes. The
    // other two members are derived from it by load_image and mean nothing before that has
    // succeeded.
    Decoded d;
    // Address at which the writer's region began. Address words in the image are still absolute
    // for the writer, so subtracting base turns one into an offset into plain.
    uintptr_t base = 0;
    std::map<uint64_t, uint64_t> relocated;  // position -> target

    uint64_t word(uint64_t off) const { return get64(&d.plain[off]); }
    uint32_t u32(uint64_t off) const { return get32(&d.plain[off]); }

    // The offset an address word points to; the word must be one that the
    // writer found differing between its two builds, and point where the
    // relocation record says. 0 for a null word.
    testing::AssertionResult pointer(uint64_t pos, uint64_t* target) const {
        // With base 0x10000, a word 0x10040 at pos is accepted when the record for pos says 64,
        // and *target becomes 64. A null word must have no record, since relocating it would turn
        // it into a non-null address. On failure *target is left alone.
        const uint64_t w = word(pos);
        const auto at = relocated.find(pos);
        if (w == 0) {
            if (at != relocated.end()) return testing::AssertionFailure() << "null word at " << pos << " relocated";
            *target = 0;
            return testing::AssertionSuccess();
        }
        if (at == relocated.end()) return testing::AssertionFailure() << "address at " << pos << " not relocated";
        if (w - base != at->second) return testing::AssertionFailure() << "record for " << pos << " points elsewhere";
        *target = at->second;
        return testing::AssertionSuccess();
    }

    // Reads a zero-terminated string at an offset. It also stops at the end of the plain bytes, so
    // a string without its zero comes back shortened instead of running past the buffer.
    std::string text(uint64_t off) const {
        std::string s;
        while (off < d.plain.size() && d.plain[off] != 0) s += static_cast<char>(d.plain[off++]);
        return s;
    }

    // Slot 0 of the one-slot pointers table.
    testing::AssertionResult root(uint64_t* off) const {
        // The word at 48 holds the number of pointer slots. Two steps lead to the root: the table
        // field gives the offset of the table, and the table's first word is slot 0. Both words go
        // through pointer(), so both must have been relocated.
        if (word(48) != 1) return testing::AssertionFailure() << word(48) << " pointer slots";
        uint64_t table = 0;
        if (auto r = pointer(table_field, &table); !r) return r;
        if (auto r = pointer(table, off); !r) return r;
        if (*off == 0) return testing::AssertionFailure() << "slot 0 is empty";
        return testing::AssertionSuccess();
    }
};

// Prepares an ImageView from a file in a fixed order: decode, derive base, index the records, then
// check the layout, which needs base. Pass a fresh view, because relocated is added to and not
// cleared.
testing::AssertionResult load_image(const std::string& path, ImageView* v) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return testing::AssertionFailure() << "cannot read " << path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto r = decode_binfile(file, &v->d); !r) return r << " (" << path << ")";
    if (v->d.records.empty()) return testing::AssertionFailure() << "no relocation records";
    // Any record tells where the writer's region began.
    const Record& first = v->d.records[0];
    // A relocated word holds base + target, so base is the word minus the target: a word 0x10040
    // with target 64 gives 0x10000. One record is enough here, because pointer() later holds each
    // address it follows against this same base and would expose a record that disagrees.
    v->base = get64(&v->d.plain[first.position]) - first.target;
    for (const Record& r : v->d.records) v->relocated[r.position] = r.target;
    return check_region_layout(v->d.plain, v->base);
}

// The list image's root map: script text -> file base name.
testing::AssertionResult read_list(const ImageView& v, std::map<std::string, std::string>* entries,
                                   std::string* last_stored = nullptr) {
    // Adds to *entries without clearing it, so callers pass an empty map. On a failure part way
    // through, the entries read up to then remain in it.
    uint64_t root = 0;
    if (auto r = v.root(&root); !r) return r;
    // The map record has to be the first thing allocated in the region. Its offset is then the
    // first chunk plus that chunk's header, since pointers lead to the contents and not to the
    // header.
    if (root != first_chunk + chunk_header) return testing::AssertionFailure() << "map record is not first";
    // The size of a chunk's contents is stored two bytes into its header, so stepping back by the
    // header length and forward by 2 finds it. read_rules uses the same step for rule records.
    if (v.word(root - chunk_header + 2) != sizeof(map_record)) return testing::AssertionFailure() << "record size";
    uint64_t buckets = 0;
    if (auto r = v.pointer(root + offsetof(map_base, buckets), &buckets); !r) return r;
    const uint32_t bucket_count = v.u32(root + offsetof(map_base, bucket_count));
    const uint32_t node_count = v.u32(root + offsetof(map_base, node_count));
    uint32_t seen = 0;
    // Walks the table bucket by bucket instead of looking up expected keys, so an entry that
    // nobody asked for is found too. Each bucket is one 8-byte address word, null when the bucket
    // is empty.
    for (uint32_t b = 0; b < bucket_count; ++b) {
        uint64_t node = 0;
        if (auto r = v.pointer(buckets + 8 * b, &node); !r) return r;
        while (node != 0) {
            ++seen;
            uint64_t value = 0, name = 0;
            if (auto r = v.pointer(node + offsetof(map_node, value), &value); !r) return r;
            // Two hops are needed: the node's value leads to a slot, and that slot holds the
            // address of the name. The runtime reader test does the same when it copies a char
            // pointer out of what map_get_ returns.
            if (auto r = v.pointer(value, &name); !r) return r;
            if (name == 0) return testing::AssertionFailure() << "null name";
            (*entries)[v.text(node + offsetof(map_node, key))] = v.text(name);
            if (auto r = v.pointer(node + offsetof(map_node, next), &node); !r) return r;
        }
    }
    // Nodes are counted during the walk and not taken from entries->size(), because two nodes with
    // the same key would collapse into one entry there. A node lost from its chain, or one too
    // many, shows up as a difference from the stored count.
    if (seen != node_count) return testing::AssertionFailure() << seen << " nodes, count says " << node_count;
    uint64_t last = 0;
    // The record has a value slot of its own beside the buckets, holding the name stored last. It
    // is still an address inside the image, so it must be relocated like the others. A null slot
    // is reported as an empty string.
    if (auto r = v.pointer(root + offsetof(map_record, value), &last); !r) return r;
    if (last_stored != nullptr) *last_stored = last != 0 ? v.text(last) : "";
    return testing::AssertionSuccess();
}

// The part of a rule record that these tests compare. Equality covers all four fields, so a
// comparison of two vectors checks both the contents and the order of the rules.
struct RuleSeen {
    int64_t id;
    std::string description;
    int32_t detection_kind;
    std::string detection; // expression of a REGEX, text of a TEXT, the character of a CHAR
    bool operator==(const RuleSeen&) const = default;
};

// Lets GoogleTest print a mismatching rule in readable form when a comparison of RuleSeen vectors
// fails.
std::ostream& operator<<(std::ostream& os, const RuleSeen& r) {
    return os << "{" << r.id << ", " << r.description << ", " << r.detection_kind << ", " << r.detection << "}";
}

// A script image's rule records from slot 0, following `next`.
testing::AssertionResult read_rules(const ImageView& v, std::vector<RuleSeen>* rules) {
    // Appends to *rules in chain order, which callers compare with the order in the rules file. As
    // in read_list, the vector should start empty.
    uint64_t at = 0;
    if (auto r = v.root(&at); !r) return r;
    while (at != 0) {
        // A next pointer leading back into the chain would keep the loop going for good. The check
        // comes before each record is read, so 1001 records still pass and one more fails.
        if (rules->size() > 1000) return testing::AssertionFailure() << "endless chain";
        if (v.word(at - chunk_header + 2) != RULE_RECORD_SIZE) return testing::AssertionFailure() << "record size";
        RuleSeen seen{static_cast<int64_t>(v.word(at + offsetof(rule_record, id))), "",
                      static_cast<int32_t>(v.u32(at + offsetof(rule_record, detection_kind))), ""};
        uint64_t text = 0;
        if (auto r = v.pointer(at + offsetof(rule_record, description), &text); !r) return r;
        if (text != 0) seen.description = v.text(text);
        // A CHAR rule keeps its character inside the record, so it is read as a byte. Passing that
        // field to pointer() would fail, because a character is not an address and has no
        // relocation record.
        if (seen.detection_kind == DETECTION_KIND_CHAR) {
            seen.detection = std::string(1, static_cast<char>(v.d.plain[at + offsetof(rule_record, detection_char)]));
        } else {
            // A TEXT rule keeps its string under a different field from a REGEX rule. Any kind
            // other than CHAR and TEXT is read through the regex field. A null address leaves the
            // detection empty.
            const size_t field = seen.detection_kind == DETECTION_KIND_TEXT ? offsetof(rule_record, detection_text)
                                                                              : offsetof(rule_record, detection);
            if (auto r = v.pointer(at + field, &text); !r) return r;
            if (text != 0) seen.detection = v.text(text);
        }
        rules->push_back(seen);
        // The offset of the current record is replaced by that of the next one. pointer() gives 0
        // for the last record's null word, and that ends the loop.
        if (auto r = v.pointer(at + offsetof(rule_record, next), &at); !r) return r;
    }
    return testing::AssertionSuccess();
}

// ---- a rules file with two scripts, main rules between them, and "*" ----------------

constexpr const char* kIndex = "/var/www/html/index.php";
// "*" is treated as one more script text: it gets an entry in the list and an image of its own,
// and its rule is not copied into the images of other scripts.
constexpr const char* kEvery = "*";

// Rules 11, 14 and 15 share a script but are separated by a main rule and by a "*" rule, so
// grouping must collect them across the gaps and keep their order. Rule 12 names no script and
// must appear in no image. The detections cover the r:, s: and c: prefixes and the form without
// one.
constexpr const char* kMixedRules = R"(rules:
  - rule:
      id: 11
      description: index first
      detection: r:eval
      funcname: exec, system
      script: /var/www/html/index.php
  - rule:
      id: 12
      description: a main rule
      detection: s:abc
  - rule:
      id: 13
      description: every script
      detection: c:x
      script: "*"
  - rule:
      id: 14
      description: index second
      detection: s:passthru
      script: /var/www/html/index.php
  - rule:
      id: 15
      description: index third
      detection: shell_exec
      script: /var/www/html/index.php
      action: BLOCK
)";

// What the images of kMixedRules must hold. A regex is stored anchored, so "r:eval" becomes
// "^eval" and the bare "shell_exec" becomes "^shell_exec", while text and character detections are
// kept without their prefix and without an anchor.
const std::map<std::string, std::vector<RuleSeen>> kMixedExpected = {
    {kIndex,
     {{11, "index first", DETECTION_KIND_REGEX, "^eval"},
      {14, "index second", DETECTION_KIND_TEXT, "passthru"},
      {15, "index third", DETECTION_KIND_REGEX, "^shell_exec"}}},
    {kEvery, {{13, "every script", DETECTION_KIND_CHAR, "x"}}},
};

TEST(MksbinsNames, ImagesAreNamedByTheDigestOfTheTextWithItsZero) {
    // The digest the tool names images with, on the published SHA-256
    // example "abc".
    char digest[ORVO_SHA256_HEX_LEN + 1] = {};
    // Length 3 leaves the terminating zero out, as the published example requires. Script names do
    // include that zero, so this checks the digest function alone and the fixed names below check
    // what is fed to it.
    orvo_make_sha256_ex("abc", 3, digest);
    EXPECT_STREQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The names mksbins gives the images it writes. The digests were worked
    // out apart from this code, each over the script text and one zero byte.
    const std::string index_name = "autorules.bef7029d2fc4b217fcd11ab0cf2a18ba4edae0b0c01880aeebc4a6236a3a1923";
    const std::string every_name = "autorules.17d5f5a33ab5f6aed0395d2bc0a4e5df61d92441ea8d77b0952c01bc8aa8bde0";
    TempDir dir;
    dir.write("host_rules.yaml", kMixedRules);
    const ToolResult r = run_mksbins(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // The comparison is with the exact set of files, so a missing image, a stray one or a raw file
    // left behind makes the test fail.
    std::vector<std::string> expected = {"host_rules.yaml", SCRIPT_LIST_NAME, index_name + ".srule",
                                         every_name + ".srule"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(dir), expected);
    ImageView list;
    ASSERT_TRUE(load_image(dir.file(SCRIPT_LIST_NAME), &list));
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(read_list(list, &entries));
    EXPECT_EQ(entries, (std::map<std::string, std::string>{{kIndex, index_name}, {kEvery, every_name}}));
    // SCRIPT_BASE_NAME_LEN counts the prefix and the digest without the ".srule" suffix: 10 + 64 =
    // 74.
    EXPECT_EQ(index_name.size(), SCRIPT_BASE_NAME_LEN);

    // The other tests find the images through this file's own helper, which
    // must name them as the tool does.
    EXPECT_EQ(base_name(kIndex), index_name);
    EXPECT_EQ(base_name(kEvery), every_name);
}

TEST(MksbinsPublish, EveryScriptGetsItsRulesInFileOrderAndTheListNamesThem) {
    TempDir dir;
    dir.write("host_rules.yaml", kMixedRules);
    // An image of a script that is no longer in the rules file stays as it is.
    const std::string gone = base_name("/gone.php") + ".srule";
    // Three older files are laid down first. The one for the vanished script must keep its
    // content, while the list and the index image must be replaced, which loading them as images
    // later proves, since these short texts would not decode.
    dir.write(gone, "image of a script that went away");
    dir.write(SCRIPT_LIST_NAME, "older list");
    dir.write(base_name(kIndex) + ".srule", "older image");

    // The modes must be set by the tool, not inherited through the umask.
    const mode_t saved = umask(077);
    // The child process inherits the mask 077, under which a file created with mode 0644 ends up
    // as 0600. Seeing 0644 later means the tool set the mode explicitly. The mask belongs to the
    // whole test process, so it is put back before any assertion can leave the test.
    const ToolResult r = run_mksbins(dir);
    umask(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::vector<std::string> expected_files = {"host_rules.yaml", SCRIPT_LIST_NAME, gone};
    for (const auto& [script, rules] : kMixedExpected) expected_files.push_back(base_name(script) + ".srule");
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(listing(dir), expected_files) << "no raw file remains";
    EXPECT_EQ(dir.read(gone), "image of a script that went away");

    for (const std::string& name : expected_files) {
        // The rules file and the old image were written by the test itself, so their modes say
        // nothing about the tool.
        if (name == "host_rules.yaml" || name == gone) continue;
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
    }

    ImageView list;
    ASSERT_TRUE(load_image(dir.file(SCRIPT_LIST_NAME), &list));
    std::map<std::string, std::string> entries;
    std::string last;
    ASSERT_TRUE(read_list(list, &entries, &last));
    std::map<std::string, std::string> expected_entries;
    for (const auto& [script, rules] : kMixedExpected) expected_entries[script] = base_name(script);
    EXPECT_EQ(entries, expected_entries);
    // The order in which the tool stores the scripts in the list is not something this test fixes,
    // so either name is accepted as the last one stored.
    EXPECT_TRUE(last == base_name(kIndex) || last == base_name(kEvery)) << "value slot holds " << last;

    for (const auto& [script, rules] : kMixedExpected) {
        ImageView image;
        ASSERT_TRUE(load_image(dir.file(base_name(script) + ".srule"), &image)) << script;
        std::vector<RuleSeen> seen;
        ASSERT_TRUE(read_rules(image, &seen)) << script;
        EXPECT_EQ(seen, rules) << script;
    }
}

TEST(MksbinsPublish, TheRuntimeReaderFindsEachScriptsRulesThroughTheList) {
    TempDir dir;
    dir.write("host_rules.yaml", kMixedRules);
    const ToolResult r = run_mksbins(dir);
    ASSERT_EQ(r.status, 0) << r.err;

    // Reads with the runtime's own functions instead of the decoder above: restore the list, look
    // the script up, restore the image it names and follow its rules. The restored block is
    // released with free().
    void* list = brp_restore_dump(dir.file(SCRIPT_LIST_NAME).c_str(), ORVO_SCRAMBLE_KEY);
    ASSERT_NE(list, nullptr);
    auto* root = static_cast<map_record*>(brp_get_pointer_with_number(list, 0));
    ASSERT_NE(root, nullptr);
    // A script without rules must give null, even though the list has a "*" entry. The lookup is
    // by exact text and does not fall back to "*".
    EXPECT_EQ(map_get_(&root->base, "/var/www/html/other.php"), nullptr);
    for (const auto& [script, rules] : kMixedExpected) {
        const void* value = map_get_(&root->base, script.c_str());
        ASSERT_NE(value, nullptr) << script;
        const char* name = nullptr;
        // What the map returns is the storage of the value, and the value is itself a char
        // pointer. Its bytes are copied out to get the name, which still lies inside the restored
        // list. That is why the list is freed after the loop.
        std::memcpy(&name, value, sizeof name);
        ASSERT_EQ(std::string(name), base_name(script));

        void* image = brp_restore_dump(dir.file(std::string(name) + ".srule").c_str(), ORVO_SCRAMBLE_KEY);
        ASSERT_NE(image, nullptr) << script;
        std::vector<int64_t> ids;
        std::vector<int32_t> actions;
        for (auto* rule = static_cast<rule_record*>(brp_get_pointer_with_number(image, 0)); rule != nullptr;
             rule = rule->next) {
            ids.push_back(rule->id);
            actions.push_back(rule->action);
            // Copied maps are usable where the image was restored.
            if (rule->id == 11) {
                EXPECT_NE(map_get_(&rule->funcs->base, "system"), nullptr);
                EXPECT_EQ(rule->detection_state, 1);
            }
        }
        std::vector<int64_t> expected;
        for (const RuleSeen& s : rules) expected.push_back(s.id);
        EXPECT_EQ(ids, expected) << script;
        if (script == kIndex) {
            // Of the three index rules, id 15 alone has an action key in the file. The other two
            // must come out as RULE_ACTION_NO_ACTION, in the same order as the ids.
            EXPECT_EQ(actions, (std::vector<int32_t>{RULE_ACTION_NO_ACTION, RULE_ACTION_NO_ACTION, RULE_ACTION_BLOCK}));
        }
        std::free(image);
    }
    std::free(list);
}

// A script's rules that list the same functions share one map in its image,
// and the runtime's check of the image accepts it: charged at every rule,
// the hundreds of names would spend its budget many times over.
TEST(MksbinsPublish, AScriptsRulesWithTheSameFunctionsShareOneMapThatTheRuntimeAccepts) {
    // Each rule lists 601 names, "system" and not_hooked_0 to not_hooked_599. Over 30 rules that
    // makes 18030 names if the map were charged at each rule, against 601 when it is charged once.
    std::string names = "system";
    for (int i = 0; i < 600; ++i) names += ", not_hooked_" + std::to_string(i);
    std::string yaml = "rules:\n";
    for (int id = 1; id <= 30; ++id)
        yaml += "  - rule:\n      id: " + std::to_string(id) + "\n      detection: s:x\n      funcname: \"" + names +
                "\"\n      script: " + kIndex + "\n";
    TempDir dir;
    dir.write("host_rules.yaml", yaml);
    const ToolResult r = run_mksbins(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    void* image = brp_restore_dump(dir.file(base_name(kIndex) + ".srule").c_str(), ORVO_SCRAMBLE_KEY);
    ASSERT_NE(image, nullptr);
    std::set<const map_record*> maps;
    size_t rules = 0;
    for (auto* rule = static_cast<rule_record*>(brp_get_pointer_with_number(image, 0)); rule != nullptr;
         rule = rule->next, ++rules) {
        // Collects the address of each rule's map. Identical contents in separate maps would give
        // 30 different addresses, so a set of size one proves that the map is shared and not just
        // equal.
        maps.insert(rule->funcs);
        EXPECT_NE(map_get_(&rule->funcs->base, "not_hooked_599"), nullptr) << rule->id;
    }
    EXPECT_EQ(rules, 30u);
    EXPECT_EQ(maps.size(), 1u);
    EXPECT_NE(orvo::usable_script_rules(image), nullptr);
    std::free(image);
}

// Builds a rules file with one rule per pair, in the given order and with ids from 1. The texts go
// into the YAML unquoted, so callers keep to values that need no quoting.
std::string rules_for(const std::vector<std::pair<std::string, std::string>>& script_and_description) {
    std::string yaml = "rules:\n";
    int id = 1;
    for (const auto& [script, description] : script_and_description) {
        yaml += "  - rule:\n      id: " + std::to_string(id++) + "\n      description: " + description +
                "\n      detection: s:x\n      script: " + script + "\n";
    }
    return yaml;
}

// Uses EXPECT_TRUE because the function returns a value, and GoogleTest's ASSERT macros work only
// in functions returning void. When loading fails, the calling test is marked as failed but goes
// on.
uint64_t image_size(const TempDir& dir, const std::string& script) {
    ImageView v;
    EXPECT_TRUE(load_image(dir.file(base_name(script) + ".srule"), &v)) << script;
    return v.d.size;
}

TEST(MksbinsSizing, EachImageIsSizedByItsOwnRulesAlone) {
    // If the sizing of one image counted what an earlier one needed, the
    // image built second would come out larger than when built alone.
    const std::string small = "/small.php", large = "/large.php";
    const std::string long_text(5000, 'd');
    TempDir alone_small, alone_large, both;
    alone_small.write("host_rules.yaml", rules_for({{small, "s"}}));
    alone_large.write("host_rules.yaml", rules_for({{large, long_text}, {large, long_text}}));
    // The small script stands between the two rules of the large one, so neither the first nor the
    // last place in the file shields it from the large one's needs.
    both.write("host_rules.yaml", rules_for({{large, long_text}, {small, "s"}, {large, long_text}}));
    for (const TempDir* d : {&alone_small, &alone_large, &both}) ASSERT_EQ(run_mksbins(*d).status, 0);

    EXPECT_EQ(image_size(both, small), image_size(alone_small, small));
    EXPECT_EQ(image_size(both, large), image_size(alone_large, large));
    // An absolute bound beside the comparisons. The large script carries two descriptions of 5000
    // characters, so an image that had counted them too would be far beyond 2000.
    EXPECT_LT(image_size(both, small), 2000u) << "a small script's image holds its rules and a tenth";
}

TEST(MksbinsSizing, TheSizingRegionBoundsOneScriptNotAllOfThem) {
    // Each script alone fits into the 20 MiB sizing region; together they
    // would not.
    const std::string twelve_mib(12u << 20, 'a');
    TempDir dir;
    dir.write("host_rules.yaml", rules_for({{"/one.php", twelve_mib}, {"/two.php", twelve_mib}}));
    const ToolResult r = run_mksbins(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* script : {"/one.php", "/two.php"}) {
        ImageView v;
        ASSERT_TRUE(load_image(dir.file(base_name(script) + ".srule"), &v)) << script;
        std::vector<RuleSeen> seen;
        ASSERT_TRUE(read_rules(v, &seen));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].description.size(), twelve_mib.size());
    }
}

TEST(MksbinsSizing, AScriptLargerThanTheSizingRegionFailsAndPublishesNothing) {
    TempDir dir;
    // A description of 21 MiB cannot fit into the sizing region, so the run fails while it is
    // still calculating sizes. The older list must survive and no image may appear.
    dir.write("host_rules.yaml", rules_for({{"/big.php", std::string(21u << 20, 'a')}}));
    dir.write(SCRIPT_LIST_NAME, "older list");
    const ToolResult r = run_mksbins(dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[0250] Something wrong on copy rules of /big.php calculate size state\n");
    EXPECT_EQ(dir.read(SCRIPT_LIST_NAME), "older list");
    EXPECT_FALSE(dir.exists(base_name("/big.php") + ".srule"));
}

// ---- runs that write nothing --------------------------------------------------------

struct NothingWritten {
    const char* name;
    std::string rules; // content of host_rules.yaml; empty: no such file
    int status;
    std::string err;
    std::string fault = ""; // ORVO_FAULT of the test build, or empty
};

class MksbinsWritesNothing : public ::testing::TestWithParam<NothingWritten> {};

TEST_P(MksbinsWritesNothing, EndsBeforeAnyImageIsWritten) {
    const NothingWritten& c = GetParam();
    TempDir dir;
    if (!c.rules.empty()) dir.write("host_rules.yaml", c.rules);
    dir.write(SCRIPT_LIST_NAME, "older list");
    const std::vector<std::string> before = listing(dir);
    // The normal build is used unless a case asks for a fault, so most cases check the published
    // tool itself.
    const ToolResult r = c.fault.empty() ? run_mksbins(dir) : run_mksbins(dir, {"ORVO_FAULT=" + c.fault}, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Comparing whole listings also catches a raw file that was begun and left behind, which a
    // look at the final names alone would miss.
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(dir.read(SCRIPT_LIST_NAME), "older list");
}

constexpr const char* kFpList =
    "[0317] host_rules.yaml:%s: check_fp_list cannot name fp rules here: mksbins reads no fp_rules\n";

// Puts item in place of the first "%s". The format must contain one: without it find() gives npos,
// and replace() throws std::out_of_range.
std::string with(const char* format, const std::string& item) {
    std::string s = format;
    s.replace(s.find("%s"), 2, item);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MksbinsWritesNothing,
    ::testing::Values(
        NothingWritten{"NoRulesSection", "preffix:\n  - f: [fopen]\n", 0, "[0160] No host scripts rules find\n"},
        NothingWritten{"NoScriptKey", "rules:\n  - rule:\n      id: 1\n      detection: s:a\n", 0,
                       "[0160] No host scripts rules find\n"},
        NothingWritten{"OnlyEmptyScripts",
                       "rules:\n  - rule:\n      id: 1\n      detection: e\n      script: \"\"\n  - rule:\n      id: 2\n      detection: e\n      script:\n", 0,
                       "[0160] No host scripts rules find\n"},
        // No fp rules are read for these images, so any reference fails, in
        // any rule of the file; the source check says where.
        NothingWritten{"FpListOnAScriptRule",
                       "rules:\n  - rule:\n      id: 1\n      detection: e\n      script: /a.php\n      check_fp_list: 3, 4\n", 255,
                       with(kFpList, "6:22: rule 1")},
        NothingWritten{"FpListOnAMainRule",
                       "rules:\n  - rule:\n      id: 1\n      detection: e\n      script: /a.php\n  - rule:\n      id: 2\n      detection: e\n"
                       "      check_fp_list: 7\n",
                       255, with(kFpList, "9:22: rule 2")},
        NothingWritten{"FpListBelowOne",
                       "rules:\n  - rule:\n      id: 1\n      detection: e\n      script: /a.php\n      check_fp_list: 0\n", 255,
                       with(kFpList, "6:22: rule 1")},
        NothingWritten{"NoRulesFile", "", 255, "[0010] Failed to open file! host_rules.yaml: No such file or directory\n"},
        NothingWritten{"DigestFails", "rules:\n  - rule:\n      id: 1\n      detection: e\n      script: /a.php\n", 255,
                       "[0256] Something wrong on file name for script /a.php\n", "sbins-digest"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- failures, and what they leave published ----------------------------------------

constexpr const char* kA = "/a.php";
constexpr const char* kB = "/b.php";

// Two scripts, so that a failure can fall between their images.
constexpr const char* kTwoScripts = R"(rules:
  - rule:
      id: 1
      description: a one
      detection: s:one
      script: /a.php
  - rule:
      id: 2
      description: b one
      detection: s:two
      script: /b.php
  - rule:
      id: 3
      description: a two
      detection: s:three
      script: /a.php
)";

// Selects which name the test occupies with a directory before the run. A blocked raw name makes
// creating the file fail, and a blocked final name makes the rename fail, so both failures arise
// without any injected fault.
enum class Blocked { none, list_raw, script_raw, list_final, script_final };

struct Failure {
    const char* name;
    std::string fault;   // ORVO_FAULT, or empty
    Blocked blocked;     // a name made a non-empty directory; the script one is a's
    int status;          // 137: the parent itself was killed
    std::string out;
    std::string err;     // {A}: a's base name; {base} and {text}: either script's, consistently
    bool may_publish;    // some final names may hold new, complete images
    bool scripts_new;    // both script images must be new
};

class MksbinsFailure : public ::testing::TestWithParam<Failure> {};

// Gives the file name to occupy, or an empty string for Blocked::none, which the test takes as
// nothing to block. Script b is never blocked.
std::string blocked_name(Blocked b) {
    switch (b) {
    case Blocked::list_raw: return SCRIPT_LIST_RAW_NAME;
    case Blocked::script_raw: return base_name(kA) + ".srule.raw";
    case Blocked::list_final: return SCRIPT_LIST_NAME;
    case Blocked::script_final: return base_name(kA) + ".srule";
    case Blocked::none: break;
    }
    return "";
}

// Repeats until the placeholder is gone, so every occurrence is replaced. The replacement must not
// contain the placeholder, or the loop would not end. Base names and the two script paths contain
// no braces, so this holds here.
std::string fill(std::string s, const std::string& from, const std::string& to) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
    return s;
}

TEST_P(MksbinsFailure, EndsWithItsMessageAndNeverPublishesAPartialImage) {
    const Failure& c = GetParam();
    TempDir dir;
    dir.write("host_rules.yaml", kTwoScripts);
    const std::map<std::string, std::string> older = {
        {SCRIPT_LIST_NAME, "older list"},
        {base_name(kA) + ".srule", "older a"},
        {base_name(kB) + ".srule", "older b"},
    };
    const std::string blocked = blocked_name(c.blocked);
    // The blocked name gets no older content, because a directory is about to take its place.
    for (const auto& [name, content] : older) {
        if (name != blocked) dir.write(name, content);
    }
    if (!blocked.empty()) {
        std::filesystem::create_directory(dir.file(blocked));
        // The file inside keeps the directory from being empty, so it cannot be cleared away by a
        // plain directory removal. The rename then fails with "Is a directory", the error the
        // cases expect.
        dir.write(blocked + "/keep", "x");
    }

    std::vector<std::string> env;
    if (!c.fault.empty()) env.push_back("ORVO_FAULT=" + c.fault);
    const ToolResult r = run_mksbins(dir, env, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    bool err_matches = false;
    // Which of the two scripts the tool handles first is left open, so the message may name
    // either. {base} and {text} are filled from the same script in each round, so a message about
    // a file and a script that do not belong together would not match.
    for (const char* script : {kA, kB}) {
        const std::string want =
            fill(fill(fill(c.err, "{A}", base_name(kA)), "{base}", base_name(script)), "{text}", script);
        err_matches |= r.err == want;
    }
    EXPECT_TRUE(err_matches) << r.err;

    // Every final name holds its older content or a complete image.
    std::map<std::string, bool> is_new;
    for (const auto& [name, content] : older) {
        if (name == blocked) {
            EXPECT_TRUE(std::filesystem::is_directory(dir.file(name))) << name;
            // A blocked name counts as not replaced. For a blocked script image, the check below
            // then also demands that the list was not renewed.
            is_new[name] = false;
            continue;
        }
        const std::string now = dir.read(name);
        // New means that the content differs from the older text written before the run. A changed
        // file must then load as a whole image, so a truncated or half-written one is caught here.
        is_new[name] = now != content;
        if (!is_new[name]) continue;
        EXPECT_TRUE(c.may_publish) << name << " was replaced";
        ImageView v;
        EXPECT_TRUE(load_image(dir.file(name), &v)) << name;
    }
    // A new list names only images that are in place.
    if (is_new[SCRIPT_LIST_NAME]) {
        // This holds the tool to publishing both script images before the list. With the opposite
        // order, a stop in between would leave a list naming images that are not there yet.
        EXPECT_TRUE(is_new[base_name(kA) + ".srule"] && is_new[base_name(kB) + ".srule"]);
    }
    // Set for the two cases that stop after both scripts were renamed but before the list was.
    // Without this check, a run that published nothing at all would pass them too.
    if (c.scripts_new) {
        EXPECT_TRUE(is_new[base_name(kA) + ".srule"]);
        EXPECT_TRUE(is_new[base_name(kB) + ".srule"]);
    }
}

// Printed by the parent to standard output when its child dies from SIGKILL, which is signal 9.
// The parent then ends by itself with status 255.
const std::string kKilled = "[0176] Child terminated abnormally, signal 9\n";
// The child's own message is the one message of its failure.
const std::string kExited = "";

// Status 137 is 128 + 9, the parent itself killed, so it prints nothing. The child writes all raw
// files before the parent publishes, so its failures leave final names untouched. A failed restore
// test does too. Only stops from the first script's renaming onwards set may_publish, and the
// expected messages go to standard output for a killed child and to the error stream for the rest.
INSTANTIATE_TEST_SUITE_P(
    Messages, MksbinsFailure,
    ::testing::Values(
        // The child killed at each of its phases.
        Failure{"KilledAtStart", "sbins-child-start", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledListSized", "sbins-list-sized", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledListBuilt", "sbins-list-built", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledListWritten", "sbins-list-written", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledScriptSized", "sbins-script-sized", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledScriptBuilt", "sbins-script-built", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledScriptWritten", "sbins-script-written", Blocked::none, 255, kKilled, "", false, false},
        Failure{"KilledAllWritten", "sbins-child-done", Blocked::none, 255, kKilled, "", false, false},
        // The parent killed while it publishes.
        Failure{"ParentKilledAfterReadBack", "sbins-read-back", Blocked::none, 137, "", "", false, false},
        Failure{"ParentKilledAfterOneScript", "sbins-script-published", Blocked::none, 137, "", "", true, false},
        Failure{"ParentKilledBeforeTheList", "sbins-scripts-published", Blocked::none, 137, "", "", true, true},
        // Failures with their messages.
        Failure{"ListRawCannotBeCreated", "", Blocked::list_raw, 255, kExited,
                "[0169] Something wrong on bin creation\n", false, false},
        Failure{"ScriptRawCannotBeCreated", "", Blocked::script_raw, 255, kExited,
                "[0174] Something wrong on bin creation\n", false, false},
        Failure{"ListEntrySizing", "sbins-list-entry-sizing", Blocked::none, 255, kExited,
                "[0253] Something wrong on list entry for {text} calculate size state\n", false, false},
        Failure{"ListEntryFirst", "sbins-list-entry-first", Blocked::none, 255, kExited,
                "[0254] Something wrong on list entry for {text}\n", false, false},
        Failure{"ListEntrySecond", "sbins-list-entry-second", Blocked::none, 255, kExited,
                "[0255] Something wrong on copy list entry for {text}\n", false, false},
        Failure{"PointersTable", "sbins-pointers-table", Blocked::none, 255, kExited,
                "[0257] Something wrong on pointers table for autorules.slist.raw\n", false, false},
        Failure{"RuleCopySizing", "sbins-rule-copy-sizing", Blocked::none, 255, kExited,
                "[0250] Something wrong on copy rules of {text} calculate size state\n", false, false},
        Failure{"RuleCopyFirst", "sbins-rule-copy-first", Blocked::none, 255, kExited,
                "[0251] Something wrong on copy rules of {text}\n", false, false},
        Failure{"RuleCopySecond", "sbins-rule-copy-second", Blocked::none, 255, kExited,
                "[0252] Something wrong on copy rules copy of {text}\n", false, false},
        Failure{"ListDoesNotRestore", "sbins-list-truncate", Blocked::none, 255, "",
                "[0177] Something wrong on restore test of autorules.slist.raw\n", false, false},
        Failure{"ScriptDoesNotRestore", "sbins-script-truncate", Blocked::none, 255, "",
                "[0178] Something wrong on restore test of {base}.srule.raw\n", false, false},
        Failure{"ScriptRenameFails", "", Blocked::script_final, 255, "",
                "[0203] Can't rename {A}.srule.raw to {A}.srule (Errno:21, Is a directory)\n", true, false},
        Failure{"ListRenameFails", "", Blocked::list_final, 255, "",
                "[0203] Can't rename autorules.slist.raw to autorules.slist (Errno:21, Is a directory)\n", true,
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure cases above all run the fault build, so they say something about the normal tool
// only if both builds behave alike when no fault is named. This test supplies that link.
TEST(MksbinsFailure, TheFaultBuildPublishesLikeThePublishedOneWithoutASwitch) {
    TempDir plain, faults;
    plain.write("host_rules.yaml", kTwoScripts);
    faults.write("host_rules.yaml", kTwoScripts);
    ASSERT_EQ(run_mksbins(plain).status, 0);
    const ToolResult r = run_mksbins(faults, {}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(faults), listing(plain));
    for (const char* script : {kA, kB}) {
        ImageView a, b;
        ASSERT_TRUE(load_image(plain.file(base_name(script) + ".srule"), &a));
        ASSERT_TRUE(load_image(faults.file(base_name(script) + ".srule"), &b));
        // Sizes and relocation maps are compared, not raw bytes. The maps hold offsets and so do
        // not depend on where each run's region was placed, while the address words in the images
        // do.
        EXPECT_EQ(a.d.size, b.d.size);
        EXPECT_EQ(a.relocated, b.relocated);
    }
}

}  // namespace
