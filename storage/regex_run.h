// The one way a stored expression is run: pcre_exec on the compiled pattern
// as the image holds it, with an extra-data record built on the stack.
//
// A stored study block is used only when it is the self-contained form this
// tool writes (stored_regex.h). A block of any other form, such as a plain
// copy of the first bytes of what pcre_study returned (PCRE's header with
// an address of the building process's heap), runs without study data:
// studying only speeds a match up, it never changes its result.
#ifndef ORVO_REGEX_RUN_H
#define ORVO_REGEX_RUN_H

#include <stdint.h>

// The deepest recursion any match may reach. PCRE 8.x recurses on the
// stack, about 400 bytes per level, once per repetition of a group: a
// pattern such as "(a|b)*c" on a parameter of 100 KB takes more than a
// worker's 8 MiB stack, and PCRE's own bound (ten million) is no bound. Ten
// thousand levels take about 4 MiB.
#define ORVO_REGEX_RECURSION_LIMIT 10000

// Anchored at the start of the subject, or free to match anywhere.
enum class regex_anchor { anchored, unanchored };

// 1 when the block at study (study_size bytes; null for none) holds a
// header aimed at the study data right behind it and that data's own size
// field accounts for the rest of the block; else 0.
int orvo_study_block_usable(const void* study, uint64_t study_size);

// Runs the compiled pattern (null never matches) on the first `length`
// bytes of the subject (null is the empty subject; lengths beyond INT_MAX
// are cut to it, all PCRE can take) from offset 0, with PCRE_NO_START_OPTIMIZE
// and, when anchored, PCRE_ANCHORED; the study block is used when
// orvo_study_block_usable says so. The match's recursion is bounded by
// recursion_limit, never by more than ORVO_REGEX_RECURSION_LIMIT (0 takes
// that bound). 1 on a match (also one with more groups than the 30-int
// output vector holds), else 0 (no match or any PCRE error, the recursion
// bound reached among them).
int orvo_regex_run(const void* code, const void* study, uint64_t study_size, const char* subject,
                   uint64_t length, regex_anchor anchor, unsigned long recursion_limit = ORVO_REGEX_RECURSION_LIMIT);

#endif
