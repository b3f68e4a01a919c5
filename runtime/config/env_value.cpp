// Guarded reads of environment variables and the per-thread RCE logger
// mode.
#include <stdlib.h>
#include <string.h>

#include "config/config_internal.h"
#include "orvo.h"

namespace {

// Values that name nothing but a word: no white space, no path, no quote.
bool is_plain_word(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

char* orvo_getenv(const char* name, const char* default_value) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0' && is_plain_word(value)) return strdup(value);
    if (default_value != nullptr && default_value[0] != '\0') return strdup(default_value);
    return nullptr;
}

void orvo_set_logger_rce(void) { *orvo::rce_logger_mode() = 1; }

void orvo_reset_logger_rce(void) { *orvo::rce_logger_mode() = 0; }

int32_t orvo_is_rce_logger_log_mode(void) { return *orvo::rce_logger_mode() == 1 ? 1 : 0; }
