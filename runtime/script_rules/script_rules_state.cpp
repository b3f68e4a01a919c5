// Process-wide state of the exclude list and the malware directory: the
// exclude-list test on, no malware directory descriptor.
#include <stdlib.h>

#include "script_rules/script_rules_internal.h"

orvo_script_rules_state orvo::g_script_rules = {
    nullptr, 0, {0, 0}, 1, {'/', '\0'}, 1,
    nullptr, -1,
};
