// The chain keeps no state between calls; what it shares process-wide are
// the constant recognizer names that every result record points at, the
// trace callback that a rule author's tool may set, and the function index
// of the loaded rules (heap memory of this process, released with them).
#include "chain/chain_internal.h"

extern "C" {

const char* const orvo_common_recognizer_name = "Common recognizer";
const char* const orvo_internal_recognizer_name = "Internal recognizer";
const char* const orvo_log_recognizer_name = "Log recognizer";

orvo_trace_fn _orvo_trace_callback = nullptr;
void* _orvo_trace_arg = nullptr;

orvo_chain_index* _orvo_chain_index = nullptr;
int32_t _orvo_chain_index_plain = 0;
int32_t _orvo_chain_index_failed = 0;
uint64_t _orvo_chain_index_walks = 0;
uint64_t _orvo_chain_rinit_index_walks = 0;
uint64_t _orvo_script_index_walks = 0;

}  // extern "C"
