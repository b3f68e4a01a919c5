// Fuzz target of the version 3 rules whitelist parser. The input is a whole
// whitelist file; the checks are in whitelist_check.h.
#include "whitelist_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wl_fuzz::run(data, size, ORVO_WL_API_V3, orvo_parse_whitelist_data_ver3);
    return 0;
}
