// The rule groups: the group list of `rules_group`, the group label map of
// `groups`, the links from groups to rules, and the checks of a restored
// image. Results are decoded from the raw bytes at the record offsets, so a
// layout fault cannot hide behind the structs that wrote them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "group.h"
#include "groups.h"
#include "maps.h"
#include "region.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "rule.h"
#include "raised.h"
#include "temp_dir.h"

#include "yaml_init_switch.h"

namespace {

// ---- helpers ----------------------------------------------------------------------

template <class T>
T load(const void* record, size_t offset) {
    // Copying the bytes lets any offset be read, aligned or not, and stays within the aliasing
    // rules. `differ_only_in_addresses` depends on this, as it tries words at every byte position.
    // T must be trivially copyable, and the caller must know that `offset + sizeof(T)` lies inside
    // the record.
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// A region in zeroed heap memory, as the builds use.
using Region = TestRegion;

// One group record as its bytes say.
struct Group {
    int32_t id = 0;
    // An optional, so that a null name pointer in the record stays distinct from a pointer to an
    // empty text. In the expected lists below, `{}` in this place means null.
    std::optional<std::string> name;
    uint32_t app = 0;
    int32_t enabled = 0;
    bool operator==(const Group&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup when a comparison fails. Without it
// a mismatch would be printed as the raw bytes of the struct.
void PrintTo(const Group& g, std::ostream* os) {
    *os << "{id " << g.id << ", name " << (g.name ? "\"" + *g.name + "\"" : std::string("null")) << ", app " << g.app
        << ", enabled " << g.enabled << "}";
}

// Offset 32 holds the pointer to the next group record; null there ends the list.
const void* group_next(const void* g) { return load<const void*>(g, 32); }

// Follows the list from `head` and keeps its order; a null head gives an empty vector, which is
// how a source without groups is expected to decode. The link pointer at offset 24 is left out on
// purpose of the comparison: the same groups must decode equal before and after
// `fill_rules_groups_list`.
std::vector<Group> decode_groups(const group_record* head) {
    std::vector<Group> out;
    for (const void* g = head; g != nullptr; g = group_next(g)) {
        Group d;
        d.id = load<int32_t>(g, 0);
        // The four bytes after the 32-bit id are padding before the 8-byte name pointer. They must
        // be zero, or two builds of one source could differ in bytes that are no address. The
        // current group is not in `out` yet, so the size plus one is its position counted from 1.
        EXPECT_EQ(load<uint32_t>(g, 4), 0u) << "padding of group " << out.size() + 1;
        if (const auto* name = load<const char*>(g, 8); name != nullptr) d.name = name;
        d.app = load<uint32_t>(g, 16);
        d.enabled = load<int32_t>(g, 20);
        out.push_back(d);
    }
    return out;
}

// The rule records that the links of one group point to, in link order.
std::vector<const void*> decode_links(const void* group) {
    std::vector<const void*> out;
    // A link is two pointers: the rule record at offset 0 and the next link at offset 8. The group
    // itself points to its first link at offset 24. A group without rules has null there and gives
    // an empty vector.
    for (const void* link = load<const void*>(group, 24); link != nullptr; link = load<const void*>(link, 8))
        out.push_back(load<const void*>(link, 0));
    return out;
}

// Addresses come in the same order as the entries of `decode_groups`, so an index means the same
// group in both results.
std::vector<const void*> group_addresses(const group_record* head) {
    std::vector<const void*> out;
    for (const void* g = head; g != nullptr; g = group_next(g)) out.push_back(g);
    return out;
}

// Rule records as the rules compiler leaves them in the region, with the
// fields that grouping reads: id, group id and the list link.
struct RuleSpec {
    // Signed and 64 bits wide, while the messages print it unsigned; the failure cases use
    // negative ids to show that.
    int64_t id;
    int32_t group_id;
};

// Allocates one record per spec in the given region and chains them in the order of `specs`. The
// `next` of the last record is never written, so the end of the list relies on the zeroed memory
// of the region. The returned pointers stay valid only as long as that region does.
std::vector<rule_record*> make_rules(void* region, const std::vector<RuleSpec>& specs) {
    std::vector<rule_record*> rules;
    for (const RuleSpec& s : specs) {
        auto* rule = static_cast<rule_record*>(brp_calloc(region, 1, RULE_RECORD_SIZE));
        EXPECT_NE(rule, nullptr);
        // The expectation above records the failure but does not stop, and a fatal assertion
        // cannot be used in a function that returns a value. Leaving the loop here avoids writing
        // through the null pointer.
        if (rule == nullptr) break;
        rule->id = s.id;
        rule->group_id = s.group_id;
        rule->action = RULE_ACTION_NO_ACTION;
        if (!rules.empty()) rules.back()->next = rule;
        rules.push_back(rule);
    }
    return rules;
}

// An empty vector becomes a null head, the form in which the linking and checking functions
// receive "no rules".
rule_record* head_of(const std::vector<rule_record*>& rules) { return rules.empty() ? nullptr : rules.front(); }

// Key -> value text of a region label map, and its node count.
std::map<std::string, std::string> decode_labels(map_record* map, void* region) {
    // A key that the iteration yields twice would collapse into one entry here. The comparison
    // with `node_count` below then fails, so duplicate nodes and a wrong count are noticed even
    // though the returned map looks right.
    std::map<std::string, std::string> out;
    map_iter_t it = brp_map_iter_(&map->base);
    while (const char* key = brp_map_next_(&map->base, &it, region))
        out[key] = static_cast<const char*>(brp_map_get_(&map->base, key, region));
    EXPECT_EQ(map->base.node_count, out.size());
    return out;
}

// The one "rules.yaml" of a test directory.
std::string rules_yaml(const TempDir& dir, const std::string& content) {
    dir.write("rules.yaml", content);
    return dir.file("rules.yaml");
}

// ---- group list ------------------------------------------------------------------------

struct GroupListCase {
    const char* name;
    std::string yaml;
    // Groups in list order, each as id, name, application id and enabled. An empty vector expects
    // a null list head.
    std::vector<Group> expected;
};

const std::vector<GroupListCase>& group_list_cases() {
    // Several cases rest on one rule: a key that names no field leaves the previous selection in
    // place. For `group_name: a`, `comment: b`, `app_name_id: 1`, `note: 0x20`, the b overwrites
    // the name and 0x20 overwrites the application id, giving "b" and 32. The selection even
    // outlives the group: after `enabled: yes`, the next group's `label: yes` enables that one
    // too. Number prefixes choose the base, so 0x10 is 16 and 010 is 8, and 0x100000002 keeps its
    // low 32 bits, 2.
    static const std::vector<GroupListCase> cases = {
        {"every field of two groups",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 7\n"
         "      group_name: main site\n"
         "      app_name_id: 0x10\n"
         "      enabled: yes\n"
         "  - group:\n"
         "      group_id: 8\n"
         "      group_name: \"second\"\n"
         "      app_name_id: 010\n"
         "      enabled: \"yes\"\n",
         {{7, "main site", 16, 1}, {8, "second", 8, 1}}},
        {"only the exact text yes enables",
         "rules_group:\n"
         "  - group: {group_id: 1, enabled: true}\n"
         "  - group: {group_id: 2, enabled: Yes}\n"
         "  - group: {group_id: 3, enabled: \"yes \"}\n"
         "  - group: {group_id: 4, enabled: 1}\n"
         "  - group: {group_id: 5, enabled: yes}\n",
         {{1, {}, 0, 0}, {2, {}, 0, 0}, {3, {}, 0, 0}, {4, {}, 0, 0}, {5, {}, 0, 1}}},
        {"group ids read as atoi reads them",
         "rules_group:\n"
         "  - group: {group_id: 12abc}\n"
         "  - group: {group_id: -3}\n"
         "  - group: {group_id: 007}\n"
         "  - group: {group_id: abc}\n"
         "  - group: {group_id: \" +9\"}\n",
         {{12, {}, 0, 0}, {-3, {}, 0, 0}, {7, {}, 0, 0}, {0, {}, 0, 0}, {9, {}, 0, 0}}},
        {"application ids in every base keep their low 32 bits",
         "rules_group:\n"
         "  - group: {group_id: 1, app_name_id: 4294967295}\n"
         "  - group: {group_id: 2, app_name_id: 0x100000002}\n"
         "  - group: {group_id: 3, app_name_id: 0}\n"
         "  - group: {group_id: 4, app_name_id: 0777}\n",
         {{1, {}, 0xFFFFFFFFu, 0}, {2, {}, 2, 0}, {3, {}, 0, 0}, {4, {}, 511, 0}}},
        {"a later value replaces an earlier one, but never disables",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "      group_name: a\n"
         "      enabled: yes\n"
         "      group_id: 2\n"
         "      group_name: b\n"
         "      enabled: no\n",
         {{2, "b", 0, 1}}},
        {"another key's value goes to the field selected last",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 3\n"
         "      group_name: a\n"
         "      comment: b\n"
         "      app_name_id: 1\n"
         "      note: 0x20\n",
         {{3, "b", 32, 0}}},
        {"the selection carries over into the next group",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "      enabled: yes\n"
         "  - group:\n"
         "      label: yes\n"
         "      group_id: 2\n",
         {{1, {}, 0, 1}, {2, {}, 0, 1}}},
        {"a file without the section", "rules:\n  - rule:\n      id: 1\n      group_id: 1\n", {}},
        {"an empty file", "", {}},
        {"the key rules ends the section",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "rules:\n"
         "  - rule:\n"
         "      id: 5\n"
         "      group_id: 1\n"
         "  - rule:\n"
         "      id: 6\n",
         {{1, {}, 0, 0}}},
        {"every block entry before the key rules starts a group",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "danger:\n"
         "  - exec\n"
         "  - system\n"
         "rules:\n"
         "  - rule:\n"
         "      id: 1\n",
         {{1, {}, 0, 0}, {0, {}, 0, 0}, {0, {}, 0, 0}}},
        {"a block sequence inside a group starts the next group",
         // The entry starts a record, its scalar is stored there (the
         // group_name field is still selected), and the sequence's block end
         // leaves the group mapping: the key enabled is no field any more.
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 3\n"
         "      group_name:\n"
         "        - x\n"
         "      enabled: yes\n",
         {{3, {}, 0, 0}, {0, "x", 0, 0}}},
        {"an entry without scalars inside a group leaves an empty record",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 3\n"
         "      tags:\n"
         "        - []\n",
         {{3, {}, 0, 0}, {0, {}, 0, 0}}},
        {"flow collections: every scalar of a flow sequence is applied",
         "rules_group:\n"
         "  - group: {group_id: 4, group_name: [a, b], enabled: yes}\n",
         {{4, "b", 0, 1}}},
        {"a group mapping after the section still fills the last group",
         "rules_group:\n"
         "  - group:\n"
         "      group_id: 1\n"
         "      group_name: first\n"
         "rules: []\n"
         "group:\n"
         "  group_name: late\n",
         {{1, "late", 0, 0}}},
        {"values read before any group is begun are dropped",
         "group:\n"
         "  group_id: 9\n"
         "rules_group:\n"
         "  - group:\n"
         "      group_name: only\n",
         {{0, "only", 0, 0}}},
        {"a name is a C string and ends at an escaped NUL",
         "rules_group:\n  - group: {group_id: 1, group_name: \"ab\\0cd\"}\n", {{1, "ab", 0, 0}}},
    };
    return cases;
}

TEST(GroupList, SectionsBuildTheseRecords) {
    for (const GroupListCase& c : group_list_cases()) {
        SCOPED_TRACE(c.name);
        // Directory and region are fresh for each case, so no record or file of an earlier case
        // can make a later one pass.
        TempDir dir;
        const std::string path = rules_yaml(dir, c.yaml);
        Region region(1 << 16);
        const group_record* head = make_groups_detectors(path.c_str(), region.get());
        EXPECT_EQ(decode_groups(head), c.expected);
        // Building the list leaves the link pointer at offset 24 null. Links are added later by
        // `fill_rules_groups_list`, which needs the rules as well.
        for (const void* g : group_addresses(head)) EXPECT_EQ(load<const void*>(g, 24), nullptr);
    }
}

TEST(GroupList, TheTestOfTheListAcceptsEveryListTheBuildMakes) {
    for (const GroupListCase& c : group_list_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = rules_yaml(dir, c.yaml);
        Region region(1 << 16);
        const group_record* head = make_groups_detectors(path.c_str(), region.get());
        // Taken after the build, so that the comparison below counts just the requests made by the
        // test of the list.
        const uint64_t requests = region.requests();
        // There is no result to check: a difference ends the whole process with a message, so
        // reaching the next line is the pass.
        test_groups_detectors(path.c_str(), head);
        EXPECT_EQ(region.requests(), requests) << "the test allocates nothing";
    }
}

TEST(GroupListTest, TheTestReportsTheFirstRestoredGroupThatDiffers) {
    const std::string yaml =
        "rules_group:\n"
        "  - group: {group_id: 7, group_name: main, app_name_id: 3, enabled: yes}\n"
        "  - group: {group_id: 8, group_name: side}\n"
        "  - group: {group_id: 9}\n";
    struct Case {
        const char* name;
        std::function<void(std::vector<group_record*>&, void* region)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"group id", [](auto& g, void*) { g[1]->group_id = 80; },
         "[0243] Something wrong in rules group 2 (group_id 8): the image holds another group_id\n"},
        {"name text", [](auto& g, void*) { g[1]->group_name[0] = 'S'; },
         "[0243] Something wrong in rules group 2 (group_id 8): the image holds another group_name\n"},
        {"name where the source gives none",
         [](auto& g, void* region) { g[2]->group_name = brp_strdup(region, "x"); },
         "[0243] Something wrong in rules group 3 (group_id 9): the image holds another group_name\n"},
        {"no name where the source gives one", [](auto& g, void*) { g[0]->group_name = nullptr; },
         "[0243] Something wrong in rules group 1 (group_id 7): the image holds another group_name\n"},
        {"application id", [](auto& g, void*) { g[0]->app_name_id = 4; },
         "[0243] Something wrong in rules group 1 (group_id 7): the image holds another app_name_id\n"},
        {"enabled switch", [](auto& g, void*) { g[1]->enabled = 1; },
         "[0243] Something wrong in rules group 2 (group_id 8): the image holds another enabled\n"},
        {"a group less", [](auto& g, void*) { g[1]->next = nullptr; },
         "[0244] Something wrong in rules groups: rules.yaml defines 3 but the image holds 2\n"},
        {"a group more",
         [](auto& g, void* region) {
             g[2]->next = static_cast<group_record*>(brp_calloc(region, 1, GROUP_RECORD_SIZE));
         },
         "[0244] Something wrong in rules groups: rules.yaml defines 3 but the image holds 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = rules_yaml(dir, yaml);
        Region region(1 << 16);
        group_record* head = make_groups_detectors(path.c_str(), region.get());
        std::vector<group_record*> groups;
        for (group_record* g = head; g != nullptr; g = g->next) groups.push_back(g);
        ASSERT_EQ(groups.size(), 3u);
        c.damage(groups, region.get());
        EXPECT_EQ(raised([&] { test_groups_detectors(path.c_str(), head);; }), c.message);
    }
}

// ---- group label map -------------------------------------------------------------------

struct LabelCase {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> expected;
    // Nonzero where the source lists a scalar under two labels that start with different letters.
    // For `exec: [e, x]` and `file: [f, e]` the build keeps exec for e; the test then meets e
    // under file, compares 'f' with 'e' and answers 1.
    int test_result = 0;  // what the test of the built map answers
};

TEST(GroupLabels, SectionsBuildThisMap) {
    // Longer than the 4095 bytes that are kept. The case that uses it writes the key in the
    // explicit form with a question mark, since YAML limits a plain one-line key to 1024
    // characters and the parser would reject this one.
    const std::string long_label(5000, 'a');
    // The count decides whether keys after the section are still read. With two block items it
    // goes 1 at the sequence start, 2 and 3 at the entries, 2 at the block end and 1 at the end of
    // the mapping. It never gets back to 0, so `signs: 5` is still taken in. In the sequence of
    // one-key mappings each mapping's end undoes its entry, and the end of the sequence reaches 0.
    const std::vector<LabelCase> cases = {
        // Sequence start 1, entry 2, block end 1, end of the mapping 0.
        {"a label with one block item closes the section where its mapping ends",
         "groups:\n  exec:\n    - e\nsigns: 5\n", {{"e", "exec"}}},
        {"a second block item keeps the section open for the keys that follow",
         "groups:\n  exec:\n    - e\n    - E\nsigns: 5\n", {{"e", "exec"}, {"E", "exec"}, {"5", "signs"}}},
        // ...and the test, which compares every listing, then refuses it.
        {"a scalar keeps the first label it was listed under",
         "groups:\n  exec: [e, x]\n  file: [f, e]\n", {{"e", "exec"}, {"x", "exec"}, {"f", "file"}}, 1},
        {"flow sequences never close the section",
         "groups:\n  exec: [e]\nsigns: 5\n", {{"e", "exec"}, {"5", "signs"}}},
        {"a flow sequence straight after the key is labelled groups",
         "groups: [a, b]\nsigns: 5\n", {{"a", "groups"}, {"b", "groups"}, {"5", "signs"}}},
        {"a block sequence of one-key mappings closes where it ends",
         "groups:\n  - exec: [e]\n  - file: [f]\nsigns: 5\n", {{"e", "exec"}, {"f", "file"}}},
        {"values before the section are not read", "signs: 5\ndanger: [x]\ngroups:\n  exec:\n    - e\n",
         {{"e", "exec"}}},
        {"an empty label stores nothing", "groups:\n  \"\": [a]\n  b: [c]\n", {{"c", "b"}}},
        {"a label is cut to 4095 bytes", "groups:\n  ? " + long_label + "\n  : [z]\n",
         {{"z", std::string(4095, 'a')}}},
        {"a file without the section", "rules:\n  - rule:\n      id: 1\n", {}},
    };
    for (const LabelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = rules_yaml(dir, c.yaml);
        Region region(1 << 16);
        // A zeroed record is the empty map. The record itself lives on the stack while its entries
        // are allocated in the region, so the region is needed for each later access.
        map_record map{};
        // The last argument chooses the mode: 0 stores the labels in the map, 1 compares the
        // source with what the map already holds.
        EXPECT_EQ(make_groups(path.c_str(), &map, region.get(), 0), 0);
        EXPECT_EQ(decode_labels(&map, region.get()), c.expected);
        // The build stores and tests with the same walk.
        EXPECT_EQ(make_groups(path.c_str(), &map, region.get(), 1), c.test_result);
    }
}

TEST(GroupLabels, TheTestComparesOnlyTheFirstByteOfEachLabel) {
    TempDir dir;
    // `built` is just the path. The loop below writes other content to the same file, so the map
    // keeps the labels of this first text while the source it is tested against changes.
    const std::string built = rules_yaml(dir, "groups:\n  exec: [e, s]\n  file: [f]\n");
    Region region(1 << 16);
    map_record map{};
    ASSERT_EQ(make_groups(built.c_str(), &map, region.get(), 0), 0);
    const std::map<std::string, std::string> labels = decode_labels(&map, region.get());
    // Counted once before all comparisons, so the check after the loop covers every case together.
    const uint64_t requests = region.requests();

    // Each pair is a new source and the answer expected when it is compared with the map e and s
    // under exec, f under file. `echo: [e]` passes, as echo and exec both start with 'e'; `eval:
    // [f]` fails, as the stored label of f starts with 'f'.
    const std::vector<std::pair<std::string, int>> cases = {
        {"groups:\n  exec: [e, s]\n  file: [f]\n", 0},
        {"groups:\n  exec: [e, s]\n  eval: [f]\n", 1},   // f is labelled file
        {"groups:\n  fast: [f]\n  echo: [e]\n", 0},      // same first bytes
        {"groups:\n  other: [q, r]\n", 0},               // absent scalars are no difference
        {"groups:\n  exec: [q, s]\n  system: [e]\n", 1}, // e first listed under another letter
        // Every listing is compared: a later one under another letter is a
        // difference although the build kept the first.
        {"groups:\n  exec: [e, s]\n  file: [f, e, s]\n", 1},
        {"groups:\n  exec: [e, s]\n  eval: [e]\n", 0},
        {"groups:\n  file: [e]\n  exec: [e, s]\n", 1},
        {"signs: 5\n", 0},
    };
    for (const auto& [yaml, difference] : cases) {
        SCOPED_TRACE(yaml);
        dir.write("rules.yaml", yaml);
        EXPECT_EQ(make_groups(built.c_str(), &map, region.get(), 1), difference);
    }
    EXPECT_EQ(region.requests(), requests) << "the test allocates nothing";
    // The test mode must not write to the map either. This has to be checked before the damage
    // below, which changes a stored label on purpose.
    EXPECT_EQ(decode_labels(&map, region.get()), labels);

    // A restored value that lost its first byte is a difference too.
    dir.write("rules.yaml", "groups:\n  exec: [e, s]\n  file: [f]\n");
    // The lookup returns the stored text itself, not a copy, so this write changes the map: the
    // label of s becomes "Xxec". The source was just put back to the text the map was built from,
    // which leaves this byte as the sole difference.
    static_cast<char*>(brp_map_get_(&map.base, "s", region.get()))[0] = 'X';
    EXPECT_EQ(make_groups(built.c_str(), &map, region.get(), 1), 1);
}

// ---- links -------------------------------------------------------------------------------

const char* const kThreeGroups =
    "rules_group:\n"
    "  - group: {group_id: 1, group_name: one}\n"
    "  - group: {group_id: 2, group_name: two}\n"
    "  - group: {group_id: 1, group_name: again}\n";

TEST(GroupLinks, EveryGroupOfARulesIdLinksItInRuleOrder) {
    TempDir dir;
    const std::string path = rules_yaml(dir, kThreeGroups);
    Region region(1 << 16);
    // Groups one and three both have id 1, so rules 10 and 12 must appear in both, while 11 and 13
    // go to group two.
    const std::vector<rule_record*> rules = make_rules(region.get(), {{10, 1}, {11, 2}, {12, 1}, {13, 2}});
    group_record* groups = make_groups_detectors(path.c_str(), region.get());
    const std::vector<Group> before = decode_groups(groups);
    // Rules and groups exist by now, so the difference taken later counts nothing but links. Three
    // groups with two rules each make the expected 6 requests.
    const uint64_t requests = region.requests();

    fill_rules_groups_list(head_of(rules), groups, region.get());

    const std::vector<const void*> g = group_addresses(groups);
    ASSERT_EQ(g.size(), 3u);
    // Links are compared as addresses of rule records. Comparing rule ids instead would not notice
    // a link to a copy of the record.
    EXPECT_EQ(decode_links(g[0]), (std::vector<const void*>{rules[0], rules[2]}));
    EXPECT_EQ(decode_links(g[1]), (std::vector<const void*>{rules[1], rules[3]}));
    EXPECT_EQ(decode_links(g[2]), (std::vector<const void*>{rules[0], rules[2]}));
    EXPECT_EQ(region.requests() - requests, 6u) << "one link per group and rule";
    EXPECT_EQ(decode_groups(groups), before) << "linking changes nothing else";
    // Returns quietly when all links are right and ends the process otherwise, so the call itself
    // is the assertion.
    check_rules_groups_list(head_of(rules), groups);
}

TEST(GroupLinks, NoRulesLinkNothing) {
    TempDir dir;
    const std::string path = rules_yaml(dir, kThreeGroups);
    Region region(1 << 16);
    group_record* groups = make_groups_detectors(path.c_str(), region.get());
    const uint64_t requests = region.requests();
    fill_rules_groups_list(nullptr, groups, region.get());
    // Both lists may be null at once, as for a source with neither rules nor groups.
    fill_rules_groups_list(nullptr, nullptr, region.get());
    EXPECT_EQ(region.requests(), requests);
    for (const void* g : group_addresses(groups)) EXPECT_TRUE(decode_links(g).empty());
    check_rules_groups_list(nullptr, groups);
}

TEST(GroupLinksTest, RulesWithoutTheirGroupEndTheBuild) {
    struct Case {
        const char* name;
        const char* yaml;
        std::vector<RuleSpec> rules;
        size_t link_region;  // 0: link in the rules' region
        std::string message;
    };
    const std::vector<Case> cases = {
        {"group id 0 after linked rules", kThreeGroups, {{10, 1}, {11, 0}}, 0,
         "[0124] Something wrong in rule id 11 and group\n"},
        {"group id 0 without any group, id printed unsigned", "rules: []\n", {{-1, 0}}, 0,
         "[0124] Something wrong in rule id 18446744073709551615 and group\n"},
        {"no group of the id", kThreeGroups, {{10, 1}, {12, 3}}, 0,
         "[0126] Something wrong in rule id 12 and group 3 does not exists\n"},
        {"no group at all, group id printed unsigned", "", {{4, -5}}, 0,
         "[0126] Something wrong in rule id 4 and group 4294967291 does not exists\n"},
        {"no room for a link", kThreeGroups, {{10, 2}}, 80,
         "[0125] Something wrong with rules-group creation generator. Not enough of memory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = rules_yaml(dir, c.yaml);
        Region region(1 << 16);
        Region link_region(c.link_region != 0 ? c.link_region : 128);
        const std::vector<rule_record*> rules = make_rules(region.get(), c.rules);
        group_record* groups = make_groups_detectors(path.c_str(), region.get());
        void* links_in = c.link_region != 0 ? link_region.get() : region.get();
        EXPECT_EQ(raised([&] { fill_rules_groups_list(head_of(rules), groups, links_in);; }), c.message);
    }
}

TEST(GroupLinks, RulesSharingAnIdMayLiveInDifferentGroups) {
    // Rule ids need not be unique; the check follows each record, not its id.
    TempDir dir;
    const std::string path = rules_yaml(dir, kThreeGroups);
    Region region(1 << 16);
    // Each id occurs twice, once in group 1 and once in group 2, and one of them is rule id 0,
    // which is allowed where group id 0 is not. Going by rule id, the check could take the record
    // of one group for that of the other.
    const std::vector<rule_record*> rules = make_rules(region.get(), {{0, 1}, {0, 2}, {5, 2}, {5, 1}});
    group_record* groups = make_groups_detectors(path.c_str(), region.get());
    fill_rules_groups_list(head_of(rules), groups, region.get());
    check_rules_groups_list(head_of(rules), groups);
    const std::vector<const void*> g = group_addresses(groups);
    EXPECT_EQ(decode_links(g[1]), (std::vector<const void*>{rules[1], rules[2]}));
}

TEST(GroupLinksTest, TheCheckReportsEveryBrokenLink) {
    struct Case {
        const char* name;
        std::function<void(std::vector<rule_record*>&, std::vector<group_record*>&, void*)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a rule of group id 0", [](auto& r, auto&, void*) { r[1]->group_id = 0; },
         "[0127] Something wrong in rule id 11 and group\n"},
        {"a link in a group of another id", [](auto&, auto& g, void*) { g[1]->group_id = 9; },
         "[0128] Something wrong in rule id 11 and group. Should be in 2 but it is in 9\n"},
        {"a rule whose group id changed", [](auto& r, auto&, void*) { r[0]->group_id = 2; },
         "[0128] Something wrong in rule id 10 and group. Should be in 2 but it is in 1\n"},
        {"a rule linked nowhere", [](auto&, auto& g, void*) { g[1]->rule_links = nullptr; },
         "[0129] Something wrong in rule id 11 and group 2 does not exists\n"},
        {"a link to another record of the same id and group",
         [](auto& r, auto& g, void* region) {
             auto* twin = static_cast<rule_record*>(brp_calloc(region, 1, RULE_RECORD_SIZE));
             twin->id = r[1]->id;
             twin->group_id = r[1]->group_id;
             g[1]->rule_links->rule = twin;
         },
         "[0129] Something wrong in rule id 11 and group 2 does not exists\n"},
        {"a rule id printed unsigned", [](auto& r, auto& g, void*) {
             r[1]->id = -2;
             g[1]->rule_links = nullptr;
         },
         "[0129] Something wrong in rule id 18446744073709551614 and group 2 does not exists\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = rules_yaml(dir, kThreeGroups);
        Region region(1 << 16);
        std::vector<rule_record*> rules = make_rules(region.get(), {{10, 1}, {11, 2}});
        group_record* head = make_groups_detectors(path.c_str(), region.get());
        fill_rules_groups_list(head_of(rules), head, region.get());
        std::vector<group_record*> groups;
        for (group_record* g = head; g != nullptr; g = g->next) groups.push_back(g);
        c.damage(rules, groups, region.get());
        EXPECT_EQ(raised([&] { check_rules_groups_list(head_of(rules), head);; }), c.message);
    }
}

// ---- failures of the readers ---------------------------------------------------------

TEST(GroupReadersTest, EveryReaderEndsWithItsOwnMessage) {
    const std::string good = "rules_group:\n  - group: {group_id: 1}\ngroups:\n  exec: [e]\n";
    const std::string long_name(300, 'n');
    struct Case {
        const char* name;
        std::optional<std::string> yaml;  // none: no "rules.yaml"
        bool parser_fails;
        size_t region_size;
        std::function<void(const char* path, void* region)> call;
        std::string message;
    };
    const auto build_list = [](const char* p, void* r) { (void)make_groups_detectors(p, r); };
    const auto test_list = [](const char* p, void*) { test_groups_detectors(p, nullptr); };
    const auto build_labels = [](const char* p, void* r) {
        map_record map{};
        (void)make_groups(p, &map, r, 0);
    };
    const auto test_labels = [](const char* p, void* r) {
        map_record map{};
        (void)make_groups(p, &map, r, 1);
    };
    // An unclosed quote: the scanner stops at the end of the stream.
    const std::string unclosed = "rules_group:\n  - group:\n      group_name: \"open\n      group_id: 1\n";
    // A tab where indentation is expected: the scanner stops on line 3.
    const std::string tabbed = "rules_group:\n  - group:\n\t  group_id: 1\ngroups:\n  exec: [e]\n";
    const std::string kNoToken = "found character that cannot start any token\n";
    const std::vector<Case> cases = {
        {"list: parser", good, true, 1 << 16, build_list, "[0071] Failed to initialize parser!\n"},
        {"list: parser before file", std::nullopt, true, 1 << 16, build_list, "[0071] Failed to initialize parser!\n"},
        {"list: file", std::nullopt, false, 1 << 16, build_list, "[0072] Failed to open file! %s: No such file or directory\n"},
        {"list: no room for a record", good, false, 80, build_list,
         "[0073] Something wrong with yaml generator. Not enough of memory\n"},
        {"list: no room for a name", "rules_group:\n  - group: {group_name: " + long_name + "}\n", false, 200,
         build_list, "[0074] Something wrong with yaml paser. Not enough of memory for " + long_name + "\n"},
        {"list: application id with trailing text", "rules_group:\n  - group: {group_id: 1, app_name_id: 5x}\n",
         false, 1 << 16, build_list, "[0198] Can't convert a 5x into unsigned long (Errno:22, Invalid argument)\n"},
        {"list: empty application id", "rules_group:\n  - group: {app_name_id: \"\"}\n", false, 1 << 16,
         build_list, "[0198] Can't convert a  into unsigned long (Errno:22, Invalid argument)\n"},
        {"list: application id out of range", "rules_group:\n  - group: {app_name_id: 99999999999999999999}\n",
         false, 1 << 16, build_list,
         "[0198] Can't convert a 99999999999999999999 into unsigned long (Errno:34, Numerical result out of "
         "range)\n"},
        {"list: unclosed quote", unclosed, false, 1 << 16, build_list,
         "[0240] Something wrong on reading rules.yaml for the rules_group section, line 5: found unexpected end of "
         "stream\n"},
        {"list: tab indentation", tabbed, false, 1 << 16, build_list,
         "[0240] Something wrong on reading rules.yaml for the rules_group section, line 3: " + kNoToken},
        {"list test: parser", good, true, 1 << 16, test_list, "[0075] Failed to initialize parser!\n"},
        {"list test: file", std::nullopt, false, 1 << 16, test_list, "[0076] Failed to open file! %s: No such file or directory\n"},
        {"list test: application id", "rules_group:\n  - group: {app_name_id: 5x}\n", false, 1 << 16, test_list,
         "[0198] Can't convert a 5x into unsigned long (Errno:22, Invalid argument)\n"},
        {"list test: tab indentation", tabbed, false, 1 << 16, test_list,
         "[0241] Something wrong on testing rules.yaml for the rules_group section, line 3: " + kNoToken},
        {"labels: parser", good, true, 1 << 16, build_labels, "[0111] Failed to initialize parser!\n"},
        {"labels test: parser", good, true, 1 << 16, test_labels, "[0111] Failed to initialize parser!\n"},
        {"labels: file", std::nullopt, false, 1 << 16, build_labels, "[0112] Failed to open file! %s: No such file or directory\n"},
        {"labels test: file", std::nullopt, false, 1 << 16, test_labels, "[0112] Failed to open file! %s: No such file or directory\n"},
        {"labels: no room for an entry", good, false, 80, build_labels, "[0113] Something wrong on fields reading\n"},
        {"labels: tab indentation", tabbed, false, 1 << 16, build_labels,
         "[0242] Something wrong on reading rules.yaml for the groups section, line 3: " + kNoToken},
        {"labels test: unclosed quote", unclosed, false, 1 << 16, test_labels,
         "[0242] Something wrong on reading rules.yaml for the groups section, line 5: found unexpected end of "
         "stream\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.yaml) dir.write("rules.yaml", *c.yaml);
        const std::string path = dir.file("rules.yaml");
        Region region(c.region_size);
        g_fail_parser_init = c.parser_fails;
        // A missing file's message names it.
        EXPECT_EQ(raised([&] { c.call(path.c_str(), region.get()); }), make_message(c.message.c_str(), path.c_str()).text);
        g_fail_parser_init = false;
    }
}

// ---- repeatable builds and restored images ----------------------------------------------

const char* const kFullSources =
    "groups:\n"
    "  - exec: [e, E]\n"
    "  - file: [f]\n"
    "rules_group:\n"
    "  - group:\n"
    "      group_id: 1\n"
    "      group_name: web\n"
    "      app_name_id: 0x2a\n"
    "      enabled: yes\n"
    "  - group:\n"
    "      group_id: 2\n"
    "      group_name: mail\n"
    "  - group:\n"
    "      group_id: 1\n"
    "      group_name: web again\n"
    "      comment: renamed\n"
    "rules:\n"
    "  - rule:\n"
    "      id: 1\n"
    "      group_id: 1\n";

// These are the rules of the image, handed over directly and not read from the `rules` section
// above. Two records share id 3 but belong to different groups, so the restored links have to be
// right by record and not by id.
const std::vector<RuleSpec> kFullRules = {{1, 1}, {2, 2}, {3, 1}, {4, 1}, {3, 2}};

// The group part of an image build, in the order of the full build: the root
// record in slot 0, the rules, then groups, labels and links.
global_data_record* build_groups_image(void* region, const char* path) {
    // Allocation order decides the offset of every record. Both builds run through this same
    // function, which is what lets them be compared byte by byte.
    auto* root = static_cast<global_data_record*>(brp_calloc(region, 1, GLOBAL_DATA_SIZE));
    EXPECT_NE(root, nullptr);
    EXPECT_EQ(brp_make_pointers_table(region, 1), 0);
    // The root's address goes into slot 0 of the pointer table, and after a restore the test gets
    // the root back from that slot. The table must be made first.
    brp_set_pointer_to_number(region, 0, root);
    root->rules = head_of(make_rules(region, kFullRules));
    root->groups = make_groups_detectors(path, region);
    EXPECT_EQ(make_groups(path, &root->group_labels, region, 0), 0);
    // Comes last, since it needs the finished rule list and the finished group list.
    fill_rules_groups_list(static_cast<rule_record*>(root->rules), static_cast<group_record*>(root->groups), region);
    return root;
}

// Every byte where the two builds differ must lie in an 8-byte word that,
// in both, holds an address inside its own region at the same offset.
::testing::AssertionResult differ_only_in_addresses(const Region& a, const Region& b, size_t* address_words) {
    const auto base_a = reinterpret_cast<uint64_t>(a.bytes());
    const auto base_b = reinterpret_cast<uint64_t>(b.bytes());
    const size_t size = a.size();
    // End of the last word accepted as an address. Searches start no earlier than this, so bytes
    // already used by one address cannot help to explain the next.
    size_t explained_to = 0;
    *address_words = 0;
    for (size_t i = 0; i < size;) {
        if (a.bytes()[i] == b.bytes()[i]) {
            ++i;
            continue;
        }
        bool explained = false;
        // The first differing byte need not be the first byte of the address, because the low
        // bytes of two addresses can be equal. So each start that puts byte i inside an 8-byte
        // word is tried: for i = 42 and `explained_to` = 40 these are 40, 41 and 42. The
        // conditional keeps `i - 7` from wrapping below zero, and `start + 8 <= size` keeps the
        // read inside the region.
        for (size_t start = std::max(explained_to, i >= 7 ? i - 7 : 0); start <= i && start + 8 <= size; ++start) {
            // Subtracting the base turns an address into an offset in its region. The arithmetic
            // is unsigned, so a value below the base wraps to a huge number and fails the `wa <
            // size` test.
            const uint64_t wa = load<uint64_t>(a.bytes(), start) - base_a;
            const uint64_t wb = load<uint64_t>(b.bytes(), start) - base_b;
            if (wa == wb && wa < size) {
                explained = true;
                // Continues behind the accepted word, so its remaining bytes are not examined
                // again and each address is counted once.
                explained_to = i = start + 8;
                ++*address_words;
                break;
            }
        }
        if (!explained) return ::testing::AssertionFailure() << "byte " << i << " differs and is no address";
    }
    return ::testing::AssertionSuccess();
}

TEST(GroupImage, TwoBuildsDifferOnlyInAddressesAndTheRestoredImagePassesEveryCheck) {
    TempDir dir;
    const std::string path = rules_yaml(dir, kFullSources);
    // Both regions are alive at the same time and so have different base addresses; otherwise
    // there would be no differing words to examine.
    Region first(1 << 16);
    Region second(1 << 16);
    const global_data_record* root = build_groups_image(first.get(), path.c_str());
    (void)build_groups_image(second.get(), path.c_str());

    EXPECT_EQ(first.requests(), second.requests());
    EXPECT_EQ(first.requested_bytes(), second.requested_bytes());
    // The lower bound on this count keeps the comparison from passing on images that hold no
    // addresses. Three names, three link heads and two `next` pointers of groups, with eight rule
    // pointers and five `next` pointers of links, already make 21.
    size_t address_words = 0;
    EXPECT_TRUE(differ_only_in_addresses(first, second, &address_words));
    // Each group's name, links and next; each link's rule and next.
    EXPECT_GE(address_words, 20u);

    const auto* groups = static_cast<const group_record*>(root->groups);
    const std::vector<Group> built = decode_groups(groups);
    // The third group is called "renamed" because `comment` names no field and its value replaces
    // the group name. The application id 0x2a is 42.
    const std::vector<Group> expected = {{1, "web", 42, 1}, {2, "mail", 0, 0}, {1, "renamed", 0, 0}};
    EXPECT_EQ(built, expected);
    std::vector<std::vector<size_t>> built_links;  // rule positions per group
    std::vector<const void*> rule_order;
    // Offset 424 holds the pointer to the next rule record.
    for (const void* r = root->rules; r != nullptr; r = load<const void*>(r, 424)) rule_order.push_back(r);
    for (const void* g : group_addresses(groups)) {
        // Links are turned into positions in the rule list, since addresses cannot be compared
        // between the built and the restored image. An address that is not in the list would give
        // the position 5, one past the last rule.
        built_links.emplace_back();
        for (const void* r : decode_links(g))
            built_links.back().push_back(std::find(rule_order.begin(), rule_order.end(), r) - rule_order.begin());
    }
    EXPECT_EQ(built_links, (std::vector<std::vector<size_t>>{{0, 2, 3}, {1, 4}, {0, 2, 3}}));
    // The decoder takes a pointer to a map it may change, while `root` is const. The copy is
    // shallow: its entries are still those in the first region.
    map_record labels_copy = root->group_labels;
    const std::map<std::string, std::string> labels = decode_labels(&labels_copy, first.get());
    // The flow sequences leave the section open into the rules, where the
    // rule's mapping end closes it: the value 1 is labelled id.
    EXPECT_EQ(labels,
              (std::map<std::string, std::string>{{"e", "exec"}, {"E", "exec"}, {"f", "file"}}));

    // Through the binfile writer and reader, as the image test sees it.
    const std::string image_path = dir.file(".rules.raw");
    ASSERT_EQ(brp_dump_area(first.get(), second.get(), image_path.c_str(), ORVO_SCRAMBLE_KEY), 0);
    // The restored image is one heap block that is released with `free`. The smart pointer keeps
    // it alive to the end of the test, as all restored records point into it. Reading needs the
    // same key as writing.
    std::unique_ptr<void, decltype(&std::free)> image(brp_restore_dump(image_path.c_str(), ORVO_SCRAMBLE_KEY),
                                                      &std::free);
    ASSERT_NE(image, nullptr);
    auto* restored = static_cast<global_data_record*>(brp_get_pointer_with_number(image.get(), 0));
    ASSERT_NE(restored, nullptr);
    const auto* restored_groups = static_cast<const group_record*>(restored->groups);
    EXPECT_EQ(decode_groups(restored_groups), expected);
    // Positions are worked out anew from the restored rule list, whose records lie at other
    // addresses than those of the first build.
    std::vector<const void*> restored_rules;
    for (const void* r = restored->rules; r != nullptr; r = load<const void*>(r, 424)) restored_rules.push_back(r);
    std::vector<std::vector<size_t>> restored_links;
    for (const void* g : group_addresses(restored_groups)) {
        restored_links.emplace_back();
        for (const void* r : decode_links(g)) {
            restored_links.back().push_back(std::find(restored_rules.begin(), restored_rules.end(), r) -
                                            restored_rules.begin());
        }
    }
    EXPECT_EQ(restored_links, built_links);
    EXPECT_EQ(decode_labels(&restored->group_labels, image.get()), labels);

    // The three checks now run on the restored image against the unchanged source. The first two
    // end the process when something differs; the label test returns its answer, so only that one
    // needs an expectation.
    check_rules_groups_list(static_cast<const rule_record*>(restored->rules), restored_groups);
    test_groups_detectors(path.c_str(), restored_groups);
    EXPECT_EQ(make_groups(path.c_str(), &restored->group_labels, image.get(), 1), 0);
}

}  // namespace
