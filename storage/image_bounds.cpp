// The bounded walk over a loaded image (image_bounds.h).
//
// Every field is read through the packed record types (or a copy of them),
// since nothing in an image is aligned. Nothing here writes to an image but
// the reader's own preparation, when it is given one.
#include "image_bounds.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "group.h"
#include "pcre_header.h"
#include "rce_pattern.h"
#include "region.h"
#include "region_alloc.h"
#include "unaligned.h"

namespace orvo_image {

namespace {

// A text of a pattern check that the chain compares byte for byte.
bool check_text(walk& w, const pattern_check& c) {
    if (c.kind != PATTERN_KIND_TEXT || c.text == nullptr || c.text_len <= 0) return true;
    return w.bytes(c.text, static_cast<uint64_t>(c.text_len));
}

bool check(walk& w, const pattern_check& c, expression_fn prepare, const rule_record* from) {
    return check_text(w, c) && (c.kind != PATTERN_KIND_REGEX || w.stored(c.re, prepare, from));
}

// A (pointer, length) text that its reader skips while either is 0.
bool optional_bytes(const walk& w, const char* p, uint64_t n) { return p == nullptr || n == 0 || w.bytes(p, n); }

}  // namespace

bool walk::visit(const void* p, uint64_t n) {
    if (!holds(p, n) || n > budget_) return false;
    budget_ -= n;
    return true;
}

bool walk::text(const char* s) {
    // The search stops at the budget, so texts that all run to one far end
    // cost no more than the walk may visit.
    const uint64_t room = std::min(image_.room(s), budget_);
    if (room == 0) return false;
    const void* end = memchr(s, 0, room);
    if (end == nullptr) return false;
    return visit(s, static_cast<uint64_t>(static_cast<const char*>(end) - s) + 1);
}

bool walk::map(const map_base& in, map_values values) {
    map_base m;
    memcpy(&m, &in, sizeof m);
    // An empty map is never looked into, wherever its array points.
    if (m.bucket_count == 0) return true;
    if ((m.bucket_count & (m.bucket_count - 1u)) != 0) return false;
    if (!visit(m.buckets, uint64_t{m.bucket_count} * sizeof(void*))) return false;
    for (uint32_t b = 0; b < m.bucket_count; ++b) {
        for (const map_node* node = orvo_load_ptr_at<const map_node>(m.buckets, b); node != nullptr;
             node = node->next) {
            if (!visit(node, sizeof *node) || !text(node->key)) return false;
            const auto* value = static_cast<const char*>(node->value);
            if (values.text ? (value == nullptr || !text(value)) : !holds(value, values.size)) return false;
        }
    }
    return true;
}

namespace {

// A block inside the image at most 4 GiB into it, with its 32-bit size or
// count: their key word; 0 for one that is not remembered. A block at
// offset 0 would lie over the region's header: never remembered, the one
// whose word would be 0 with a count of 0.
uint64_t block_word(const span& image, const void* block, uint64_t size) {
    const uint64_t offset = reinterpret_cast<uintptr_t>(block) - image.begin;
    return image.holds(block, 1) && offset <= UINT32_MAX && size <= UINT32_MAX ? (size << 32 | offset) : 0;
}

// Marks the study word of an expression's key, so that no expression's key
// is that of a set or map (whose study word is 0) or of an fp record (1).
constexpr uint64_t kExpressionTag = uint64_t{1} << 63;
constexpr uint64_t kFpRecordKind = 1;

}  // namespace

uint64_t walk::checked_blocks::key_type::hash() const {
    return (block ^ (study * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull >> 17;
}

walk::checked_blocks::key_type walk::checked_blocks::key(const span& image, const void* block, uint32_t count) {
    return key_type{block_word(image, block, count), 0};
}

walk::checked_blocks::key_type walk::checked_blocks::key(const span& image, const stored_regex_blocks& b) {
    const uint64_t code = block_word(image, b.code, b.code_size);
    // The study word: the tag, the study block's size below 2^30 and its
    // offset plus one, or 0 for no block.
    const uint64_t study_at = reinterpret_cast<uintptr_t>(b.study) - image.begin;
    const bool study_kept = b.study == nullptr || (image.holds(b.study, 1) && study_at < UINT32_MAX);
    if (code == 0 || !study_kept || b.study_size >= (uint64_t{1} << 30)) return key_type{0, 0};
    return key_type{code, kExpressionTag | b.study_size << 32 | (b.study != nullptr ? study_at + 1 : 0)};
}

walk::checked_blocks::key_type walk::checked_blocks::key(const span& image, const rule_record* fp) {
    return key_type{block_word(image, fp, sizeof *fp), kFpRecordKind};
}

bool walk::checked_blocks::contains(const key_type& key) const {
    if (slots_.empty()) return false;
    const uint64_t mask = slots_.size() - 1;
    for (uint64_t at = key.hash() & mask;; at = (at + 1) & mask) {
        if (slots_[at] == key) return true;
        if (slots_[at].block == 0) return false;
    }
}

void walk::checked_blocks::place(std::vector<key_type>& slots, const key_type& key) {
    const uint64_t mask = slots.size() - 1;
    uint64_t at = key.hash() & mask;
    while (slots[at].block != 0) at = (at + 1) & mask;
    slots[at] = key;
}

void walk::checked_blocks::add(const key_type& key) {
    if (!kept_) return;
    try {
        // At most half full, so every search ends at a free slot.
        if (2 * (used_ + 1) > slots_.size()) {
            std::vector<key_type> grown(slots_.empty() ? 64 : 2 * slots_.size(), key_type{0, 0});
            for (const key_type& k : slots_)
                if (k.block != 0) place(grown, k);
            slots_.swap(grown);
        }
    } catch (const std::bad_alloc&) {
        kept_ = false;
        slots_.clear();
        used_ = 0;
        return;
    }
    place(slots_, key);
    ++used_;
}

template <class Check>
bool walk::once(const checked_blocks::key_type& key, Check check) {
    if (key.block != 0 && checked_.contains(key)) return true;
    if (!check()) return false;
    if (key.block != 0) checked_.add(key);
    return true;
}

bool walk::rev_set(const rev_ordered_set& in) {
    rev_ordered_set set;
    memcpy(&set, &in, sizeof set);
    // The searches read the first count items only.
    if (set.count == 0) return true;
    return once(checked_blocks::key(image_, set.items, set.count), [&] {
        if (!visit(set.items, uint64_t{set.count} * sizeof(char*))) return false;
        for (uint32_t slot = 0; slot < set.count; ++slot) {
            const char* item = orvo_load_ptr_at<const char>(set.items, slot);
            if (item == nullptr || !text(item)) return false;
        }
        return true;
    });
}

bool walk::funcs(const map_record* m) {
    return once(checked_blocks::key(image_, m, 0), [&] { return visit(m, sizeof *m) && map(m->base, kInt32Values); });
}

bool walk::expression(int32_t state, const stored_regex_blocks& in, expression_fn prepare, const void* from) {
    if (state <= 0) return true;
    stored_regex_blocks b;
    memcpy(&b, &in, sizeof b);
    if (b.code == nullptr || b.code_size < sizeof(pcre_compiled_header) || !holds(b.code, b.code_size)) return false;
    // The study block may be of any form: the one the tool writes, or a
    // plain copy of the start of what pcre_study returned, which holds an
    // address of the building process. Only a block in the tool's form (the
    // expression runner's check) is handed to PCRE; any other is never
    // followed, so it need only lie inside, and the expression runs without
    // study data, with the same results.
    if (b.study != nullptr && !holds(b.study, b.study_size)) return false;
    if (prepare == nullptr) return true;
    // The reader's check reads the whole pattern: an image whose links
    // reach one large pattern over and over would have it read each time,
    // but for the exact repeats of one already checked.
    const auto key = shared_below(b.code, from) ? checked_blocks::key(image_, b) : checked_blocks::key_type{0, 0};
    return once(key, [&] {
        return visit(b.code, b.code_size) && prepare(b.code, b.code_size, b.study, b.study_size) != 0;
    });
}

bool walk::fp_list(const fp_list_record& list, expression_fn prepare, const void* owner) {
    const int32_t count = list.rule_count;
    if (count < 0) return false;
    // Without records the names are never searched.
    if (count == 0) return true;
    if (!rev_set(list.keys) || !visit(list.record_lists, static_cast<uint64_t>(count) * FP_LIST_ENTRY_SIZE))
        return false;
    for (int32_t slot = 0; slot < count; ++slot) {
        const rule_record* const head = fp_list_head(&list, slot);
        // Up to the end, or to a record checked before with the whole rest
        // of its chain: rules that list the same fp rules share records.
        const rule_record* fp = head;
        uint64_t checked = 0;
        for (; fp != nullptr; fp = fp->next, ++checked) {
            if (shared_below(fp, owner)) {
                const auto key = checked_blocks::key(image_, fp);
                if (key.block != 0 && checked_.contains(key)) break;
            }
            if (!visit(fp, sizeof *fp) || !stored(fp->detection_re, prepare, fp)) return false;
            // Its first byte tells a record for the empty subject.
            if (fp->detection != nullptr && !text(fp->detection)) return false;
        }
        // Only a chain found to end is remembered, record by record, so a
        // cycle is never taken for a checked rest. The records are walked
        // again as far as they were checked (a preparation in place may have
        // changed a link since: then the walk is made again anyway).
        const rule_record* r = head;
        for (; checked > 0 && r != nullptr && image_.holds(r, sizeof *r); --checked, r = r->next) {
            const auto key = shared_below(r, owner) ? checked_blocks::key(image_, r) : checked_blocks::key_type{0, 0};
            if (key.block != 0) checked_.add(key);
        }
    }
    return true;
}

bool walk::rule(const rule_record* r, expression_fn prepare) {
    if (!visit(r, sizeof *r)) return false;
    // Handed out with every match and to the trace as a C string.
    if (r->description != nullptr && !text(r->description)) return false;
    if (!stored(r->detection_re, prepare, r)) return false;
    if (r->detection_kind == DETECTION_KIND_TEXT && !optional_bytes(*this, r->detection_text, r->detection_text_len))
        return false;
    if (!check(*this, r->check_buf, prepare, r) || !check(*this, r->file_op_name, prepare, r) ||
        !check(*this, r->file_op_content, prepare, r))
        return false;
    if (!optional_bytes(*this, r->check_ext, r->check_ext_len)) return false;
    if (r->script_ext_kind == PATTERN_KIND_TEXT && !optional_bytes(*this, r->script_ext, r->script_ext_len))
        return false;
    if (r->script_ext_kind == PATTERN_KIND_REGEX && !stored(r->script_ext_re, prepare, r)) return false;
    // The name test and the function indexes read the map only then.
    if (r->has_funcs != 0 && r->funcs != nullptr && !funcs(r->funcs)) return false;
    if (r->has_danger_files != 0 && !rev_set(r->danger_files)) return false;
    return fp_list(r->fp_list, prepare, r);
}

bool region_root(void* image, span* bounds, void** root) {
    if (image == nullptr) return false;
    brp_region_header h;
    memcpy(&h, image, sizeof h);
    if (h.init_mark != BRP_INIT_MARK || h.alloc_alg != BRP_ALG_SBRK || h.region_size < sizeof h) return false;
    const span image_span = span::of(image, h.region_size);
    if (h.pointers_table == nullptr || h.pointers_table_slots == 0 || !image_span.holds(h.pointers_table, 8))
        return false;
    *bounds = image_span;
    *root = brp_get_pointer_with_number(image, 0);
    return true;
}

namespace {

// The addresses of the record's rule list, sorted, so that a link's rule is
// found among them by bisection. Empty when they could not be kept: every
// linked rule is then checked on its own.
class rule_addresses {
public:
    void add(const rule_record* r) {
        if (!kept_) return;
        try {
            at_.push_back(reinterpret_cast<uintptr_t>(r));
        } catch (const std::bad_alloc&) {
            kept_ = false;
            at_.clear();
        }
    }
    // The list is in file order, which is address order in an image the
    // tool wrote; any other is sorted first.
    void seal() {
        if (!std::is_sorted(at_.begin(), at_.end())) std::sort(at_.begin(), at_.end());
    }
    // A group's links name its rules in list order, so the search starts
    // behind the rule found last and gallops forward; a link further back
    // is bisected over the whole list.
    bool listed(const rule_record* r) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(r);
        const size_t n = at_.size();
        size_t lo = 0, hi = n;
        if (next_ < n && at_[next_] <= a) {
            lo = next_;
            size_t step = 1;
            while (lo + step < n && at_[lo + step] <= a) {
                lo += step;
                step *= 2;
            }
            hi = std::min(n, lo + step);
        }
        const auto at = std::lower_bound(at_.begin() + static_cast<std::ptrdiff_t>(lo),
                                         at_.begin() + static_cast<std::ptrdiff_t>(hi), a);
        if (at == at_.end() || *at != a) return false;
        next_ = static_cast<size_t>(at - at_.begin()) + 1;
        return true;
    }

private:
    std::vector<uintptr_t> at_;
    size_t next_ = 0;  // behind the rule found last
    bool kept_ = true;
};

bool groups(walk& w, const global_data_record& rec, rule_addresses& rules, expression_fn prepare) {
    for (auto* g = static_cast<const group_record*>(rec.groups); g != nullptr; g = g->next) {
        if (!w.visit(g, sizeof *g)) return false;
        // Listed as a C string.
        if (g->group_name != nullptr && !w.text(g->group_name)) return false;
        for (const group_rule_link* link = g->rule_links; link != nullptr; link = link->next) {
            if (!w.visit(link, sizeof *link)) return false;
            const rule_record* r = link->rule;
            // The walks skip a link without a rule.
            if (r == nullptr || rules.listed(r)) continue;
            if (!w.rule(r, prepare)) return false;
        }
    }
    return true;
}

}  // namespace

bool record(walk& w, const global_data_record& rec, expression_fn prepare) {
    for (const rce_pattern* p = rec.rce_patterns; p != nullptr; p = p->next) {
        if (!w.visit(p, sizeof *p) || !w.expression(p->state, p->compiled, prepare, p)) return false;
    }
    rule_addresses rules;
    for (auto* r = static_cast<const rule_record*>(rec.rules); r != nullptr; r = r->next) {
        if (!w.rule(r, prepare)) return false;
        rules.add(r);
    }
    rules.seal();
    if (!groups(w, rec, rules, prepare)) return false;
    return w.map(rec.func_dict.base, kTextValues) && w.map(rec.black_urls.base, kInt32Values) &&
           w.map(rec.writeloggers.base, kInt32Values) && w.map(rec.group_labels.base, kTextValues) &&
           w.fp_list(*reinterpret_cast<const fp_list_record*>(rec.fp_list), prepare, &rec) &&
           w.rev_set(rec.exclude_files);
}

}  // namespace orvo_image
