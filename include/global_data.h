// Layout of the global data record: the root of every rules image, kept in
// slot 0 of the region's pointers table.
#ifndef ORVO_GLOBAL_DATA_H
#define ORVO_GLOBAL_DATA_H

#include "orvo_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GLOBAL_DATA_SIZE 2392

#ifdef __cplusplus
}
#endif

#endif
