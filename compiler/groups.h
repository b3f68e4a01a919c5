// The rule groups of "rules.yaml": the group list (section `rules_group`),
// the links from each group to the rules of its group id, and the group
// label map (section `groups`), built into the image's region and checked
// again against the sources when an image is tested.
//
// Every function reads "rules.yaml" from its start and allocates in the
// region only what it stores, in file order (links in rule-list order), so
// repeated builds make the same allocation requests. Every failure ends the
// process with one numbered message and status 255.
#ifndef ORVO_GROUPS_H
#define ORVO_GROUPS_H

#include "group.h"
#include "map.h"
#include "rule.h"

// The group list of the `rules_group` section, allocated in the region; null
// when the file defines no group.
group_record* make_groups_detectors(const char* path, void* region);

// Builds the group label map of the `groups` section into `map` (a region
// map, zero when empty): each scalar listed in the section maps to the text
// of the key it was first listed under. With `test` set, compares the
// restored map with the section instead and allocates nothing. 0 when built,
// or when the test found no difference; 1 at the first difference.
int make_groups(const char* path, map_record* map, void* region, int test);

// Links every rule, in list order, at the end of the rule list of every group
// whose group id equals the rule's. A rule with group id 0, or with no group
// of its id, raises its message.
void fill_rules_groups_list(rule_record* rules, group_record* groups, void* region);

// Reads the `rules_group` section again as the build does and compares the
// group records it would build, in order and field by field (id, name,
// application id, enabled switch, and their number), with the restored
// list. Returns only when they agree; the rule links are left to
// check_rules_groups_list.
void test_groups_detectors(const char* path, const group_record* groups);

// Checks the links of a restored image: every rule of the list is linked into
// a group of its own group id and into no group of another id. Returns only
// when that holds.
void check_rules_groups_list(const rule_record* rules, const group_record* groups);

#endif
