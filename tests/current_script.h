// The module's current script in a test: the name kept in the caller's
// string (the library keeps the pointer) and checked against the given
// whitelist; the per-script rules forgotten first, since their caches
// answer by the name's pointer alone. An empty name means none.
#ifndef ORVO_TESTS_CURRENT_SCRIPT_H
#define ORVO_TESTS_CURRENT_SCRIPT_H

#include <string>

#include "capture/capture_internal.h"
#include "map.h"
#include "orvo.h"

inline void set_current_script(std::string* kept, const std::string& name, map_record* whitelist) {
    orvo_reset_script_rules();
    *kept = name;
    if (name.empty())
        orvo_reset_cur_php_fname();
    else
        orvo_set_cur_php_fname(kept->c_str(), whitelist, 1);
}

#endif
