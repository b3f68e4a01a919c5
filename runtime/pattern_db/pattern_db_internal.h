// The pattern database as the loader sees it: whether one can be loaded,
// its release, and the signature of the loaded one.
#ifndef ORVO_PATTERN_DB_INTERNAL_H
#define ORVO_PATTERN_DB_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Loads the newest pattern database: 1 loaded, 0 not (the loader then
// falls back on the classic rules image).
int orvo_pd_database_init(void);
// Releases the loaded database, if any.
void orvo_pd_database_deinit(void);
// 1 and the database's signature in *signature while one is loaded, else 0.
int _orvo_pd_database_signature(int32_t* signature);

struct orvo_check_result;
// The request-start check of the loaded database: 0 when none is loaded
// (the rule chain then walks its own request-start rules), 1 when the
// database handled the request, hit or not.
int orvo_pd_database_check_rinit(struct orvo_check_result* result, int32_t min_level, int32_t group_id,
                                 const char* subject, uint64_t length);

#ifdef __cplusplus
}
#endif

#endif
