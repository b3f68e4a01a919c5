// Checking a loaded image before use, and preparing its stored expressions.
//
// An image is a file from outside this library, and a dumpfile carries no
// checksum at all, so nothing that the runtime follows is taken on trust:
// every record, list link and expression block that the loader walks must
// lie inside the region, and every list must end. The same walk prepares
// the expressions, so a load reads each of their pages once.
//
// Preparing writes as little as it can. A dumpfile is mapped privately and
// shared page by page with every other worker that mapped it until one of
// them writes to a page, even when the write leaves the bytes as they were.
// PCRE's byte-order call stores the table pointer in every pattern it is
// given, so it is called only for patterns in which it would change a byte.
#include <pcre.h>
#include <string.h>

#include "pcre_header.h"
#include "unaligned.h"
#include "loading_internal.h"
#include "regex_run.h"
#include "rce_pattern.h"
#include "region.h"
#include "region_alloc.h"
#include "rule.h"
#include "stored_regex.h"

namespace {

// The region's bytes and a budget for the walk. In a sound image every
// record and list array that the walk visits is a block of its own, so the
// walk cannot visit more bytes than the region holds; twice that ends any
// cycle of links without refusing a sound image.
class image_walk {
public:
    image_walk(const void* base, uint64_t size)
        : begin_(reinterpret_cast<uintptr_t>(base)), size_(size), budget_(2 * size) {}

    // size bytes at p lie inside the region.
    bool holds(const void* p, uint64_t size) const {
        const uintptr_t at = reinterpret_cast<uintptr_t>(p);
        return at >= begin_ && size <= size_ && at - begin_ <= size_ - size;
    }

    // A record or list array about to be visited: inside, and within budget.
    bool visit(const void* p, uint64_t size) {
        if (!holds(p, size) || size > budget_) return false;
        budget_ -= size;
        return true;
    }

private:
    uintptr_t begin_;
    uint64_t size_;
    uint64_t budget_;
};

// A usable expression's blocks: the whole pattern, with room for PCRE's
// header, inside the region, and a study block (if any) inside it too.
// The study block may be of any form: the one this tool writes, or a plain
// copy of the start of what pcre_study returned, which holds an address of
// the building process. Only a block in the tool's form (the check of the
// expression runner) is handed to PCRE, here and when matching; any other
// is never followed, so the expression runs without study data, with the
// same results.
bool blocks_usable(const image_walk& walk, void* code, uint64_t code_size, void* study, uint64_t study_size) {
    if (code == nullptr || code_size < sizeof(pcre_compiled_header) || !walk.holds(code, code_size)) return false;
    return study == nullptr || walk.holds(study, study_size);
}

// A block PCRE may be handed as extra data: the runner's form, and only the
// study-data flag set.
bool study_in_tool_form(void* study, uint64_t study_size) {
    return orvo_study_block_usable(study, study_size) &&
           orvo_load<uint64_t>(static_cast<const unsigned char*>(study) + offsetof(stored_study_header, flags)) ==
               STORED_STUDY_FLAGS;
}

// One stored expression, looked at only when its state says it is usable:
// its blocks must lie inside the region, and it is prepared as PCRE would
// prepare it.
bool expression(const image_walk& walk, int32_t state, void* code, uint64_t code_size, void* study,
                uint64_t study_size) {
    if (state <= 0) return true;
    if (!blocks_usable(walk, code, code_size, study, study_size)) return false;
    _orvo_prepare_stored(code, study, study_size);
    return true;
}

bool stored(const image_walk& walk, const stored_regex& re) {
    return expression(walk, re.state, re.blocks.code, re.blocks.code_size, re.blocks.study, re.blocks.study_size);
}

bool check(const image_walk& walk, const pattern_check& c) {
    return c.kind != PATTERN_KIND_REGEX || stored(walk, c.re);
}

// Every fp record of every list of an fp list record.
bool fp_records(image_walk& walk, const fp_list_record& list) {
    if (list.rule_count < 0) return false;
    if (list.rule_count == 0) return true;
    if (!walk.visit(list.record_lists, static_cast<uint64_t>(list.rule_count) * FP_LIST_ENTRY_SIZE)) return false;
    for (int32_t slot = 0; slot < list.rule_count; ++slot) {
        for (rule_record* fp = fp_list_head(&list, slot); fp != nullptr; fp = fp->next) {
            if (!walk.visit(fp, sizeof *fp) || !stored(walk, fp->detection_re)) return false;
        }
    }
    return true;
}

bool rule(image_walk& walk, const rule_record& r) {
    return stored(walk, r.detection_re) && check(walk, r.check_buf) && check(walk, r.file_op_name) &&
           check(walk, r.file_op_content) &&
           (r.script_ext_kind != PATTERN_KIND_REGEX || stored(walk, r.script_ext_re)) &&
           fp_records(walk, r.fp_list);
}

// Checks and prepares every stored expression of the record: the RCE
// patterns, each rule's detection, checks, script extension and own fp
// records, and the record's fp records. False when anything the walk
// follows leaves the region.
bool walk_record(image_walk& walk, const global_data_record& record) {
    for (rce_pattern* p = record.rce_patterns; p != nullptr; p = p->next) {
        if (!walk.visit(p, sizeof *p) ||
            !expression(walk, p->state, p->compiled.code, p->compiled.code_size, p->compiled.study,
                        p->compiled.study_size))
            return false;
    }
    for (auto* r = static_cast<rule_record*>(record.rules); r != nullptr; r = r->next) {
        if (!walk.visit(r, sizeof *r) || !rule(walk, *r)) return false;
    }
    return fp_records(walk, *reinterpret_cast<const fp_list_record*>(record.fp_list));
}

// Whether PCRE's byte-order call would change a byte of the pattern. In
// host order it only stores the table pointer (null: its built-in tables),
// so a pattern whose pointer is null already stays as it is; a pattern that
// is neither in host nor in reversed order is refused by PCRE without a
// write.
bool byte_order_call_changes(const void* code) {
    if (code == nullptr) return false;
    const auto* header = static_cast<const unsigned char*>(code);
    const uint32_t magic = orvo_load<uint32_t>(header);
    if (magic == ORVO_PCRE_MAGIC) return orvo_load<uint64_t>(header + offsetof(pcre_compiled_header, tables)) != 0;
    return magic == ORVO_PCRE_MAGIC_REVERSED;
}

// The region of an image, when its header is that of an initialised
// region; both image readers have checked that its size is the size of the
// memory it lies in.
bool region_of(const void* image, brp_region_header* h) {
    if (image == nullptr) return false;
    memcpy(h, image, sizeof *h);
    return h->init_mark == BRP_INIT_MARK && h->alloc_alg == BRP_ALG_SBRK && h->region_size >= sizeof *h;
}

}  // namespace

extern "C" {

global_data_record* _orvo_prepared_root(void* image) {
    brp_region_header h;
    if (!region_of(image, &h)) return nullptr;
    image_walk walk(image, h.region_size);
    if (h.pointers_table == nullptr || h.pointers_table_slots == 0 || !walk.holds(h.pointers_table, 8))
        return nullptr;
    auto* record = static_cast<global_data_record*>(brp_get_pointer_with_number(image, 0));
    if (record == nullptr || !walk.holds(record, sizeof *record)) return nullptr;
    // A walk that stops at a fault may have prepared some expressions of an
    // image that is then released unused: no harm.
    return walk_record(walk, *record) ? record : nullptr;
}

int _orvo_prepare_stored(void* code, void* study, uint64_t study_size) {
    // The study block's form matters only to a PCRE call: a pattern that
    // needs none (every pattern this tool writes) is prepared without
    // reading its study block, whose page the first match reads anyway.
    if (!byte_order_call_changes(code)) return 0;
    return _orvo_prepare_compiled(code, study_in_tool_form(study, study_size) ? study : nullptr);
}

int _orvo_prepare_compiled(void* code, void* study) {
    if (!byte_order_call_changes(code)) return 0;
    pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(study), nullptr);
    return 1;
}

}  // extern "C"
