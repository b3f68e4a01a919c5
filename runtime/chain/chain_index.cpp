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

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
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

// A function name's hash for the index's table: its length, and its first
// and last eight bytes (each byte of a shorter name); the table compares
// the whole name, so names that share these only share a probe sequence.
uint32_t name_hash(std::string_view name) {
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    const size_t n = name.size();
    uint64_t h = (n + 1) * k;
    if (n >= 8) {
        h = (h ^ orvo_load<uint64_t>(name.data())) * k;
        h = (h ^ orvo_load<uint64_t>(name.data() + n - 8)) * k;
    } else {
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * k;
    }
    return static_cast<uint32_t>(h >> 32);
}

// The function index of some lists of rules: per list, the rules tried
// for every function, and per function name the further rules that list
// it, of every list. A rule is known by its number among the rules kept,
// which are numbered list by list in each list's order, so one ordered
// run of numbers per name serves every list. Built in one pass over the
// rules, with one small array per name and a few flat ones, so that a
// fresh worker's first request start pays neither an allocation per rule
// nor the page faults of large, repeatedly grown arrays.
class func_lists {
public:
    // A name's rules of every list, in number order.
    struct run {
        const uint32_t* at = nullptr;
        const uint32_t* end = nullptr;
    };

    // A new, empty list; its number. Lists are added in order, each
    // filled before the next is added.
    size_t add_list() {
        list_first_.push_back(static_cast<uint32_t>(rules_.size()));
        always_begin_.push_back(static_cast<uint32_t>(always_.size()));
        return list_first_.size() - 1;
    }

    // The list's next rule; keys_of reads its function names. Throws
    // std::bad_alloc; the builder's caller catches it.
    template <class Keys>
    void add(rule_record* rule, Keys keys_of) {
        if (!decided_by_function(rule)) {
            always_.push_back(keep(rule));
            return;
        }
        // No function map: the name test fails for every call.
        if (rule->funcs == nullptr) return;
        if (!keys_of(rule, &keys_)) {
            always_.push_back(keep(rule));
            return;
        }
        const uint32_t number = keep(rule);
        for (std::string_view key : keys_) {
            std::vector<uint32_t>& listed = names_[intern(key)].rules;
            // A key listed twice adds the rule once.
            if (listed.empty() || listed.back() != number) listed.push_back(number);
        }
    }

    // Once every list is filled: the build's scratch released.
    void finish() { std::vector<std::string_view>().swap(keys_); }

    // The rules of every list that list the function; empty for none.
    run listing(const char* func_name) const {
        if (func_name == nullptr || slots_.empty()) return {};
        const std::string_view key(func_name);
        const uint32_t h = name_hash(key);
        const size_t mask = slots_.size() - 1;
        for (size_t s = h & mask;; s = (s + 1) & mask) {
            const uint32_t slot = slots_[s];
            if (slot == 0) return {};
            const name& n = names_[slot - 1];
            if (n.hash == h && spelled(n) == key) return run{n.rules.data(), n.rules.data() + n.rules.size()};
        }
    }

    // The list's rules for the function in list order, through try_rule
    // until it answers true; that rule, or null. The lists are walked in
    // ascending order with one run, which each walk moves past its list.
    template <class Try>
    rule_record* walk(size_t list, run* listed, Try try_rule) const {
        const uint32_t first = list_first_[list];
        const uint32_t end = list + 1 < list_first_.size() ? list_first_[list + 1] : static_cast<uint32_t>(rules_.size());
        const uint32_t*& b = listed->at;
        if (b != listed->end && *b < first) b = std::lower_bound(b, listed->end, first);
        const uint32_t* a = always_.data() + always_begin_[list];
        const uint32_t* const a_end =
            always_.data() + (list + 1 < always_begin_.size() ? always_begin_[list + 1] : always_.size());
        const auto b_in_list = [&] { return b != listed->end && *b < end; };
        // Both keep the list's order; merged, they are the plain walk
        // without the rules that cannot match this function.
        while (a != a_end || b_in_list()) {
            const uint32_t number = !b_in_list() || (a != a_end && *a < *b) ? *a++ : *b++;
            if (try_rule(rules_[number])) return rules_[number];
        }
        return nullptr;
    }

private:
    struct name {
        uint32_t offset, length;  // its bytes in names_bytes_
        uint32_t hash;
        std::vector<uint32_t> rules;  // the numbers of the rules that list it, ascending
    };

    uint32_t keep(rule_record* rule) {
        rules_.push_back(rule);
        return static_cast<uint32_t>(rules_.size() - 1);
    }

    std::string_view spelled(const name& n) const {
        return std::string_view(names_bytes_.data() + n.offset, n.length);
    }

    // The number of the name spelled key, added when new.
    size_t intern(std::string_view key) {
        const uint32_t h = name_hash(key);
        if (2 * (names_.size() + 1) > slots_.size()) grow();
        const size_t mask = slots_.size() - 1;
        size_t s = h & mask;
        for (; slots_[s] != 0; s = (s + 1) & mask) {
            const name& n = names_[slots_[s] - 1];
            if (n.hash == h && spelled(n) == key) return slots_[s] - 1;
        }
        names_.push_back(name{static_cast<uint32_t>(names_bytes_.size()), static_cast<uint32_t>(key.size()), h, {}});
        names_bytes_.append(key);
        slots_[s] = static_cast<uint32_t>(names_.size());
        return names_.size() - 1;
    }

    void grow() {
        std::vector<uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
        const size_t mask = slots.size() - 1;
        for (size_t i = 0; i < names_.size(); ++i) {
            size_t s = names_[i].hash & mask;
            while (slots[s] != 0) s = (s + 1) & mask;
            slots[s] = static_cast<uint32_t>(i + 1);
        }
        slots_.swap(slots);
    }

    std::vector<rule_record*> rules_;     // the rules kept, by number
    std::vector<uint32_t> list_first_;    // per list, the number of its first rule
    std::vector<uint32_t> always_;        // the numbers of the rules tried for every function
    std::vector<uint32_t> always_begin_;  // per list, where its own start in always_
    std::vector<uint32_t> slots_;         // the names' table: a name's number + 1, 0 for a free slot
    std::vector<name> names_;
    std::string names_bytes_;  // the names' bytes, copied out of the image
    std::vector<std::string_view> keys_;  // scratch of the build
};

}  // namespace

struct orvo_chain_index {
    const global_data_record* record = nullptr;
    std::vector<const group_record*> groups;  // the record's groups, in list order
    func_lists funcs;                         // one list per group, less its request-start rules
    // Every group's request-start rules, group by group, in link order;
    // per group, where its own start.
    std::vector<rule_record*> request_start;
    std::vector<uint32_t> request_start_begin;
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
        index->request_start_begin.push_back(static_cast<uint32_t>(index->request_start.size()));
        index->funcs.add_list();
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next) {
            if (++links > kMaxLinks) return false;
            rule_record* rule = link->rule;
            if (rule == nullptr) continue;
            if (request_start_rule(rule)) {
                index->request_start.push_back(rule);
                continue;
            }
            index->funcs.add(rule, record_keys);
        }
    }
    index->request_start_begin.push_back(static_cast<uint32_t>(index->request_start.size()));
    index->funcs.finish();
    return true;
}

// Throws std::bad_alloc; the caller catches it.
bool build_script(orvo_script_index* index, rule_record* first, const orvo_script_rules::image_span& image) {
    index->funcs.add_list();
    size_t count = 0;
    for (rule_record* rule = first; rule != nullptr; rule = rule->next, ++count) {
        if (count >= kMaxLinks) return false;
        index->funcs.add(rule, [&image](const rule_record* r, std::vector<std::string_view>* keys) {
            return script_keys(r, image, keys);
        });
    }
    index->funcs.finish();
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
    delete orvo::g_rules->chain_index;
    orvo::g_rules->chain_index = nullptr;
    orvo::g_rules->chain_index_failed = 0;
}

const orvo_chain_index* orvo::chain_index_built(const global_data_record* record) {
    if (record == nullptr || orvo::chain_index_plain != 0 || orvo::g_rules->chain_index == nullptr) return nullptr;
    return orvo::g_rules->chain_index->record == record ? orvo::g_rules->chain_index : nullptr;
}

const orvo_chain_index* orvo::chain_index_for(const global_data_record* record) {
    if (record == nullptr || orvo::chain_index_plain != 0) return nullptr;
    if (orvo::g_rules->chain_index != nullptr) {
        if (orvo::g_rules->chain_index->record == record) return orvo::g_rules->chain_index;
        orvo::chain_index_release();
    }
    if (orvo::g_rules->chain_index_failed != 0) return nullptr;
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
        orvo::g_rules->chain_index_failed = 1;
        return nullptr;
    }
    orvo::g_rules->chain_index = index;
    return index;
}

rule_record* orvo::chain_index_walk(const orvo_chain_index* index, const orvo_call& call, int32_t min_level,
                                    int32_t group_id) {
    ++orvo::chain_index_walks;
    func_lists::run listed = index->funcs.listing(call.func_name);
    for (size_t g = 0; g < index->groups.size(); ++g) {
        const group_record* group = index->groups[g];
        if (!orvo_is_group_enabled(group, group_id)) continue;
        rule_record* rule = index->funcs.walk(g, &listed, [&](rule_record* r) {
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
        for (uint32_t i = index->request_start_begin[g]; i < index->request_start_begin[g + 1]; ++i) {
            rule_record* rule = index->request_start[i];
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
    func_lists::run listed = index->funcs.listing(call.func_name);
    return index->funcs.walk(0, &listed, [&](rule_record* r) {
        return orvo::chain_try_rule(r, call, recognizer, 0) != 0;
    });
}
