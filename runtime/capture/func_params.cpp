// Parameters of the current call: the fixed table that the checks read,
// with no allocation on the call path, and the older heap lists that some
// module callers and the saved environment still use.
#include <stdlib.h>
#include <string.h>

#include "capture/capture_internal.h"
#include "heap_text.h"
#include "capture/capture_test_hooks.h"

// Size and field offsets of both list types are pinned here, so moving or adding a field in their
// declarations fails the build instead of shifting data under code that relies on this layout.
static_assert(sizeof(orvo_param_node) == 40, "parameter nodes are 40 bytes");
static_assert(offsetof(orvo_param_node, value) == 0 && offsetof(orvo_param_node, name) == 8 &&
                  offsetof(orvo_param_node, index) == 16 && offsetof(orvo_param_node, next) == 24 &&
                  offsetof(orvo_param_node, length) == 32,
              "parameter node layout");
static_assert(sizeof(orvo_param_list) == 24, "parameter lists are 24 bytes");
static_assert(offsetof(orvo_param_list, head) == 0 && offsetof(orvo_param_list, tail) == 8 &&
                  offsetof(orvo_param_list, count) == 16 && offsetof(orvo_param_list, failed) == 20,
              "parameter list layout");
// The longest value, its prefix and its terminator fit every value slot.
static_assert(ORVO_PARAM_PREFIX_LEN + ORVO_PARAM_MAX_LEN + 1 <= ORVO_PARAM_SLOT_SIZE, "slot size");

namespace {

orvo_param_table& tbl = orvo::g_params;

void* default_alloc(size_t size) { return malloc(size); }

// Used for nodes and their texts alike. Whatever is installed here must return memory that free()
// accepts, because the error paths and orvo_free_func_params release with free() directly.
orvo_capture_alloc_fn g_alloc = default_alloc;

// Tests the live count and the array bound together, so slots left from an earlier call are out of
// reach once the count is reset, and lengths[] is never indexed past its ten entries.
bool valid_index(int32_t index) { return index >= 0 && index < tbl.count && index < ORVO_PARAM_MAX; }

// "%s" of a possibly null text.
const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// ---- table --------------------------------------------------------------------

int32_t orvo_add_func_param_value_add_new(const char* value, uint64_t length) {
    // An eleventh value is refused with -1 and changes nothing, which keeps the module's own slot
    // after the ten values untouched.
    if (tbl.count < 0 || tbl.count >= ORVO_PARAM_MAX) return -1;
    // A value of exactly 1024 bytes is kept whole, while one of 1025 is cut to 1023. The cut must
    // come before the copy, since the slot has no room for more.
    if (length > ORVO_PARAM_MAX_LEN) length = ORVO_PARAM_CUT_LEN;
    char* out = tbl.slots[tbl.count] + ORVO_PARAM_PREFIX_LEN;
    // Every byte of the given length, NUL bytes included (PHP sees them
    // all, so must the checks), then a 0; a null value is all zeros.
    if (value != nullptr) {
        memcpy(out, value, length);
        out[length] = '\0';
    } else {
        memset(out, 0, length + 1);
    }
    // The length is recorded because the value may hold NUL bytes, so strlen on the slot could
    // give less. The count goes up last, once slot and length are both filled.
    tbl.lengths[tbl.count] = static_cast<int32_t>(length);
    ++tbl.count;
    return 0;
}

int32_t orvo_add_func_param_value_new(const char* value, uint64_t length) {
    return orvo_add_func_param_value_add_new(value, length);
}

int32_t orvo_add_func_param_new(const char* value, uint64_t length) {
    return orvo_add_func_param_value_add_new(value, length);
}

// Resetting the count is enough: texts and lengths stay in place, but the index checks no longer
// reach them, and the next add overwrites slot 0.
void orvo_free_func_params_new(void) { tbl.count = 0; }

int32_t orvo_get_params_new_numb(void) { return tbl.count; }

// Reads the value at *index without moving on. An index out of range is itself set to -1, the
// length to 0, and the result is null.
const char* orvo_get_params_index_new(int32_t* index, int32_t* length) {
    if (index == nullptr) return nullptr;
    if (!valid_index(*index)) {
        *index = -1;
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    if (length != nullptr) *length = tbl.lengths[*index];
    return tbl.slots[*index] + ORVO_PARAM_PREFIX_LEN;
}

// Cursor form: start with *index at 0 and call until null. With two values stored, the calls
// return value 0, then value 1, then null with *index at -1. Set it back to 0 before another pass.
const char* orvo_get_params_new(int32_t* index, int32_t* length) {
    const char* value = orvo_get_params_index_new(index, length);
    if (value != nullptr) ++*index;
    return value;
}

// Gives the whole slot with its prefix, so a first value "x" reads as "PHPFP_A=x".
const char* orvo_get_params_new_raw(int32_t index) { return valid_index(index) ? tbl.slots[index] : nullptr; }

void orvo_print_params_new(const char* func_name, const char* log_path) {
    if (tbl.count == 0 || log_path == nullptr) return;
    orvo_write_debug_log(log_path, 2, "FUNC PARAMS %s:", text_or_empty(func_name));
    for (int32_t i = 0; valid_index(i); ++i) {
        // Printed as a C string, so a value with a NUL byte inside shows in the log only up to
        // that byte.
        orvo_write_debug_log(log_path, 0, "%s,", tbl.slots[i] + ORVO_PARAM_PREFIX_LEN);
    }
    orvo_write_debug_log(log_path, 3, "%s", "");
}

// ---- lists ----------------------------------------------------------------

void orvo::capture_set_allocator(orvo_capture_alloc_fn alloc) { g_alloc = alloc != nullptr ? alloc : default_alloc; }

// Appends a copy of value, and of name when given. On a failed allocation the list keeps its
// nodes, failed is set to 1 and whatever was already allocated for the new node is released.
int32_t orvo_add_func_param_value_add(orvo_param_list* list, const char* value, const char* name, int32_t length,
                                      int32_t /*unused*/) {
    if (list == nullptr) return -1;
    // A negative length is the empty value, not a huge copy.
    if (length < 0) length = 0;
    // Unlike the table, the list cuts to 1024: a length of 1025 becomes 1024 here and 1023 there.
    if (length > ORVO_PARAM_MAX_LEN) length = ORVO_PARAM_MAX_LEN;
    auto* node = static_cast<orvo_param_node*>(g_alloc(sizeof(orvo_param_node)));
    if (node == nullptr) {
        list->failed = 1;
        return -1;
    }
    // Zeroing gives the node a null next, which ends the list, and a null name, which free()
    // accepts when no name was passed.
    memset(node, 0, sizeof *node);
    node->value = orvo_inner_strndup_from(value != nullptr ? value : "", static_cast<size_t>(length), g_alloc);
    if (node->value == nullptr) {
        free(node);
        list->failed = 1;
        return -1;
    }
    node->length = length;
    if (name != nullptr) {
        node->name = orvo_inner_strndup_from(name, strlen(name), g_alloc);
        if (node->name == nullptr) {
            free(node->value);
            free(node);
            list->failed = 1;
            return -1;
        }
    }
    if (list->head != nullptr && list->tail != nullptr) {
        // Indexes start at 1 and follow the tail, so the third node appended to an empty list gets
        // 3.
        node->index = list->tail->index + 1;
        list->tail->next = node;
        list->tail = node;
        ++list->count;
    } else {
        list->head = node;
        list->tail = node;
        list->count = 1;
        node->index = 1;
    }
    return 0;
}

// The name is dropped: nodes added this way have a null name.
int32_t orvo_add_func_param_value(orvo_param_list* list, const char* value, const char* /*name*/, int32_t length) {
    return orvo_add_func_param_value_add(list, value, nullptr, length, 0);
}

int32_t orvo_add_func_param(orvo_param_list* list, const char* value, int32_t length) {
    return orvo_add_func_param_value_add(list, value, nullptr, length, 0);
}

void orvo_free_func_params(orvo_param_list* list) {
    if (list == nullptr || list->head == nullptr) return;
    for (orvo_param_node* node = list->head; node != nullptr;) {
        // The successor is read before the node is freed, as node->next is gone afterwards.
        orvo_param_node* next = node->next;
        free(node->value);
        free(node->name);
        free(node);
        node = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
}

// Takes the address of a head pointer. An empty list still logs its heading and closing entry,
// whereas orvo_print_params_new writes nothing for an empty table.
void orvo_print_params(orvo_param_node* const* head, const char* func_name, const char* log_path) {
    if (head == nullptr || log_path == nullptr) return;
    orvo_write_debug_log(log_path, 2, "FUNC PARAMS %s:", text_or_empty(func_name));
    for (const orvo_param_node* node = *head; node != nullptr; node = node->next) {
        orvo_write_debug_log(log_path, 0, "%s,", text_or_empty(node->value));
    }
    orvo_write_debug_log(log_path, 3, "%s", "");
}

orvo_call orvo::stored_call(const char* func_name, char* subject, uint64_t length) {
    if (subject == nullptr) {
        // This empty text is a string literal and must not be written to. Pass null only where the
        // subject is just read or ignored, as the fast checks do.
        subject = const_cast<char*>("");
        length = 0;
    }
    return orvo_call{func_name, subject, length, &tbl, orvo::g_cur_fname.name, orvo::g_cur_fname.length};
}
