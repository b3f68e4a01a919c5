// The function indexes of the chain's walks over lists of rules: per list,
// the rules that a call of a given function can match at all. A rule whose
// every matching path goes through the function-name test, and whose
// earlier tests have no effect (whitelist bisection, detection, the
// parameter tests before the name), cannot match a function it does not
// list, and trying it changes nothing the caller sees unless the counters
// or the trace watch every rule tried: only then does a walk need it.
//
// Two walks use it: the group walk (one list per group of the loaded
// record, which also keeps each group's request-start rules apart for the
// request-start check) and the walk of one script's own rules (one list
// per script image, kept with the script's handle). Indexes live on this
// process's heap, never in an image (whose pages may be shared); each is
// built on the first call that can use it and released with its rules. An
// index that cannot be built leaves the plain walk.
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/chain_internal.h"
#include "global_data.h"
#include "maps.h"
#include "script_rules/script_rules_internal.h"
#include "unaligned.h"

namespace {

// Bounds on what a hostile image could make the build walk: beyond them
// the index is not built (or the rule is kept for every function), and
// the plain walk, which those images already cost, decides.
constexpr size_t kMaxLinks = size_t{1} << 24;
constexpr size_t kMaxKeysPerRule = 1u << 16;
constexpr size_t kMaxKeyLength = 4096;
// A script with fewer rules walks them plainly: the index would save less
// than it costs to keep.
constexpr size_t kScriptIndexMinRules = 16;

struct entry {
    uint32_t pos;  // the rule's position in its list
    rule_record* rule;
};
using entries = std::vector<entry>;

struct string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

bool request_start_rule(const rule_record* rule) {
    return (rule->target & RULE_TARGET_BEFORE_EXECUTION_NEGATIVE) != 0;
}

// Every way the rule can match passes the function-name test first, with
// nothing but side-effect-free tests before it: the block paths test the
// name first; the mail path ignores the name; the remaining path tests
// the name after the parameter tests and before any upper-casing.
bool decided_by_function(const rule_record* rule) {
    if (rule->has_funcs == 0) return false;
    if (rule->check_block == RULE_CHECK_BLOCK_EXCL || rule->check_block == RULE_CHECK_BLOCK) return true;
    return rule->check_mail != 1;
}

// The keys of the rule's function map, or false when they cannot all be
// read within the bounds (the rule then stays in every function's walk).
// For the loaded rules image, whose maps the loader accepted.
bool record_keys(const rule_record* rule, std::vector<std::string_view>* keys) {
    keys->clear();
    map_base* base = &rule->funcs->base;
    map_iter_t it = map_iter_();
    for (const char* key = map_next_(base, &it); key != nullptr; key = map_next_(base, &it)) {
        if (keys->size() >= kMaxKeysPerRule) return false;
        const size_t n = strnlen(key, kMaxKeyLength);
        if (n >= kMaxKeyLength) return false;
        keys->emplace_back(key, n);
    }
    return true;
}

// The same for a rule of a script image, whose function maps nothing has
// checked: every bucket slot, node and key must lie inside the image.
// A map that leaves it keeps the rule for every function, so its walk
// stays what the plain walk does.
bool script_keys(const rule_record* rule, const orvo_script_rules::image_span& image,
                 std::vector<std::string_view>* keys) {
    keys->clear();
    const map_record* funcs = rule->funcs;
    if (!image.holds(funcs, sizeof *funcs)) return false;
    const map_base base = funcs->base;
    if (base.bucket_count == 0) return true;
    if (!image.holds(base.buckets, uint64_t{base.bucket_count} * sizeof(void*))) return false;
    for (uint32_t b = 0; b < base.bucket_count; ++b) {
        for (const map_node* node = orvo_load_ptr_at<const map_node>(base.buckets, b); node != nullptr;
             node = node->next) {
            if (keys->size() >= kMaxKeysPerRule || !image.holds(node, sizeof *node)) return false;
            const uint64_t room = image.room(node->key);
            const size_t n = strnlen(node->key, room < kMaxKeyLength ? room : kMaxKeyLength);
            if (n >= room || n >= kMaxKeyLength) return false;
            keys->emplace_back(node->key, n);
        }
    }
    return true;
}

// The function index of some lists of rules: per list, the rules tried
// for every function, and per function name, per list, the further rules
// that list it. Every list keeps its rules' order.
struct func_lists {
    std::vector<entries> always;
    std::unordered_map<std::string, std::vector<entries>, string_hash, std::equal_to<>> by_func;
    std::vector<std::string_view> keys;  // scratch of the build

    // A new, empty list; its number.
    size_t add_list() {
        always.emplace_back();
        return always.size() - 1;
    }

    // The rule at position pos of the list; keys_of reads its function
    // names. Throws std::bad_alloc; the builder's caller catches it.
    template <class Keys>
    void add(size_t list, uint32_t pos, rule_record* rule, Keys keys_of) {
        if (!decided_by_function(rule)) {
            always[list].push_back({pos, rule});
            return;
        }
        // No function map: the name test fails for every call.
        if (rule->funcs == nullptr) return;
        if (!keys_of(rule, &keys)) {
            always[list].push_back({pos, rule});
            return;
        }
        for (std::string_view key : keys) {
            auto found = by_func.find(key);
            if (found == by_func.end()) found = by_func.emplace(std::string(key), 0).first;
            std::vector<entries>& per_list = found->second;
            if (per_list.size() <= list) per_list.resize(list + 1);
            // A key listed twice adds the rule once.
            if (per_list[list].empty() || per_list[list].back().pos != pos) per_list[list].push_back({pos, rule});
        }
    }

    // The per-list rules that list the function, or null.
    const std::vector<entries>* listing(const char* func_name) const {
        if (func_name == nullptr) return nullptr;
        const auto found = by_func.find(std::string_view(func_name));
        return found != by_func.end() ? &found->second : nullptr;
    }

    // The list's rules for the function in list order, through try_rule
    // until it answers true; that rule, or null.
    template <class Try>
    rule_record* walk(size_t list, const std::vector<entries>* listed, Try try_rule) const {
        static const entries kNone;
        const entries& a = always[list];
        const entries& b = listed != nullptr && list < listed->size() ? (*listed)[list] : kNone;
        // Both lists keep the list's order; merged, they are the plain walk
        // without the rules that cannot match this function.
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            const entry& e = j >= b.size() || (i < a.size() && a[i].pos < b[j].pos) ? a[i++] : b[j++];
            if (try_rule(e.rule)) return e.rule;
        }
        return nullptr;
    }
};

}  // namespace

struct orvo_chain_index {
    const global_data_record* record = nullptr;
    std::vector<const group_record*> groups;  // the record's groups, in list order
    func_lists funcs;                         // one list per group, less its request-start rules
    // Per group: its request-start rules, in link order.
    std::vector<std::vector<rule_record*>> request_start;
};

struct orvo_script_index {
    func_lists funcs;  // one list: the script's rules
};

namespace {

// Throws std::bad_alloc; the caller catches it.
bool build(orvo_chain_index* index, const global_data_record* record) {
    index->record = record;
    size_t links = 0;
    for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next) {
        if (index->groups.size() >= kMaxLinks) return false;
        index->groups.push_back(group);
        index->request_start.emplace_back();
        const size_t g = index->funcs.add_list();
        uint32_t pos = 0;
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next, ++pos) {
            if (++links > kMaxLinks) return false;
            rule_record* rule = link->rule;
            if (rule == nullptr) continue;
            if (request_start_rule(rule)) {
                index->request_start[g].push_back(rule);
                continue;
            }
            index->funcs.add(g, pos, rule, record_keys);
        }
    }
    return true;
}

// Throws std::bad_alloc; the caller catches it.
bool build_script(orvo_script_index* index, rule_record* first, const orvo_script_rules::image_span& image) {
    const size_t list = index->funcs.add_list();
    uint32_t pos = 0;
    for (rule_record* rule = first; rule != nullptr; rule = rule->next, ++pos) {
        if (pos >= kMaxLinks) return false;
        index->funcs.add(list, pos, rule, [&image](const rule_record* r, std::vector<std::string_view>* keys) {
            return script_keys(r, image, keys);
        });
    }
    return true;
}

void release_script_index(void* index) { delete static_cast<orvo_script_index*>(index); }

// At least n rules from first on (stops counting there).
bool at_least(const rule_record* first, size_t n) {
    size_t count = 0;
    for (const rule_record* rule = first; rule != nullptr && count < n; rule = rule->next) ++count;
    return count >= n;
}

}  // namespace

void orvo::chain_index_release(void) {
    delete g_orvo_rules->chain_index;
    g_orvo_rules->chain_index = nullptr;
    g_orvo_rules->chain_index_failed = 0;
}

const orvo_chain_index* orvo::chain_index_built(const global_data_record* record) {
    if (record == nullptr || orvo::chain_index_plain != 0 || g_orvo_rules->chain_index == nullptr) return nullptr;
    return g_orvo_rules->chain_index->record == record ? g_orvo_rules->chain_index : nullptr;
}

const orvo_chain_index* orvo::chain_index_for(const global_data_record* record) {
    if (record == nullptr || orvo::chain_index_plain != 0) return nullptr;
    if (g_orvo_rules->chain_index != nullptr) {
        if (g_orvo_rules->chain_index->record == record) return g_orvo_rules->chain_index;
        orvo::chain_index_release();
    }
    if (g_orvo_rules->chain_index_failed != 0) return nullptr;
    orvo_chain_index* index = new (std::nothrow) orvo_chain_index;
    if (index == nullptr) return nullptr;
    bool built = false;
    try {
        built = build(index, record);
    } catch (...) {
        built = false;
    }
    if (!built) {
        delete index;
        // Tried again after the next load; meanwhile every call walks plainly.
        g_orvo_rules->chain_index_failed = 1;
        return nullptr;
    }
    g_orvo_rules->chain_index = index;
    return index;
}

rule_record* orvo::chain_index_walk(const orvo_chain_index* index, const orvo_call& call, int32_t min_level,
                                    int32_t group_id) {
    ++orvo::chain_index_walks;
    const std::vector<entries>* listed = index->funcs.listing(call.func_name);
    for (size_t g = 0; g < index->groups.size(); ++g) {
        const group_record* group = index->groups[g];
        if (!orvo_is_group_enabled(group, group_id)) continue;
        rule_record* rule = index->funcs.walk(g, listed, [&](rule_record* r) {
            return r->level >= min_level &&
                   orvo::chain_try_rule(r, call, ORVO_TRACE_GROUP_WALK, group->group_id) != 0;
        });
        if (rule != nullptr) return rule;
    }
    return nullptr;
}

rule_record* orvo::chain_index_rinit_walk(const orvo_chain_index* index, const orvo_call& call, int32_t min_level,
                                          int32_t group_id, const char* script_path) {
    ++orvo::chain_rinit_index_walks;
    for (size_t g = 0; g < index->groups.size(); ++g) {
        const group_record* group = index->groups[g];
        if (!orvo_is_group_enabled(group, group_id)) continue;
        for (rule_record* rule : index->request_start[g]) {
            if (rule->level < min_level) continue;
            if (orvo::chain_try_rinit_rule(rule, call, group->group_id, script_path) != 0) return rule;
        }
    }
    return nullptr;
}

const orvo_script_index* orvo::script_index_for(orvo_script_rules_handle* rules) {
    if (rules == nullptr || orvo::chain_index_plain != 0) return nullptr;
    orvo_script_rules_slot* slot = orvo::script_rules_slot(rules);
    if (slot->index_decided != 0) return static_cast<const orvo_script_index*>(slot->index);
    // Decided once per handle, whatever the outcome: a later call neither
    // counts the rules again nor allocates.
    slot->index_decided = 1;
    orvo_script_rules::image_span image{};
    if (!at_least(rules->first, kScriptIndexMinRules) || orvo_script_rules::usable_root(rules->image, &image) == nullptr)
        return nullptr;
    orvo_script_index* index = new (std::nothrow) orvo_script_index;
    if (index == nullptr) return nullptr;
    bool built = false;
    try {
        built = build_script(index, rules->first, image);
    } catch (...) {
        built = false;
    }
    if (!built) {
        delete index;
        return nullptr;
    }
    slot->index = index;
    slot->index_release = release_script_index;
    return index;
}

rule_record* orvo::script_index_walk(const orvo_script_index* index, const orvo_call& call, int32_t recognizer) {
    ++orvo::script_index_walks;
    return index->funcs.walk(0, index->funcs.listing(call.func_name), [&](rule_record* r) {
        return orvo::chain_try_rule(r, call, recognizer, 0) != 0;
    });
}
