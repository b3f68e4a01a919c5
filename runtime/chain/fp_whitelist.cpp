// The two exemptions a matching rule can meet: the rules whitelist of the
// current script (or the default entry), and the false-positive records of
// the script's fp list.
#include <stdlib.h>
#include <string.h>

#include "capture/capture_internal.h"
#include "chain/chain_internal.h"
#include "rule_set/rule_set_internal.h"
#include "regex_run.h"
#include "whitelist/whitelist_internal.h"

namespace {

// Looked up with sizeof minus 1, so the key is the three asterisks without their terminator.
constexpr char kFpWildcard[] = "***";

// The index counts ids, not bytes. The copy is needed because version 4 ids start at byte 1 of an
// entry and so may be unaligned.
uint32_t id_at(const unsigned char* ids, uint32_t i) {
    uint32_t id;
    memcpy(&id, ids + 4 * static_cast<size_t>(i), sizeof id);
    return id;
}

// The key among count ids sorted by orvo_wl_item_comp.
bool listed(const unsigned char* ids, uint32_t count, uint32_t key) {
    return count > 0 && bsearch(&key, ids, count, sizeof(uint32_t), orvo_wl_item_comp) != nullptr;
}

// The slot of the key in the list's names whose record list can be read.
int slot_of(const fp_list_record* list, const char* key, uint64_t length) {
    // The cast below would wrap: a length of 4294967299 would be looked up as 3.
    if (length > UINT32_MAX) return -1;
    const int slot = orvo_rev_ordered_find_partial(&list->keys, key, static_cast<uint32_t>(length));
    return slot >= 0 && slot < list->rule_count ? slot : -1;
}

// The subject's first byte decides, whatever length the caller passed.
bool subject_empty(const char* subject) { return subject == nullptr || subject[0] == '\0'; }

bool regex_record_matches(const rule_record* fp, const char* subject, uint64_t length) {
    return fp->detection_state > 0 &&
           orvo_regex_run(fp->detection_code, fp->detection_study, fp->detection_study_size, subject, length,
                          regex_anchor::anchored) == 1;
}

// Only the first character decides; such a record tests for emptiness and its expression is never
// run.
bool only_empty_subject(const rule_record* fp) { return fp->detection != nullptr && fp->detection[0] == 'A'; }

}  // namespace

int32_t orvo_is_file_white_listed(int32_t rule_id) {
    const uint32_t key = static_cast<uint32_t>(rule_id);
    const uint32_t version = orvo::wl_api_version();
    const auto* entry = static_cast<const unsigned char*>(orvo::cur_whitelist_entry());
    const auto* fallback = static_cast<const unsigned char*>(orvo::wl_default_entry());
    if (version == ORVO_WL_API_V3) {
        if (entry != nullptr && (id_at(entry, 0) == 0 || listed(entry, ORVO_WL_V3_ID_SLOTS, key))) return 1;
        if (fallback != nullptr && listed(fallback, ORVO_WL_V3_ID_SLOTS, key)) return 1;
    } else if (version == ORVO_WL_API_V4) {
        // A count byte, then that many ids.
        if (entry != nullptr && entry[0] != 0 && (id_at(entry + 1, 0) == 0 || listed(entry + 1, entry[0], key)))
            return 1;
        if (fallback != nullptr && fallback[0] != 0 && listed(fallback + 1, fallback[0], key)) return 1;
    }
    return 0;
}

int32_t orvo_check_fp_inner(const char* subject, uint64_t length, int32_t wildcard, const fp_list_record* list,
                            const char* script, uint64_t script_len) {
    if (list == nullptr || list->rule_count <= 0 || list->record_lists == nullptr) return 0;
    const int own = slot_of(list, script, script_len);
    const rule_record* head = own >= 0 ? fp_list_head(list, own) : nullptr;
    if (head != nullptr) {
        // The script's own records decide alone.
        for (const rule_record* fp = head; fp != nullptr; fp = fp->next) {
            if (only_empty_subject(fp) ? subject_empty(subject) : regex_record_matches(fp, subject, length))
                return 1;
        }
        return 0;
    }
    if (wildcard == 0) return 0;
    const int any = slot_of(list, kFpWildcard, sizeof kFpWildcard - 1);
    if (any < 0) return 0;
    for (const rule_record* fp = fp_list_head(list, any); fp != nullptr; fp = fp->next) {
        if (!only_empty_subject(fp) && regex_record_matches(fp, subject, length)) return 1;
    }
    return 0;
}

int32_t orvo_check_fp(const char* subject, uint64_t length, int32_t wildcard) {
    return orvo_check_fp_inner(subject, length, wildcard, orvo::fp_list_view(), orvo_get_cur_php_fname(),
                               orvo::cur_php_fname_len());
}
