// Checking a loaded image before use, and preparing its stored expressions.
//
// An image is a file from outside this library, and a dumpfile carries no
// checksum at all, so nothing that the runtime follows is taken on trust:
// every record, list link, map, set, text and expression block that the
// chain follows must lie inside the region, and every list must end
// (image_bounds.h, the walk the script images' check uses too). The same
// walk prepares the expressions, so a load reads each of their pages once.
//
// Preparing writes as little as it can. A dumpfile is mapped privately and
// shared page by page with every other worker that mapped it until one of
// them writes to a page, even when the write leaves the bytes as they were.
// PCRE's byte-order call stores the table pointer in every pattern it is
// given, so it is called only for patterns in which it would change a byte.
#include <pcre.h>
#include <string.h>

#include "image_bounds.h"
#include "pcre_header.h"
#include "unaligned.h"
#include "rule_set/rule_set_internal.h"
#include "regex_run.h"
#include "rce_pattern.h"
#include "region.h"
#include "region_alloc.h"
#include "rule.h"
#include "stored_regex.h"

namespace {

// A block PCRE may be handed as extra data: the runner's form, and only the
// study-data flag set.
bool study_in_tool_form(void* study, uint64_t study_size) {
    return orvo_study_block_usable(study, study_size) &&
           orvo_load<uint64_t>(static_cast<const unsigned char*>(study) + offsetof(stored_study_header, flags)) ==
               STORED_STUDY_FLAGS;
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

// Calls of PCRE's byte-order call, which write into an image, made by
// this thread: a script image may be read on the call path.
thread_local uint64_t g_prepare_writes = 0;

}  // namespace

global_data_record* orvo::prepared_root(void* image) {
    const auto walk_record = [](void* im) -> void* {
        orvo_image::span bounds{};
        void* root = nullptr;
        if (!orvo_image::region_root(im, &bounds, &root)) return nullptr;
        auto* record = static_cast<global_data_record*>(root);
        orvo_image::walk walk(bounds);
        if (record == nullptr || !walk.visit(record, sizeof *record)) return nullptr;
        // The loader writes its whitelist map there once the walk is done.
        walk.forbid(&record->rules_whitelist, sizeof record->rules_whitelist);
        // A walk that stops at a fault may have prepared some expressions
        // of an image that is then released unused: no harm.
        return orvo_image::record(walk, *record, orvo::stored_expression_usable) ? record : nullptr;
    };
    return static_cast<global_data_record*>(orvo::walk_until_settled(walk_record, image));
}

void* orvo::walk_until_settled(void* (*walk)(void*), void* image) {
    const uint64_t before = g_prepare_writes;
    void* root = walk(image);
    if (root == nullptr || g_prepare_writes == before) return root;
    const uint64_t after = g_prepare_writes;
    root = walk(image);
    return g_prepare_writes == after ? root : nullptr;
}

int orvo::prepare_stored(void* code, void* study, uint64_t study_size) {
    // The study block's form matters only to a PCRE call: a pattern that
    // needs none (every pattern this tool writes) is prepared without
    // reading its study block, whose page the first match reads anyway.
    if (!byte_order_call_changes(code)) return 0;
    return orvo::prepare_compiled(code, study_in_tool_form(study, study_size) ? study : nullptr);
}

int orvo::prepare_plain_start(void* code) {
    auto* header = static_cast<unsigned char*>(code);
    const size_t at = offsetof(pcre_compiled_header, options);
    const uint32_t options = orvo_load<uint32_t>(header + at);
    if ((options & PCRE_NO_START_OPTIMIZE) != 0) return 0;
    const uint32_t marked = options | PCRE_NO_START_OPTIMIZE;
    memcpy(header + at, &marked, sizeof marked);
    ++g_prepare_writes;
    return 1;
}

int orvo::prepare_compiled(void* code, void* study) {
    if (!byte_order_call_changes(code)) return 0;
    pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), static_cast<pcre_extra*>(study), nullptr);
    ++g_prepare_writes;
    return 1;
}
