// Process-wide state of the loader: nothing loaded, the heap release as
// the release operation, an empty database path.
#include <stdlib.h>

#include "loading_internal.h"

extern "C" {

orvo_loading_state g_orvo_loading = {
    nullptr, free, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr, nullptr, {}, 0, 0, -1, {},
};

}  // extern "C"
