// Running stored expressions.
#include "regex_run.h"

#include <pcre.h>

#include <climits>
#include <cstring>

#include "stored_regex.h"

namespace {

// Output vector of every match: PCRE wants a multiple of three.
constexpr int kOvectorSize = 30;

// PCRE 8's study data: its size, flags, 32 bytes of start bits and the
// minimum subject length.
constexpr uint32_t kPcreStudyDataSize = 44;

uint64_t load_u64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t load_u32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bound of every run (one thread per process uses it), and the runs it
// cut.
uint32_t g_match_limit = ORVO_REGEX_MATCH_LIMIT;
uint32_t g_recursion_limit = ORVO_REGEX_RECURSION_LIMIT;
uint64_t g_cut_count = 0;

}  // namespace

int orvo_study_block_usable(const void* study, uint64_t study_size) {
    if (study == nullptr || study_size < STORED_STUDY_HEADER_SIZE + sizeof(uint32_t)) return 0;
    const auto* block = static_cast<const unsigned char*>(study);
    const uint64_t data = load_u64(block + offsetof(stored_study_header, study_data));
    if (data != reinterpret_cast<uintptr_t>(block) + STORED_STUDY_HEADER_SIZE) return 0;
    // PCRE's study data begins with its own size in bytes, and pcre_exec
    // reads all of its fixed fields whatever that size says.
    const uint32_t data_size = load_u32(block + STORED_STUDY_HEADER_SIZE);
    return data_size == study_size - STORED_STUDY_HEADER_SIZE && data_size >= kPcreStudyDataSize ? 1 : 0;
}

void orvo_regex_set_bound(uint32_t match_limit, uint32_t recursion_limit) {
    g_match_limit = match_limit != 0 ? match_limit : ORVO_REGEX_MATCH_LIMIT;
    g_recursion_limit = recursion_limit != 0 && recursion_limit < ORVO_REGEX_RECURSION_LIMIT
                            ? recursion_limit
                            : ORVO_REGEX_RECURSION_LIMIT;
}

void orvo_regex_get_bound(uint32_t* match_limit, uint32_t* recursion_limit) {
    if (match_limit != nullptr) *match_limit = g_match_limit;
    if (recursion_limit != nullptr) *recursion_limit = g_recursion_limit;
}

uint64_t orvo_regex_cut_count(void) { return g_cut_count; }

void orvo_regex_bound_extra(void* extra_block, uint64_t length, regex_anchor anchor) {
    auto* extra = static_cast<pcre_extra*>(extra_block);
    const uint64_t starts = anchor == regex_anchor::anchored ? ORVO_REGEX_ANCHORED_STARTS : 1;
    const uint64_t wide = starts * g_match_limit + (length < INT_MAX ? length : INT_MAX);
    const uint64_t steps = wide < ULONG_MAX ? wide : ULONG_MAX;
    extra->flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra->match_limit = static_cast<unsigned long>(steps);
    // A level of recursion is a step too: more levels than steps bound nothing.
    extra->match_limit_recursion = static_cast<unsigned long>(steps < g_recursion_limit ? steps : g_recursion_limit);
}

int orvo_regex_note_cut(int pcre_result) {
    if (pcre_result != PCRE_ERROR_MATCHLIMIT && pcre_result != PCRE_ERROR_RECURSIONLIMIT) return 0;
    ++g_cut_count;
    return 1;
}

int orvo_regex_run(const void* code, const void* study, uint64_t study_size, const char* subject, uint64_t length,
                   regex_anchor anchor, regex_start start) {
    if (code == nullptr) return 0;
    if (subject == nullptr) {
        subject = "";
        length = 0;
    }
    const int len = length > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);

    // Never the stored header itself: it may hold any flag and any address.
    pcre_extra extra;
    std::memset(&extra, 0, sizeof extra);
    if (orvo_study_block_usable(study, study_size)) {
        extra.flags |= PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<unsigned char*>(static_cast<const unsigned char*>(study)) +
                           STORED_STUDY_HEADER_SIZE;
    }
    orvo_regex_bound_extra(&extra, static_cast<uint64_t>(len), anchor);
    const int options = (start == regex_start::plain ? PCRE_NO_START_OPTIMIZE : 0) |
                        (anchor == regex_anchor::anchored ? PCRE_ANCHORED : 0);
    int ovector[kOvectorSize];
    const int rc = pcre_exec(static_cast<const pcre*>(code), &extra, subject, len, 0, options, ovector, kOvectorSize);
    // 0 is a match whose groups did not all fit the vector: still a match.
    if (rc >= 0) return 1;
    orvo_regex_note_cut(rc);
    return 0;
}
