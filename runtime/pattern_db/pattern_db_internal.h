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

#ifdef __cplusplus
}
#endif

#endif
