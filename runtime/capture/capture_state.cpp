// Process-wide state of the call capture. One thread per process uses the
// runtime, so none of it is locked. Everything is fixed-size and statically
// initialised: the history answers as an empty, initialised history even
// before the module's first initialisation call.
#include "capture/capture_internal.h"
#include "rule_set/rule_set_internal.h"
#include "capture/capture_test_hooks.h"

namespace {

// Slot prefixes: "PHPFP_A=" to "PHPFP_J=", then the module's own slot.
constexpr orvo_param_table initial_params() {
    orvo_param_table t{};
    for (int i = 0; i < ORVO_PARAM_MAX; ++i) {
        const char prefix[] = "PHPFP_?=";
        for (int k = 0; k < ORVO_PARAM_PREFIX_LEN; ++k) t.slots[i][k] = prefix[k];
        t.slots[i][6] = static_cast<char>('A' + i);
    }
    const char nam[] = "PHPFP_NAM=";
    for (unsigned k = 0; k + 1 < sizeof nam; ++k) t.slots[ORVO_PARAM_MAX][k] = nam[k];
    return t;
}

}  // namespace

orvo_cur_fname_state orvo::g_cur_fname{};

orvo_param_table orvo::g_params = initial_params();

// head starts at the last byte of the data area, which holds the
// terminator of the empty text.
orvo_queue_area orvo::g_queue = {
    0, 0, 0, 1, &orvo::g_queue.data[sizeof orvo::g_queue.data - 1], sizeof orvo::g_queue.data, {},
};

namespace {

// Where the checks read the rules: an explicit record (tests that build
// one in memory), or else the loaded one and its views.
global_data_record* g_record_override = nullptr;
int g_override_views = 0;

}  // namespace

void orvo::capture_use_record(global_data_record* record, int views) {
    g_record_override = record;
    g_override_views = views;
}

global_data_record* orvo::capture_record(void) {
    return g_record_override != nullptr ? g_record_override : orvo_get_global_data();
}

map_record* orvo::capture_func_dict(void) {
    if (g_record_override == nullptr) return orvo::func_dict_view();
    return g_override_views ? &g_record_override->func_dict : nullptr;
}

map_record* orvo::capture_black_urls(void) {
    if (g_record_override == nullptr) return orvo::black_urls_view();
    return g_override_views ? &g_record_override->black_urls : nullptr;
}

map_record* orvo::capture_writeloggers(void) {
    if (g_record_override == nullptr) return orvo::writeloggers_view();
    return g_override_views ? &g_record_override->writeloggers : nullptr;
}

