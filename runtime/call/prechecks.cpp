// The tests of a rule beyond its detection: script and parameter
// extensions, parameter checks, function names, suspicious files, inclusion
// of marked files, the exclude list, the mail heuristic and the targets.
// Each passes (1) when its part of the rule is absent. Paths are resolved
// in 4096-byte buffers on the stack; nothing here allocates.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "capture/capture_internal.h"
#include "call/call_internal.h"
#include "rule_set/rule_set_internal.h"
#include "maps.h"
#include "regex_run.h"
#include "script_rules/script_rules_internal.h"

namespace {

struct param {
    const char* value;
    uint64_t length;
};

// A parameter as its text: every byte of its recorded length, NUL bytes
// included, which suffixes, prefixes and expressions all look at.
param param_at(const orvo_call& call, int32_t index) {
    const char* v = call.param(index);
    const int32_t n = call.param_len(index);
    if (v == nullptr || n <= 0) return {"", 0};
    return {v, static_cast<uint64_t>(n)};
}

// A parameter as the file system takes it: up to its first NUL byte, where
// the system call's path ends.
param path_at(const orvo_call& call, int32_t index) {
    const param p = param_at(call, index);
    return {p.value, strnlen(p.value, p.length)};
}

bool ends_with(const char* text, uint64_t length, const char* tail, uint64_t tail_len) {
    return tail != nullptr && tail_len <= length && memcmp(text + (length - tail_len), tail, tail_len) == 0;
}

// One parameter against a text or expression check.
bool check_one(const pattern_check* check, const param& p) {
    if (check->kind == PATTERN_KIND_TEXT) {
        if (check->text == nullptr || check->text_len < 0) return false;
        const uint64_t n = static_cast<uint64_t>(check->text_len);
        return n <= p.length && memcmp(p.value, check->text, n) == 0;
    }
    return check->state > 0 && orvo_regex_run(check->code, check->study, check->study_size, p.value, p.length,
                                              regex_anchor::unanchored) == 1;
}

// The current script's directory ("/" for a name without one).
const char* script_dir(const orvo_call& call, char* out) { return call.script_dir(out, ORVO_PATH_BUF_SIZE, "/"); }

// The path resolved against the directory, or the path itself when it
// cannot be resolved.
const char* resolve(const char* path, const char* dir, char* out) {
    return orvo_translate_to_real_path(path, dir, out, ORVO_PATH_BUF_SIZE) == 0 ? out : path;
}

bool suffix_listed(const rev_ordered_set* set, const char* text, size_t length) {
    return length <= UINT32_MAX && orvo_rev_ordered_find_partial(set, text, static_cast<uint32_t>(length)) >= 0;
}

// The path (NUL-terminated) is an excluded file.
bool excluded(const orvo_call& call, const char* path) {
    const rev_ordered_set* set = orvo::exclude_files_view();
    if (set == nullptr || path == nullptr || path[0] == '\0') return false;
    char dir[ORVO_PATH_BUF_SIZE];
    char real[ORVO_PATH_BUF_SIZE];
    const char* resolved = resolve(path, script_dir(call, dir), real);
    const size_t n = strlen(resolved);
    if (suffix_listed(set, resolved, n)) return true;
    const char* slash = static_cast<const char*>(memrchr(resolved, '/', n));
    return slash != nullptr && suffix_listed(set, resolved, static_cast<size_t>(slash - resolved));
}

// Some parameter longer than 4 bytes is excluded.
bool any_param_excluded(const orvo_call& call) {
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        const param p = path_at(call, i);
        if (p.length > 4 && excluded(call, p.value)) return true;
    }
    return false;
}

bool read_only_fopen(const orvo_call& call) {
    return call.func_name != nullptr && strncmp(call.func_name, "fopen", 5) == 0 && call.fopen_mode_plain_read();
}

bool mail_port(int port) { return port == 25 || port == 587 || port == 465; }

// The parameter's leading decimal value; the parameter must be non-empty.
bool param_is_mail_port(const orvo_call& call, int32_t index) {
    return call.param_count() > index && call.param_nonempty(index) && mail_port(atoi(param_at(call, index).value));
}

}  // namespace

int orvo::precheck_script_ext(const rule_record* rule, const orvo_call& call) {
    if (rule->script_ext_kind == PATTERN_KIND_TEXT) {
        const uint64_t length = call.script_len;
        if (length == 0 || rule->script_ext == nullptr || rule->script_ext_len == 0) return 0;
        return ends_with(call.script, length, rule->script_ext, rule->script_ext_len) ? 1 : 0;
    }
    if (rule->script_ext_kind == PATTERN_KIND_REGEX) {
        return rule->script_ext_state > 0 &&
                       orvo_regex_run(rule->script_ext_code, rule->script_ext_study, rule->script_ext_study_size,
                                      call.script, call.script_len,
                                      regex_anchor::unanchored) == 1
                   ? 1
                   : 0;
    }
    return 1;
}

int orvo::precheck_params_ext(const rule_record* rule, const orvo_call& call) {
    if (rule->check_ext == nullptr || rule->check_ext_len == 0) return 1;
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        const param p = param_at(call, i);
        if (ends_with(p.value, p.length, rule->check_ext, rule->check_ext_len)) return 1;
    }
    return 0;
}

int orvo::precheck_params(const pattern_check* check, int32_t first_only, const orvo_call& call) {
    if (check->kind != PATTERN_KIND_TEXT && check->kind != PATTERN_KIND_REGEX) return 1;
    const int32_t count = call.param_count();
    const int32_t tried = first_only > 0 && count > 1 ? 1 : count;
    for (int32_t i = 0; i < tried; ++i) {
        if (check_one(check, param_at(call, i))) return 1;
    }
    return 0;
}

int orvo::precheck_param_fop(const pattern_check* check, int32_t index, const orvo_call& call) {
    if (check->kind != PATTERN_KIND_TEXT && check->kind != PATTERN_KIND_REGEX) return 1;
    if (index < 0 || index >= call.param_count()) return 0;
    return check_one(check, param_at(call, index)) ? 1 : 0;
}

int orvo::precheck_function_name(const rule_record* rule, const orvo_call& call) {
    const char* func_name = call.func_name;
    if (rule->has_funcs == 0) return 1;
    if (func_name == nullptr || rule->funcs == nullptr) return 0;
    return map_find_(&rule->funcs->base, func_name) != nullptr ? 1 : 0;
}

int orvo::precheck_susp_file_list(const rule_record* rule, const orvo_call& call) {
    if (rule->has_danger_files == 0) return 1;
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        const param p = param_at(call, i);
        if (p.length > 4 && suffix_listed(&rule->danger_files, p.value, p.length)) return 1;
    }
    return 0;
}

int orvo::precheck_params_for_inclusion(const orvo_call& call) {
    const int fd = orvo::malware_directory_fd();
    if (orvo::malware_directory_path() == nullptr || fd < 0 || call.script_len == 0) return 0;
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        if (call.param_nonempty(i) &&
            orvo_check_if_file_marked_as_danger(param_at(call, i).value, call.script, fd) != 0)
            return 1;
    }
    return 0;
}

int orvo_check_exclude_list(const orvo_call& call) {
    const void* expression = orvo::exclude_list_expression();
    if (orvo::exclude_list_opt() == 0 || expression == nullptr) return 0;
    const int32_t count = call.param_count();
    if (count <= 0) return 0;
    char dir[ORVO_PATH_BUF_SIZE];
    script_dir(call, dir);
    for (int32_t i = 0; i < count; ++i) {
        if (!call.param_nonempty(i)) continue;
        char real[ORVO_PATH_BUF_SIZE];
        const char* path = resolve(param_at(call, i).value, dir, real);
        if (orvo_regex_run(expression, nullptr, 0, path, strlen(path), regex_anchor::unanchored) == 1) return 1;
    }
    return 0;
}

int orvo_check_mail_heuristic(const orvo_call& call) {
    const char* func_name = call.func_name;
    if (func_name == nullptr) return 0;
    if (strcmp(func_name, "mail") == 0) return 1;
    if (strcmp(func_name, "fsockopen") == 0 || strcmp(func_name, "pfsockopen") == 0)
        return call.param_count() >= 2 && param_is_mail_port(call, 1) ? 1 : 0;
    if (strcmp(func_name, "socket_connect") == 0) return call.param_count() >= 3 && param_is_mail_port(call, 2) ? 1 : 0;
    if (strcmp(func_name, "stream_socket_client") == 0) {
        if (call.param_count() < 1 || !call.param_nonempty(0)) return 0;
        char address[256];
        strncpy(address, param_at(call, 0).value, sizeof address - 1);
        address[sizeof address - 1] = '\0';
        const char* colon = strchr(address, ':');
        return colon != nullptr && mail_port(atoi(colon + 1)) ? 1 : 0;
    }
    return 0;
}

// bit 2: no parameter longer than 4 bytes is excluded.
static int orvo_target_fpa_negative(const orvo_call& call) { return any_param_excluded(call) ? 0 : 1; }

// bit 1: an excluded parameter is allowed only from a script that is not
// excluded itself; never a read-only fopen.
static int orvo_target_fpa_notblock_positive_script_negative(const orvo_call& call) {
    if (read_only_fopen(call)) return 0;
    if (!any_param_excluded(call)) return 1;
    if (call.script_len == 0) return 0;
    return excluded(call, call.script) ? 0 : 1;
}

// bit 4: bit 2, and never a read-only fopen.
static int orvo_target_fpa_negative_only(const orvo_call& call) {
    if (read_only_fopen(call)) return 0;
    return any_param_excluded(call) ? 0 : 1;
}

int orvo::precheck_target(const rule_record* rule, const orvo_call& call) {
    const int32_t target = rule->target;
    if (target <= 0) return 1;
    if ((target & RULE_TARGET_FPA_NEGATIVE) != 0) return orvo_target_fpa_negative(call);
    if ((target & RULE_TARGET_FPA_NOTBLOCK_POSITIVE_SCRIPT_NEGATIVE) != 0)
        return orvo_target_fpa_notblock_positive_script_negative(call);
    if ((target & RULE_TARGET_FPA_NEGATIVE_ONLY) != 0) return orvo_target_fpa_negative_only(call);
    // Request-start rules only (bit 8 alone) never pass on a call.
    return 0;
}

int orvo::chain_path_excluded(const char* path, const orvo_call& call) { return excluded(call, path) ? 1 : 0; }

int32_t orvo_precheck_params_for_inclusion_rinit(const char* path) {
    const int fd = orvo::malware_directory_fd();
    if (orvo::malware_directory_path() == nullptr || fd < 0 || path == nullptr) return 0;
    if (strstr(path, "index.php") != nullptr) return 0;
    return orvo_check_if_file_marked_as_danger(path, path, fd) != 0 ? 1 : 0;
}

int32_t orvo_check_null_file_size(const char* path) {
    if (path == nullptr || path[0] == '\0') return 1;
    char dir[ORVO_PATH_BUF_SIZE];
    char real[ORVO_PATH_BUF_SIZE];
    const char* resolved = resolve(path, orvo::cur_php_dir(dir, sizeof dir, ""), real);
    struct stat st;
    return stat(resolved, &st) == 0 && st.st_size != 0 ? 0 : 1;
}
