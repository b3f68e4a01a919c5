// Fuzz target of the call capture: the input is a program of calls as the
// PHP module makes them (set the file name, store parameters, add to the
// history, run the fast checks, read back), against a small rule record
// built once. Each step is an opcode byte and its operands; a short input
// ends the program.
//
// Checked after every step: the name is terminated, at most 4095
// characters and as long as its recorded length; the history holds at most
// 512 entries, lies inside its area, ends at its terminator and is made of
// letter and bar pairs; the parameter table holds at most 10 values, each
// terminated at its recorded length of at most 1024; the script directory
// and domain outputs end inside their buffers.
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "capture/capture_internal.h"
#include "fuzz_support.h"
#include "maps.h"
#include "capture/capture_test_hooks.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    bool take(size_t k, const uint8_t** out) {
        if (n < k) return false;
        *out = p;
        p += k;
        n -= k;
        return true;
    }
    bool byte(uint8_t* b) {
        const uint8_t* at;
        if (!take(1, &at)) return false;
        *b = *at;
        return true;
    }
    bool u16(uint16_t* v) {
        const uint8_t* at;
        if (!take(2, &at)) return false;
        *v = static_cast<uint16_t>(at[0] | (at[1] << 8));
        return true;
    }
    // A text of up to 8191 bytes; NUL bytes inside are kept.
    bool text(std::string* s) {
        uint16_t len;
        if (!u16(&len)) return false;
        len &= 0x1FFF;
        if (len > n) len = static_cast<uint16_t>(n);
        const uint8_t* at;
        take(len, &at);
        s->assign(reinterpret_cast<const char*>(at), len);
        return true;
    }
};

global_data_record g_record;
int g_entry_a = 0;
int g_entry_b = 0;
map_record g_other_whitelist;

rce_pattern g_patterns[2];

void add_pattern(rce_pattern* p, const char* regex, int32_t log) {
    const char* err = nullptr;
    int off = 0;
    pcre* code = pcre_compile(regex, 0, &err, &off, nullptr);
    FUZZ_CHECK(code != nullptr);
    p->compiled.code = code;
    p->compiled.study = pcre_study(code, 0, &err);
    p->state = 1;
    p->log = log;
}

void set_text(map_record& m, const char* key, const char* value) {
    FUZZ_CHECK(map_set_(&m.base, key, value, static_cast<int32_t>(strlen(value) + 1)) == 0);
}

void set_entry(map_record& m, const char* key, void* entry) {
    FUZZ_CHECK(map_set_(&m.base, key, &entry, sizeof entry) == 0);
}

// The rule record: a few hooked functions, two patterns, black-listed
// domains and whitelist entries of two scripts. It lives for the process.
void build_record_once() {
    static bool built = false;
    if (built) return;
    built = true;
    memset(&g_record, 0, sizeof g_record);
    set_text(g_record.func_dict, "exec", "xd6");
    set_text(g_record.func_dict, "fopen", "fs2");
    set_text(g_record.func_dict, "eval", "ed4");
    const int32_t one = 1;
    for (const char* d : {"evil.com", "a", "ab", "x.y"}) {
        FUZZ_CHECK(map_set_(&g_record.black_urls.base, d, &one, sizeof one) == 0);
    }
    FUZZ_CHECK(map_set_(&g_record.writeloggers.base, "fwrite", &one, sizeof one) == 0);
    add_pattern(&g_patterns[0], "(wget|curl)\\s", 0);
    add_pattern(&g_patterns[1], "[a-z]+\\(.*\\)", 1);
    g_patterns[0].next = &g_patterns[1];
    g_record.rce_patterns = &g_patterns[0];
    set_entry(g_record.rules_whitelist, "/a.php", &g_entry_a);
    set_entry(g_other_whitelist, "/a.php", &g_entry_b);
}

void check_state() {
    const char* name = orvo_get_cur_php_fname();
    const size_t len = strnlen(name, ORVO_FNAME_BUF_SIZE);
    FUZZ_CHECK(len < ORVO_FNAME_BUF_SIZE);
    FUZZ_CHECK(len == orvo::cur_php_fname_len());
    FUZZ_CHECK((orvo_isset_cur_php_fname() != 0) == (len != 0));
    void* entry = orvo::cur_whitelist_entry();
    FUZZ_CHECK(entry == nullptr || entry == &g_entry_a || entry == &g_entry_b);

    const orvo_queue_area& q = orvo::g_queue;
    FUZZ_CHECK(q.entries <= ORVO_QUEUE_MAX_ENTRIES);
    FUZZ_CHECK(q.length == 2 * q.entries + 1);
    FUZZ_CHECK(q.head >= q.data && q.head + q.length <= q.data + sizeof q.data);
    FUZZ_CHECK(q.head[q.length - 1] == '\0');
    FUZZ_CHECK(orvo_queue_buffer_string_len() == q.length - 1);
    for (uint64_t i = 1; i + 1 < q.length; i += 2) FUZZ_CHECK(q.head[i] == '|');

    const int32_t count = orvo_get_params_new_numb();
    FUZZ_CHECK(count >= 0 && count <= ORVO_PARAM_MAX);
    int32_t index = 0;
    int32_t length = 0;
    int32_t seen = 0;
    while (const char* v = orvo_get_params_new(&index, &length)) {
        FUZZ_CHECK(length >= 0 && length <= ORVO_PARAM_MAX_LEN);
        FUZZ_CHECK(v[length] == '\0');
        FUZZ_CHECK(++seen <= count);
    }
    FUZZ_CHECK(seen == count && index == -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    build_record_once();
    orvo::capture_use_record(&g_record, 1);
    orvo_reset_cur_php_fname();
    orvo_free_func_params_new();
    orvo_queue_buffer_init(2);
    orvo_reset_logger_rce();
    orvo_param_list list{};

    Input in{data, size};
    uint8_t op;
    while (in.byte(&op)) {
        std::string s;
        uint8_t b = 0;
        uint16_t w = 0;
        switch (op % 16) {
            case 0: {  // set the file name: flags byte (force, map), text
                if (!in.byte(&b) || !in.text(&s)) break;
                map_record* map = (b & 2) ? &g_other_whitelist : nullptr;
                orvo_set_cur_php_fname((b & 4) ? nullptr : s.c_str(), map, b & 1);
                break;
            }
            case 1: {  // store a parameter: length word, text
                if (!in.u16(&w) || !in.text(&s)) break;
                uint64_t length = w;
                if (w == 0xFFFF) length = UINT64_MAX;
                // The value holds as many bytes as its length says, or
                // the 1023 that a longer length is cut to.
                if (length > s.size()) s.resize(length > ORVO_PARAM_MAX_LEN ? ORVO_PARAM_MAX_LEN : length, '\0');
                orvo_add_func_param_new(s.c_str(), length);
                break;
            }
            case 2:
                orvo_free_func_params_new();
                break;
            case 3:
                if (in.byte(&b)) orvo_queue_buffer_add(static_cast<char>(b ? b : 'a'));
                break;
            case 4:
                orvo_queue_buffer_anyop();
                break;
            case 5:
                orvo_queue_buffer_uppercase_last();
                break;
            case 6:
                if (in.byte(&b)) orvo_queue_buffer_init(b % 4);
                break;
            case 7: {  // fast checks on the newest letter, as the module runs them
                if (!in.byte(&b)) break;
                char cls[3];
                const char* fn = (b & 0x10) ? "exec" : (b & 0x20) ? "fopen" : "nothing";
                int32_t flags = orvo_is_function_hooked(fn, cls) ? orvo_get_params_flags(cls) : 0;
                if (b & 0x40) flags = b & 0xF;
                orvo_param_check(orvo_queue_buffer_string(), nullptr, flags);
                break;
            }
            case 8: {
                if (!in.byte(&b)) break;
                const int32_t r = orvo_check_open_read((b & 1) ? "fopen" : "file_get_contents", 'f', 4,
                                                       80000 + (b >> 1));
                FUZZ_CHECK(r == 0 || r == 1);
                break;
            }
            case 9: {  // domain of a text into a buffer of the given size
                if (!in.byte(&b) || !in.text(&s)) break;
                char out[300];
                memset(out, '#', sizeof out);
                const size_t out_size = b;
                orvo_extract_domain_name(s.c_str(), out, out_size);
                if (out_size > 0) FUZZ_CHECK(strnlen(out, out_size) < out_size);
                break;
            }
            case 10:
                orvo_capture_forget_current_file();
                break;
            case 11: {
                char dir[ORVO_PATH_BUF_SIZE];
                orvo::cur_php_dir(dir, sizeof dir, "/");
                FUZZ_CHECK(strnlen(dir, sizeof dir) < sizeof dir);
                FUZZ_CHECK(dir[0] != '\0');
                char out[ORVO_PATH_BUF_SIZE];
                if (in.text(&s)) {
                    orvo_translate_to_real_path(s.c_str(), dir, out, sizeof out);
                    FUZZ_CHECK(memchr(out, '\0', sizeof out) != nullptr);
                }
                break;
            }
            case 12: {  // the older list: signed length word, text
                if (!in.u16(&w) || !in.text(&s)) break;
                if (list.count < 64) orvo_add_func_param(&list, s.c_str(), static_cast<int16_t>(w));
                break;
            }
            case 13: {
                const rev_ordered_set empty{};
                FUZZ_CHECK(orvo_fast_bad_syscall_detection_by_map_reverse(&empty) == 0);
                break;
            }
            case 14:
                orvo_reset_cur_php_fname();
                break;
            default:
                if (in.byte(&b)) {
                    int32_t index = static_cast<int8_t>(b);
                    int32_t length = 0;
                    const char* raw = orvo_get_params_new_raw(index);
                    const char* v = orvo_get_params_index_new(&index, &length);
                    FUZZ_CHECK((raw == nullptr) == (v == nullptr));
                    if (raw != nullptr) FUZZ_CHECK(memcmp(raw, "PHPFP_", 6) == 0 && raw + 8 == v);
                }
                break;
        }
        check_state();
    }
    for (const orvo_param_node* node = list.head; node != nullptr; node = node->next) {
        FUZZ_CHECK(node->length >= 0 && node->length <= ORVO_PARAM_MAX_LEN);
        FUZZ_CHECK(strlen(node->value) <= static_cast<size_t>(node->length));
    }
    orvo_free_func_params(&list);
    orvo::capture_use_record(nullptr, 0);
    return 0;
}
