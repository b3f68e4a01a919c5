// Compiling rule expressions, and carrying heap rule records into a region.
//
// The compiler builds each rule record on the heap, then copies it with
// copy_rule into the region where the image is built and releases the heap
// record with free_rule. A copy makes its region allocations in a fixed
// order that depends only on the source record (and, when it shares, on
// the records copied before it), so copies of the same records into
// regions at different addresses differ only in the in-region addresses
// they hold.
#ifndef ORVO_RULE_COPY_H
#define ORVO_RULE_COPY_H

#include <stdint.h>

#include "rev_ordered_set.h"
#include "rule.h"
#include "stored_regex.h"

#ifdef __cplusplus
extern "C" {
#endif

// Compiles an expression (PCRE options 0, default character tables) and
// copies the result to the heap: the compiled pattern as PCRE_INFO_SIZE
// measures it, and the first PCRE_INFO_STUDYSIZE bytes of the study block
// (none when studying found nothing to improve). 1 when compiled; -1 when
// compiling, studying or a heap copy failed, the outputs then being null/0.
// Release the outputs with free.
int32_t compile_pcre(const char* text, void** code, uint64_t* code_size, void** study, uint64_t* study_size);

// compile_pcre into the state and blocks of a stored expression, which in
// a packed record cannot take the four outputs directly. Its result.
int32_t compile_pcre_stored(const char* text, stored_regex* out);

// Copies a heap rule record into the region, field by field; `next` is not
// copied (the caller links the copies). Null when a region allocation fails
// (the partly filled record stays in the region), except that in nested
// mode (fp records) a failed copy of the description is ignored. Nested
// mode also copies no fp list of the record's own and copies `funcs` only
// when the source has one. Raises a numbered message when the fp record
// lists or one of their records cannot be copied.
rule_record* copy_rule(void* region, const rule_record* source, int nested);

// Copies one parameter check into the region: numbers as they are, the
// text with its own copy, code and study when both pointer and size are
// set. Every field of the destination is written. The destination, or null
// when an allocation fails.
pattern_check* copy_rule_re(void* region, pattern_check* destination, const pattern_check* source);

// Initialises the destination with the source's capacity, in the region or
// on the heap when the region is null, and copies the items in use into the
// same slots, from the last to the first. A never initialised (all zero)
// source gives an empty set of capacity 0. 0, or -1 when an allocation
// fails; after -1 the destination is an empty set that owns at most its
// array, and is released as usual.
int copy_rev_ordered_set_from_list(rev_ordered_set* destination, const rev_ordered_set* source, void* region);

// Releases a heap rule record with everything it owns: texts, compiled
// copies, the checks' contents, the funcs map, both sets and the fp records
// of its fp list. `next` is not followed. Null is ignored.
void free_rule(rule_record* rule);

// Releases a heap check's text, code and study and clears those fields, so
// a second call does nothing.
void free_rule_re(pattern_check* check);

// Releases every heap rule record of a list, following `next` from the
// first. Null is an empty list.
void free_rule_list(rule_record* first);

// Releases a heap fp list: the records of every slot, the slot array and
// the key set; then clears it, so it is an empty list again. Null is ignored.
void free_fp_list(fp_list_record* list);

#ifdef __cplusplus
}

#include <string>
#include <unordered_map>

// The suspicious-file sets, function maps, compiled expressions and fp
// records already copied into one region, by content. Rules name a few
// lists, functions and fp rules over and over, and most of them repeat a
// few detections and checks, so most of their merged sets, maps,
// expressions and fp records are equal: each distinct one is copied once.
// A later rule record with an equal set gets its own set header on that
// copy's items; one with an equal map points at that map; an expression
// (of a rule, of a check or of an fp record) equal in its code and study
// data points at that copy's code and study blocks; an fp list slot links
// to the copy of an equal record with an equal rest of its chain.
// Readers only ever read them (the runtime's preparation of an expression
// writes what its bytes alone decide, the same for every sharer), and
// nothing frees or moves one in a region, so sharing is invisible to them.
// The copies made depend only on the sources in copy order, as every build
// of an image needs.
class rule_copy_shares {
public:
    explicit rule_copy_shares(void* region) : region_(region) {}
    rule_copy_shares(const rule_copy_shares&) = delete;
    rule_copy_shares& operator=(const rule_copy_shares&) = delete;

    // As copy_rev_ordered_set_from_list into the region, but a source
    // equal to one copied before (capacity and items) gets that copy's
    // items. 0, or -1 when a copy or the bookkeeping fails.
    int copy_set(rev_ordered_set* destination, const rev_ordered_set* source);
    // The region map of a rule's function names (a missing source gives
    // an empty map), shared with every earlier source that lists the same
    // names in the same order; null when a copy or the bookkeeping fails.
    map_record* copy_funcs(map_record* source);
    // The code and study blocks of an expression into the region (sizes as
    // they are), those of an earlier copy when its code and its study data
    // are equal to the source's. False when a copy or the bookkeeping fails.
    bool copy_blocks(stored_regex_blocks* destination, const stored_regex_blocks* source);
    // The region copy of a heap fp record chain (a rule's own fp list
    // slot), head in *head (null for none). Each record is copied as
    // copy_rule in nested mode with its expression from the shares, and a
    // record of the form a rule's fp list is built in (its detection alone)
    // that is equal to one copied before, with an equal rest of its chain,
    // is that copy: rules that list the same fp rules share their records.
    // False when a copy or the bookkeeping fails.
    bool copy_fp_chain(const rule_record* first, rule_record** head);
    void* region() const { return region_; }

private:
    // The content an expression is shared by in *key; false for one that
    // is not shared (no code, or a study block shorter than its header).
    static bool expression_key(const stored_regex_blocks* source, std::string* key);
    // One fp record, linked to next, the copy of the rest of its chain.
    rule_record* copy_fp_record(const rule_record* source, rule_record* next);

    void* region_;
    std::unordered_map<std::string, rev_ordered_set> sets_;
    std::unordered_map<std::string, map_record*> maps_;
    std::unordered_map<std::string, stored_regex_blocks> expressions_;
    std::unordered_map<std::string, rule_record*> fp_records_;
};

// copy_rule in the region that shares belongs to, the suspicious-file sets
// (of the rule and of its fp records), the function map and the blocks of
// every expression (of the rule, its checks and its fp records) taken from
// shares.
rule_record* copy_rule_shared(rule_copy_shares& shares, const rule_record* source, int nested);
#endif

#endif
