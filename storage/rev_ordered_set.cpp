// Reverse-ordered string set: a fixed-capacity sorted array of strings
// stored with their bytes reversed, so that "is some item a suffix of this
// path" becomes a prefix test that one bisection answers.
//
// The array and the items may live inside a region, where nothing is
// aligned, so item pointers are only ever read and written through the
// unaligned loads and stores.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "memory_policy.h"
#include "rev_ordered_set.h"
#include "rev_ordered_set_internal.h"
#include "unaligned.h"

namespace {

constexpr uint64_t kItemPointerSize = sizeof(char*);

char* load_item(const rev_ordered_set* set, uint32_t slot) { return orvo_load_ptr_at<char>(set->items, slot); }

void store_item(rev_ordered_set* set, uint32_t slot, char* item) { orvo_store_ptr_at(set->items, slot, item); }

// A null region puts the set on the heap.
orvo_memory::region_or_heap memory_of(void* region) { return orvo_memory::region_or_heap{region}; }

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

// Bytes of the key that its item will hold: those behind its last 0 byte,
// since a 0 ends the stored string.
uint32_t stored_length(const char* key_last, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (*(key_last - i) == 0) {
            return i;
        }
    }
    return length;
}

// Takes the item's memory and fills it as insertion does: every byte of the
// key, reversed, then a 0.
char* make_item(void* region, const char* key_last, uint32_t length) {
    auto* item = static_cast<char*>(memory_of(region).allocate(uint64_t{length} + 1));
    if (item == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < length; ++i) {
        item[i] = *(key_last - i);
    }
    item[length] = 0;
    return item;
}

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
template <class T>
using scratch = std::unique_ptr<T[], free_deleter>;

template <class T>
scratch<T> scratch_array(uint32_t n) {
    return scratch<T>(static_cast<T*>(malloc(sizeof(T) * (n == 0 ? 1 : n))));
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
    void* array = memory_of(region).allocate(bytes);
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
    const orvo_memory::region_or_heap memory = memory_of(set->region);
    while (set->count > 0) {
        memory.release(load_item(set, set->count - 1));
        --set->count;
    }
    if (set->items != nullptr) {
        memory.release(set->items);
    }
}

int orvo_rev_ordered_set_insert(rev_ordered_set* set, const char* key, uint32_t length) {
    const char* key_last = key_last_byte(key, length);
    // A 0 byte inside the key ends the stored item there, so the item holds
    // only the bytes behind the key's last 0. Search with exactly those, or
    // the item would be filed by bytes it does not hold: out of order, or
    // twice when the same key comes again.
    const uint32_t stored = stored_length(key_last, length);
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
    char* item = make_item(set->region, key_last, length);
    if (item == nullptr) {
        return -1;
    }
    unsigned char* base = reinterpret_cast<unsigned char*>(set->items);
    memmove(base + (uint64_t{index} + 1) * kItemPointerSize, base + uint64_t{index} * kItemPointerSize,
            static_cast<size_t>(uint64_t{set->count - index} * kItemPointerSize));
    store_item(set, index, item);
    ++set->count;
    return static_cast<int>(index);
}

void orvo_rev_ordered_set_insert_all(rev_ordered_set* set, const char* const* keys, const uint32_t* lengths,
                                     uint32_t n) {
    if (n == 0 || set->items == nullptr || set->count >= set->capacity) {
        return;  // every insertion would find its key or be refused
    }
    scratch<uint32_t> order = scratch_array<uint32_t>(n);
    scratch<const char*> lasts = scratch_array<const char*>(n);
    scratch<uint32_t> stored = scratch_array<uint32_t>(n);
    scratch<char*> items = scratch_array<char*>(n);
    scratch<uint32_t> run = scratch_array<uint32_t>(n);
    scratch<bool> run_stored = scratch_array<bool>(n);
    if (set->count != 0 || !order || !lasts || !stored || !items || !run || !run_stored) {
        // Items already there would have to be merged with; and without
        // scratch memory there is only the plain way. Both are rare.
        for (uint32_t i = 0; i < n; ++i) {
            (void)orvo_rev_ordered_set_insert(set, keys[i], lengths[i]);
        }
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        lasts[i] = key_last_byte(keys[i], lengths[i]);
        stored[i] = stored_length(lasts[i], lengths[i]);
        order[i] = i;
    }
    // The keys in the order of the items they make: the order of the array.
    std::sort(order.get(), order.get() + n, [&](uint32_t a, uint32_t b) {
        for (uint32_t i = 0; i < stored[a] && i < stored[b]; ++i) {
            const auto x = static_cast<int8_t>(*(lasts[a] - i));
            const auto y = static_cast<int8_t>(*(lasts[b] - i));
            if (x != y) {
                return x < y;
            }
        }
        return stored[a] < stored[b];
    });
    auto same_item = [&](uint32_t a, uint32_t b) {
        if (stored[a] != stored[b]) {
            return false;
        }
        for (uint32_t i = 0; i < stored[a]; ++i) {
            if (*(lasts[a] - i) != *(lasts[b] - i)) {
                return false;
            }
        }
        return true;
    };
    // Keys that make the same item form one run.
    uint32_t runs = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (k > 0 && !same_item(order[k - 1], order[k])) {
            ++runs;
        }
        run[order[k]] = runs;
        run_stored[k] = false;
    }
    // Memory is taken in list order, as the insertions take it: a key is
    // tried unless an equal one is already stored (one whose memory ran out
    // is not, so the next equal key tries again), and once the set is full
    // the remaining keys are refused without any.
    uint32_t taken = 0;
    for (uint32_t i = 0; i < n; ++i) {
        items[i] = nullptr;
        if (run_stored[run[i]] || taken >= set->capacity) {
            continue;
        }
        items[i] = make_item(set->region, lasts[i], lengths[i]);
        if (items[i] != nullptr) {
            run_stored[run[i]] = true;
            ++taken;
        }
    }
    // What the insertions would have left: the stored items in item order.
    uint32_t slot = 0;
    for (uint32_t k = 0; k < n; ++k) {
        if (items[order[k]] != nullptr) {
            store_item(set, slot++, items[order[k]]);
        }
    }
    set->count = slot;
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
