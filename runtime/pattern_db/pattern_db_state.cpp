// Process-wide state of the pattern database: one per worker, used by one
// thread.
#include "pattern_db_internal.h"

orvo_pd_state g_orvo_pd = {nullptr, 0, -1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, {}};
orvo_pd_index* g_orvo_pd_index = nullptr;
int _orvo_pd_index_plain = 0;
