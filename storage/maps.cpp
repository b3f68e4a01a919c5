// The two map families as thin C wrappers over the shared implementation.
// Only deinit (the heap map base is cleared) and the counter operation
// (heap only) differ between them.
#include "maps.h"

#include <string.h>

#include "map_impl.h"

namespace {
constexpr orvo_maps::heap_memory heap{};
}

extern "C" {

// Region family.

void* brp_map_get_(map_base* m, const char* key, void* /*region*/) { return orvo_maps::get(m, key); }

int brp_map_set_(map_base* m, const char* key, const void* value, int32_t value_size, void* region) {
    return orvo_maps::set(orvo_maps::region_memory{region}, m, key, value, value_size);
}

void brp_map_remove_(map_base* m, const char* key, void* region) {
    orvo_maps::remove(orvo_maps::region_memory{region}, m, key);
}

// The map base keeps its old contents, which must not be used afterwards.
void brp_map_deinit_(map_base* m, void* region) { orvo_maps::release_all(orvo_maps::region_memory{region}, m); }

map_iter_t brp_map_iter_(map_base* /*m*/) { return orvo_maps::fresh_iter(); }

const char* brp_map_next_(map_base* m, map_iter_t* it, void* /*region*/) { return orvo_maps::next(m, it); }

uint32_t brp_map_hash(const char* key, void* /*region*/) { return orvo_maps::hash(key); }

map_node* brp_map_newnode(const char* key, const void* value, int32_t value_size, void* region) {
    return orvo_maps::new_node(orvo_maps::region_memory{region}, key, value, value_size);
}

uint32_t brp_map_bucketidx(map_base* m, uint32_t hash, void* /*region*/) { return orvo_maps::bucket_index(m, hash); }

void brp_map_addnode(map_base* m, map_node* node, void* /*region*/) { orvo_maps::add_node(m, node); }

int brp_map_resize(map_base* m, uint32_t nbuckets, void* region) {
    return orvo_maps::resize(orvo_maps::region_memory{region}, m, nbuckets);
}

map_node** brp_map_getref(map_base* m, const char* key, void* /*region*/) {
    return orvo_maps::as_node_ref(orvo_maps::find_link(m, key));
}

// Heap family; the read-only operations also serve region maps.

void* map_get_(map_base* m, const char* key) { return orvo_maps::get(m, key); }

int map_set_(map_base* m, const char* key, const void* value, int32_t value_size) {
    return orvo_maps::set(heap, m, key, value, value_size);
}

void map_remove_(map_base* m, const char* key) { orvo_maps::remove(heap, m, key); }

// A cleared map base is an empty map, ready for reuse.
void map_deinit_(map_base* m) {
    orvo_maps::release_all(heap, m);
    memset(m, 0, sizeof *m);
}

map_iter_t map_iter_(void) { return orvo_maps::fresh_iter(); }

const char* map_next_(map_base* m, map_iter_t* it) { return orvo_maps::next(m, it); }

void* map_value_(map_iter_t* it) { return orvo_maps::iter_value(it); }

int map_increment_int_(map_base* m, const char* key, int32_t value_size) {
    if (void* value = orvo_maps::get(m, key); value != nullptr) {
        // Unsigned so that a wrap is defined; values are unaligned.
        uint32_t n;
        memcpy(&n, value, sizeof n);
        ++n;
        memcpy(value, &n, sizeof n);
        return 0;
    }
    // Later increments touch 4 bytes, so a shorter first value would let
    // them run past the node; wider ones are padded with zeros (little-endian,
    // so the low 32 bits still read 1).
    const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    if (value_size < 4 || value_size > static_cast<int32_t>(sizeof one)) return -1;
    return orvo_maps::set(heap, m, key, one, value_size);
}

uint32_t map_hash(const char* key) { return orvo_maps::hash(key); }

map_node* map_newnode(const char* key, const void* value, int32_t value_size) {
    return orvo_maps::new_node(heap, key, value, value_size);
}

uint32_t map_bucketidx(map_base* m, uint32_t hash) { return orvo_maps::bucket_index(m, hash); }

void map_addnode(map_base* m, map_node* node) { orvo_maps::add_node(m, node); }

int map_resize(map_base* m, uint32_t nbuckets) { return orvo_maps::resize(heap, m, nbuckets); }

map_node** map_getref(map_base* m, const char* key) {
    return orvo_maps::as_node_ref(orvo_maps::find_link(m, key));
}

const void* map_find_(const map_base* m, const char* key) { return orvo_maps::get(m, key); }

}  // extern "C"
