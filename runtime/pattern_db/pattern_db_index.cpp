// The rule index of the loaded pattern database. A rule matches only when
// every bit of its mask is set in the final vector, so any one mask bit is a
// necessary condition: each rule is filed under one such bit, its anchor,
// and a check tries only the rules filed under the bits it set, plus those
// with no anchor. The anchor is chosen among the bits a check rarely sets
// (not in the file's initial vector, not copied from the function's flags,
// best not a fixed bit of word 0) and, among those, the one the fewest of
// the function's rules carry, which keeps each list short.
//
// Built once per load from the validated mapping; everything read here was
// checked by the validator, so only the sizes need bounds.
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "pattern_db/pattern_db_internal.h"
#include "unaligned.h"

struct orvo_pd_index {
    struct function_store {
        orvo_pd_function_index view{};
        std::vector<uint64_t> anchors;
        std::vector<uint32_t> prefix, starts, positions;
        std::vector<int32_t> anchor_of; // per rule position, for the tests
    };
    std::vector<function_store> functions; // ascending by record offset
};

namespace {

// Fixed bits of word 0: the fallback bit, the bits copied from the flags
// and those the fixed tests set or clear. A rule anchored on one is tried
// whenever its test fires, so a pattern bit is preferred.
constexpr uint64_t kFixedWord0 = PD_BIT_FALLBACK | PD_FUNC_COPIED_BITS | PD_BIT_EXCLUDE_ARG_HIT |
                                 PD_BIT_EXCLUDE_ARG_MISS | PD_BIT_EXCLUDE_SCRIPT_MISS | PD_BIT_DOMAIN_HIT |
                                 PD_BIT_MAIL | PD_BIT_NOT_READ_ONLY | PD_BIT_INCLUSION | PD_BIT_EXCLUDE_LIST;
// Bits of one mask weighed for its anchor; a mask with more keeps the best
// of the first ones (each of its bits is equally necessary).
constexpr int kAnchorCandidates = 16;
// The index of a file takes at most this many bytes a byte of the file,
// plus the allowance.
constexpr uint64_t kMaxIndexPerFileByte = 8;
constexpr uint64_t kIndexAllowance = uint64_t{1} << 20;

bool empty(uint64_t offset) { return offset == 0 || offset == PD_EMPTY_ALL_ONES; }

uint64_t u64(uint64_t offset) { return orvo_load_u64(orvo::g_rules->pd.base + offset); }

struct rules_of {
    uint64_t entries = 0; // first rule entry
    uint32_t count = 0;
};

rules_of rules_of_function(uint64_t function) {
    uint64_t entry = function + sizeof(pd_function);
    while (!empty(u64(entry))) entry += 8;
    rules_of r;
    r.entries = entry + 8;
    for (uint64_t e = r.entries; !empty(u64(e)); e += 8) ++r.count;
    return r;
}

// Calls f(bit, preferred) for the first candidate bits of a mask that a
// check rarely sets: `usual` holds the bits every check starts with.
template <class F>
void candidate_bits(const unsigned char* mask, const std::vector<uint64_t>& usual, F&& f) {
    int seen = 0;
    for (size_t w = 0; w < usual.size() && seen < kAnchorCandidates; ++w) {
        uint64_t bits = orvo_load_u64(mask + w * 8) & ~usual[w];
        for (; bits != 0 && seen < kAnchorCandidates; bits &= bits - 1, ++seen) {
            const uint64_t one = bits & (0 - bits);
            f(static_cast<uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))),
              !(w == 0 && (one & kFixedWord0) != 0));
        }
    }
}

void build_function(orvo_pd_index::function_store& s, uint64_t function, std::vector<uint32_t>& carriers) {
    const orvo_pd_state& g = orvo::g_rules->pd;
    const size_t words = static_cast<size_t>(g.words);
    const rules_of rules = rules_of_function(function);
    std::vector<uint64_t> usual(words, 0);
    const uint64_t init = u64(offsetof(pd_header, initial_vector));
    if (!empty(init))
        for (size_t w = 0; w < words; ++w) usual[w] = u64(init + w * 8);
    usual[0] |= u64(function + offsetof(pd_function, flags)) & PD_FUNC_COPIED_BITS;

    auto mask_at = [&](uint32_t position) {
        return g.base + u64(rules.entries + uint64_t{position} * 8) + sizeof(pd_rule);
    };
    std::fill(carriers.begin(), carriers.end(), 0);
    for (uint32_t p = 0; p < rules.count; ++p)
        candidate_bits(mask_at(p), usual, [&](uint32_t bit, bool) { ++carriers[bit]; });

    s.anchor_of.assign(rules.count, -1);
    s.anchors.assign(words, 0);
    for (uint32_t p = 0; p < rules.count; ++p) {
        int64_t best = -1;
        bool best_preferred = false;
        candidate_bits(mask_at(p), usual, [&](uint32_t bit, bool preferred) {
            if (best < 0 || (preferred && !best_preferred) ||
                (preferred == best_preferred && carriers[bit] < carriers[static_cast<uint32_t>(best)])) {
                best = bit;
                best_preferred = preferred;
            }
        });
        if (best < 0) continue;
        s.anchor_of[p] = static_cast<int32_t>(best);
        s.anchors[static_cast<size_t>(best) / 64] |= uint64_t{1} << (best % 64);
    }

    // Anchored bits are numbered in bit order; their rule counts give the
    // starts of their lists.
    s.prefix.assign(words, 0);
    uint32_t anchored = 0;
    for (size_t w = 0; w < words; ++w) {
        s.prefix[w] = anchored;
        anchored += static_cast<uint32_t>(__builtin_popcountll(s.anchors[w]));
    }
    auto rank = [&](uint32_t bit) {
        const uint64_t below = (uint64_t{1} << (bit % 64)) - 1;
        return s.prefix[bit / 64] + static_cast<uint32_t>(__builtin_popcountll(s.anchors[bit / 64] & below));
    };
    s.starts.assign(anchored + 1, 0);
    uint32_t always = 0;
    for (uint32_t p = 0; p < rules.count; ++p) {
        if (s.anchor_of[p] < 0)
            ++always;
        else
            ++s.starts[rank(static_cast<uint32_t>(s.anchor_of[p])) + 1];
    }
    for (uint32_t i = 0; i < anchored; ++i) s.starts[i + 1] += s.starts[i];
    s.positions.assign(rules.count, 0);
    std::vector<uint32_t> next(s.starts.begin(), s.starts.end() - 1);
    uint32_t next_always = s.starts[anchored];
    for (uint32_t p = 0; p < rules.count; ++p) {
        if (s.anchor_of[p] < 0)
            s.positions[next_always++] = p;
        else
            s.positions[next[rank(static_cast<uint32_t>(s.anchor_of[p]))]++] = p;
    }

    s.view.function = function;
    s.view.rule_entries = rules.entries;
    s.view.rule_count = rules.count;
    s.view.always_start = s.starts[anchored];
    s.view.always_end = s.starts[anchored] + always;
}

orvo_pd_index* build() {
    const orvo_pd_state& g = orvo::g_rules->pd;
    std::vector<uint64_t> functions;
    for (const size_t field : {offsetof(pd_header, rinit_function), offsetof(pd_header, fopen_function)})
        if (!empty(u64(field))) functions.push_back(u64(field));
    for (uint64_t entry = sizeof(pd_header); !empty(u64(entry)); entry += 8) functions.push_back(u64(entry));
    std::sort(functions.begin(), functions.end());
    functions.erase(std::unique(functions.begin(), functions.end()), functions.end());

    // A written file holds each record and each rule entry once; records
    // that overlap to share entries could make the index far larger than
    // the file, and such a file keeps the plain walk.
    if (functions.size() > g.size / sizeof(pd_function)) return nullptr;
    uint64_t entries = 0;
    for (const uint64_t f : functions) {
        entries += rules_of_function(f).count;
        if (entries > g.size / 8) return nullptr;
    }
    // What the index will take at most (a store, its words and 12 bytes a
    // rule); a file of many tiny functions with a wide vector is walked
    // plainly rather than indexed at many times its own size.
    const uint64_t per_function = sizeof(orvo_pd_index::function_store) + uint64_t(g.words) * 12 + 4;
    if (functions.size() * per_function + entries * 12 > kMaxIndexPerFileByte * g.size + kIndexAllowance)
        return nullptr;

    auto index = std::make_unique<orvo_pd_index>();
    index->functions.resize(functions.size());
    std::vector<uint32_t> carriers(static_cast<size_t>(g.words) * 64);
    for (size_t i = 0; i < functions.size(); ++i) build_function(index->functions[i], functions[i], carriers);
    // The views point into the stores only now that none moves any more.
    for (auto& s : index->functions) {
        s.view.anchors = s.anchors.data();
        s.view.prefix = s.prefix.data();
        s.view.starts = s.starts.data();
        s.view.positions = s.positions.data();
    }
    return index.release();
}

const orvo_pd_index::function_store* find_store(const void* function) {
    const orvo_pd_index* index = orvo::g_rules->pd_index;
    const auto* p = static_cast<const unsigned char*>(function);
    if (index == nullptr || orvo::g_rules->pd.base == nullptr || p < orvo::g_rules->pd.base) return nullptr;
    const uint64_t offset = static_cast<uint64_t>(p - orvo::g_rules->pd.base);
    const auto& fs = index->functions;
    auto it = std::lower_bound(fs.begin(), fs.end(), offset,
                               [](const orvo_pd_index::function_store& s, uint64_t o) { return s.view.function < o; });
    return it != fs.end() && it->view.function == offset ? &*it : nullptr;
}

}  // namespace

int orvo::pd_index_build(void) {
    orvo::pd_index_release();
    if (orvo::g_rules->pd.base == nullptr) return 0;
    try {
        orvo::g_rules->pd_index = build();
    } catch (...) {
        orvo::g_rules->pd_index = nullptr;
    }
    return orvo::g_rules->pd_index != nullptr ? 1 : 0;
}

void orvo::pd_index_release(void) {
    delete orvo::g_rules->pd_index;
    orvo::g_rules->pd_index = nullptr;
}

const orvo_pd_function_index* orvo::pd_index_find(const void* function) {
    const orvo_pd_index::function_store* s = find_store(function);
    return s != nullptr ? &s->view : nullptr;
}

int32_t orvo::pd_index_anchor(const void* function, uint32_t position) {
    const orvo_pd_index::function_store* s = find_store(function);
    if (s == nullptr || position >= s->anchor_of.size()) return -2;
    return s->anchor_of[position];
}
