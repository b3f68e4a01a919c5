// Running stored expressions.
#include "regex_run.h"

#include <pcre.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "pcre_header.h"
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

// -- The JIT memo: an open-addressed table keyed by a pattern's address and
// the anchoring of its runs, grown by doubling up to twice its entry bound
// so that a probe stays short.
struct jit_entry {
    const void* code;   // the caller's pattern; null: a free slot
    pcre_extra* extra;  // pcre_study's block with the machine code; null: runs interpreted
    void* copy;         // the anchored copy that extra was made from, or null
    uint64_t bytes;     // machine code and copy
    bool anchored;
};

struct jit_memo {
    bool on = false;
    bool table_failed = false;  // no table or stack could be had: interpreted until the next forget
    jit_entry* table = nullptr;
    uint32_t capacity = 0;  // a power of two, or 0
    uint32_t entries = 0;
    uint64_t bytes = 0;
    uint64_t compiled = 0;
    uint32_t max_entries = ORVO_REGEX_JIT_MAX_ENTRIES;
    uint64_t max_bytes = ORVO_REGEX_JIT_MAX_BYTES;
    pcre_jit_stack* stack = nullptr;
};

jit_memo g_jit;

constexpr uint32_t kFirstCapacity = 64;

uint32_t slot_of(const void* code, bool anchored, uint32_t capacity) {
    const uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(code)) * 2 + (anchored ? 1 : 0)) *
                       0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & (capacity - 1);
}

// The slot holding (code, anchored), or the free slot where it belongs.
jit_entry* probe(jit_entry* table, uint32_t capacity, const void* code, bool anchored) {
    for (uint32_t i = slot_of(code, anchored, capacity);; i = (i + 1) & (capacity - 1)) {
        jit_entry* e = &table[i];
        if (e->code == nullptr || (e->code == code && e->anchored == anchored)) return e;
    }
}

// Room for one more entry under half the table's slots; false when the
// table is at its bound or cannot grow.
bool make_room() {
    if (g_jit.entries >= g_jit.max_entries) return false;
    if (g_jit.capacity != 0 && (g_jit.entries + 1) * 2 <= g_jit.capacity) return true;
    const uint32_t capacity = g_jit.capacity == 0 ? kFirstCapacity : g_jit.capacity * 2;
    auto* table = static_cast<jit_entry*>(calloc(capacity, sizeof(jit_entry)));
    if (table == nullptr) return false;
    for (uint32_t i = 0; i < g_jit.capacity; ++i) {
        const jit_entry& e = g_jit.table[i];
        if (e.code != nullptr) *probe(table, capacity, e.code, e.anchored) = e;
    }
    free(g_jit.table);
    g_jit.table = table;
    g_jit.capacity = capacity;
    return true;
}

uint32_t pattern_options(const void* code) {
    uint32_t options;
    std::memcpy(&options, static_cast<const char*>(code) + offsetof(pcre_compiled_header, options), sizeof options);
    return options;
}

// pcre_exec stops at the first end opcode, so the readers' check of stored
// code (which vouches for the code up to there) passes a pattern whose
// code is an end opcode followed by anything. pcre_study and the JIT
// compiler instead take the code for what pcre_compile always writes: one
// bracket around the whole pattern, its closing opcode followed by the
// end. Only code in that form goes to them; the check has then walked
// every byte they read. A block that PCRE refuses by its magic number or
// mode was run unchecked (it never matches): nothing behind its header,
// not even its size, is to be trusted.
bool whole_pattern_bracketed(const void* code) {
    constexpr uint8_t kOpEnd = 0, kOpAlt = 119, kOpKet = 120, kOpBra = 131;
    pcre_compiled_header h;
    std::memcpy(&h, code, sizeof h);
    if (h.magic_number != ORVO_PCRE_MAGIC || (h.flags & ORVO_PCRE_MODE8) == 0) return false;
    if (h.name_table_offset < sizeof h) return false;
    const uint64_t start = h.name_table_offset + uint64_t{h.name_entry_size} * h.name_count;
    if (start >= h.size) return false;
    const auto* p = static_cast<const uint8_t*>(code) + start;
    const uint64_t length = h.size - start;
    const auto link = [p](uint64_t at) { return uint64_t{p[at + 1]} << 8 | p[at + 2]; };
    if (length < 7 || p[0] != kOpBra) return false;
    uint64_t at = 0;
    for (;;) {
        const uint64_t step = link(at);
        if (step == 0 || step > length - 4 - at) return false;
        at += step;
        if (p[at] == kOpAlt) continue;
        return p[at] == kOpKet && link(at) == at && p[at + 3] == kOpEnd;
    }
}

// The machine code of one pattern for runs anchored or not, or null when
// it runs interpreted. JIT code serves only exec options it supports, and
// PCRE_ANCHORED is not one of them: an anchored run of a pattern that is
// not anchored by itself gets the code of a copy that carries the option
// in its own header, which pcre_exec honours there as at the call.
pcre_extra* compile_jit(const void* code, bool anchored, void** copy, uint64_t* bytes) {
    *copy = nullptr;
    *bytes = 0;
    if (!whole_pattern_bracketed(code)) return nullptr;
    const void* source = code;
    if (anchored) {
        size_t size = 0;
        if (pcre_fullinfo(static_cast<const pcre*>(code), nullptr, PCRE_INFO_SIZE, &size) != 0 ||
            size < sizeof(pcre_compiled_header))
            return nullptr;
        void* c = malloc(size);
        if (c == nullptr) return nullptr;
        std::memcpy(c, code, size);
        const uint32_t options = pattern_options(code) | PCRE_ANCHORED;
        std::memcpy(static_cast<char*>(c) + offsetof(pcre_compiled_header, options), &options, sizeof options);
        *copy = c;
        source = c;
        *bytes = size;
    }
    const char* error = nullptr;
    pcre_extra* extra = pcre_study(static_cast<const pcre*>(source), PCRE_STUDY_JIT_COMPILE, &error);
    int jit = 0;
    size_t jit_size = 0;
    if (extra != nullptr && pcre_fullinfo(static_cast<const pcre*>(source), extra, PCRE_INFO_JIT, &jit) == 0 &&
        jit == 1 && pcre_fullinfo(static_cast<const pcre*>(source), extra, PCRE_INFO_JITSIZE, &jit_size) == 0 &&
        g_jit.bytes + *bytes + jit_size <= g_jit.max_bytes) {
        pcre_assign_jit_stack(extra, nullptr, g_jit.stack);
        *bytes += jit_size;
        return extra;
    }
    if (extra != nullptr) pcre_free_study(extra);
    free(*copy);
    *copy = nullptr;
    *bytes = 0;
    return nullptr;
}

// The memo's entry of (code, anchored), made at its first run; null when
// the run goes to the interpreter unmemoised (the memo is at its bound or
// has no room).
const jit_entry* jit_entry_of(const void* code, bool anchored) {
    if (g_jit.table_failed) return nullptr;
    if (g_jit.capacity != 0) {
        const jit_entry* e = probe(g_jit.table, g_jit.capacity, code, anchored);
        if (e->code != nullptr) return e;
    }
    if (!make_room()) {
        if (g_jit.capacity == 0) g_jit.table_failed = true;
        return nullptr;
    }
    if (g_jit.stack == nullptr) {
        g_jit.stack = pcre_jit_stack_alloc(ORVO_REGEX_JIT_STACK_START, ORVO_REGEX_JIT_STACK_MAX);
        if (g_jit.stack == nullptr) {
            g_jit.table_failed = true;
            return nullptr;
        }
    }
    jit_entry* e = probe(g_jit.table, g_jit.capacity, code, anchored);
    e->code = code;
    e->anchored = anchored;
    e->extra = nullptr;
    e->copy = nullptr;
    e->bytes = 0;
    // A pattern that must start plainly keeps the interpreter, whose
    // start it is known to give. So does one compiled with
    // PCRE_FIRSTLINE: PCRE 8.39's machine code misses matches the
    // interpreter finds for some of them ("(a|b)\1+c?+" on "aaaa").
    if ((pattern_options(code) & (PCRE_NO_START_OPTIMIZE | PCRE_FIRSTLINE)) == 0)
        e->extra = compile_jit(code, anchored, &e->copy, &e->bytes);
    ++g_jit.entries;
    g_jit.bytes += e->bytes;
    if (e->extra != nullptr) ++g_jit.compiled;
    return e;
}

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
    if (pcre_result != PCRE_ERROR_MATCHLIMIT && pcre_result != PCRE_ERROR_RECURSIONLIMIT &&
        pcre_result != PCRE_ERROR_JIT_STACKLIMIT)
        return 0;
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
    int ovector[kOvectorSize];

    if (g_jit.on && start == regex_start::as_compiled) {
        // A pattern anchored by itself runs the same either way: one entry.
        const bool anchored =
            anchor == regex_anchor::anchored && (pattern_options(code) & PCRE_ANCHORED) == 0;
        const jit_entry* e = jit_entry_of(code, anchored);
        if (e != nullptr && e->extra != nullptr) {
            pcre_extra extra = *e->extra;
            orvo_regex_bound_extra(&extra, static_cast<uint64_t>(len), anchor);
            // The machine code takes its step limit in 32 bits.
            extra.match_limit = extra.match_limit / ORVO_REGEX_JIT_STEP_SHARE + 1;
            if (extra.match_limit > UINT32_MAX - 1) extra.match_limit = UINT32_MAX - 1;
            const void* run = e->copy != nullptr ? e->copy : code;
            const int rc = pcre_exec(static_cast<const pcre*>(run), &extra, subject, len, 0, 0, ovector, kOvectorSize);
            if (rc >= 0) return 1;
            orvo_regex_note_cut(rc);
            return 0;
        }
    }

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
    const int rc = pcre_exec(static_cast<const pcre*>(code), &extra, subject, len, 0, options, ovector, kOvectorSize);
    // 0 is a match whose groups did not all fit the vector: still a match.
    if (rc >= 0) return 1;
    orvo_regex_note_cut(rc);
    return 0;
}

void orvo_regex_jit_forget(void) {
    for (uint32_t i = 0; i < g_jit.capacity; ++i) {
        jit_entry& e = g_jit.table[i];
        if (e.extra != nullptr) pcre_free_study(e.extra);
        free(e.copy);
    }
    free(g_jit.table);
    g_jit.table = nullptr;
    g_jit.capacity = 0;
    g_jit.entries = 0;
    g_jit.bytes = 0;
    g_jit.compiled = 0;
    g_jit.table_failed = false;
}

int orvo_regex_set_jit(int on) {
    int available = 0;
    if (on != 0 && pcre_config(PCRE_CONFIG_JIT, &available) == 0 && available == 1) {
        g_jit.on = true;
        return 1;
    }
    g_jit.on = false;
    orvo_regex_jit_forget();
    if (g_jit.stack != nullptr) pcre_jit_stack_free(g_jit.stack);
    g_jit.stack = nullptr;
    return 0;
}

int orvo_regex_jit_on(void) { return g_jit.on ? 1 : 0; }

void orvo_regex_jit_set_bound(uint32_t max_entries, uint64_t max_bytes) {
    g_jit.max_entries = max_entries != 0 ? max_entries : ORVO_REGEX_JIT_MAX_ENTRIES;
    g_jit.max_bytes = max_bytes != 0 ? max_bytes : ORVO_REGEX_JIT_MAX_BYTES;
}

regex_jit_usage orvo_regex_jit_usage(void) {
    return {g_jit.compiled, g_jit.bytes, g_jit.entries - g_jit.compiled};
}
