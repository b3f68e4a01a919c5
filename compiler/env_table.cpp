// Building and checking the environment table.

#include "env_table.h"

#include <cstring>

#include "global_data.h"
#include "messages.h"
#include "region_alloc.h"

// The runtime's environment filter accepts exactly these names.
const char* const orvo_env_names[ORVO_ENV_NAME_COUNT] = {
    "REQUEST_METHOD",
    "PHPE_REQUEST_METHOD",
    "QUERY_STRING",
    "DOCUMENT_ROOT",
    "PHPE_DOCUMENT_ROOT",
    "SERVER_NAME",
    "PHPE_SERVER_NAME",
    "SCRIPT_NAME",
    "SCRIPT_FILENAME",
    "REQUEST_SCHEME",
    "PHPE_REQUEST_SCHEME",
    "SERVER_PORT",
    "PHPE_REQUEST_URI",
    "REMOTE_ADDR",
    "REQUEST_URI",
    "SCRIPT_URI",
    "PHPE_SCRIPT_URI",
    "HTTP_JENKINS_JOB",
    "HTTP_TEST_SUITE",
    "HTTP_REPEATER_HASH",
    "HTTP_HOST",
};

namespace {

// Slots are 8-byte addresses at any alignment, as everything in a region.
const char* slot_at(const void* slots, unsigned index) {
    const char* text;
    // Copying the bytes avoids a misaligned load, which a cast and dereference could cause. Index
    // 3 reads bytes 24 to 31.
    std::memcpy(&text, static_cast<const char*>(slots) + index * sizeof text, sizeof text);
    return text;
}

void set_slot(void* slots, unsigned index, const char* text) {
    std::memcpy(static_cast<char*>(slots) + index * sizeof text, &text, sizeof text);
}

}  // namespace

// The 8-bit result, 0 to 255, is itself the slot number, so callers need no bounds check on a
// 256-slot table. Empty text gives 255; "A" (0x41) starts as 0xFF ^ 0x41 = 0xBE and ends as 0xA0,
// slot 160.
uint8_t orvo_env_gencrc(const char* text) {
    uint8_t crc = 0xFF;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        crc ^= *p;
        for (int bit = 0; bit < 8; ++bit) {
            // The high bit is tested before the shift pushes it out; the cast then drops it.
            crc = (crc & 0x80) != 0 ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
        }
    }
    return crc;
}

void env_table_build(void* region, void* slots, const char* const* names, size_t count) {
    // Null marks a free slot, so leftover bytes here would look like a collision below.
    std::memset(slots, 0, GLOBAL_ENV_TABLE_ENTRIES * sizeof(char*));
    for (size_t i = 0; i < count; ++i) {
        const unsigned slot = orvo_env_gencrc(names[i]);
        // There is no probing for another slot: a reader looks at one slot per name, so two names
        // sharing a CRC cannot both be stored. A name listed twice is refused the same way.
        if (const char* taken = slot_at(slots, slot); taken != nullptr) raise_message(MSG_0122_ENV_COLLISION, names[i], taken);
        // The slot points at a copy in the region, so the text belongs to the image and not to the
        // tool's constants.
        char* copy = brp_strdup(region, names[i]);
        if (copy == nullptr) raise_message(MSG_0123_ENV_ALLOC, names[i]);
        set_slot(slots, slot, copy);
    }
}

void env_table_check(const void* slots, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char* text = slot_at(slots, orvo_env_gencrc(names[i]));
        // Null is ruled out first because `strcmp` must not receive it.
        if (text == nullptr) raise_message(MSG_0120_ENV_TEST_MISSING, names[i]);
        // A filled slot proves little by itself, as another text can have the same CRC, so the
        // whole name is compared.
        if (std::strcmp(text, names[i]) != 0) raise_message(MSG_0121_ENV_TEST_VALUE, names[i], text);
    }
}

void orvo_make_env_table(void* region, void* slots, int test) {
    if (test != 0) {
        env_table_check(slots, orvo_env_names, ORVO_ENV_NAME_COUNT);
    } else {
        env_table_build(region, slots, orvo_env_names, ORVO_ENV_NAME_COUNT);
    }
}
