// The chain keeps no state between calls; what it shares process-wide is
// the function index of the loaded rules (heap memory of this process,
// released with them) and its switches and counts for the tests.
#include "chain/chain_internal.h"

extern "C" {

orvo_chain_index* _orvo_chain_index = nullptr;
int32_t _orvo_chain_index_plain = 0;
int32_t _orvo_chain_index_failed = 0;
uint64_t _orvo_chain_index_walks = 0;
uint64_t _orvo_chain_rinit_index_walks = 0;
uint64_t _orvo_script_index_walks = 0;

}  // extern "C"
