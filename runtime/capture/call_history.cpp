// The call history: one class letter and a '|' per hooked call, newest
// first, kept at the end of a fixed area and grown towards its start, so
// that adding is a two-byte write; the text is moved back to the end only
// when it reaches the start of the area.
#include <string.h>

#include "capture/capture_internal.h"

namespace {

constexpr size_t kHeader = ORVO_QUEUE_HEADER_SIZE;
// A full history, its terminator and the entry that makes room: with this
// much data area an addition always finds two free bytes after one move.
constexpr size_t kMinCapacity = 2 * ORVO_QUEUE_MAX_ENTRIES + 1 + 2;

// The header fields of an area of any size, read and written in place.
orvo_queue_area* as_area(void* area) { return static_cast<orvo_queue_area*>(area); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void orvo::queue_buffer_init(void* area, size_t size, uint64_t max_repeat) {
    if (area == nullptr || size < kHeader + kMinCapacity) return;
    if (size > sizeof(orvo_queue_area)) size = sizeof(orvo_queue_area);
    orvo_queue_area* q = as_area(area);
    q->capacity = size - kHeader;
    q->head = q->data + q->capacity - 1;
    *q->head = '\0';
    q->entries = 0;
    q->anyops = 0;
    q->length = 1;
    q->max_repeat = max_repeat;
}

void orvo::queue_buffer_prepend(void* area, char letter) {
    if (area == nullptr) return;
    orvo_queue_area* q = as_area(area);
    if (letter == *q->head && q->anyops < q->max_repeat) {
        q->anyops = 0;  // the same call again: collapsed into the newest entry
        return;
    }
    if (q->entries >= ORVO_QUEUE_MAX_ENTRIES) {
        // Drop the oldest letter and its bar.
        q->length -= 2;
        q->head[q->length - 1] = '\0';
    } else {
        ++q->entries;
    }
    if (static_cast<size_t>(q->head - q->data) < 2) {
        char* to = q->data + q->capacity - q->length;
        memmove(to, q->head, q->length);
        q->head = to;
    }
    q->anyops = 0;
    q->length += 2;
    q->head -= 2;
    q->head[0] = letter;
    q->head[1] = '|';
}

void orvo::queue_buffer_anyop(void* area) {
    if (area != nullptr) ++as_area(area)->anyops;
}

void orvo::queue_buffer_uppercase_last(void* area) {
    if (area == nullptr) return;
    orvo_queue_area* q = as_area(area);
    if (q->length != 0) *q->head = ascii_upper(*q->head);
}

void orvo_queue_buffer_init(uint64_t max_repeat) {
    orvo::queue_buffer_init(&orvo::g_queue, sizeof orvo::g_queue, max_repeat);
}

void orvo_queue_buffer_add(char letter) { orvo::queue_buffer_prepend(&orvo::g_queue, letter); }

void orvo_queue_buffer_anyop(void) { orvo::queue_buffer_anyop(&orvo::g_queue); }

void orvo_queue_buffer_uppercase_last(void) { orvo::queue_buffer_uppercase_last(&orvo::g_queue); }

char* orvo_queue_buffer_string(void) { return orvo::g_queue.head; }

uint64_t orvo_queue_buffer_string_len(void) { return orvo::g_queue.length != 0 ? orvo::g_queue.length - 1 : 0; }
