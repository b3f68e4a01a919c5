// Rule expressions compiled to heap copies, and heap rule records copied
// into a region.
//
// Region memory is never aligned; every field below is reached through the
// packed record types, and the 8-byte slots of item and record arrays
// through the unaligned loads and stores. The order of the region allocations is part of the
// contract: the image writer tells addresses from other bytes by comparing
// two builds, so a copy must depend on nothing but its source (and, for a
// shared copy, the sources copied before it into the same region).
#include "rule_copy.h"

#include "pcre_store.h"

#include <pcre.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <optional>
#include <vector>

#include "maps.h"
#include "memory_policy.h"
#include "messages.h"
#include "orvo.h"
#include "region_alloc.h"
#include "unaligned.h"

namespace {

// The region copy of a text: null for no text, nothing when the copy failed.
std::optional<char*> dup_text(void* region, const char* text) {
    if (text == nullptr) return nullptr;
    char* copy = brp_strdup(region, text);
    if (copy == nullptr) return std::nullopt;
    return copy;
}

// A block is copied only when it has both an address and a size; the size
// is kept as it is either way.
std::optional<void*> dup_block(void* region, const void* data, uint64_t size) {
    if (data == nullptr || size == 0) return nullptr;
    void* copy = brp_dup(region, data, size);
    if (copy == nullptr) return std::nullopt;
    return copy;
}

// Sizes as they are, then the code, then the study block.
bool copy_blocks(void* region, stored_regex_blocks* dst, const stored_regex_blocks* src) {
    dst->code_size = src->code_size;
    dst->study_size = src->study_size;
    dst->code = nullptr;
    dst->study = nullptr;
    const auto code = dup_block(region, src->code, src->code_size);
    if (!code) return false;
    dst->code = *code;
    const auto study = dup_block(region, src->study, src->study_size);
    if (!study) return false;
    dst->study = *study;
    // The copied header still aims at the heap block's study data.
    rebase_study_copy(dst->study);
    return true;
}

// State, then the blocks, of their own or from shares.
bool copy_regex(void* region, stored_regex* dst, const stored_regex* src, rule_copy_shares* shares) {
    dst->state = src->state;
    dst->padding = 0;
    return shares != nullptr ? shares->copy_blocks(&dst->blocks, &src->blocks)
                             : copy_blocks(region, &dst->blocks, &src->blocks);
}

pattern_check* copy_check(void* region, pattern_check* dst, const pattern_check* src, rule_copy_shares* shares) {
    dst->kind = src->kind;
    dst->text_len = src->text_len;
    dst->text = nullptr;
    const auto text = dup_text(region, src->text);
    if (!text) return nullptr;
    dst->text = *text;
    if (!copy_regex(region, &dst->re, &src->re, shares)) return nullptr;
    return dst;
}

// A region map of the source's function names, each with the value s32 1,
// set in the source's iteration order. A missing source gives an empty map.
map_record* copy_funcs(void* region, map_record* src) {
    auto* map = static_cast<map_record*>(brp_calloc(region, 1, static_cast<int32_t>(sizeof(map_record))));
    if (map == nullptr || src == nullptr) return map;
    const int32_t one = 1;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&src->base, &it)) {
        if (brp_map_set_(&map->base, key, &one, static_cast<int32_t>(sizeof one), region) != 0) return nullptr;
    }
    return map;
}

rule_record* copy_rule_in(void* region, const rule_record* src, int nested, rule_copy_shares* shares);

// Copies the fp record lists of a normal-mode copy; raises on any failure,
// as the records of a rule cannot be dropped one by one.
void copy_fp_record_lists(void* region, rule_record* dst, const rule_record* src, rule_copy_shares* shares) {
    const int32_t count = src->fp_list.rule_count;
    void* lists = brp_calloc(region, count, static_cast<int32_t>(FP_LIST_ENTRY_SIZE));
    if (lists == nullptr) raise_message(MSG_0007_FP_ARRAY_COPY);
    dst->fp_list.record_lists = static_cast<rule_record**>(lists);
    if (src->fp_list.record_lists == nullptr) return;
    for (int32_t slot = 0; slot < count; ++slot) {
        if (shares != nullptr) {
            rule_record* head = nullptr;
            if (!shares->copy_fp_chain(fp_list_head(&src->fp_list, slot), &head)) raise_message(MSG_0008_FP_RECORD_COPY);
            fp_list_set_head(&dst->fp_list, slot, head);
            continue;
        }
        rule_record* tail = nullptr;
        for (const rule_record* fp = fp_list_head(&src->fp_list, slot); fp != nullptr; fp = fp->next) {
            rule_record* copy = copy_rule_in(region, fp, 1, shares);
            if (copy == nullptr) raise_message(MSG_0008_FP_RECORD_COPY);
            if (tail == nullptr) {
                fp_list_set_head(&dst->fp_list, slot, copy);
            } else {
                tail->next = copy;
            }
            tail = copy;
        }
    }
}

rule_record* copy_rule_in(void* region, const rule_record* src, int nested, rule_copy_shares* shares) {
    if (src == nullptr) return nullptr;
    auto* dst = static_cast<rule_record*>(brp_calloc(region, 1, RULE_RECORD_SIZE));
    if (dst == nullptr) return nullptr;

    dst->id = src->id;
    if (const auto t = dup_text(region, src->description)) {
        dst->description = *t;
    } else if (nested == 0) {
        return nullptr;
    }
    dst->detection_kind = src->detection_kind;
    const auto detection_text = dup_text(region, src->detection_text);
    if (!detection_text) return nullptr;
    dst->detection_text = *detection_text;
    dst->detection_text_len = src->detection_text_len;
    dst->detection_char = src->detection_char;
    const auto detection = dup_text(region, src->detection);
    if (!detection) return nullptr;
    dst->detection = *detection;
    if (!copy_regex(region, &dst->detection_re, &src->detection_re, shares)) return nullptr;
    dst->no_fp_check = src->no_fp_check;

    if (copy_check(region, &dst->check_buf, &src->check_buf, shares) == nullptr ||
        copy_check(region, &dst->file_op_name, &src->file_op_name, shares) == nullptr ||
        copy_check(region, &dst->file_op_content, &src->file_op_content, shares) == nullptr) {
        return nullptr;
    }

    const auto check_ext = dup_text(region, src->check_ext);
    if (!check_ext) return nullptr;
    dst->check_ext = *check_ext;
    dst->check_ext_len = src->check_ext_len;
    const auto script_ext = dup_text(region, src->script_ext);
    if (!script_ext) return nullptr;
    dst->script_ext = *script_ext;
    dst->script_ext_len = src->script_ext_len;
    dst->script_ext_kind = src->script_ext_kind;
    if (!copy_regex(region, &dst->script_ext_re, &src->script_ext_re, shares)) return nullptr;
    dst->check_mail = src->check_mail;
    dst->level = src->level;
    dst->group_id = src->group_id;

    // fp records carry no function map; every rule has one, even if empty.
    if (src->funcs != nullptr || nested == 0) {
        dst->funcs = shares != nullptr ? shares->copy_funcs(src->funcs) : copy_funcs(region, src->funcs);
        if (dst->funcs == nullptr) return nullptr;
    }

    dst->has_funcs = src->has_funcs;
    dst->action = src->action;
    dst->check_block = src->check_block;
    dst->has_danger_files = src->has_danger_files;
    dst->target = src->target;

    const int danger = shares != nullptr ? shares->copy_set(&dst->danger_files, &src->danger_files)
                                         : copy_rev_ordered_set_from_list(&dst->danger_files, &src->danger_files, region);
    if (danger != 0) return nullptr;

    dst->fp_list.rule_count = src->fp_list.rule_count;
    // The members of an fp list have no fp list of their own.
    if (nested != 0) return dst;

    if (copy_rev_ordered_set_from_list(&dst->fp_list.keys, &src->fp_list.keys, region) != 0) return nullptr;
    copy_fp_record_lists(region, dst, src, shares);
    return dst;
}

}  // namespace

extern "C" {

int32_t compile_pcre(const char* text, void** code, uint64_t* code_size, void** study, uint64_t* study_size) {
    *code = nullptr;
    *code_size = 0;
    *study = nullptr;
    *study_size = 0;
    if (text == nullptr) return -1;

    const char* error = nullptr;
    int error_offset = 0;
    pcre* re = pcre_compile(text, 0, &error, &error_offset, nullptr);
    if (re == nullptr) return -1;
    const char* study_error = nullptr;
    pcre_extra* extra = pcre_study(re, 0, &study_error);
    if (study_error != nullptr) {
        pcre_free_study(extra);
        pcre_free(re);
        return -1;
    }

    // A result of 1 promises usable copies, so a failed heap copy fails the
    // whole expression rather than leave a half-filled one.
    stored_regex_blocks blocks{};
    const bool ok = store_compiled_pattern(re, extra, nullptr, &blocks);
    pcre_free_study(extra);
    pcre_free(re);
    if (!ok) return -1;
    *code = blocks.code;
    *code_size = blocks.code_size;
    *study = blocks.study;
    *study_size = blocks.study_size;
    return 1;
}

int32_t compile_pcre_stored(const char* text, stored_regex* out) {
    void* code;
    uint64_t code_size;
    void* study;
    uint64_t study_size;
    const int32_t result = compile_pcre(text, &code, &code_size, &study, &study_size);
    out->state = result;
    out->padding = 0;
    out->blocks.code = code;
    out->blocks.code_size = code_size;
    out->blocks.study = study;
    out->blocks.study_size = study_size;
    return result;
}

pattern_check* copy_rule_re(void* region, pattern_check* dst, const pattern_check* src) {
    return copy_check(region, dst, src, nullptr);
}

int copy_rev_ordered_set_from_list(rev_ordered_set* dst, const rev_ordered_set* src, void* region) {
    const uint32_t count = src->count;
    const uint32_t capacity = src->capacity;
    if (count > capacity || (count > 0 && src->items == nullptr)) return -1;
    orvo_initialize_rev_ordered_set(dst, capacity, region);
    if (dst->items == nullptr) return -1;
    const orvo_memory::region_or_heap memory{region};
    for (uint32_t slot = count; slot-- > 0;) {
        const char* item = orvo_load_ptr_at<const char>(src->items, slot);
        char* copy = item != nullptr ? memory.copy_text(item) : nullptr;
        if (copy == nullptr) {
            // Give back the items copied so far, leaving an empty set.
            for (uint32_t done = slot + 1; done < count; ++done) {
                memory.release(orvo_load_ptr_at(dst->items, done));
                orvo_store_ptr_at<char>(dst->items, done, nullptr);
            }
            return -1;
        }
        orvo_store_ptr_at(dst->items, slot, copy);
    }
    dst->count = count;
    return 0;
}

rule_record* copy_rule(void* region, const rule_record* src, int nested) {
    return copy_rule_in(region, src, nested, nullptr);
}

void free_rule_re(pattern_check* check) {
    if (check == nullptr) return;
    free(check->text);
    free(check->code);
    free(check->study);
    check->text = nullptr;
    check->code = nullptr;
    check->code_size = 0;
    check->study = nullptr;
    check->study_size = 0;
}

void free_rule(rule_record* rule) {
    if (rule == nullptr) return;
    free(rule->description);
    free(rule->detection);
    free(rule->detection_code);
    free(rule->detection_study);
    free_rule_re(&rule->check_buf);
    free_rule_re(&rule->file_op_name);
    free_rule_re(&rule->file_op_content);
    free(rule->check_ext);
    free(rule->script_ext);
    free(rule->script_ext_code);
    free(rule->script_ext_study);
    if (rule->funcs != nullptr) {
        map_deinit_(&rule->funcs->base);
        free(rule->funcs);
    }
    orvo_deallocated_rev_ordered_set(&rule->danger_files);
    free_fp_list(&rule->fp_list);
    free(rule->detection_text);
    free(rule);
}

void free_rule_list(rule_record* first) {
    while (first != nullptr) {
        rule_record* next = first->next;
        free_rule(first);
        first = next;
    }
}

void free_fp_list(fp_list_record* list) {
    if (list == nullptr) return;
    if (list->record_lists != nullptr) {
        for (int32_t slot = 0; slot < list->rule_count; ++slot) free_rule_list(fp_list_head(list, slot));
        free(list->record_lists);
    }
    orvo_deallocated_rev_ordered_set(&list->keys);
    memset(list, 0, sizeof *list);
}

}  // extern "C"

int rule_copy_shares::copy_set(rev_ordered_set* dst, const rev_ordered_set* src) {
    const uint32_t count = src->count;
    const uint32_t capacity = src->capacity;
    if (count > capacity || (count > 0 && src->items == nullptr)) return copy_rev_ordered_set_from_list(dst, src, region_);
    try {
        // The capacity, then every item with its zero: items hold no zero,
        // so equal keys are equal sets.
        std::string key(reinterpret_cast<const char*>(&capacity), sizeof capacity);
        for (uint32_t slot = 0; slot < count; ++slot) {
            const char* item = orvo_load_ptr_at<const char>(src->items, slot);
            // Refused by the plain copy, as it refuses it.
            if (item == nullptr) return copy_rev_ordered_set_from_list(dst, src, region_);
            key.append(item, strlen(item) + 1);
        }
        if (const auto found = sets_.find(key); found != sets_.end()) {
            *dst = found->second;
            return 0;
        }
        if (copy_rev_ordered_set_from_list(dst, src, region_) != 0) return -1;
        sets_.emplace(std::move(key), *dst);
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

map_record* rule_copy_shares::copy_funcs(map_record* src) {
    try {
        // The names in the order the copy sets them, each with its zero.
        std::string key;
        if (src != nullptr) {
            map_iter_t it = map_iter_();
            while (const char* name = map_next_(&src->base, &it)) key.append(name, strlen(name) + 1);
        }
        if (const auto found = maps_.find(key); found != maps_.end()) return found->second;
        map_record* copy = ::copy_funcs(region_, src);
        if (copy != nullptr) maps_.emplace(std::move(key), copy);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool rule_copy_shares::expression_key(const stored_regex_blocks* src, std::string* key) {
    // Blocks without code, or with a study block too short for its
    // header, are not shared.
    const bool study = src->study != nullptr && src->study_size != 0;
    if (src->code == nullptr || src->code_size == 0 || (study && src->study_size < STORED_STUDY_HEADER_SIZE))
        return false;
    // Both sizes, the code, then the study data behind its header: the
    // copy's header is written afresh, so it is no part of the content.
    const uint64_t data_size = study ? src->study_size - STORED_STUDY_HEADER_SIZE : 0;
    key->clear();
    key->reserve(2 * sizeof(uint64_t) + src->code_size + data_size);
    key->append(reinterpret_cast<const char*>(&src->code_size), sizeof src->code_size);
    key->append(reinterpret_cast<const char*>(&src->study_size), sizeof src->study_size);
    key->append(static_cast<const char*>(src->code), src->code_size);
    if (study) key->append(static_cast<const char*>(src->study) + STORED_STUDY_HEADER_SIZE, data_size);
    return true;
}

bool rule_copy_shares::copy_blocks(stored_regex_blocks* dst, const stored_regex_blocks* src) {
    try {
        std::string key;
        if (!expression_key(src, &key)) return ::copy_blocks(region_, dst, src);
        if (const auto found = expressions_.find(key); found != expressions_.end()) {
            *dst = found->second;
            return true;
        }
        if (!::copy_blocks(region_, dst, src)) return false;
        expressions_.emplace(std::move(key), *dst);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// A heap fp record that holds nothing but its detection (text and
// expression) and its link, as a rule's own fp list is built.
bool detection_only(const rule_record* src) {
    rule_record rest;
    memcpy(&rest, src, sizeof rest);
    rest.detection = nullptr;
    memset(&rest.detection_re, 0, sizeof rest.detection_re);
    rest.next = nullptr;
    static const rule_record zero{};
    return memcmp(&rest, &zero, sizeof rest) == 0;
}

template <class T>
void append_bytes(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

rule_record* rule_copy_shares::copy_fp_record(const rule_record* src, rule_record* next) {
    try {
        // The text with its zero, the state, the region blocks (equal
        // expressions have the same) and the copy of the rest of the chain.
        const auto key_of = [&](const stored_regex_blocks& blocks) {
            std::string key(src->detection != nullptr ? "t" : "n");
            if (src->detection != nullptr) key.append(src->detection, strlen(src->detection) + 1);
            append_bytes(key, src->detection_state);
            append_bytes(key, blocks);
            append_bytes(key, next);
            return key;
        };
        // A record of any other form, or whose expression is not shared,
        // is copied on its own; so is one whose expression was not copied
        // before, which no earlier record can equal.
        std::string expression;
        const bool shareable = detection_only(src) && expression_key(&src->detection_re.blocks, &expression);
        const auto blocks = shareable ? expressions_.find(expression) : expressions_.end();
        if (blocks != expressions_.end()) {
            if (const auto found = fp_records_.find(key_of(blocks->second)); found != fp_records_.end())
                return found->second;
        }
        // The record comes before the blocks it alone has, as every copy's.
        rule_record* copy = copy_rule_in(region_, src, 1, this);
        if (copy == nullptr) return nullptr;
        copy->next = next;
        if (shareable) fp_records_.emplace(key_of(copy->detection_re.blocks), copy);
        return copy;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool rule_copy_shares::copy_fp_chain(const rule_record* first, rule_record** head) {
    *head = nullptr;
    std::vector<const rule_record*> chain;
    try {
        for (const rule_record* fp = first; fp != nullptr; fp = fp->next) chain.push_back(fp);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // From the last record on, so that each copy knows the copy of the
    // records behind it, which an equal record must share too.
    for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
        rule_record* copy = copy_fp_record(*at, *head);
        if (copy == nullptr) return false;
        *head = copy;
    }
    return true;
}

rule_record* copy_rule_shared(rule_copy_shares& shares, const rule_record* source, int nested) {
    return copy_rule_in(shares.region(), source, nested, &shares);
}
