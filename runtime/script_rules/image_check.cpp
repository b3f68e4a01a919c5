// Checks of the per-script images before use. The script list and the
// script images are files from outside this library (a dumpfile carries no
// checksum at all), so every address followed from them must lie inside
// the image, every chain must end, and a base name must have the one form
// the tool writes before a path is built from it. Nothing here writes to an
// image: a mapped dumpfile shares its pages with the other workers until
// one of them writes.
#include <string.h>

#include "pcre_header.h"
#include "unaligned.h"
#include "loading_internal.h"
#include "maps.h"
#include "region.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_rules_internal.h"
#include "stored_regex.h"

namespace orvo_script_rules {

namespace {

// A stored expression that the chain may hand to pcre_exec: the pattern
// with room for PCRE's header inside the image, and its study block (if
// any) inside it too. A study block of another form than the tool's is
// never followed (see _orvo_prepare_stored), so it need not be refused.
bool blocks_usable(const image_span& image, const stored_regex& re) {
    if (re.state <= 0) return true;
    const stored_regex_blocks& b = re.blocks;
    if (b.code == nullptr || b.code_size < sizeof(pcre_compiled_header) || !image.holds(b.code, b.code_size))
        return false;
    return b.study == nullptr || image.holds(b.study, b.study_size);
}

bool check_usable(const image_span& image, const pattern_check& c) {
    return c.kind != PATTERN_KIND_REGEX || blocks_usable(image, c.re);
}

void prepare(const stored_regex& re) {
    if (re.state > 0) _orvo_prepare_stored(re.blocks.code, re.blocks.study, re.blocks.study_size);
}

void prepare_check(const pattern_check& c) {
    if (c.kind == PATTERN_KIND_REGEX) prepare(c.re);
}

bool fp_records_usable(image_walk& walk, const fp_list_record& list) {
    if (list.rule_count < 0) return false;
    if (list.rule_count == 0) return true;
    if (!walk.visit(list.record_lists, static_cast<uint64_t>(list.rule_count) * FP_LIST_ENTRY_SIZE)) return false;
    for (int32_t slot = 0; slot < list.rule_count; ++slot) {
        for (const rule_record* fp = fp_list_head(&list, slot); fp != nullptr; fp = fp->next) {
            if (!walk.visit(fp, sizeof *fp) || !blocks_usable(walk.image(), fp->detection_re)) return false;
        }
    }
    return true;
}

void prepare_fp_records(const fp_list_record& list) {
    for (int32_t slot = 0; slot < list.rule_count; ++slot) {
        for (const rule_record* fp = fp_list_head(&list, slot); fp != nullptr; fp = fp->next) prepare(fp->detection_re);
    }
}

bool rule_usable(image_walk& walk, const rule_record& r) {
    const image_span& image = walk.image();
    return blocks_usable(image, r.detection_re) && check_usable(image, r.check_buf) &&
           check_usable(image, r.file_op_name) && check_usable(image, r.file_op_content) &&
           (r.script_ext_kind != PATTERN_KIND_REGEX || blocks_usable(image, r.script_ext_re)) &&
           fp_records_usable(walk, r.fp_list);
}

void prepare_rule(const rule_record& r) {
    prepare(r.detection_re);
    prepare_check(r.check_buf);
    prepare_check(r.file_op_name);
    prepare_check(r.file_op_content);
    if (r.script_ext_kind == PATTERN_KIND_REGEX) prepare(r.script_ext_re);
    prepare_fp_records(r.fp_list);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool image_span::holds(const void* p, uint64_t n) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && n <= size && at - begin <= size - n;
}

uint64_t image_span::room(const void* p) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (at < begin || at - begin >= size) return 0;
    return size - (at - begin);
}

bool image_walk::visit(const void* p, uint64_t n) {
    if (!image_.holds(p, n) || n > budget_) return false;
    budget_ -= n;
    return true;
}

void* usable_root(void* image, image_span* span) {
    if (image == nullptr) return nullptr;
    // Both image readers have checked that the region's size is the size of
    // the memory it lies in.
    brp_region_header h;
    memcpy(&h, image, sizeof h);
    if (h.init_mark != BRP_INIT_MARK || h.alloc_alg != BRP_ALG_SBRK || h.region_size < sizeof h) return nullptr;
    const image_span bounds{reinterpret_cast<uintptr_t>(image), h.region_size};
    if (h.pointers_table == nullptr || h.pointers_table_slots == 0 || !bounds.holds(h.pointers_table, 8))
        return nullptr;
    if (span != nullptr) *span = bounds;
    return brp_get_pointer_with_number(image, 0);
}

const char* find_base_name(const image_span& image, const map_record* root, const char* key) {
    map_base m;
    memcpy(&m, &root->base, sizeof m);
    if (m.bucket_count == 0 || (m.bucket_count & (m.bucket_count - 1u)) != 0) return nullptr;
    if (!image.holds(m.buckets, uint64_t{m.bucket_count} * sizeof(void*))) return nullptr;

    const uint32_t h = map_hash(key);
    const uint64_t key_size = strlen(key) + 1;
    // Every node is a block of its own, at least a header long, so a chain
    // longer than the image holds headers is a cycle.
    uint64_t budget = image.size / sizeof(map_node) + 1;
    const map_node* node = orvo_load_ptr_at<const map_node>(m.buckets, h & (m.bucket_count - 1u));
    for (; node != nullptr; node = node->next) {
        if (budget-- == 0 || !image.holds(node, sizeof *node)) return nullptr;
        if (node->hash != h || image.room(node->key) < key_size || memcmp(node->key, key, key_size) != 0) continue;
        if (!image.holds(node->value, SCRIPT_LIST_VALUE_SIZE)) return nullptr;
        const char* name = orvo_load_ptr<const char>(node->value);
        if (name == nullptr) return nullptr;
        return _orvo_script_base_name_valid(name, image.room(name)) ? name : nullptr;
    }
    return nullptr;
}

}  // namespace orvo_script_rules

extern "C" {

int _orvo_script_base_name_valid(const char* name, uint64_t available) {
    constexpr size_t prefix = sizeof(SCRIPT_BASE_PREFIX) - 1;
    if (name == nullptr || available < SCRIPT_BASE_NAME_LEN + 1) return 0;
    if (memcmp(name, SCRIPT_BASE_PREFIX, prefix) != 0) return 0;
    for (size_t i = prefix; i < SCRIPT_BASE_NAME_LEN; ++i) {
        if (!orvo_script_rules::is_lower_hex(name[i])) return 0;
    }
    return name[SCRIPT_BASE_NAME_LEN] == '\0' ? 1 : 0;
}

rule_record* _orvo_usable_script_rules(void* image) {
    using namespace orvo_script_rules;
    image_span span{};
    auto* first = static_cast<rule_record*>(usable_root(image, &span));
    if (first == nullptr) return nullptr;
    // In a sound image every record visited is a block of its own, so the
    // walk cannot visit more bytes than the image holds; twice that ends
    // any cycle without refusing a sound image.
    image_walk walk(span);
    for (const rule_record* r = first; r != nullptr; r = r->next) {
        if (!walk.visit(r, sizeof *r) || !rule_usable(walk, *r)) return nullptr;
    }
    for (const rule_record* r = first; r != nullptr; r = r->next) prepare_rule(*r);
    return first;
}

}  // extern "C"
