// The chain keeps no state between calls; the function index of the
// loaded rules belongs to their rule set. What stays process-wide are the
// tests' switch and counts.
#include "chain/chain_internal.h"

extern "C" {

int32_t _orvo_chain_index_plain = 0;
uint64_t _orvo_chain_index_walks = 0;
uint64_t _orvo_chain_rinit_index_walks = 0;
uint64_t _orvo_script_index_walks = 0;

}  // extern "C"
