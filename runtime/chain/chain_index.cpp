// The function index of the group walk: per group, the rules that a call
// of a given function can match at all. A rule whose every matching path
// goes through the function-name test, and whose earlier tests have no
// effect (whitelist bisection, detection, the parameter tests before the
// name), cannot match a function it does not list, and trying it changes
// nothing the caller sees unless the counters or the trace watch every
// rule tried: only then does the walk need it. The index lives on this
// process's heap, never in the image (whose pages may be shared); it is
// built on the first call that can use it after a load and released with
// the rules. An index that cannot be built leaves the plain walk.
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain_internal.h"
#include "global_data.h"
#include "maps.h"

namespace {

// Bounds on what a hostile image could make the build walk: beyond them
// the index is not built (or the rule is kept for every function), and
// the plain walk, which those images already cost, decides.
constexpr size_t kMaxLinks = size_t{1} << 24;
constexpr size_t kMaxKeysPerRule = 1u << 16;
constexpr size_t kMaxKeyLength = 4096;

struct entry {
    uint32_t pos;  // the link's position in its group
    rule_record* rule;
};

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

}  // namespace

struct orvo_chain_index {
    const global_data_record* record = nullptr;
    std::vector<const group_record*> groups;  // the record's groups, in list order
    std::vector<std::vector<entry>> always;   // per group: rules tried for every function
    // Per function name, per group: the further rules that list it.
    std::unordered_map<std::string, std::vector<std::vector<entry>>, string_hash, std::equal_to<>> by_func;
};

namespace {

// The keys of the rule's function map, or false when they cannot all be
// read within the bounds (the rule then stays in every function's walk).
bool function_keys(const rule_record* rule, std::vector<std::string_view>* keys) {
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

// Throws std::bad_alloc; the caller catches it.
bool build(orvo_chain_index* index, const global_data_record* record) {
    index->record = record;
    size_t links = 0;
    std::vector<std::string_view> keys;
    for (auto* group = static_cast<const group_record*>(record->groups); group != nullptr; group = group->next) {
        const size_t g = index->groups.size();
        if (g >= kMaxLinks) return false;
        index->groups.push_back(group);
        index->always.emplace_back();
        uint32_t pos = 0;
        for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next, ++pos) {
            if (++links > kMaxLinks) return false;
            rule_record* rule = link->rule;
            if (rule == nullptr || request_start_rule(rule)) continue;
            if (!decided_by_function(rule)) {
                index->always[g].push_back({pos, rule});
                continue;
            }
            // No function map: the name test fails for every call.
            if (rule->funcs == nullptr) continue;
            if (!function_keys(rule, &keys)) {
                index->always[g].push_back({pos, rule});
                continue;
            }
            for (std::string_view key : keys) {
                auto found = index->by_func.find(key);
                if (found == index->by_func.end()) found = index->by_func.emplace(std::string(key), 0).first;
                std::vector<std::vector<entry>>& per_group = found->second;
                if (per_group.size() <= g) per_group.resize(g + 1);
                // A key listed twice adds the rule once.
                if (per_group[g].empty() || per_group[g].back().pos != pos) per_group[g].push_back({pos, rule});
            }
        }
    }
    return true;
}

}  // namespace

extern "C" {

void _orvo_chain_index_release(void) {
    delete _orvo_chain_index;
    _orvo_chain_index = nullptr;
    _orvo_chain_index_failed = 0;
}

const orvo_chain_index* _orvo_chain_index_for(const global_data_record* record) {
    if (record == nullptr || _orvo_chain_index_plain != 0) return nullptr;
    if (_orvo_chain_index != nullptr) {
        if (_orvo_chain_index->record == record) return _orvo_chain_index;
        _orvo_chain_index_release();
    }
    if (_orvo_chain_index_failed != 0) return nullptr;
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
        _orvo_chain_index_failed = 1;
        return nullptr;
    }
    _orvo_chain_index = index;
    return index;
}

rule_record* _orvo_chain_index_walk(const orvo_chain_index* index, const char* func_name, char* subject,
                                    uint64_t length, int32_t min_level, int32_t group_id) {
    ++_orvo_chain_index_walks;
    const std::vector<std::vector<entry>>* per_group = nullptr;
    if (func_name != nullptr) {
        const auto found = index->by_func.find(std::string_view(func_name));
        if (found != index->by_func.end()) per_group = &found->second;
    }
    static const std::vector<entry> kNone;
    for (size_t g = 0; g < index->groups.size(); ++g) {
        const group_record* group = index->groups[g];
        if (!orvo_is_group_enabled(group, group_id)) continue;
        const std::vector<entry>& a = index->always[g];
        const std::vector<entry>& b = per_group != nullptr && g < per_group->size() ? (*per_group)[g] : kNone;
        // Both lists keep the links' order; merged, they are the plain walk
        // without the rules that cannot match this function.
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            const entry& e = j >= b.size() || (i < a.size() && a[i].pos < b[j].pos) ? a[i++] : b[j++];
            rule_record* rule = e.rule;
            if (rule->level < min_level) continue;
            if (_orvo_chain_try_rule(rule, subject, length, func_name, ORVO_TRACE_GROUP_WALK, group->group_id))
                return rule;
        }
    }
    return nullptr;
}

}  // extern "C"
