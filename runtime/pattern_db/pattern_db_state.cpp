// Process-wide state of the pattern database beyond the loaded rule set:
// the candidates the module named, and the tests' switch.
#include "pattern_db/pattern_db_internal.h"

orvo_pd_paths orvo::g_pd_paths = {nullptr, nullptr};
int orvo::pd_index_plain = 0;
