// Loads and stores of the 8-byte words that image records hold at any
// byte offset: nothing in a region is aligned, so every address or
// 64-bit value inside one is read and written through memcpy.
#ifndef ORVO_UNALIGNED_H
#define ORVO_UNALIGNED_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus

// The value of type T (an integer) stored at p.
template <typename T>
inline T orvo_load(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The 8-byte word at p.
inline uint64_t orvo_load_u64(const void* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void orvo_store_u64(void* p, uint64_t v) { memcpy(p, &v, sizeof v); }

// The address stored at p, as a pointer of the caller's type.
template <typename T = void>
inline T* orvo_load_ptr(const void* p) {
    T* v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void orvo_store_ptr(void* p, T* v) {
    memcpy(p, &v, sizeof v);
}

// Slot i of an unaligned array of addresses.
template <typename T = void>
inline T* orvo_load_ptr_at(const void* array, uint64_t i) {
    return orvo_load_ptr<T>(static_cast<const unsigned char*>(array) + i * sizeof(void*));
}

template <typename T>
inline void orvo_store_ptr_at(void* array, uint64_t i, T* v) {
    orvo_store_ptr(static_cast<unsigned char*>(array) + i * sizeof(void*), v);
}

#endif

#endif
