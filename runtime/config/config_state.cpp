// Process-wide state of the configuration subsystem. The runtime is used
// by one thread per process, except for the RCE logger mode, which must
// never leak from one thread's check into another's.
#include "config/config_internal.h"
#include "config/config_test_hooks.h"

namespace {

map_record g_config{};

// Constant-initialised, so no thread start-up code is needed.
thread_local int32_t t_rce_logger_mode = 0;

void wall_clock(struct timeval* now) { gettimeofday(now, nullptr); }

orvo_wall_clock_fn g_clock = wall_clock;

}  // namespace

map_record* orvo::config_map(void) { return &g_config; }

int32_t* orvo::rce_logger_mode(void) { return &t_rce_logger_mode; }

void orvo::debug_log_set_clock(orvo_wall_clock_fn clock) { g_clock = clock != nullptr ? clock : wall_clock; }

void orvo::debug_log_now(struct timeval* now) { g_clock(now); }
