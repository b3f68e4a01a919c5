// False-positive rules: the `fp_rules` section of "rules.yaml" read into the
// fp list of the global data record (file names in a reverse-ordered set,
// per name a list of fp records holding the compiled expression), and, on
// the process heap, the fp rule info list from which the rules compiler
// resolves the fp rule numbers that its rules refer to.
//
// Every reader walks the file from the start; only the building reader
// allocates in the region, one fp record and its copies per `detection`, in
// file order, so builds of the same file make the same requests. Every
// failure raises a numbered message (report.h).
#ifndef ORVO_FP_RULES_H
#define ORVO_FP_RULES_H

#include <stdint.h>

#include "fp_list.h"
#include "rule.h"

// One fp rule as written, kept on the heap for the rules compiler. The list
// is never cleared: each build and each test of an image appends its fp
// rules again, so a lookup takes the first node with the wanted number.
struct fp_rule_info {
    char* filename;  // heap copy of the rule's file name, or null
    int32_t fp_id;   // the number rules refer to this fp rule by
    char* detection; // heap copy of the expression text, or null
    fp_rule_info* next;
};

// First node of the process-wide list, in order of appearance; null while
// no fp rule has been read.
const fp_rule_info* fp_rule_info_list(void);
// First node whose fp_id is the number, or null.
const fp_rule_info* fp_rule_info_find(int32_t fp_id);
// Releases the whole list, as a fresh process starts: for harnesses that
// stand one input for one process.
void fp_rule_info_clear(void);

// Number of fp rules in the file: the keys `fp_rule` met outside an fp rule.
int make_fp_list_count(const char* path);

// Sizes the fp list to the number of fp rules (rule_count, the capacity of
// keys, a zero-filled record_lists array, all in the region) and inserts
// every file name into keys.
void make_fp_list_prepare_keys(const char* path, fp_list_record* list, void* region);

// Building (test 0): prepares the keys, then attaches one fp record per
// `detection` to its file name's list, newest first, and appends the fp
// rule info nodes. Testing (test non-zero): checks the fp list of a
// restored image against the file, the `check_right` and `check_wrong`
// samples included, and appends the info nodes; nothing is allocated in
// the region. 0; a difference raises its message.
int make_fp_list(const char* path, fp_list_record* list, void* region, int test);

#endif
