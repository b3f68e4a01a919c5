// Process-wide state of the per-script rules, the exclude list and the
// malware directory: nothing loaded, the heap release for the script list,
// the exclude-list test on, no malware directory descriptor.
#include <stdlib.h>

#include "script_rules/script_rules_internal.h"

extern "C" {

orvo_script_rules_state g_orvo_script_rules = {
    nullptr, free, nullptr, 0, {}, nullptr, 0, nullptr, 0,
    nullptr, 0, {0, 0}, 1, {'/', '\0'}, 1,
    nullptr, -1,
};

}  // extern "C"
