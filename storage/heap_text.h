// Heap copies of texts, for the rule compiler's list files and the
// runtime's parameter lists alike.
#ifndef ORVO_HEAP_TEXT_H
#define ORVO_HEAP_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Heap copy of the first min(max_len, strlen) bytes and a NUL, from
// alloc; null for null text or when alloc gives none.
char* orvo_inner_strndup_from(const char* text, size_t max_len, void* (*alloc)(size_t size));
// The same from malloc (release with free).
char* orvo_inner_strndup(const char* text, size_t max_len);
// The whole text, from malloc; null for null or when memory runs out.
char* orvo_inner_strdup(const char* text);

#ifdef __cplusplus
}
#endif

#endif
