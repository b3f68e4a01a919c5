// The pattern database. Its reader lands here; until then no database is
// ever loaded, so the loader always takes the classic rules image.
#include "pattern_db_internal.h"

extern "C" {

int orvo_pd_database_init(void) { return 0; }

// Nothing is ever loaded, so there is nothing to release.
void orvo_pd_database_deinit(void) {}

int _orvo_pd_database_signature(int32_t* /*signature*/) { return 0; }

// No database is ever loaded yet, so the request is never handled here.
int orvo_pd_database_check_rinit(struct orvo_check_result* /*result*/, int32_t /*min_level*/, int32_t /*group_id*/,
                                 const char* /*subject*/, uint64_t /*length*/) {
    return 0;
}

}  // extern "C"
