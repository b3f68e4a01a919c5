// Compiled patterns copied into images.

#include "pcre_store.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "memory_policy.h"

// The stored header stands in for PCRE's own extra-data record, which
// pcre_exec reads; their fields must sit at the same places.
static_assert(sizeof(pcre_extra) == sizeof(stored_study_header), "study header size");
static_assert(offsetof(pcre_extra, flags) == offsetof(stored_study_header, flags), "study header flags");
static_assert(offsetof(pcre_extra, study_data) == offsetof(stored_study_header, study_data),
              "study header data pointer");
static_assert(offsetof(pcre_extra, tables) == offsetof(stored_study_header, tables), "study header tables");
static_assert(offsetof(pcre_extra, executable_jit) == offsetof(stored_study_header, executable_jit),
              "study header jit");
static_assert(PCRE_EXTRA_STUDY_DATA == STORED_STUDY_FLAGS, "study data flag");

// Both sizes are queried before anything is allocated, and `out` is written only after the last
// step that can fail, so an early return has at most the pattern copy to release.
bool store_compiled_pattern(const pcre* code, const pcre_extra* extra, void* region, stored_regex_blocks* out) {
    size_t code_size = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size) != 0 || code_size == 0 ||
        code_size > INT32_MAX)
        return false;
    size_t study_size = 0;
    if (pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size) != 0) return false;
    // A study size without a data pointer would leave the copy below with no source. The bound is
    // lowered by the header size because header and data share one block, whose total must stay
    // within INT32_MAX.
    if (study_size != 0 && (extra == nullptr || extra->study_data == nullptr ||
                            study_size > INT32_MAX - STORED_STUDY_HEADER_SIZE))
        return false;

    const orvo_memory::region_or_heap memory{region};
    void* code_copy = memory.zeroed(code_size);
    if (code_copy == nullptr) return false;
    std::memcpy(code_copy, code, code_size);

    // No study data (pcre_study had nothing to add): no block.
    void* study_copy = nullptr;
    uint64_t block_size = 0;
    if (study_size != 0) {
        block_size = STORED_STUDY_HEADER_SIZE + study_size;
        study_copy = memory.zeroed(block_size);
        if (study_copy == nullptr) {
            memory.release(code_copy);
            return false;
        }
        // The data goes right behind the header, whose fields stay zero until the rebase aims them
        // at this block's own address.
        std::memcpy(static_cast<unsigned char*>(study_copy) + STORED_STUDY_HEADER_SIZE, extra->study_data,
                    study_size);
        stored_study_rebase(study_copy);
    }
    out->code = code_copy;
    out->code_size = code_size;
    out->study = study_copy;
    // This size counts the header as well as PCRE's data, so it is larger than what PCRE reported;
    // it is 0 exactly when `study` is null.
    out->study_size = block_size;
    return true;
}

void rebase_study_copy(void* block) {
    if (block != nullptr) stored_study_rebase(block);
}
