// The prepared buffer: fixed text slots that the PHP module fills with the
// request's data, fixes, and then extends per call with dynamic data that
// the next call rolls back. No allocation: the table is static.
#include <string.h>
#include <sys/stat.h>
#include <errno.h>

#include "request_env/request_env_internal.h"

namespace {

int32_t add_text(const char* text, int32_t limit) {
    if (text == nullptr) return 0;
    orvo_prepared_buffer_state& b = orvo::g_prepared;
    if (b.count < 0 || b.count >= limit) return -1;
    char* slot = b.slots[b.count];
    const size_t n = strnlen(text, ORVO_PREPARED_SLOT_SIZE - 1);
    memcpy(slot, text, n);
    slot[n] = 0;
    ++b.count;
    return 1;
}

}  // namespace

void orvo_clear_prepared_buffer(void) { memset(&orvo::g_prepared, 0, sizeof orvo::g_prepared); }

int32_t orvo_add_prepared_buffer_req_data(const char* text) { return add_text(text, ORVO_PREPARED_REQ_SLOTS); }

void orvo_fix_prepared_buffer(void) { orvo::g_prepared.fixed_count = orvo::g_prepared.count; }

int32_t orvo_add_prepared_buffer_dyn_data(const char* text) { return add_text(text, ORVO_PREPARED_SLOTS); }

void orvo_restore_buffer_for_dynamic(void) { orvo::g_prepared.count = orvo::g_prepared.fixed_count; }

int32_t orvo_is_prepared_buffer_fixed(void) { return orvo::g_prepared.fixed_count; }

int32_t orvo_prepared_buffer_length(void) { return orvo::g_prepared.count; }

const char* orvo_prepared_buffer_get(int32_t index) {
    if (index < 0 || index >= orvo::g_prepared.count) return nullptr;
    return orvo::g_prepared.slots[index];
}

void orvo_check_test_enabled(void) { orvo::g_test_env_flag = 0; }

int32_t orvo_is_test_env_enabled(void) { return orvo::g_test_env_flag; }

int stat_wrap(const char* path, struct stat* status) {
    if (path == nullptr || status == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return stat(path, status);
}
