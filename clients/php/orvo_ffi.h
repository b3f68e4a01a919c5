// Declarations of liborvo for PHP's FFI extension (FFI::cdef), which reads
// plain C declarations and runs no preprocessor. The types and functions a
// PHP module uses; tests/php/check_ffi_decls.sh keeps this file in step
// with runtime/orvo.h. Format kept simple on purpose for that check: one
// declaration per line, struct definitions as "typedef struct NAME {" ...
// "} NAME;" with one field per line.

struct map_record;

typedef struct orvo_load_options {
    // PHP's FFI does not assign a PHP string to a pointer field, so each text must be copied with
    // its terminating zero into FFI-allocated char memory, kept alive at least until the call
    // using this struct has returned.
    const char* rules_path;
    const char* app_id;
} orvo_load_options;

// FFI trusts this layout without comparing it to the library, so a field of the wrong width or
// order is misread silently. With 8-byte pointers the four leading integers take 16 bytes, the
// pointers sit at 16 and 24, `block` at 32, and the size is 40.
typedef struct orvo_check_result {
    int32_t matched;
    int32_t recognizer;
    int32_t rule_id;
    int32_t spare;
    // Being `const char*`, this reads in PHP as a string copied up to the first zero byte, or as
    // null for a null pointer; without `const` it would be a raw pointer object.
    const char* description;
    const char* recognizer_name;
    int32_t block;
    int32_t padding;
} orvo_check_result;

// The two 32-bit fields put `total` at offset 8, and a slot takes 16 bytes.
typedef struct orvo_counter_slot {
    uint32_t key;
    uint32_t unused;
    uint64_t total;
} orvo_counter_slot;

int orvo_set_root_dir(const char* dir);

int orvo_make_global_copy(const orvo_load_options* options);
void orvo_free_global_copy(void);
const char* orvo_get_current_db_path(void);
int64_t orvo_get_current_db_sig(void);
int orvo_get_database_version(void);

void orvo_load_script_rules(void);
void orvo_reset_script_rules(void);
void orvo_free_script_rules(void);
void orvo_set_exclude_list_opt(int value);
void orvo_load_exclude_list(const char* directory);
void orvo_free_exclude_list(void);
void orvo_set_malware_directory_config(const char* path);

// `map_record` is declared but never defined here, so PHP can pass a pointer to one but cannot
// allocate it or read its fields.
void orvo_set_cur_php_fname(const char* name, struct map_record* map, int32_t force);
void orvo_reset_cur_php_fname(void);
int32_t orvo_isset_cur_php_fname(void);
const char* orvo_get_cur_php_fname(void);

// The length counts bytes, as `strlen` does in PHP; a character count would be too small for
// multibyte text.
int32_t orvo_add_func_param_new(const char* value, uint64_t length);
void orvo_free_func_params_new(void);
int32_t orvo_get_params_new_numb(void);

char* orvo_is_function_hooked(const char* func_name, char* out);
int32_t orvo_get_params_flags(const char* class_str);
void orvo_param_check(char* letter, void* unused, int32_t flags);

void orvo_queue_buffer_init(uint64_t max_repeat);
void orvo_queue_buffer_add(char letter);
void orvo_queue_buffer_anyop(void);
void orvo_queue_buffer_uppercase_last(void);
// Without `const` the result reaches PHP as a pointer, not a string; `FFI::string` turns it into
// one, and needs an explicit length if the text may hold zero bytes.
char* orvo_queue_buffer_string(void);
uint64_t orvo_queue_buffer_string_len(void);

void orvo_reset_logger_rce(void);
int32_t orvo_is_rce_logger_log_mode(void);

// FFI passes a PHP string's own buffer for a `char*` argument, so a write through `subject` would
// alter that string in place; an FFI-allocated copy avoids this.
void orvo_check_chain(void* unused, struct orvo_check_result* result, int32_t log_flag, const char* func_name, char* subject, uint64_t length, int32_t min_level, int32_t group_id);
void orvo_check_chain_rinit(struct orvo_check_result* result, int32_t log_flag, int32_t min_level, int32_t group_id, const char* script_path);
int32_t orvo_result_action(const struct orvo_check_result* result, int32_t action);
void orvo_set_match_limit(uint32_t match_limit, uint32_t recursion_limit);
uint64_t orvo_get_match_limit_cuts(void);
int32_t orvo_is_file_white_listed(int32_t rule_id);
int32_t orvo_precheck_params_for_inclusion_rinit(const char* path);

void orvo_pd_database_check(struct orvo_check_result* result, const void* function, char* subject, uint64_t length, int32_t log_flag, int32_t min_level, int32_t group_id);
// A PHP closure can serve as the callback, but it must not throw, since FFI makes that a fatal
// error.
int orvo_pd_database_func_foreach(void (*callback)(const char* name, const char* class_str, int32_t hooked, int32_t write_log, const void* pd_record));
void orvo_pd_database_make_info(const void* function, char* out);

void orvo_counter_saver_set_active(int32_t switch_a, int32_t switch_b);
int32_t orvo_counter_saver_get_items(void);
const orvo_counter_slot* orvo_counter_saver_index(int32_t index);
