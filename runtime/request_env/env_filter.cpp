// The environment filter: which environment names describe the web request.
// A perfect hash over the 21 names places each in its own slot of a
// 32-entry table, so a lookup is one probe and one comparison.
#include <string.h>

#include <array>
#include <string_view>

#include "request_env/request_env_internal.h"

namespace {

constexpr std::array<std::string_view, 21> kNames = {
    "HTTP_HOST",        "SCRIPT_URI",         "SERVER_NAME",         "SERVER_PORT",         "REMOTE_ADDR",
    "SCRIPT_NAME",      "REQUEST_URI",        "QUERY_STRING",        "DOCUMENT_ROOT",       "REQUEST_SCHEME",
    "REQUEST_METHOD",   "PHPE_SCRIPT_URI",    "HTTP_TEST_SUITE",     "SCRIPT_FILENAME",     "PHPE_REQUEST_URI",
    "PHPE_SERVER_NAME", "HTTP_JENKINS_JOB",   "PHPE_DOCUMENT_ROOT",  "HTTP_REPEATER_HASH",  "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};

// Weights found by search: with them bytes 1 and length - 4 tell the 21
// names apart.
constexpr uint32_t hash_of(const char* text, uint32_t length) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[length - 4]);
    return (length + 14u * b1 + 11u * b2) % ORVO_ENV_FILTER_SLOTS;
}

struct FilterTable {
    const char* names[ORVO_ENV_FILTER_SLOTS] = {};
    uint32_t lengths[ORVO_ENV_FILTER_SLOTS] = {};
    bool collision = false;
};

constexpr FilterTable make_table() {
    FilterTable t;
    for (std::string_view name : kNames) {
        const uint32_t slot = hash_of(name.data(), static_cast<uint32_t>(name.size()));
        if (t.names[slot] != nullptr) t.collision = true;
        t.names[slot] = name.data();
        t.lengths[slot] = static_cast<uint32_t>(name.size());
    }
    return t;
}

constexpr FilterTable kTable = make_table();
static_assert(!kTable.collision, "two environment names share a filter slot");

}  // namespace

uint32_t orvo::env_filter_hash(const char* text, uint32_t length) {
    if (text == nullptr || length < 4) return 0;
    return hash_of(text, length);
}

const char* orvo_env_filter_check(const char* text, uint32_t length) {
    if (text == nullptr || length < ORVO_ENV_NAME_MIN || length > ORVO_ENV_NAME_MAX) return nullptr;
    const uint32_t slot = hash_of(text, length);
    const char* name = kTable.names[slot];
    if (name == nullptr || kTable.lengths[slot] != length || memcmp(name, text, length) != 0) return nullptr;
    return name;
}

int32_t orvo_need_save_env_variable(const char* entry, int32_t length) {
    if (entry == nullptr || length <= 0) return 0;
    // The name ends at the first '=' inside the entry's own bytes; the last
    // entry of an environment file may have no terminator to stop a strchr.
    const void* eq = memchr(entry, '=', static_cast<size_t>(length));
    if (eq != nullptr) length = static_cast<int32_t>(static_cast<const char*>(eq) - entry);
    return orvo_env_filter_check(entry, static_cast<uint32_t>(length)) != nullptr ? 1 : 0;
}
