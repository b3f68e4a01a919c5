// State that a whitelist read leaves behind: internal to the runtime (not
// exported), for the whitelist test of the rule chain and for the tests.
#ifndef ORVO_WHITELIST_INTERNAL_H
#define ORVO_WHITELIST_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "whitelist.h"

namespace orvo {

// The API version of the last file read (3 before any).
uint32_t wl_api_version(void);
// The default whitelist entry, or null.
void* wl_default_entry(void);

}  // namespace orvo

#endif
