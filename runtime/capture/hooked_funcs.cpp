// Which PHP functions are hooked and with what class string, the fast
// parameter checks that mark a call's letter as suspicious, the walkers and
// listings of the hooked functions, and two small helpers of the module.
// Image maps are read with map_find_ and map_next_ only, which never write
// the map record: the record may lie in a mapping shared with other workers.
#include <pcre.h>
#include <stdio.h>
#include <string.h>

#include "capture/capture_internal.h"
#include "group.h"
#include "map.h"
#include "maps.h"
#include "regex_run.h"

namespace {

// Changes only a to z, whatever the locale; an already upper-case letter or any other byte comes
// back as it is.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A missing map and a missing key both give null, so callers can pass a view that is null while no
// rules are loaded and simply find nothing.
const char* lookup_text(const map_record* map, const char* key) {
    if (map == nullptr || key == nullptr) return nullptr;
    return static_cast<const char*>(map_find_(&map->base, key));
}

bool has_key(const map_record* map, const char* key) { return lookup_text(map, key) != nullptr; }

// Through the expression runner, which hands PCRE a study block only in
// the tool's form: the stored block itself may hold any flag and address.
bool anchored_match(const rce_pattern* p, const char* subject, int32_t length) {
    // A pattern that is not usable counts as no match, so the scan goes on to the next one.
    if (p->state <= 0 || p->compiled.code == nullptr) return false;
    // Only a result of 1 is a match; every other result of the runner counts as none.
    return orvo_regex_run(p->compiled.code, p->compiled.study, p->compiled.study_size, subject,
                          static_cast<uint64_t>(length), regex_anchor::anchored) == 1;
}

// "%s" of a possibly null text.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// ---- lookups ----------------------------------------------------------------

char* orvo_is_function_hooked(const char* func_name, char* out) {
    if (func_name == nullptr || out == nullptr) return nullptr;
    const char* cls = lookup_text(orvo::capture_func_dict(), func_name);
    if (cls == nullptr) return nullptr;
    // Up to the class string's own end: a short one is never read past.
    size_t i = 0;
    // out needs room for three bytes and gets no terminator when the class string has three or
    // more characters. A class "b" gives 'b', 0, 0, which orvo_get_params_flags reads as no flags.
    // When null is returned, out is left unwritten.
    for (; i < 3 && cls[i] != '\0'; ++i) out[i] = cls[i];
    for (; i < 3; ++i) out[i] = '\0';
    return out;
}

// The flags are the digit in the third character: "xy6" gives 6, which asks orvo_param_check for
// both lists. The characters are tested in order, so a shorter string is not read past its end and
// gives 0.
int32_t orvo_get_params_flags(const char* class_str) {
    if (class_str == nullptr || class_str[0] == '\0' || class_str[1] == '\0' || class_str[2] == '\0') return 0;
    return static_cast<unsigned char>(class_str[2]) - '0';
}

int32_t orvo_is_eval_in_func_list(void) {
    map_record* dict = orvo::capture_func_dict();
    // Without a function dictionary the answer is 1, the same as when eval is listed.
    if (dict == nullptr) return 1;
    return lookup_text(dict, "eval") != nullptr ? 1 : 0;
}

// ---- fast checks -------------------------------------------------------------

void orvo_extract_domain_name(const char* text, char* out, size_t size) {
    orvo::extract_domain_name_n(text, text != nullptr ? strlen(text) : 0, out, size);
}

void orvo::extract_domain_name_n(const char* text, size_t len, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const size_t limit = size - 1;
    out[0] = '\0';
    if (text == nullptr || len == 0) return;
    auto copy_all = [&](const char* s, size_t n) {
        if (n > limit) n = limit;
        memcpy(out, s, n);
        out[n] = '\0';
    };
    if (len <= 3) return copy_all(text, len);
    // The scheme is looked for in every byte: a NUL hides nothing after it.
    if (const void* scheme = memmem(text, len, "://", 3)) {
        // The first "://" counts wherever it stands, so a text that carries a URL after other
        // characters yields that URL's host.
        const char* host = static_cast<const char*>(scheme) + 3;
        len -= static_cast<size_t>(host - text);
        text = host;
        if (len <= 3) return copy_all(text, len);
    }
    if (memcmp(text, "www.", 4) == 0) {
        text += 4;
        len -= 4;
    }
    size_t n = 0;
    while (n < limit && n < len && text[n] != '\0' && text[n] != ':' && text[n] != '/') ++n;
    copy_all(text, n);
}

int32_t orvo_fast_bad_syscall_detection_files(void* /*unused*/, rce_pattern* first) {
    if (first == nullptr) return 0;
    const orvo_call call = orvo::stored_call(nullptr, nullptr, 0);
    for (int32_t i = 0; i < call.param_count(); ++i) {
        const int32_t len = call.param_len(i);
        if (len < 2) continue;
        const char* value = call.param(i);
        for (const rce_pattern* p = first; p != nullptr; p = p->next) {
            if (!anchored_match(p, value, len)) continue;
            // The scan ends at the first match, parameter by parameter, so only that pattern's log
            // mark counts.
            if (p->log == 1) orvo_set_logger_rce();
            return 1;
        }
    }
    return 0;
}

int32_t orvo_fast_bad_syscall_detection_by_map_domain(void* /*unused*/, map_record* map) {
    if (map == nullptr) return 0;
    const orvo_call call = orvo::stored_call(nullptr, nullptr, 0);
    // The whole host must be a key: "a.host.tld" is not found through an entry "host.tld". Hosts
    // longer than 255 characters are looked up cut to that length.
    return orvo_each_param_domain(call, [&](const char* domain) { return has_key(map, domain); }) ? 1 : 0;
}

int32_t orvo_fast_bad_syscall_detection_by_map_reverse(const rev_ordered_set* set) {
    if (set == nullptr) return 0;
    const orvo_call call = orvo::stored_call(nullptr, nullptr, 0);
    for (int32_t i = 0; i < call.param_count(); ++i) {
        const int32_t len = call.param_len(i);
        if (len <= 4) continue;
        // Zero is a hit as well, so the test must be >= 0.
        if (orvo_rev_ordered_find_partial(set, call.param(i), static_cast<uint32_t>(len)) >= 0) return 1;
    }
    return 0;
}

// Bit 4 asks for the pattern list and bit 2 for the URL map. A hit is reported only by
// upper-casing the letter in place, 'c' to 'C'; with no hit or no rules loaded it stays as it was.
void orvo_param_check(char* letter, void* unused, int32_t flags) {
    if (flags == 0 || letter == nullptr) return;
    // A function flagged for both lists is checked against the URLs too
    // when no pattern matched.
    if (flags & 4) {
        global_data_record* rec = orvo::capture_record();
        if (rec != nullptr && orvo_fast_bad_syscall_detection_files(unused, rec->rce_patterns)) {
            *letter = ascii_upper(*letter);
            // The URL check could only upper-case the same letter again, so it is skipped.
            return;
        }
    }
    if (flags & 2) {
        if (orvo_fast_bad_syscall_detection_by_map_domain(unused, orvo::capture_black_urls())) {
            *letter = ascii_upper(*letter);
        }
    }
}

// ---- walkers and listings ------------------------------------------------------

void orvo::capture_func_walk(orvo_func_callback callback) {
    map_record* dict = orvo::capture_func_dict();
    if (dict == nullptr) return;
    map_record* loggers = orvo::capture_writeloggers();
    map_iter_t it = map_iter_();
    while (const char* name = map_next_(&dict->base, &it)) {
        const char* cls = static_cast<const char*>(map_value_(&it));
        // A name in both maps is reported once, here, with both marks set. The second pass reports
        // the remaining loggers with a null class and the hooked mark 0.
        const int32_t logs = has_key(loggers, name) ? 1 : 0;
        callback(name, cls, 1, logs, nullptr);
    }
    if (loggers == nullptr) return;
    it = map_iter_();
    while (const char* name = map_next_(&loggers->base, &it)) {
        if (!has_key(dict, name)) callback(name, nullptr, 0, 1, nullptr);
    }
}

// Writes one line per hooked function with its class letter, then one per group label that is not
// itself a hooked function name, using the first character of the label's key.
void orvo_print_func_dict_letter(int fd) {
    map_record* dict = orvo::capture_func_dict();
    if (fd < 0 || dict == nullptr) return;
    map_iter_t it = map_iter_();
    while (const char* name = map_next_(&dict->base, &it)) {
        const char* cls = static_cast<const char*>(map_value_(&it));
        dprintf(fd, "%c\t%s\n", cls != nullptr ? cls[0] : '\0', name);
    }
    global_data_record* rec = orvo::capture_record();
    if (rec == nullptr) return;
    it = map_iter_();
    while (const char* key = map_next_(&rec->group_labels.base, &it)) {
        const char* label = static_cast<const char*>(map_value_(&it));
        if (label == nullptr || has_key(dict, label)) continue;
        dprintf(fd, "%c\t%s\n", key[0], label);
    }
}

// Writes one line per distinct class letter. The text is the group label of that letter, or, where
// there is none, the first function name the walk meets with it.
void orvo_print_func_dict(int fd) {
    map_record* dict = orvo::capture_func_dict();
    if (fd < 0 || dict == nullptr) return;
    global_data_record* rec = orvo::capture_record();
    bool printed[256] = {};
    map_iter_t it = map_iter_();
    while (const char* name = map_next_(&dict->base, &it)) {
        const char* cls = static_cast<const char*>(map_value_(&it));
        const char letter = cls != nullptr ? cls[0] : '\0';
        // The cast keeps the index within 0 to 255, as a plain char may be negative.
        bool& seen = printed[static_cast<unsigned char>(letter)];
        if (seen) continue;
        seen = true;
        const char key[2] = {letter, '\0'};
        const char* label = rec != nullptr ? lookup_text(&rec->group_labels, key) : nullptr;
        dprintf(fd, "%c\t%s\n", letter, label != nullptr ? label : name);
    }
}

void orvo_print_groups_dict(int fd) {
    global_data_record* rec = orvo::capture_record();
    if (fd < 0 || rec == nullptr) return;
    for (const group_record* g = static_cast<const group_record*>(rec->groups); g != nullptr; g = g->next) {
        if (g->enabled == 1) dprintf(fd, "%d\t%s\n", g->group_id, text_or_empty(g->group_name));
    }
}

// ---- module helpers ------------------------------------------------------------

int32_t orvo_check_open_read(const char* func_name, char /*letter*/, int32_t recognizer, int32_t rule_id) {
    // Rule ids 80000 to 119999 pass, both ends included; any other id, or a recognizer other than
    // 4, gives 0.
    if (recognizer != 4 || rule_id <= 79999 || rule_id > 119999 || func_name == nullptr) return 0;
    if (strcmp(func_name, "file_get_contents") == 0) return 1;
    if (strcmp(func_name, "fopen") != 0) return 0;
    // Reads the mode from the stored parameters, so the call must already be in the table: "rb"
    // gives 1, "r+" gives 0, and so does a call with fewer than two parameters.
    return orvo::stored_call(func_name, nullptr, 0).fopen_mode_not_writing() ? 1 : 0;
}

// Packs four bytes from the lowest up: 1, 0, a, b. With a = 2 and b = 3 the result is 0x03020001.
// The casts come before the shifts so that b of 128 or more does not overflow a signed int.
uint32_t orvo_make_anyop_old(uint8_t a, uint8_t b) {
    return 1u | (0u << 8) | (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) << 24);
}
