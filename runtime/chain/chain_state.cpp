// The chain keeps no state between calls; what it shares process-wide are
// the constant recognizer names that every result record points at, and
// the trace callback that a rule author's tool may set.
#include "chain_internal.h"

extern "C" {

const char* const orvo_common_recognizer_name = "Common recognizer";
const char* const orvo_internal_recognizer_name = "Internal recognizer";
const char* const orvo_log_recognizer_name = "Log recognizer";

orvo_trace_fn _orvo_trace_callback = nullptr;
void* _orvo_trace_arg = nullptr;

}  // extern "C"
