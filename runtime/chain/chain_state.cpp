// The chain keeps no state between calls; the function index of the
// loaded rules belongs to their rule set. What stays process-wide are the
// tests' switch and counts.
#include "chain/chain_internal.h"

int32_t orvo::chain_index_plain = 0;
uint64_t orvo::chain_index_walks = 0;
uint64_t orvo::chain_rinit_index_walks = 0;
uint64_t orvo::script_index_walks = 0;
