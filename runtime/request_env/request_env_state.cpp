// Process-wide state of the request environment: one thread per process
// uses the runtime, so these are plain values without locks.
#include <stdlib.h>

#include "request_env/request_env_internal.h"
#include "request_env/request_env_test_hooks.h"

namespace {

orvo_env_realloc_fn g_realloc = nullptr;

}  // namespace

orvo_param_list orvo::g_global_server{};
orvo_prepared_buffer_state orvo::g_prepared{};
int32_t orvo::g_test_env_flag = 0;

void orvo::request_env_set_realloc(orvo_env_realloc_fn fn) { g_realloc = fn; }

void* orvo::request_env_realloc(void* block, size_t size) {
    return g_realloc != nullptr ? g_realloc(block, size) : realloc(block, size);
}
