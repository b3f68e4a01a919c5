// Copies of compiled PCRE patterns as images keep them: the pattern bytes
// and a self-contained study block (see stored_regex.h).
#ifndef ORVO_PCRE_STORE_H
#define ORVO_PCRE_STORE_H

#include <pcre.h>

#include "stored_regex.h"

// Copies `code` and the study data of `extra` (may be null) into the region,
// or onto the heap when the region is null. True when every query and copy
// succeeded; on failure nothing is allocated and `out` is untouched.
bool store_compiled_pattern(const pcre* code, const pcre_extra* extra, void* region, stored_regex_blocks* out);

// Re-aims a study block's header at its own data after the block was copied
// (a heap block into a region, say). A null block is left alone.
void rebase_study_copy(void* block);

#endif
