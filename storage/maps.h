// String-keyed hash maps in two families of one algorithm: region maps
// (brp_map_*), whose memory comes from a region and so travels in images,
// and heap maps (map_*). The read-only heap operations serve both.
#ifndef ORVO_MAPS_H
#define ORVO_MAPS_H

#include <stdint.h>

#include "map.h"

#ifdef __cplusplus
extern "C" {
#endif

// Region family; the region comes last.
void* brp_map_get_(map_base* m, const char* key, void* region);
int brp_map_set_(map_base* m, const char* key, const void* value, int32_t value_size, void* region);
void brp_map_remove_(map_base* m, const char* key, void* region);
void brp_map_deinit_(map_base* m, void* region);
map_iter_t brp_map_iter_(map_base* m);
const char* brp_map_next_(map_base* m, map_iter_t* it, void* region);
uint32_t brp_map_hash(const char* key, void* region);
map_node* brp_map_newnode(const char* key, const void* value, int32_t value_size, void* region);
uint32_t brp_map_bucketidx(map_base* m, uint32_t hash, void* region);
void brp_map_addnode(map_base* m, map_node* node, void* region);
int brp_map_resize(map_base* m, uint32_t nbuckets, void* region);
map_node** brp_map_getref(map_base* m, const char* key, void* region);

// Heap family.
void* map_get_(map_base* m, const char* key);
int map_set_(map_base* m, const char* key, const void* value, int32_t value_size);
void map_remove_(map_base* m, const char* key);
void map_deinit_(map_base* m);
map_iter_t map_iter_(void);
const char* map_next_(map_base* m, map_iter_t* it);
void* map_value_(map_iter_t* it);
int map_increment_int_(map_base* m, const char* key, int32_t value_size);
uint32_t map_hash(const char* key);
map_node* map_newnode(const char* key, const void* value, int32_t value_size);
uint32_t map_bucketidx(map_base* m, uint32_t hash);
void map_addnode(map_base* m, map_node* node);
int map_resize(map_base* m, uint32_t nbuckets);
map_node** map_getref(map_base* m, const char* key);

// Read-only lookup for maps that must not be written, such as those of a
// mapped image: the value address or null, and nothing written (a map
// record's lookup slot neither). Callers keep the answer in a local, so a
// lookup leaves the image's pages shared with other processes.
const void* map_find_(const map_base* m, const char* key);

#ifdef __cplusplus
}
#endif

#endif
