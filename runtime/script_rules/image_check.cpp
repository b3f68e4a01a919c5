// Checks of the per-script images before use. The script list and the
// script images are files from outside this library (a dumpfile carries no
// checksum at all), so every address followed from them must lie inside
// the image, every chain must end, and a base name must have the one form
// the tool writes before a path is built from it. The rules are checked by
// the rules image's own walk (image_bounds.h). Nothing here writes to an
// image but that walk's preparation of an expression in another byte order
// (a mapped dumpfile shares its pages with the other workers until one of
// them writes); a refused image is released, prepared or not.
#include <string.h>

#include "pcre_header.h"
#include "unaligned.h"
#include "rule_set/rule_set_internal.h"
#include "maps.h"
#include "region.h"
#include "region_alloc.h"
#include "rule.h"
#include "script_list.h"
#include "script_rules/script_rules_internal.h"
#include "stored_regex.h"

namespace orvo_script_rules {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void* usable_root(void* image, image_span* span) {
    image_span bounds{};
    void* root = nullptr;
    if (!orvo_image::region_root(image, &bounds, &root)) return nullptr;
    if (span != nullptr) *span = bounds;
    return root;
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
        return orvo::script_base_name_valid(name, image.room(name)) ? name : nullptr;
    }
    return nullptr;
}

}  // namespace orvo_script_rules

int orvo::script_base_name_valid(const char* name, uint64_t available) {
    constexpr size_t prefix = sizeof(SCRIPT_BASE_PREFIX) - 1;
    if (name == nullptr || available < SCRIPT_BASE_NAME_LEN + 1) return 0;
    if (memcmp(name, SCRIPT_BASE_PREFIX, prefix) != 0) return 0;
    for (size_t i = prefix; i < SCRIPT_BASE_NAME_LEN; ++i) {
        if (!orvo_script_rules::is_lower_hex(name[i])) return 0;
    }
    return name[SCRIPT_BASE_NAME_LEN] == '\0' ? 1 : 0;
}

rule_record* orvo::usable_script_rules(void* image) {
    const auto walk_rules = [](void* im) -> void* {
        using namespace orvo_script_rules;
        image_span span{};
        auto* first = static_cast<rule_record*>(usable_root(im, &span));
        if (first == nullptr) return nullptr;
        // One walk for both readers: what the chain follows from a script's
        // rules is what it follows from the rules image's.
        image_walk walk(span);
        for (const rule_record* r = first; r != nullptr; r = r->next) {
            if (!walk.rule(r, orvo::stored_expression_usable)) return nullptr;
        }
        return first;
    };
    return static_cast<rule_record*>(orvo::walk_until_settled(walk_rules, image));
}
