// The current PHP file name: normalised once when set, with the rules
// whitelist entry of that file looked up at the same time, so that every
// check of the call only reads them.
#include <string.h>

#include "capture/capture_internal.h"
#include "map.h"
#include "maps.h"
#include "unaligned.h"

namespace {

orvo_cur_fname_state& st = orvo::g_cur_fname;

void clear_name() {
    st.name[0] = '\0';
    st.length = 0;
    st.caller = nullptr;
    st.wl_entry = nullptr;
    st.wl_stale = 0;
}

bool is_trailer_char(char c) { return c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9'); }

void* lookup_entry(map_record* map, const char* name) {
    if (map == nullptr) {
        global_data_record* rec = orvo::capture_record();
        if (rec == nullptr) return nullptr;
        map = &rec->rules_whitelist;
    }
    const void* value = map_find_(&map->base, name);
    return value != nullptr ? orvo_load_ptr(value) : nullptr;
}

}  // namespace

void orvo_extract_correct_php_script_name(char* text) {
    if (text == nullptr) return;
    char* colon = strchr(text, ':');
    if (colon == nullptr) return;
    *colon = '\0';
    size_t len = static_cast<size_t>(colon - text);
    // Walk back over a "(12) " trailer; cut only where it starts with '('.
    size_t i = len;
    while (i > 0 && is_trailer_char(text[i - 1])) --i;
    if (i == 0) return;  // all trailer characters: keep the cut at ':'
    const size_t at = i - 1;  // the first other character
    if (at + 1 < len && text[at + 1] == '(') text[at + 1] = '\0';
}

void orvo_set_cur_php_fname(const char* name, map_record* map, int32_t force) {
    // Null first: every later step reads the name.
    if (name == nullptr) {
        clear_name();
        return;
    }
    if (name[0] == '[') {
        if (force && st.name[0] != '\0') clear_name();
        return;
    }
    if (!force && st.name[0] != '\0' && !st.wl_stale && strcmp(st.name, name) == 0) return;

    st.caller = name;
    const size_t len = strnlen(name, ORVO_FNAME_BUF_SIZE - 1);
    memcpy(st.name, name, len);
    st.name[len] = '\0';
    orvo_extract_correct_php_script_name(st.name);
    st.length = strlen(st.name);
    st.wl_entry = lookup_entry(map, st.name);
    st.wl_stale = 0;
}

void orvo_reset_cur_php_fname(void) { clear_name(); }

void orvo_free_cur_php_fname(void) { clear_name(); }

int32_t orvo_isset_cur_php_fname(void) { return static_cast<unsigned char>(st.name[0]); }

const char* orvo_get_cur_php_fname(void) { return st.name; }

uint64_t orvo::cur_php_fname_len(void) { return st.length; }

const void* orvo::cur_php_fname_caller(void) { return st.caller; }

void* orvo::cur_whitelist_entry(void) { return st.wl_entry; }

void orvo_capture_forget_current_file(void) {
    st.wl_entry = nullptr;
    st.wl_stale = 1;
}

char* orvo::script_dir_of(const char* script, char* out, size_t size, const char* no_slash) {
    if (out == nullptr || size == 0) return out;
    const char* slash = strrchr(script, '/');
    const char* src = no_slash != nullptr ? no_slash : "";
    size_t len = strlen(src);
    if (slash == script) {
        src = "/";
        len = 1;
    } else if (slash != nullptr) {
        src = script;
        len = static_cast<size_t>(slash - script);
    }
    if (len > size - 1) len = size - 1;
    memmove(out, src, len);
    out[len] = '\0';
    return out;
}

char* orvo::cur_php_dir(char* out, size_t size, const char* no_slash) {
    return orvo::script_dir_of(st.name, out, size, no_slash);
}
