// Layout of the rule groups: the list of group records that the global data
// record's `groups` field heads, and per group the list of links to the rule
// records of its group id. The runtime walks them to pick the rules that
// apply to a request, and both live in the image, so this layout is a file
// format.
#ifndef ORVO_GROUP_H
#define ORVO_GROUP_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GROUP_RECORD_SIZE 40
#define GROUP_RULE_LINK_SIZE 16

struct rule_record;

// One link of a group's rule list; the links keep the order of the rule list.
typedef struct ORVO_PACKED group_rule_link {
    struct rule_record* rule;     // a record of the global data record's rule list
    struct group_rule_link* next; // next link of the same group, or null
} group_rule_link;
ORVO_ASSERT_SIZE(group_rule_link, GROUP_RULE_LINK_SIZE);
ORVO_ASSERT_OFFSET(group_rule_link, rule, 0);
ORVO_ASSERT_OFFSET(group_rule_link, next, 8);

// One entry of "rules_group", in file order. Allocated zero-filled, so a
// field the source does not give reads 0 (or null).
typedef struct ORVO_PACKED group_record {
    int32_t group_id;              // rules name their group by this value
    uint32_t padding;              // 0
    char* group_name;              // NUL-terminated, or null when not given
    uint32_t app_name_id;          // application identifier, 0 when not given
    int32_t enabled;               // 1 only for the text "yes", else 0
    group_rule_link* rule_links;   // first link, or null
    struct group_record* next;     // next group, or null for the last
} group_record;
ORVO_ASSERT_SIZE(group_record, GROUP_RECORD_SIZE);
ORVO_ASSERT_OFFSET(group_record, group_id, 0);
ORVO_ASSERT_OFFSET(group_record, padding, 4);
ORVO_ASSERT_OFFSET(group_record, group_name, 8);
ORVO_ASSERT_OFFSET(group_record, app_name_id, 16);
ORVO_ASSERT_OFFSET(group_record, enabled, 20);
ORVO_ASSERT_OFFSET(group_record, rule_links, 24);
ORVO_ASSERT_OFFSET(group_record, next, 32);

#ifdef __cplusplus
}
#endif

#endif
