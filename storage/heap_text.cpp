#include "heap_text.h"

#include <stdlib.h>
#include <string.h>

extern "C" {

char* orvo_inner_strndup_from(const char* text, size_t max_len, void* (*alloc)(size_t size)) {
    if (text == nullptr) return nullptr;
    const size_t n = strnlen(text, max_len);
    char* copy = static_cast<char*>(alloc(n + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

char* orvo_inner_strndup(const char* text, size_t max_len) { return orvo_inner_strndup_from(text, max_len, malloc); }

char* orvo_inner_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    return orvo_inner_strndup(text, strlen(text));
}

}  // extern "C"
