// The one implementation behind both map families. The families differ only
// in where memory comes from, so every step that allocates or releases is a
// template over a small memory policy; the read-only steps need none.
//
// Region memory is never aligned: bucket slots, next fields and values may
// sit at any address, so node fields are reached through the packed node
// type and bucket slots through the unaligned loads and stores.
#ifndef ORVO_MAP_IMPL_H
#define ORVO_MAP_IMPL_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "map.h"
#include "memory_policy.h"
#include "region_alloc.h"
#include "unaligned.h"

namespace orvo_maps {

// A bucket slot or a node's next field: the 8 bytes of one node address at
// any alignment, read and written only through node_at and set_node_at.
struct link {
    unsigned char bytes[8];
};
ORVO_ASSERT_SIZE(link, 8);

inline map_node* node_at(const link* at) { return orvo_load_ptr<map_node>(at); }
inline void set_node_at(link* at, map_node* node) { orvo_store_ptr(at, node); }

constexpr uint32_t hash_seed = 5381;
constexpr int hashed_prefix = 16;

using heap_memory = orvo_memory::heap_memory;
using region_memory = orvo_memory::region_memory;

inline uint32_t hash(const char* key) {
    uint32_t h = hash_seed;
    for (int i = 0; i < hashed_prefix && key[i] != '\0'; ++i) {
        // Bytes are sign-extended: 0x80..0xFF enter as 0xFFFFFF80..0xFFFFFFFF.
        h = (h * 33u) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    }
    return h;
}

// The key, its zero, and padding up to a multiple of 8.
inline uint64_t key_area(const char* key) { return (strlen(key) + 1 + 7) & ~uint64_t{7}; }

inline link* bucket_slot(const map_base* m, uint32_t index) {
    return reinterpret_cast<link*>(m->buckets) + index;
}

inline link* next_link(map_node* node) {
    return reinterpret_cast<link*>(reinterpret_cast<char*>(node) + offsetof(map_node, next));
}

inline uint32_t bucket_index(const map_base* m, uint32_t h) { return h & (m->bucket_count - 1u); }

// Puts the node at the head of its bucket; the node count is the caller's.
inline void add_node(map_base* m, map_node* node) {
    link* head = bucket_slot(m, bucket_index(m, node->hash));
    node->next = node_at(head);
    set_node_at(head, node);
}

// The link that points to the key's node, so that removal can unlink it.
inline link* find_link(const map_base* m, const char* key) {
    if (m->bucket_count == 0) return nullptr;
    const uint32_t h = hash(key);
    link* at = bucket_slot(m, bucket_index(m, h));
    for (map_node* node = node_at(at); node != nullptr; node = node_at(at)) {
        if (node->hash == h && strcmp(node->key, key) == 0) return at;
        at = next_link(node);
    }
    return nullptr;
}

// The C interface hands links out as map_node**. In a region the address
// is in general unaligned, so it must be read through memcpy or a packed type.
inline map_node** as_node_ref(link* at) {
    void* address = at;
    return static_cast<map_node**>(address);
}

inline void* get(const map_base* m, const char* key) {
    const link* at = find_link(m, key);
    return at != nullptr ? node_at(at)->value : nullptr;
}

inline map_iter_t fresh_iter() { return map_iter_t{MAP_ITER_FRESH_BUCKET, nullptr}; }

inline const char* next(const map_base* m, map_iter_t* it) {
    if (it->node != nullptr && it->node->next != nullptr) {
        it->node = it->node->next;
        return it->node->key;
    }
    for (;;) {
        ++it->bucket;  // the fresh 0xFFFFFFFF wraps to bucket 0
        if (it->bucket >= m->bucket_count) {
            // An exhausted iterator has no current node, so its value is null.
            it->node = nullptr;
            return nullptr;
        }
        it->node = node_at(bucket_slot(m, it->bucket));
        if (it->node != nullptr) return it->node->key;
    }
}

inline void* iter_value(const map_iter_t* it) { return it->node != nullptr ? it->node->value : nullptr; }

// One block: header, key area, value. The bytes behind the key's zero and
// the word at offset 4 are left as the allocator gave them, so that fresh
// (zeroed) regions give the same image at every address.
template <class Memory>
map_node* new_node(const Memory& mem, const char* key, const void* value, int32_t value_size) {
    if (value_size < 0) return nullptr;
    const uint64_t key_len = strlen(key);
    const uint64_t area = key_area(key);
    auto* node = static_cast<map_node*>(mem.allocate(sizeof(map_node) + area + static_cast<uint64_t>(value_size)));
    if (node == nullptr) return nullptr;
    node->hash = hash(key);
    char* value_at = node->key + area;
    node->value = value_at;
    node->next = nullptr;
    memcpy(node->key, key, key_len + 1);
    if (value_size > 0) memcpy(value_at, value, static_cast<size_t>(value_size));
    return node;
}

template <class Memory>
int resize(const Memory& mem, map_base* m, uint32_t nbuckets) {
    // Bucket choice masks the hash, so counts are powers of two.
    if (nbuckets == 0 || (nbuckets & (nbuckets - 1u)) != 0) return -1;

    // Visit buckets last to first, each chain from its head, pushing every
    // node onto the front of one list. The image's byte layout and the
    // iteration order after a resize both follow from this order.
    map_node* list = nullptr;
    for (uint32_t b = m->bucket_count; b-- > 0;) {
        map_node* node = node_at(bucket_slot(m, b));
        while (node != nullptr) {
            map_node* following = node->next;
            node->next = list;
            list = node;
            node = following;
        }
    }

    int result = 0;
    void* grown = mem.reallocate(m->buckets, uint64_t{nbuckets} * sizeof(link));
    if (grown != nullptr) {
        m->buckets = static_cast<map_node**>(grown);
        m->bucket_count = nbuckets;
    } else {
        result = -1;  // the nodes go back into the old array
    }

    if (m->buckets != nullptr) {
        for (uint32_t b = 0; b < m->bucket_count; ++b) set_node_at(bucket_slot(m, b), nullptr);
        while (list != nullptr) {
            map_node* following = list->next;
            add_node(m, list);
            list = following;
        }
    }
    return result;
}

template <class Memory>
int set(const Memory& mem, map_base* m, const char* key, const void* value, int32_t value_size) {
    if (value_size < 0) return -1;
    if (link* at = find_link(m, key); at != nullptr) {
        if (value_size > 0) memcpy(node_at(at)->value, value, static_cast<size_t>(value_size));
        return 0;
    }
    map_node* node = new_node(mem, key, value, value_size);
    if (node == nullptr) return -1;
    if (m->node_count >= m->bucket_count) {
        const uint32_t count = m->bucket_count;
        if (count > UINT32_MAX / 2 || resize(mem, m, count == 0 ? 1u : count * 2u) != 0) {
            mem.release(node);
            return -1;
        }
    }
    add_node(m, node);
    ++m->node_count;
    return 0;
}

template <class Memory>
void remove(const Memory& mem, map_base* m, const char* key) {
    link* at = find_link(m, key);
    if (at == nullptr) return;
    map_node* node = node_at(at);
    set_node_at(at, node->next);
    mem.release(node);
    --m->node_count;
}

// Releases every node, buckets last to first, then the bucket array; the
// map base is the caller's to clear or keep.
template <class Memory>
void release_all(const Memory& mem, map_base* m) {
    for (uint32_t b = m->bucket_count; b-- > 0;) {
        map_node* node = node_at(bucket_slot(m, b));
        while (node != nullptr) {
            map_node* following = node->next;
            mem.release(node);
            node = following;
        }
    }
    mem.release(m->buckets);
}

}  // namespace orvo_maps

#endif
