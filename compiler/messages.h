// Every numbered message of the tool, in one place, so that a number can be
// found and is never reused. Each is a printf format: "[NNNN] text\n".
#ifndef ORVO_MESSAGES_H
#define ORVO_MESSAGES_H

// Plain list files.
#define MSG_0001_URL_STORE "[0001] Something wrong on file or url init\n"
#define MSG_0002_URL_COPY "[0002] Something wrong on url creation\n"
#define MSG_0003_SUSP_NODE "[0003] Something wrong in preparing susp file list %s\n"
#define MSG_0004_SUSP_ENTRY "[0004] Something wrong in preparing susp file list %s and %s\n"
// (end of list files)

// Rule records and rule copying.
#define MSG_0007_FP_ARRAY_COPY "[0007] Failed to create fp_rules private array for copy\n"
#define MSG_0008_FP_RECORD_COPY "[0008] Failed to create fp_rules private array for copy\n"
// (end of rule records)

// Function classes and side tables (scanner errors: 0210-0219).
#define MSG_0084_PREFFIX_INIT "[0084] Failed to initialize parser!\n"
#define MSG_0085_PREFFIX_OPEN "[0085] Failed to open file! %s: %s\n"
#define MSG_0114_DANGER_INIT "[0114] Failed to initialize parser!\n"
#define MSG_0115_DANGER_OPEN "[0115] Failed to open file! %s: %s\n"
#define MSG_0116_WRITELOGGERS_INIT "[0116] Failed to initialize parser!\n"
#define MSG_0117_WRITELOGGERS_OPEN "[0117] Failed to open file! %s: %s\n"
#define MSG_0118_OLD_FORMAT "[0118] Something wrong on old format creation\n"
#define MSG_0119_OLD_CONVERT "[0119] Something wrong on old convert table\n"
#define MSG_0180_SIGNS_INIT "[0180] Failed to initialize parser!\n"
#define MSG_0181_SIGNS_OPEN "[0181] Failed to open file! %s: %s\n"
#define MSG_0200_SIGNS_CONVERT "[0200] Can't convert a %s signed long (Errno:%d, %s)\n"
// The one message without a number: a class string could not be stored.
#define MSG_FIELDS_READING "Something wrong on fields reading\n"
#define MSG_0210_PREFFIX_SCAN "[0210] Something wrong on reading rules.yaml for the preffix section, line %zu: %s\n"
#define MSG_0211_DANGER_SCAN "[0211] Something wrong on reading rules.yaml for the danger section, line %zu: %s\n"
#define MSG_0212_WRITELOGGERS_SCAN \
    "[0212] Something wrong on reading rules.yaml for the writeloggers section, line %zu: %s\n"
#define MSG_0213_SIGNS_SCAN "[0213] Something wrong on reading rules.yaml for the signs section, line %zu: %s\n"
#define MSG_0214_WRITELOGGERS_STORE "[0214] Something wrong on writeloggers creation\n"
// (end of function classes)

// Environment table.
#define MSG_0120_ENV_TEST_MISSING "[0120] Something wrong on env table test can't find %s\n"
#define MSG_0121_ENV_TEST_VALUE "[0121] Something wrong on env table test wrong value %s=>%s\n"
#define MSG_0122_ENV_COLLISION "[0122] Something wrong on env table generation %s with %s\n"
#define MSG_0123_ENV_ALLOC "[0123] Something wrong with mem alloc for env table for string %s\n"
// (end of environment table)

// False-positive rules (scanner errors: 0220-0229).
#define MSG_0086_FP_COUNT_INIT "[0086] Failed to initialize parser!\n"
#define MSG_0087_FP_COUNT_OPEN "[0087] Failed to open file! %s: %s\n"
#define MSG_0089_FP_KEYS_INIT "[0089] Failed to initialize parser!\n"
#define MSG_0090_FP_KEYS_OPEN "[0090] Failed to open file! %s: %s\n"
#define MSG_0091_FP_ARRAY "[0091] Failed to create fp_rules array!\n"
#define MSG_0092_FP_READ_INIT "[0092] Failed to initialize parser!\n"
#define MSG_0093_FP_READ_OPEN "[0093] Failed to open file! %s: %s\n"
#define MSG_0094_FP_INFO_ALLOC \
    "[0094] Something wrong with yaml generator. Not enough of memory for fp_rules\n"
#define MSG_0095_FP_HEAP_COPY \
    "[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules\n"
#define MSG_0096_FP_NO_INFO_FILENAME "[0096] Something wrong with yaml generator. Not found fp rule info\n"
#define MSG_0097_FP_TEST_NO_KEY "[0097] Something wrong with yaml generator check. Can't find info for %s\n"
#define MSG_0098_FP_TEST_EMPTY_LIST \
    "[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list\n"
#define MSG_0099_FP_TEST_NO_RECORD \
    "[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s\n"
#define MSG_0100_FP_NO_KEY "[0100] Something wrong with yaml generator. Can't find info for %s\n"
#define MSG_0101_FP_RECORD_ALLOC \
    "[0101] Something wrong with yaml generator. Not enough of memory for fp_rules\n"
#define MSG_0102_FP_DETECTION_COPY "[0102] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0103_FP_NO_INFO_DETECTION "[0103] Something wrong with yaml generator. Not found fp rule info\n"
#define MSG_0104_FP_RIGHT_NO_RECORD \
    "[0104] Something wrong with yaml generator check. Can't find info for %s:      %s\n"
#define MSG_0105_FP_RIGHT_NO_MATCH \
    "[0105] Something wrong with yaml generator check. Can't find info for %s:        %s\n"
#define MSG_0106_FP_RIGHT_UNUSABLE \
    "[0106] Something wrong with yaml generator check. Can't find info for %s:        %s\n"
#define MSG_0107_FP_WRONG_NO_RECORD \
    "[0107] Something wrong with yaml generator check. Can't find info for (right) %s:       %s\n"
#define MSG_0108_FP_WRONG_MATCH \
    "[0108] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s\n"
#define MSG_0109_FP_WRONG_UNUSABLE \
    "[0109] Something wrong with yaml generator check. Can't find info for (wrong) %s:        %s\n"
#define MSG_0110_FP_NO_INFO_FP_ID "[0110] Something wrong with yaml generator. Not found fp rule info\n"
// A reader stops at malformed YAML instead of waiting for a stream end.
#define MSG_0220_FP_COUNT_SCAN "[0220] Something wrong on reading rules.yaml for fp_rules counting, line %zu: %s\n"
#define MSG_0221_FP_KEYS_SCAN \
    "[0221] Something wrong on reading rules.yaml for fp_rules file names, line %zu: %s\n"
#define MSG_0222_FP_READ_SCAN "[0222] Something wrong on reading rules.yaml for fp_rules, line %zu: %s\n"
// (end of false-positive rules)

// Rules compiler (scanner errors: 0230-0239).
#define MSG_0005_RULE_REGEX_COPY "[0005] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0009_RULES_INIT "[0009] Failed to initialize parser!\n"
#define MSG_0010_RULES_OPEN "[0010] Failed to open file! %s: %s\n"
#define MSG_0011_RULE_ALLOC "[0011] Something wrong with yaml generator. Not enough of memory\n"
#define MSG_0012_RULE_FUNCS_ALLOC \
    "[0012] Something wrong with yaml paser. Not enough of memory for rules function map creation\n"
#define MSG_0013_RULE_DESCRIPTION_COPY "[0013] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0014_RULE_DETECTION_COPY \
    "[0014] Something wrong with yaml paser. Not enough of memory for copy for %s\n"
#define MSG_0015_RULE_CHECK_COPY "[0015] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0016_RULE_EXT_COPY "[0016] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0017_RULE_SCRIPT_EXT_COPY "[0017] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0018_RULE_FUNCS_SET "[0018] Something wrong on functions list for rules creation\n"
#define MSG_0019_RULE_FP_UNKNOWN \
    "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fp not exists\n"
#define MSG_0020_RULE_FP_NONE \
    "[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. But fps not exists\n"
#define MSG_0021_RULE_FP_BELOW_ONE \
    "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list %s\n"
#define MSG_0022_RULE_FP_ARRAY "[0022] Failed to create fp_rules private array for %s!\n"
#define MSG_0023_RULE_FP_NO_KEY "[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s\n"
#define MSG_0024_RULE_FP_RECORD_ALLOC \
    "[0024] Something wrong with yaml generator. Not enough of memory for fp_rules\n"
#define MSG_0025_RULE_FP_DETECTION_COPY "[0025] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0027_RULES_COPY "[0027] Something wrong on copy rules list to storage\n"
#define MSG_0191_RULE_TEXT_COPY "[0191] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0192_RULE_BARE_COPY "[0192] Something wrong with yaml paser. Not enough of memory for %s\n"
// A reader stops at malformed YAML instead of waiting for a stream end.
#define MSG_0230_RULES_SCAN "[0230] Something wrong on reading rules.yaml for the rules section, line %zu: %s\n"
// An fp rule that a rule refers to must have both a file name and an expression.
#define MSG_0231_RULE_FP_INCOMPLETE \
    "[0231] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. " \
    "But fp has no filename or detection\n"
// One record can sit in one script's chain only.
#define MSG_0232_RULE_SECOND_SCRIPT "[0232] Something wrong on rules creation. Rule %lld is for script %s, not for %s\n"
// The split and trimmed items of a comma-separated value.
#define MSG_0233_RULE_ITEMS_COPY "[0233] Something wrong with yaml paser. Not enough of memory for the items of %s\n"
#define MSG_0234_RULE_SCRIPT_FILE "[0234] Something wrong on script rules list for %s\n"
// (end of rules compiler)

// Rule groups (scanner errors: 0240-0249).
#define MSG_0071_GROUPS_INIT "[0071] Failed to initialize parser!\n"
#define MSG_0072_GROUPS_OPEN "[0072] Failed to open file! %s: %s\n"
#define MSG_0073_GROUP_RECORD "[0073] Something wrong with yaml generator. Not enough of memory\n"
#define MSG_0074_GROUP_NAME "[0074] Something wrong with yaml paser. Not enough of memory for %s\n"
#define MSG_0075_GROUPS_TEST_INIT "[0075] Failed to initialize parser!\n"
#define MSG_0076_GROUPS_TEST_OPEN "[0076] Failed to open file! %s: %s\n"
#define MSG_0111_GROUP_LABELS_INIT "[0111] Failed to initialize parser!\n"
#define MSG_0112_GROUP_LABELS_OPEN "[0112] Failed to open file! %s: %s\n"
#define MSG_0113_GROUP_LABEL_STORE "[0113] Something wrong on fields reading\n"
#define MSG_0124_RULE_GROUP_ZERO "[0124] Something wrong in rule id %lu and group\n"
#define MSG_0125_GROUP_LINK "[0125] Something wrong with rules-group creation generator. Not enough of memory\n"
#define MSG_0126_RULE_GROUP_MISSING "[0126] Something wrong in rule id %lu and group %u does not exists\n"
#define MSG_0127_CHECK_GROUP_ZERO "[0127] Something wrong in rule id %lu and group\n"
#define MSG_0128_CHECK_OTHER_GROUP \
    "[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u\n"
#define MSG_0129_CHECK_NOT_LINKED "[0129] Something wrong in rule id %lu and group %u does not exists\n"
#define MSG_0198_APP_NAME_ID "[0198] Can't convert a %s into unsigned long (Errno:%d, %s)\n"
#define MSG_0240_GROUPS_SCAN \
    "[0240] Something wrong on reading rules.yaml for the rules_group section, line %zu: %s\n"
#define MSG_0241_GROUPS_TEST_SCAN \
    "[0241] Something wrong on testing rules.yaml for the rules_group section, line %zu: %s\n"
#define MSG_0242_GROUP_LABELS_SCAN \
    "[0242] Something wrong on reading rules.yaml for the groups section, line %zu: %s\n"
// The restored group list against the one the section builds.
#define MSG_0243_GROUP_DIFFERS "[0243] Something wrong in rules group %zu (group_id %u): the image holds another %s\n"
#define MSG_0244_GROUP_COUNT "[0244] Something wrong in rules groups: rules.yaml defines %zu but the image holds %zu\n"
// (end of rule groups)

// Rule self-test (scanner errors: 0260-0269).
#define MSG_0028_SELFTEST_INIT "[0028] Failed to initialize parser!\n"
#define MSG_0029_SELFTEST_OPEN "[0029] Failed to open file! %s: %s\n"
#define MSG_0260_SELFTEST_SCAN "[0260] Something wrong on reading rules.yaml for the rules test, line %zu: %s\n"
// (end of rule self-test)

// Image consistency test (own additions: 0270-0279).
#define MSG_0130_SET_MISSING "[0130] Something wrong on finding of %s\n"
#define MSG_0131_SET_PROBE_FOUND "[0131] Something wrong on finding of %s(should be absent)\n"
#define MSG_0132_MAP_MISSING "[0132] Something wrong on finding of %s, filename: '%s'\n"
#define MSG_0133_MAP_PROBE_FOUND "[0133] Something wrong on finding of %s(should be absent), filename: '%s'\n"
#define MSG_0134_PARAMS_NO_FUNCTION "[0134] Something wrong on params checking %s\n"
#define MSG_0135_PARAMS_FLAGS "[0135] Something wrong on params value checking %s\n"
#define MSG_0137_RCE_NO_BAR "[0137] Something wrong on rce checking %s\n"
#define MSG_0138_RCE_ONE_BAR "[0138] Something wrong on rce checking %s\n"
#define MSG_0139_RCE_MISSING "[0139] Something wrong on rce checking %s\n"
#define MSG_0140_NO_ROOT "[0140] Something wrong on restore pointer test\n"
#define MSG_0141_PREFFIX_DIFFERS "[0141] Something wrong in STRING PREPARE\n"
#define MSG_0142_GROUP_LABELS_DIFFER "[0142] Something wrong in STRING PREPARE\n"
#define MSG_0143_DANGER_DIFFERS "[0143] Something wrong in STRING DANGER PREPARE\n"
#define MSG_0144_WRITELOGGERS_DIFFER "[0144] Something wrong in WRITELOGGERS PREPARE\n"
#define MSG_0145_NO_EXEC_FUNCTION "[0145] Something wrong in STRING PREPARE_exec\n"
#define MSG_0146_NO_URL_FUNCTION "[0146] Something wrong in STRING PREPARE_url\n"
#define MSG_0147_NO_FILE_FUNCTION "[0147] Something wrong in STRING PREPARE_file\n"
#define MSG_0190_SIGNS_DIFFER "[0190] Something wrong in signs\n"
// Lines of the table dump that follows some of the reports above.
#define MSG_TABLE_DUMP_TEXT "Array --%s-- --> --%s--\n"
#define MSG_TABLE_DUMP_INT "Array --%s-- --> --%d--\n"
// A list line could not be copied for the check.
#define MSG_0270_NO_MEMORY "[0270] Something wrong on image test of %s. Not enough of memory\n"
// (end of image consistency test)

// Build pipeline of mkbin.
#define MSG_0148_FORK "[0148] Fork error\n"
#define MSG_0149_SIZING_INIT "[0149] Something wrong on initialization calculate size state\n"
#define MSG_0150_SIZING_GLOBAL "[0150] Something wrong on global data allocation calculate size state\n"
#define MSG_0151_HEAP_REGIONS "[0151] Something wrong on global data memory allocation\n"
#define MSG_0152_FIRST_INIT "[0152] Something wrong on initialization\n"
#define MSG_0153_FIRST_GLOBAL "[0153] Something wrong on global data allocation\n"
#define MSG_0154_SECOND_INIT "[0154] Something wrong on copy initialization\n"
#define MSG_0155_SECOND_GLOBAL "[0155] Something wrong on copy global data allocation\n"
#define MSG_0156_BIN_CREATE "[0156] Something wrong on bin creation\n"
#define MSG_0157_CHILD_EXIT "[0157] Child exited with code %d\n"
#define MSG_0158_CHILD_SIGNAL "[0158] Child terminated abnormally, signal %d\n"
#define MSG_0159_RESTORE "[0159] Something wrong on restore test\n"
#define MSG_0202_RENAME "[0202] Can't rename %s to %s (Errno:%d, %s)\n"

// Per-script images (scanner errors: 0250-0259).
#define MSG_0160_NO_SCRIPTS "[0160] No host scripts rules find\n"
#define MSG_0161_FORK "[0161] Fork error\n"
#define MSG_0162_LIST_SIZING_INIT "[0162] Something wrong on initialization calculate size state\n"
#define MSG_0163_LIST_SIZING_ALLOC "[0163] Something wrong on list allocation calculate size state\n"
#define MSG_0164_LIST_HEAP_REGIONS "[0164] Something wrong on global data memory allocation\n"
#define MSG_0165_LIST_FIRST_INIT "[0165] Something wrong on initialization\n"
#define MSG_0166_LIST_FIRST_ALLOC "[0166] Something wrong on list allocation calculate size state\n"
#define MSG_0167_LIST_SECOND_INIT "[0167] Something wrong on copy initialization\n"
#define MSG_0168_LIST_SECOND_ALLOC "[0168] Something wrong on list allocation calculate size state\n"
#define MSG_0169_LIST_BIN_CREATE "[0169] Something wrong on bin creation\n"
#define MSG_0170_SCRIPT_SIZING_INIT "[0170] Something wrong on initialization calculate size state\n"
#define MSG_0171_SCRIPT_HEAP_REGIONS "[0171] Something wrong on global data memory allocation\n"
#define MSG_0172_SCRIPT_FIRST_INIT "[0172] Something wrong on initialization\n"
#define MSG_0173_SCRIPT_SECOND_INIT "[0173] Something wrong on copy initialization\n"
#define MSG_0174_SCRIPT_BIN_CREATE "[0174] Something wrong on bin creation\n"
#define MSG_0175_CHILD_EXIT "[0175] Child exited with code %d\n"
#define MSG_0176_CHILD_SIGNAL "[0176] Child terminated abnormally, signal %d\n"
#define MSG_0177_LIST_RESTORE "[0177] Something wrong on restore test of %s\n"
#define MSG_0178_SCRIPT_RESTORE "[0178] Something wrong on restore test of %s\n"
#define MSG_0179_DUMP_DAMAGED "[0179] %s is damaged: it refers outside itself or does not end\n"
#define MSG_0203_RENAME "[0203] Can't rename %s to %s (Errno:%d, %s)\n"
// A rule of a script that does not fit into the script's region, by pass.
#define MSG_0250_SCRIPT_SIZING_COPY "[0250] Something wrong on copy rules of %s calculate size state\n"
#define MSG_0251_SCRIPT_FIRST_COPY "[0251] Something wrong on copy rules of %s\n"
#define MSG_0252_SCRIPT_SECOND_COPY "[0252] Something wrong on copy rules copy of %s\n"
// A script's entry (its name copy or its map node) that does not fit into
// the list region, by pass.
#define MSG_0253_LIST_SIZING_ENTRY "[0253] Something wrong on list entry for %s calculate size state\n"
#define MSG_0254_LIST_FIRST_ENTRY "[0254] Something wrong on list entry for %s\n"
#define MSG_0255_LIST_SECOND_ENTRY "[0255] Something wrong on copy list entry for %s\n"
// The file base name of a script could not be made or kept on the heap.
#define MSG_0256_SCRIPT_NAME "[0256] Something wrong on file name for script %s\n"
// The one-slot pointers table of an image does not fit into its region.
#define MSG_0257_POINTERS_TABLE "[0257] Something wrong on pointers table for %s\n"
// (end of per-script images)

// Numbers from 0204 on are this tool's own additions.
#define MSG_0204_WAIT "[0204] Can't wait for child (Errno:%d, %s)\n"
#define MSG_0205_SYNC "[0205] Can't write %s to disk (Errno:%d, %s)\n"

// Well-formedness of a rule source, checked before any section reader
// (0280-0289). Line and column are counted from 1.
#define MSG_0280_YAML_NOT_WELL_FORMED "[0280] %s is not well-formed YAML, line %zu, column %zu: %s\n"
#define MSG_0281_YAML_CHECK_MEMORY "[0281] %s could not be checked as YAML: not enough memory\n"
// (end of well-formedness)

// Mistakes in the rule sources, found before anything is built (0290-0329).
// Each names the file, the line and column (from 1) and the rule, fp rule
// or group, as "FILE:LINE:COLUMN: what"; a warning says so after the place.
#define MSG_0290_UNKNOWN_SECTION "[0290] %s:%zu:%zu: %sunknown section \"%s\" (%s)\n"
#define MSG_0291_SECTION_OUT_OF_PLACE "[0291] %s:%zu:%zu: %ssection \"%s\" is out of place: %s\n"
#define MSG_0292_SECTION_SHAPE "[0292] %s:%zu:%zu: %ssection \"%s\" must be %s\n"
#define MSG_0293_UNKNOWN_KEY "[0293] %s:%zu:%zu: %sunknown key \"%s\" in %s (%s)\n"
#define MSG_0294_DUPLICATE_ID "[0294] %s:%zu:%zu: %s%s %s is given twice (first at line %zu)\n"
#define MSG_0295_MISSING_KEY "[0295] %s:%zu:%zu: %s%s has no %s\n"
#define MSG_0296_BAD_NUMBER "[0296] %s:%zu:%zu: %s%s: %s must be %s, not \"%s\"\n"
#define MSG_0297_NONE_OF "[0297] %s:%zu:%zu: %s%s: %s \"%s\" is none of %s\n"
#define MSG_0298_BAD_EXPRESSION "[0298] %s:%zu:%zu: %s%s: %s \"%s\" is not an expression PCRE accepts: %s\n"
#define MSG_0299_NO_SUCH_LIST "[0299] %s:%zu:%zu: %s%s: danger_files names \"%s\", but there is no file %s\n"
#define MSG_0300_RCE_FIELDS "[0300] %s:%zu:%zu: %sa line is kind|action|pattern, this one has %s\n"
#define MSG_0301_RCE_KIND "[0301] %s:%zu:%zu: %sunknown kind \"%s\" (cmd, php or file)\n"
#define MSG_0302_RCE_ACTION "[0302] %s:%zu:%zu: %sunknown action \"%s\" (block or log)\n"
#define MSG_0303_PARAMS_COLON "[0303] %s:%zu:%zu: %sa line is function: list, list; this one has no \":\"\n"
#define MSG_0304_PARAMS_LIST "[0304] %s:%zu:%zu: %sunknown list name \"%s\" (%s)\n"
#define MSG_0305_VALUE_SHAPE "[0305] %s:%zu:%zu: %s%s: the value of \"%s\" must be %s\n"
#define MSG_0306_CHECK_FORM "[0306] %s:%zu:%zu: %s%s: %s \"%s\" must be a letter, \":\" and a text (r: an expression)\n"
#define MSG_0307_ENTRY_SHAPE "[0307] %s:%zu:%zu: %san entry of \"%s\" must be a mapping of the one key \"%s\"\n"
#define MSG_0308_FP_KEY_ORDER "[0308] %s:%zu:%zu: %s%s: \"%s\" must come after \"%s\"\n"
#define MSG_0309_NO_SUCH_GROUP "[0309] %s:%zu:%zu: %s%s: group_id %s names no group of rules_group\n"
#define MSG_0310_NO_SUCH_FP "[0310] %s:%zu:%zu: %s%s: check_fp_list names fp rule %s, which fp_rules does not define\n"
#define MSG_0311_SAMPLE "[0311] %s:%zu:%zu: warning: %s: %s \"%s\" %s its detection\n"
#define MSG_0312_TOP_SHAPE "[0312] %s:%zu:%zu: %sthe file must be a mapping of sections\n"
#define MSG_0313_PARAMS_NO_LIST "[0313] %s:%zu:%zu: %sa line is function: list, list; this one names no list\n"
#define MSG_0314_PARAMS_FUNCTION "[0314] %s:%zu:%zu: %sfunction \"%s\" has no class: preffix of rules.yaml does not list it\n"
// The func dict must hold system, include and fopen (the image test's
// 0145-0147).
#define MSG_0315_REQUIRED_FUNCTION \
    "[0315] %s:%zu:%zu: %spreffix gives \"%s\" no class; a rule set must hook system, include and fopen\n"
#define MSG_0316_NO_PREFFIX \
    "[0316] %s:%zu:%zu: %sthere is no section \"preffix\"; a rule set must hook system, include and fopen\n"
// Per-script rules are built without fp rules.
#define MSG_0317_SCRIPT_FP_LIST \
    "[0317] %s:%zu:%zu: %s%s: check_fp_list cannot name fp rules here: mksbins reads no fp_rules\n"
// A name of preffix or groups listed under two keys (the image test's 0141
// and 0142).
#define MSG_0318_LISTED_TWICE "[0318] %s:%zu:%zu: %s%s lists \"%s\" under \"%s\" and, at line %zu, under \"%s\": %s\n"
// Two lines of params_pattern_list that give a function other lists (the
// image test's 0135).
#define MSG_0319_PARAMS_AGAIN \
    "[0319] %s:%zu:%zu: %sfunction \"%s\" was given other lists at line %zu; one line gives a function its lists\n"
// An fp rule's sample that contradicts its detection (the image test's
// 0105 and 0108).
#define MSG_0320_FP_SAMPLE "[0320] %s:%zu:%zu: %s%s: %s \"%s\" %s its detection\n"
// (end of rule source mistakes)

// Failures are raised with these as formats and come back to tool/ as
// returned messages (report.h).
#include "report.h"

#endif
