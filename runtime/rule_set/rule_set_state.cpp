// The two rule sets of a process: the one in use and the spare that a
// refresh builds into. One thread per process uses them.
#include <stdlib.h>
#include <string.h>

#include "rule_set/rule_set_internal.h"

namespace {

// The empty set: nothing loaded, the heap release as every release
// operation, no database descriptor.
constexpr orvo_rule_set empty_set() {
    orvo_rule_set set{};
    set.loaded.release = free;
    set.loaded.dump_fd = -1;
    set.pd.fd = -1;
    set.scripts.list_release = free;
    return set;
}

constexpr orvo_rule_set kEmpty = empty_set();

constinit orvo_rule_set g_sets[2] = {kEmpty, kEmpty};

}  // namespace

constinit orvo_rule_set* orvo::g_rules = &g_sets[0];

void orvo::rule_set_clear(orvo_rule_set* set) { *set = kEmpty; }

orvo_rule_set* orvo::rule_set_spare(void) {
    orvo_rule_set* spare = orvo::g_rules == &g_sets[0] ? &g_sets[1] : &g_sets[0];
    *spare = kEmpty;
    return spare;
}

void orvo::rule_set_move_rules(orvo_rule_set* from, orvo_rule_set* to) {
    const orvo_script_list_state scripts = to->scripts;
    *to = *from;
    to->scripts = scripts;
    // The blank record stands in while the database is current; it moves
    // with the set.
    if (from->loaded.record == &from->loaded.blank) to->loaded.record = &to->loaded.blank;
    const orvo_script_list_state kept = from->scripts;
    *from = kEmpty;
    from->scripts = kept;
}

void orvo::rule_set_move_scripts(orvo_rule_set* from, orvo_rule_set* to) {
    to->scripts = from->scripts;
    from->scripts = kEmpty.scripts;
}
