// The image consistency test: a restored rules image compared, table by
// table, with the sources in the working directory. Every check returns only
// when the image agrees; at the first difference it raises one numbered
// message (report.h).
//
// The list checks read their files as the builders do (same line buffer,
// same piece splitting, the builders' own parsers where the build has one),
// so a difference is a difference of content, not of reading. A null path,
// a missing file or one that cannot be read passes without a check.
#ifndef ORVO_IMAGE_TEST_H
#define ORVO_IMAGE_TEST_H

#include <cstddef>

#include "global_data.h"
#include "map.h"
#include "rce_pattern.h"
#include "rev_ordered_set.h"

// ---- list checks ---------------------------------------------------------

// Every entry that the suspicious-file reader keeps from the file must be in
// the set (exact search, [0130]) and its absent probe must not be ([0131]).
void check_file_rev_ordered_set(const char* path, const rev_ordered_set* set);

// Every non-blank line, trimmed of white space at both ends, must be a key of
// the map ([0132]) and its absent probe must not be ([0133]).
void check_file(const char* path, map_record* map);

// Passes every line of the params list to check_param.
void check_file_param(const char* path, map_record* func_dict);

// One params line: when it names at least one known list, the function must
// have a class string ([0134]) whose flags digit is '0' plus the line's flag
// set ([0135]). Lines without a known list check nothing. Always 0.
int check_param(const char* line, size_t length, map_record* func_dict);

// Every non-blank line, trimmed of white space at both ends, must read
// "mode|mode|pattern" ([0137] without a bar, [0138] without a second) and
// a node of the list must hold its pattern with the line's log flag
// ([0139]). The reports print the line as read, line feed included.
void check_file_rce(const char* path, const rce_pattern* first);

// The text that no name of a table may have beside the name itself:
// the name followed by "1______1". A probe that is found shows a lookup
// that answers yes to what was never stored.
constexpr char kAbsentProbeSuffix[] = "1______1";

// ---- table dump ------------------------------------------------------------

// How the values of a dumped map are printed.
enum class dump_values {
    text,   // NUL-terminated texts (class strings, group labels)
    int32,  // signed 32-bit numbers (writeloggers)
};

// Raises the message followed by a line "Array --key-- --> --value--" for
// every entry of the map, in its iteration order.
[[noreturn]] void raise_with_table_dump(const char* message, map_record* map, dump_values values);

// ---- steps of test_restore_data -----------------------------------------------

// The root record in slot 0 of the image's pointers table; [0140] when the
// image is null or the slot is empty.
global_data_record* restored_root(void* image);

// The four list checks, in order: exclude files, black URLs, params list,
// RCE patterns.
void test_list_files(const char* exclude_list, const char* black_url_list, const char* params_list,
                     const char* rce_list, global_data_record* gd);

// The readers of "rules.yaml" in their test mode, in order: preffix
// ([0141] and a dump of the func dict), groups ([0142], group labels),
// danger ([0143], func dict), writeloggers ([0144], numeric), signs ([0190])
// and fp rules (their own messages). `region` is the restored image.
void test_yaml_tables(const char* rules_yaml, global_data_record* gd, void* region);

// The func dict must class "system", "include" and "fopen", looked up in
// that order ([0145], [0146], [0147], each followed by a dump of the dict).
void test_required_functions(map_record* func_dict);

#endif
