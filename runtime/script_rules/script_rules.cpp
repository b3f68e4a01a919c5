// Per-script rules: the script list image, loaded with the rules image, and
// the script images, each loaded when the chain first asks for its key and
// kept until the next reset. Answers are cached per kind of key ("*" and
// every other key) by the caller's token alone, so repeated checks in the
// same script cost one pointer comparison.
#include <stdlib.h>
#include <string.h>

#include "maps.h"
#include "mmap_dump.h"
#include "helpers/root_dir.h"
#include "rule.h"
#include "script_list.h"
#include "script_rules/script_rules_internal.h"
#include "unaligned.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

// The script list part of the rule set in use.
orvo_script_list_state& g() { return orvo::g_rules->scripts; }

constexpr const char wildcard_key[] = "*";

// One token and its answer.
struct cache_ref {
    const void*& token;
    uint64_t& answer;
};

cache_ref cache_of(bool wildcard) {
    return wildcard ? cache_ref{g().wildcard_token, g().wildcard_answer} : cache_ref{g().script_token, g().script_answer};
}

orvo_script_rules_handle* handle_of(uint64_t answer) {
    if (answer == ORVO_SCRIPT_NO_RULES) return nullptr;
    return reinterpret_cast<orvo_script_rules_handle*>(static_cast<uintptr_t>(answer));
}

void release_image(void* image, brp_release_cb release) {
    if (image != nullptr && release != nullptr) release(image);
}

// Maps the dumpfile, else reads the binfile; the image whose root passes
// `usable`, with its release operation, or null with nothing left loaded.
// A path that did not fit its buffer is empty and names no file.
template <class Usable>
void* load_image(const char* dump_path, const char* bin_path, brp_release_cb* release, Usable usable) {
    brp_release_cb mapped_release = nullptr;
    void* image = dump_path[0] != '\0' ? brp_restore_mmap_dump(dump_path, &mapped_release) : nullptr;
    if (image != nullptr) {
        if (usable(image)) {
            *release = mapped_release;
            return image;
        }
        release_image(image, mapped_release);
    }
    if (bin_path[0] == '\0') return nullptr;
    image = brp_restore_dump(bin_path, ORVO_SCRAMBLE_KEY);
    if (image != nullptr) {
        if (usable(image)) {
            *release = free;
            return image;
        }
        free(image);
    }
    return nullptr;
}

// The root map of a script list image when it lies inside the image.
map_record* list_root_of(void* image, uint64_t* size) {
    orvo_script_rules::image_span span{};
    auto* root = static_cast<map_record*>(orvo_script_rules::usable_root(image, &span));
    if (root == nullptr || !span.holds(root, sizeof *root)) return nullptr;
    *size = span.size;
    return root;
}

// Directory + base name + suffix; false (out empty) when it would not fit,
// since a cut path names some other file.
bool image_path(const char* base_name, const char* suffix, char (&out)[ORVO_PATH_BUF_SIZE]) {
    out[0] = '\0';
    char dir[ORVO_PATH_BUF_SIZE];
    if (orvo_root_path(ORVO_SCRIPT_RULES_DIR, dir, sizeof dir) == nullptr) return false;
    const size_t dir_len = strlen(dir);
    const size_t name_len = strlen(base_name);
    const size_t suffix_len = strlen(suffix);
    if (dir_len + name_len + suffix_len >= sizeof out) return false;
    size_t remaining = sizeof out;
    orvo_strnadd(out, dir, dir_len, sizeof out, &remaining);
    orvo_strnadd(out, base_name, name_len, sizeof out, &remaining);
    orvo_strnadd(out, suffix, suffix_len, sizeof out, &remaining);
    return true;
}

// Remembers the key as having no rules.
orvo_script_rules_handle* no_rules(const char* key, uint64_t& answer) {
    const uint64_t none = ORVO_SCRIPT_NO_RULES;
    answer = none;
    // Without memory the key is simply looked up again next time.
    (void)map_set_(&g().loaded.base, key, &none, static_cast<int32_t>(sizeof none));
    return nullptr;
}

orvo_script_rules_handle* load_script(const char* key, cache_ref cache) {
    const char* base_name = orvo_script_rules::find_base_name(
        orvo_script_rules::image_span{reinterpret_cast<uintptr_t>(g().list_image), g().list_size}, g().list_root, key);
    if (base_name == nullptr) return no_rules(key, cache.answer);

    char dump_path[ORVO_PATH_BUF_SIZE];
    char bin_path[ORVO_PATH_BUF_SIZE];
    // Without a whole dumpfile path the binfile may still be read; without
    // a whole binfile path the key has no rules.
    (void)image_path(base_name, SCRIPT_IMAGE_DUMP_SUFFIX, dump_path);
    if (!image_path(base_name, SCRIPT_IMAGE_SUFFIX, bin_path)) return no_rules(key, cache.answer);

    rule_record* first = nullptr;
    brp_release_cb release = nullptr;
    void* image = load_image(dump_path, bin_path, &release, [&first](void* candidate) {
        first = orvo::usable_script_rules(candidate);
        return first != nullptr;
    });
    if (image == nullptr) return no_rules(key, cache.answer);

    auto* slot = static_cast<orvo_script_rules_slot*>(malloc(sizeof(orvo_script_rules_slot)));
    if (slot != nullptr) {
        orvo_script_rules_handle* handle = &slot->handle;
        handle->first = first;
        handle->image = image;
        handle->release = release;
        slot->index = nullptr;
        slot->index_release = nullptr;
        slot->index_decided = 0;
        const uint64_t value = reinterpret_cast<uintptr_t>(handle);
        if (map_set_(&g().loaded.base, key, &value, static_cast<int32_t>(sizeof value)) == 0) {
            cache.answer = value;
            return handle;
        }
        free(slot);
    }
    // A handle that the map does not hold could never be released; nothing
    // is remembered, so a later token tries again.
    release_image(image, release);
    cache.token = nullptr;
    cache.answer = 0;
    return nullptr;
}

}  // namespace

void orvo_load_script_rules(void) {
    // A second load must not lose the first list or its scripts.
    orvo_free_script_rules();

    char dump_path[ORVO_PATH_BUF_SIZE];
    char bin_path[ORVO_PATH_BUF_SIZE];
    // A path that does not fit is left empty (orvo_root_path) and skipped.
    (void)orvo_root_path(ORVO_SCRIPT_RULES_DIR SCRIPT_LIST_DUMP_NAME, dump_path, sizeof dump_path);
    (void)orvo_root_path(ORVO_SCRIPT_RULES_DIR SCRIPT_LIST_NAME, bin_path, sizeof bin_path);

    map_record* root = nullptr;
    uint64_t size = 0;
    brp_release_cb release = free;
    void* image = load_image(dump_path, bin_path, &release, [&root, &size](void* candidate) {
        root = list_root_of(candidate, &size);
        return root != nullptr;
    });
    if (image == nullptr) return;
    g().list_image = image;
    g().list_release = release;
    g().list_root = root;
    g().list_size = size;
}

orvo_script_rules_handle* orvo_get_script_rules(const char* key, const void* token) {
    if (g().list_root == nullptr || token == nullptr || key == nullptr) return nullptr;
    const bool wildcard = strcmp(key, wildcard_key) == 0;
    cache_ref cache = cache_of(wildcard);
    if (cache.token == token) return handle_of(cache.answer);
    cache.token = token;

    if (const void* value = map_get_(&g().loaded.base, key); value != nullptr) {
        cache.answer = orvo_load_u64(value);
        return handle_of(cache.answer);
    }
    return load_script(key, cache);
}

void orvo_reset_script_rules(void) {
    map_iter_t it = map_iter_();
    while (map_next_(&g().loaded.base, &it) != nullptr) {
        const uint64_t value = orvo_load_u64(map_value_(&it));
        orvo_script_rules_handle* handle = handle_of(value);
        if (handle == nullptr) continue;
        // The index points into the image: it goes first.
        orvo_script_rules_slot* slot = orvo::script_rules_slot(handle);
        if (slot->index != nullptr && slot->index_release != nullptr) slot->index_release(slot->index);
        release_image(handle->image, handle->release);
        free(slot);
    }
    map_deinit_(&g().loaded.base);
    memset(&g().loaded, 0, sizeof g().loaded);
    g().wildcard_token = nullptr;
    g().wildcard_answer = 0;
    g().script_token = nullptr;
    g().script_answer = 0;
}

void orvo_free_queue(void) { orvo_reset_script_rules(); }

void orvo_free_script_rules(void) {
    orvo_reset_script_rules();
    release_image(g().list_image, g().list_release);
    g().list_image = nullptr;
    g().list_release = free;
    g().list_root = nullptr;
    g().list_size = 0;
}

map_record* orvo::script_list_root(void) { return g().list_root; }

map_record* orvo::loaded_scripts(void) { return &g().loaded; }
