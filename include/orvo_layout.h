// Helpers shared by every packed record header: a static assertion that
// works from C and C++ alike, since the PHP module that links the runtime
// is written in C.
#ifndef ORVO_LAYOUT_H
#define ORVO_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ORVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// Every on-disk and in-image record is byte packed: region data is never
// aligned, and the images are written byte for byte.
#define ORVO_PACKED __attribute__((packed))

// Functions of the C interface that the runtime shared library exports; the
// storage layer defines some of them (CRC-32, the reverse-ordered set).
#if defined(ORVO_BUILDING_RUNTIME)
#define ORVO_API __attribute__((visibility("default")))
#else
#define ORVO_API
#endif

#define ORVO_ASSERT_SIZE(type, size) \
    ORVO_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")
#define ORVO_ASSERT_OFFSET(type, field, off) \
    ORVO_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must sit at offset " #off)

#endif
