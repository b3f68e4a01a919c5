// The one way a stored expression is run: pcre_exec on the compiled pattern
// as the image holds it, with an extra-data record built on the stack.
//
// A match starts with PCRE's start-up optimisations (a search for the
// first character or the characters a match can begin with, the minimum
// length, the last literal a match needs) and with the stored study block.
// PCRE documents that these change an answer only for a pattern holding a
// backtracking control verb ((*COMMIT), (*PRUNE), (*SKIP), (*THEN),
// (*MARK)) or a callout, which the readers of stored patterns find with
// their compiled-code check: such a pattern carries PCRE_NO_START_OPTIMIZE
// in its own options once its reader prepared it (pcre_exec honours the
// option there as at the call), or its caller asks for a plain start.
//
// A stored study block is used only when it is the self-contained form this
// tool writes (stored_regex.h). A block of any other form, such as a plain
// copy of the first bytes of what pcre_study returned (PCRE's header with
// an address of the building process's heap), runs without study data:
// studying only speeds a match up, it never changes its result.
//
// Every run is bounded (orvo_regex_set_bound): an expression that
// backtracks badly on a text an attacker chose stops early, and a run cut
// so is no match, counted by orvo_regex_cut_count.
#ifndef ORVO_REGEX_RUN_H
#define ORVO_REGEX_RUN_H

#include <stdint.h>

// The deepest recursion any match may reach. PCRE 8.x recurses on the
// stack, about 400 bytes per level, once per repetition of a group: a
// pattern such as "(a|b)*c" on a parameter of 100 KB takes more than a
// worker's 8 MiB stack, and PCRE's own bound (ten million) is no bound. Ten
// thousand levels take about 4 MiB.
#define ORVO_REGEX_RECURSION_LIMIT 10000

// PCRE counts the steps of a match afresh at every start position it
// tries, so its limit bounds one attempt, not a run. An unanchored run may
// spend this many steps plus one per subject byte at each start: enough
// for a pattern that scans the rest of the subject once and backtracks
// through it (".*x"), while a pattern that does that at every start of a
// 1 KB parameter stops at about a millisecond. Measured on the public rule
// set's injection expressions and their texts, no answer needs more than
// about a quarter of this plus the subject's length.
#define ORVO_REGEX_MATCH_LIMIT 1000
// An anchored run has one start position and may spend there what this
// many starts of an unanchored run may: 50,000 steps at the default, a
// quarter of a millisecond at the 5 ns a step that the public rule set's
// expressions take, and three times what the costliest of them needs at
// the start of a 1 KB text behind ".*?" (the form of an unanchored test
// among anchored ones, as a pattern database's confirmations are).
#define ORVO_REGEX_ANCHORED_STARTS 50

// Anchored at the start of the subject, or free to match anywhere.
enum class regex_anchor { anchored, unanchored };

// How a match starts: as the pattern's own options say (with PCRE's
// start-up optimisations unless it carries PCRE_NO_START_OPTIMIZE), or
// always without them, for a pattern whose reader found a control verb or
// a callout but could not mark it.
enum class regex_start { as_compiled, plain };

// 1 when the block at study (study_size bytes; null for none) holds a
// header aimed at the study data right behind it and that data's own size
// field accounts for the rest of the block; else 0.
int orvo_study_block_usable(const void* study, uint64_t study_size);

// Runs the compiled pattern (null never matches) on the first `length`
// bytes of the subject (null is the empty subject; lengths beyond INT_MAX
// are cut to it, all PCRE can take) from offset 0, anchored or not, under
// the bound; the study block is used when orvo_study_block_usable says so.
// 1 on a match (also one with more groups than the 30-int output vector
// holds), else 0: no match, any PCRE error, or a run cut by the bound.
int orvo_regex_run(const void* code, const void* study, uint64_t study_size, const char* subject, uint64_t length,
                   regex_anchor anchor, regex_start start = regex_start::as_compiled);

// The bound of every later run: per start position of an unanchored run,
// match_limit steps plus one per subject byte, for an anchored run
// ORVO_REGEX_ANCHORED_STARTS times match_limit plus one per byte; a
// recursion no deeper than recursion_limit (and never than the steps or
// ORVO_REGEX_RECURSION_LIMIT).
// 0 for either restores its default (ORVO_REGEX_MATCH_LIMIT,
// ORVO_REGEX_RECURSION_LIMIT).
void orvo_regex_set_bound(uint32_t match_limit, uint32_t recursion_limit);
void orvo_regex_get_bound(uint32_t* match_limit, uint32_t* recursion_limit);

// Runs cut by the bound in this process so far.
uint64_t orvo_regex_cut_count(void);

// The limits of a run as orvo_regex_run sets them, for a reader that runs a
// pattern of its own under the same bound: extra (a pcre_extra) holds them
// on return, its other fields as the caller set them.
void orvo_regex_bound_extra(void* extra, uint64_t length, regex_anchor anchor);
// Counts a pcre_exec result that the bound cut; 1 when it was one.
int orvo_regex_note_cut(int pcre_result);

#endif
