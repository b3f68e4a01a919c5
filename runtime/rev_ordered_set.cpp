// Reverse-ordered string set: a fixed-capacity sorted array of strings
// stored with their bytes reversed, so that "is some item a suffix of this
// path" becomes a prefix test that one bisection answers.
//
// The array and the items may live inside a region, where nothing is
// aligned, so item pointers are only ever read and written through memcpy.

#include <stdlib.h>
#include <string.h>

#include "orvo.h"
#include "region_alloc.h"
#include "rev_ordered_set_internal.h"

namespace {

constexpr uint64_t kItemPointerSize = sizeof(char*);

char* load_item(const rev_ordered_set* set, uint32_t slot) {
    char* item;
    memcpy(&item, reinterpret_cast<const unsigned char*>(set->items) + uint64_t{slot} * kItemPointerSize,
           sizeof(item));
    return item;
}

void store_item(rev_ordered_set* set, uint32_t slot, char* item) {
    memcpy(reinterpret_cast<unsigned char*>(set->items) + uint64_t{slot} * kItemPointerSize, &item,
           sizeof(item));
}

void* set_alloc(void* region, uint64_t size) {
    if (region != nullptr) {
        return brp_malloc(region, size);
    }
    return malloc(static_cast<size_t>(size));
}

void set_free(void* region, void* data) {
    if (region != nullptr) {
        brp_free(region, data);
    } else {
        free(data);
    }
}

// The key handed to the bisection is a pointer to its last byte. An empty
// key has no last byte and is never read; pointing at its start avoids
// forming an address before the key.
const char* key_last_byte(const char* key, uint32_t length) {
    return length == 0 ? key : key + (length - 1);
}

// Step 1 of both comparisons: walk the item forwards and the key backwards
// while both have bytes, comparing them as signed 8-bit values. The key is
// indexed rather than stepped so that no pointer before it is ever formed.
// Returns -1 or 1 on the first difference; otherwise 0 with *consumed set to
// the number of bytes compared.
int compare_common(const char* item, const char* key_last, uint32_t length, uint32_t* consumed) {
    uint32_t i = 0;
    while (item[i] != 0 && i < length) {
        const auto a = static_cast<int8_t>(item[i]);
        const auto b = static_cast<int8_t>(*(key_last - i));
        if (a < b) {
            return -1;
        }
        if (a > b) {
            return 1;
        }
        ++i;
    }
    *consumed = i;
    return 0;
}

// One bisection for both searches; only the comparison differs. Its probe
// order decides which suffix the partial search reports, so it must not
// change: lo and hi are unsigned 32-bit, mid is the floor of their mean
// (summed in 64 bits so that it cannot wrap).
template <int (*Compare)(const char*, const char*, uint32_t)>
uint32_t bisect(const rev_ordered_set* set, const char* key_last, uint32_t length, int* found) {
    uint32_t lo = 0;
    uint32_t hi = set->count;
    while (lo < hi) {
        const auto mid = static_cast<uint32_t>((uint64_t{lo} + hi) >> 1);
        const int r = Compare(load_item(set, mid), key_last, length);
        if (r == 0) {
            *found = 0;
            return mid;
        }
        if (r < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *found = 1;
    return lo;
}

}  // namespace

extern "C" {

int orvo_default_rev_compare_keys(const char* item, const char* key_last, uint32_t length) {
    uint32_t consumed = 0;
    const int r = compare_common(item, key_last, length, &consumed);
    if (r != 0) {
        return r;
    }
    if (item[consumed] != 0) {
        return 1;  // the key ran out first
    }
    if (consumed != length) {
        return -1;  // the item ran out first
    }
    return 0;
}

int orvo_partial_rev_compare_keys(const char* item, const char* key_last, uint32_t length) {
    uint32_t consumed = 0;
    const int r = compare_common(item, key_last, length, &consumed);
    if (r != 0) {
        return r;
    }
    // An exhausted item is a suffix of the key, the whole key included.
    return item[consumed] != 0 ? 1 : 0;
}

uint32_t orvo_rev_ordered_sub_find(const rev_ordered_set* set, const char* key_last, uint32_t length,
                                   int* found) {
    return bisect<orvo_default_rev_compare_keys>(set, key_last, length, found);
}

uint32_t orvo_rev_ordered_sub_find_partial(const rev_ordered_set* set, const char* key_last,
                                           uint32_t length, int* found) {
    return bisect<orvo_partial_rev_compare_keys>(set, key_last, length, found);
}

void orvo_initialize_rev_ordered_set(rev_ordered_set* set, uint32_t capacity, void* region) {
    const uint64_t bytes = uint64_t{capacity} * kItemPointerSize;
    void* array = set_alloc(region, bytes);
    set->region = region;
    set->count = 0;
    if (array == nullptr) {
        // Nothing may be written through a missing array: a capacity of 0
        // makes every insertion refuse, and a count of 0 keeps every
        // search away from it.
        set->items = nullptr;
        set->capacity = 0;
        return;
    }
    memset(array, 0, static_cast<size_t>(bytes));
    set->items = static_cast<char**>(array);
    set->capacity = capacity;
}

void orvo_deallocated_rev_ordered_set(rev_ordered_set* set) {
    while (set->count > 0) {
        set_free(set->region, load_item(set, set->count - 1));
        --set->count;
    }
    if (set->items != nullptr) {
        set_free(set->region, set->items);
    }
}

int orvo_rev_ordered_set_insert(rev_ordered_set* set, const char* key, uint32_t length) {
    const char* key_last = key_last_byte(key, length);
    // A 0 byte inside the key ends the stored item there, so the item holds
    // only the bytes behind the key's last 0. Search with exactly those, or
    // the item would be filed by bytes it does not hold: out of order, or
    // twice when the same key comes again.
    uint32_t stored = length;
    for (uint32_t i = 0; i < length; ++i) {
        if (*(key_last - i) == 0) {
            stored = i;
            break;
        }
    }
    int found = 1;
    const uint32_t index = orvo_rev_ordered_sub_find(set, key_last, stored, &found);
    if (found == 0) {
        return static_cast<int>(index);
    }
    if (set->count >= set->capacity || set->items == nullptr) {
        return -1;
    }
    // Take the item's memory before touching the array, so that running out
    // of memory leaves the set exactly as it was.
    auto* item = static_cast<char*>(set_alloc(set->region, uint64_t{length} + 1));
    if (item == nullptr) {
        return -1;
    }
    unsigned char* base = reinterpret_cast<unsigned char*>(set->items);
    memmove(base + (uint64_t{index} + 1) * kItemPointerSize, base + uint64_t{index} * kItemPointerSize,
            static_cast<size_t>(uint64_t{set->count - index} * kItemPointerSize));
    store_item(set, index, item);
    ++set->count;
    for (uint32_t i = 0; i < length; ++i) {
        item[i] = *(key_last - i);
    }
    item[length] = 0;
    return static_cast<int>(index);
}

int orvo_rev_ordered_find(const rev_ordered_set* set, const char* key, uint32_t length) {
    int found = 1;
    const uint32_t slot = orvo_rev_ordered_sub_find(set, key_last_byte(key, length), length, &found);
    return found == 0 ? static_cast<int>(slot) : -1;
}

int orvo_rev_ordered_find_partial(const rev_ordered_set* set, const char* key, uint32_t length) {
    int found = 1;
    const uint32_t slot =
        orvo_rev_ordered_sub_find_partial(set, key_last_byte(key, length), length, &found);
    return found == 0 ? static_cast<int>(slot) : -1;
}

}  // extern "C"
