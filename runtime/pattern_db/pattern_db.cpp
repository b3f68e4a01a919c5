// The checks of the pattern database: a call's inputs are scanned with the
// function record's Hyperscan databases into a per-call flag vector on the
// stack, a few fixed tests set or clear further bits, exclusion records
// clear bits, and the first rule whose mask is all set matches. Every
// offset followed here was checked when the file was loaded.
#include <hs/hs.h>
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "capture/capture_internal.h"
#include "call/call_internal.h"
#include "check_result.h"
#include "counters/counters_internal.h"
#include "pattern_db/pattern_db_internal.h"
#include "regex_run.h"
#include "script_rules/script_rules_internal.h"
#include "unaligned.h"

namespace {

// Counter keys of the checks: the request start, and 400 plus the class
// letter of the function.
constexpr uint32_t kRinitCounter = 301;
constexpr int32_t kLetterCounterBase = 400;
// Parameters and scripts this short are not scanned against the exclude
// and domain databases.
constexpr int32_t kShortInput = 4;

bool empty(uint64_t offset) { return offset == 0 || offset == PD_EMPTY_ALL_ONES; }

const pd_header* header() { return reinterpret_cast<const pd_header*>(orvo::g_rules->pd.base); }

uint64_t field(const void* record, size_t offset) {
    return orvo_load_u64(static_cast<const unsigned char*>(record) + offset);
}

int32_t field_i32(const void* record, size_t offset) {
    int32_t v;
    memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

uint32_t field_u32(const void* record, size_t offset) {
    uint32_t v;
    memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
    return v;
}

uint64_t function_flags(const void* function) { return field(function, offsetof(pd_function, flags)); }

uint8_t function_letter(const void* function) {
    return static_cast<const unsigned char*>(function)[offsetof(pd_function, letter)];
}

const char* function_name(const void* function) {
    return reinterpret_cast<const char*>(orvo_pd_database_ptr(field(function, offsetof(pd_function, name))));
}

// A record handed in by the caller must be one inside the loaded file.
bool loaded_record(const void* function) {
    const auto* p = static_cast<const unsigned char*>(function);
    const orvo_pd_state& g = orvo::g_rules->pd;
    return g.base != nullptr && p != nullptr && p >= g.base && static_cast<uint64_t>(p - g.base) < g.size &&
           g.size - static_cast<uint64_t>(p - g.base) >= sizeof(pd_function);
}

void set_bit(uint64_t* vector, uint64_t bit) {
    if (bit < static_cast<uint64_t>(orvo::g_rules->pd.words) * 64) vector[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool bit_set(const uint64_t* vector, uint64_t bit) {
    return bit < static_cast<uint64_t>(orvo::g_rules->pd.words) * 64 && (vector[bit / 64] >> (bit % 64) & 1u) != 0;
}

void clear_bit(uint64_t* vector, uint64_t bit) {
    if (bit < static_cast<uint64_t>(orvo::g_rules->pd.words) * 64) vector[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

// Every bit of the N mask words at `mask` is set in the vector.
bool mask_set(const unsigned char* mask, const uint64_t* vector) {
    for (int32_t w = 0; w < orvo::g_rules->pd.words; ++w) {
        const uint64_t m = orvo_load_u64(mask + static_cast<size_t>(w) * 8);
        if ((vector[w] & m) != m) return false;
    }
    return true;
}

// The confirmation entry of a match id from the base up, or null; its
// index in *index.
const unsigned char* confirmation(unsigned int id, uint64_t* index) {
    const orvo_pd_state& g = orvo::g_rules->pd;
    *index = uint64_t{id} - g.confirm_base;
    if (*index >= g.confirm_count) return nullptr;
    return orvo_pd_database_ptr(field(orvo_pd_database_ptr(header()->confirm_table), *index * 8));
}

bool memo_bit(const uint64_t* words, uint64_t i) { return (words[i / 64] >> (i % 64) & 1u) != 0; }

// The entry's pattern matches the whole scanned text from its start. The
// producer's study block holds addresses of its own process, so it is
// never used: studying only speeds a match up. The answer cannot change
// within one scan, so Hyperscan's further reports of the same entry take
// it from the memo instead of running the pattern again.
bool confirmed(const unsigned char* entry, uint64_t index, orvo_pd_scan_context* ctx) {
    const orvo_pd_state& g = orvo::g_rules->pd;
    const char* code = reinterpret_cast<const char*>(entry + sizeof(pd_confirmation));
    if (g.confirm_memo == nullptr)
        return orvo_regex_run(code, nullptr, 0, ctx->data, ctx->length, regex_anchor::anchored, regex_start::plain) ==
               1;
    uint64_t* tried = g.confirm_memo + g.confirm_words;
    uint64_t* answers = tried + g.confirm_words;
    if (memo_bit(tried, index)) return memo_bit(answers, index);
    const regex_start start = memo_bit(g.confirm_memo, index) ? regex_start::plain : regex_start::as_compiled;
    const bool yes = orvo_regex_run(code, nullptr, 0, ctx->data, ctx->length, regex_anchor::anchored, start) == 1;
    const uint64_t word = index / 64, bit = uint64_t{1} << (index % 64);
    if (tried[word] == 0 && ctx->touched_count <= sizeof ctx->touched / sizeof ctx->touched[0]) {
        if (ctx->touched_count < sizeof ctx->touched / sizeof ctx->touched[0])
            ctx->touched[ctx->touched_count] = static_cast<uint32_t>(word);
        ++ctx->touched_count;  // one past the array: clear every word
    }
    tried[word] |= bit;
    if (yes) answers[word] |= bit;
    return yes;
}

// Forgets the answers of one scan.
void forget_scan(orvo_pd_scan_context* ctx) {
    const orvo_pd_state& g = orvo::g_rules->pd;
    if (g.confirm_memo == nullptr || ctx->touched_count == 0) return;
    uint64_t* tried = g.confirm_memo + g.confirm_words;
    uint64_t* answers = tried + g.confirm_words;
    if (ctx->touched_count > sizeof ctx->touched / sizeof ctx->touched[0]) {
        memset(tried, 0, 2 * g.confirm_words * sizeof(uint64_t));
        return;
    }
    for (uint32_t i = 0; i < ctx->touched_count; ++i) {
        tried[ctx->touched[i]] = 0;
        answers[ctx->touched[i]] = 0;
    }
}

// A hit that counts: below the base, or confirmed.
bool counts(unsigned int id, orvo_pd_scan_context* ctx) {
    if (id < orvo::g_rules->pd.confirm_base) return true;
    uint64_t index = 0;
    const unsigned char* entry = confirmation(id, &index);
    return entry != nullptr && confirmed(entry, index, ctx);
}

bool group_applies(uint64_t group_offset, int32_t group_id) {
    const unsigned char* group = orvo_pd_database_ptr(group_offset);
    if (group == nullptr) return false;
    // The application identifier is always 0 here, so it never restricts.
    return (group_id != 0 && field_u32(group, offsetof(pd_group, group_id)) == static_cast<uint32_t>(group_id)) ||
           field_i32(group, offsetof(pd_group, enabled)) != 0;
}

// Scans each parameter (longer than min_length) until a scan ends early.
void scan_params(const orvo_call& call, uint64_t database, orvo_pd_match_fn callback, uint64_t* vector,
                 int32_t min_length) {
    const int32_t count = call.param_count();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t length = call.param_len(i);
        if (length <= min_length) continue;
        if (orvo::match_scan(database, call.param(i), static_cast<uint64_t>(length), callback, vector) != 0) return;
    }
}

void scan_domains(const orvo_call& call, uint64_t database, uint64_t* vector) {
    orvo_each_param_domain(call, [&](const char* domain) {
        return orvo::match_scan(database, domain, strlen(domain), orvo::match_set_index_domain_blak_list_args, vector) != 0;
    });
}

// Fills the result for a matched pd rule.
void fill_found(orvo_check_result* result, const pd_rule* rule) {
    const uint64_t word0 = field(rule, sizeof(pd_rule));
    orvo::verdict_found(result, field_i32(rule, offsetof(pd_rule, id)), field_u32(rule, offsetof(pd_rule, action)),
                        (word0 & PD_RULE_BLOCK_KIND2) != 0 ? 1 : 0,
                        reinterpret_cast<const char*>(orvo_pd_database_ptr(field(rule, offsetof(pd_rule, description)))));
}

}  // namespace

const unsigned char* orvo_pd_database_ptr(uint64_t offset) {
    if (orvo::g_rules->pd.base == nullptr || empty(offset)) return nullptr;
    return orvo::g_rules->pd.base + offset;
}

int orvo_pd_database_is_args_requirde(const void* function) {
    return function != nullptr && (function_flags(function) & PD_FUNC_NEEDS_ARGS) != 0 ? 1 : 0;
}

int orvo_pd_database_is_write_log(const void* function) {
    return function != nullptr && (function_flags(function) & PD_FUNC_WRITE_LOG) != 0 ? 1 : 0;
}

int orvo_pd_database_is_db_func(const void* function) {
    return function != nullptr && (function_flags(function) & PD_FUNC_DB_FUNC) != 0 ? 1 : 0;
}

void orvo_pd_database_make_info(const void* function, char* out) {
    if (function == nullptr || out == nullptr) return;
    out[0] = static_cast<char>(function_letter(function));
    out[1] = function_flags(function) != 0 ? 'd' : '0';
    out[2] = static_cast<char>(16 * (3 + orvo_pd_database_is_args_requirde(function) +
                                     orvo_pd_database_is_write_log(function)));
}

int orvo::match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
    auto* ctx = static_cast<orvo_pd_scan_context*>(context);
    if (id < orvo::g_rules->pd.confirm_base) {
        set_bit(ctx->vector, id);
        return 0;
    }
    uint64_t index = 0;
    const unsigned char* entry = confirmation(id, &index);
    if (entry == nullptr) return 0;
    const uint64_t bit = static_cast<uint64_t>(field_i32(entry, offsetof(pd_confirmation, bit)));
    // A bit already set stays set whatever the pattern says.
    if (bit_set(ctx->vector, bit)) return 0;
    if (confirmed(entry, index, ctx)) set_bit(ctx->vector, bit);
    return 0;
}

int orvo::match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                            void* context) {
    auto* ctx = static_cast<orvo_pd_scan_context*>(context);
    if (!counts(id, ctx)) return 0;
    ctx->vector[0] |= PD_BIT_EXCLUDE_ARG_HIT;
    ctx->vector[0] &= ~PD_BIT_EXCLUDE_ARG_MISS;
    return 1;
}

int orvo::match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                              void* context) {
    auto* ctx = static_cast<orvo_pd_scan_context*>(context);
    if (counts(id, ctx)) ctx->vector[0] &= ~PD_BIT_EXCLUDE_SCRIPT_MISS;
    return 0;
}

int orvo::match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                                void* context) {
    auto* ctx = static_cast<orvo_pd_scan_context*>(context);
    if (!counts(id, ctx)) return 0;
    ctx->vector[0] |= PD_BIT_DOMAIN_HIT;
    return 1;
}

int orvo::match_scan(uint64_t database, const char* data, uint64_t length, orvo_pd_match_fn callback, uint64_t* vector) {
    const unsigned char* db = orvo_pd_database_ptr(database);
    if (db == nullptr) return -1;
    if (data == nullptr) {
        data = "";
        length = 0;
    }
    // hs_scan takes an unsigned int length; nothing captured comes near it.
    if (length > UINT_MAX) length = UINT_MAX;
    orvo_pd_scan_context ctx = {vector, data, length, 0, {}};
    const int rc = hs_scan(reinterpret_cast<const hs_database_t*>(db), data, static_cast<unsigned int>(length), 0,
                           static_cast<hs_scratch_t*>(orvo::g_rules->pd.scratch), callback, &ctx);
    forget_scan(&ctx);
    return rc;
}

// Hands a rule the loop below tried to the trace callback; the request
// start's record has no function name to report.
static void trace_rule(const void* function, const unsigned char* r, int32_t step) {
    const unsigned char* group = orvo_pd_database_ptr(field(r, offsetof(pd_rule, group)));
    const bool request = function == orvo_pd_database_ptr(header()->rinit_function);
    orvo::trace_emit(field_i32(r, offsetof(pd_rule, id)), ORVO_TRACE_PATTERN_DB, step,
                     group != nullptr ? static_cast<int32_t>(field_u32(group, offsetof(pd_group, group_id))) : 0,
                     request ? nullptr : function_name(function),
                     reinterpret_cast<const char*>(orvo_pd_database_ptr(field(r, offsetof(pd_rule, description)))));
}

namespace {

// The test of one rule against the final vector: the step that decided.
// Group and level first, then the mask, then the whitelist.
[[gnu::always_inline]] inline int32_t rule_step(const unsigned char* r, const uint64_t* vector, int32_t min_level,
                                                int32_t group_id) {
    if (!group_applies(field(r, offsetof(pd_rule, group)), group_id) ||
        field_i32(r, offsetof(pd_rule, level)) < min_level)
        return ORVO_TRACE_STEP_GROUP_FILTERED;
    if (!mask_set(r + sizeof(pd_rule), vector)) return ORVO_TRACE_STEP_MASK;
    if (orvo_is_file_white_listed(field_i32(r, offsetof(pd_rule, id))) != 0) return ORVO_TRACE_STEP_WHITELIST;
    return ORVO_TRACE_STEP_MATCHED;
}

// Lists of the index one check merges at most; a vector that sets more
// anchors than this walks every rule instead.
constexpr size_t kMaxCandidateLists = 128;

// One list of rule positions being merged: [at, end) of the positions.
struct candidate_list {
    uint32_t at;
    uint32_t end;
};

// The rules of the index that can match, tried in rule order: those whose
// anchor is set in the vector and those without one. A rule left out has
// an anchor that is not set, so its mask fails and the plain walk would
// have passed over it whatever its group, level or whitelist entry (none
// of which has a side effect before the mask passed). False, before any
// rule was tried, when the candidates need more lists than the bound.
bool indexed_walk(const orvo_pd_function_index& ix, const uint64_t* vector, int32_t min_level, int32_t group_id,
                  const pd_rule** found) {
    candidate_list lists[kMaxCandidateLists];
    size_t n = 0;
    const uint32_t* positions = ix.positions;
    if (ix.always_start < ix.always_end) lists[n++] = {ix.always_start, ix.always_end};
    for (int32_t w = 0; w < orvo::g_rules->pd.words; ++w) {
        for (uint64_t bits = vector[w] & ix.anchors[w]; bits != 0; bits &= bits - 1) {
            if (n == kMaxCandidateLists) return false;
            const uint64_t below = (bits & (0 - bits)) - 1;
            const uint32_t rank = ix.prefix[w] + static_cast<uint32_t>(__builtin_popcountll(ix.anchors[w] & below));
            // Every anchored bit has a rule; an empty list would break the heap.
            if (ix.starts[rank] < ix.starts[rank + 1]) lists[n++] = {ix.starts[rank], ix.starts[rank + 1]};
        }
    }
    // A min-heap on each list's next position; the lists are disjoint.
    auto later = [positions](const candidate_list& a, const candidate_list& b) {
        return positions[a.at] > positions[b.at];
    };
    std::make_heap(lists, lists + n, later);
    const unsigned char* base = orvo::g_rules->pd.base;
    const unsigned char* entries = base + ix.rule_entries;
    *found = nullptr;
    while (n > 0) {
        std::pop_heap(lists, lists + n, later);
        candidate_list next = lists[n - 1];
        // The list with the lowest position runs on until another list's
        // next rule comes first.
        const uint32_t bound = n > 1 ? positions[lists[0].at] : UINT32_MAX;
        for (; next.at < next.end && positions[next.at] < bound; ++next.at) {
            const uint64_t offset = orvo_load_u64(entries + uint64_t{positions[next.at]} * 8);
            if (empty(offset)) continue;
            const unsigned char* r = base + offset;
            // The mask first: most candidates fail there, and it reads the
            // rule alone (the group test follows an offset). Both are pure.
            if (mask_set(r + sizeof(pd_rule), vector) &&
                rule_step(r, vector, min_level, group_id) == ORVO_TRACE_STEP_MATCHED) {
                *found = reinterpret_cast<const pd_rule*>(r);
                return true;
            }
        }
        if (next.at == next.end) {
            --n;
        } else {
            lists[n - 1] = next;
            std::push_heap(lists, lists + n, later);
        }
    }
    return true;
}

}  // namespace

const pd_rule* orvo::match_rules(const void* function, const orvo_call& call, int32_t min_level, int32_t group_id,
                                 uint64_t* word0) {
    if (!loaded_record(function)) return nullptr;
    const orvo_pd_state& g = orvo::g_rules->pd;
    uint64_t vector[PD_MAX_WORDS];
    const size_t bytes = static_cast<size_t>(g.words) * 8;
    if (const unsigned char* init = orvo_pd_database_ptr(header()->initial_vector))
        memcpy(vector, init, bytes);
    else
        memset(vector, 0, bytes);
    const uint64_t flags = function_flags(function);
    vector[0] |= flags & PD_FUNC_COPIED_BITS;

    const uint64_t exclude_db = header()->exclude_db;
    const int32_t count = call.param_count();
    const uint64_t script_len = call.script_len;
    const char* script = call.script;
    if ((flags & PD_FUNC_SCAN_HISTORY) != 0)
        orvo::match_scan(field(function, offsetof(pd_function, history_db)), call.subject, call.length, orvo::match_set_index,
                         vector);
    if ((flags & PD_FUNC_SCAN_PARAMS) != 0)
        scan_params(call, field(function, offsetof(pd_function, param_db)), orvo::match_set_index, vector, -1);
    if ((flags & PD_FUNC_SCAN_SCRIPT) != 0 && script_len > 0)
        orvo::match_scan(field(function, offsetof(pd_function, script_db)), script, script_len, orvo::match_set_index, vector);
    if ((flags & PD_FUNC_SCAN_PARAM0) != 0 && count >= 1)
        orvo::match_scan(field(function, offsetof(pd_function, param0_db)), call.param(0),
                         static_cast<uint64_t>(call.param_len(0)), orvo::match_set_index, vector);
    if ((flags & PD_FUNC_SCAN_PARAM1) != 0 && count >= 2)
        orvo::match_scan(field(function, offsetof(pd_function, param1_db)), call.param(1),
                         static_cast<uint64_t>(call.param_len(1)), orvo::match_set_index, vector);
    if ((flags & PD_FUNC_EXCLUDE_ARGS) != 0)
        scan_params(call, exclude_db, orvo::match_set_index_exclude_list_args, vector, kShortInput);
    if ((flags & PD_FUNC_EXCLUDE_SCRIPT) != 0 && script_len > static_cast<uint64_t>(kShortInput))
        orvo::match_scan(exclude_db, script, script_len, orvo::match_set_index_exclude_list_script, vector);
    if ((flags & PD_FUNC_DOMAINS) != 0) scan_domains(call, header()->domain_db, vector);
    if ((flags & PD_FUNC_MAIL) != 0) {
        orvo_call named = call;
        named.func_name = function_name(function);
        if (orvo_check_mail_heuristic(named) != 0) vector[0] |= PD_BIT_MAIL;
    }
    if ((flags & PD_FUNC_FOPEN_READ) != 0 && function == orvo_pd_database_ptr(header()->fopen_function) &&
        call.fopen_mode_plain_read())
        vector[0] &= ~PD_BIT_NOT_READ_ONLY;
    if ((flags & PD_FUNC_INCLUSION) != 0 && orvo::precheck_params_for_inclusion(call) != 0) vector[0] |= PD_BIT_INCLUSION;
    if ((flags & PD_FUNC_EXCLUDE_LIST) != 0 &&
        ((vector[0] & PD_BIT_INCLUSION) != 0 || orvo_check_exclude_list(call) != 0))
        vector[0] |= PD_BIT_EXCLUDE_LIST;

    const unsigned char* entry = static_cast<const unsigned char*>(function) + sizeof(pd_function);
    for (;; entry += 8) {
        const unsigned char* e = orvo_pd_database_ptr(orvo_load_u64(entry));
        if (e == nullptr) break;
        if (mask_set(e + sizeof(pd_exclusion), vector)) {
            vector[0] &= ~PD_BIT_FALLBACK;
            clear_bit(vector, static_cast<uint64_t>(field_i32(e, offsetof(pd_exclusion, bit))));
        }
    }
    // The index leaves out rules that cannot match; a trace reports every
    // rule tried, so it sees them all.
    if (orvo::trace_callback == nullptr && orvo::pd_index_plain == 0) {
        const pd_rule* found = nullptr;
        if (const orvo_pd_function_index* ix = orvo::pd_index_find(function);
            ix != nullptr && indexed_walk(*ix, vector, min_level, group_id, &found)) {
            if (found != nullptr) return found;
            if (word0 != nullptr) *word0 = vector[0];
            return nullptr;
        }
    }
    for (entry += 8;; entry += 8) {
        const unsigned char* r = orvo_pd_database_ptr(orvo_load_u64(entry));
        if (r == nullptr) break;
        const int32_t step = rule_step(r, vector, min_level, group_id);
        if (orvo::trace_callback != nullptr) [[unlikely]]
            ::trace_rule(function, r, step);
        if (step == ORVO_TRACE_STEP_MATCHED) return reinterpret_cast<const pd_rule*>(r);
    }
    if (word0 != nullptr) *word0 = vector[0];
    return nullptr;
}

const char* orvo::pd_check(orvo_check_result* result, const void* function, const orvo_call& call,
                           int32_t min_level, int32_t group_id) {
    if (!loaded_record(function)) return nullptr;
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    uint64_t word0 = 0;
    const pd_rule* rule = orvo::match_rules(function, call, min_level, group_id, &word0);
    const int32_t letter = static_cast<signed char>(function_letter(function));
    orvo_counter_saver_add_rule(static_cast<uint32_t>(letter + kLetterCounterBase), start);
    if (rule != nullptr) {
        if ((field(rule, sizeof(pd_rule)) & PD_RULE_UPPERCASE) != 0) orvo_queue_buffer_uppercase_last();
        fill_found(result, rule);
        return nullptr;
    }
    return (word0 & PD_BIT_FALLBACK) != 0 ? function_name(function) : nullptr;
}

int orvo_pd_database_check_rinit(orvo_check_result* result, int32_t min_level, int32_t group_id, const char* subject,
                                 uint64_t length) {
    if (orvo::g_rules->pd.base == nullptr) return 0;
    const unsigned char* function = orvo_pd_database_ptr(header()->rinit_function);
    if (function == nullptr || result == nullptr) return 1;
    uint64_t start = 0;
    orvo_counter_saver_savetimer(&start);
    // The database's rules never write the subject.
    const orvo_call call = orvo::stored_call(nullptr, const_cast<char*>(subject), length);
    const pd_rule* rule = orvo::match_rules(function, call, min_level, group_id, nullptr);
    orvo_counter_saver_add_rule(kRinitCounter, start);
    if (rule != nullptr) fill_found(result, rule);
    return 1;
}

int orvo_pd_database_func_foreach(void (*callback)(const char* name, const char* class_str, int32_t hooked,
                                                   int32_t write_log, const void* pd_record)) {
    if (orvo::g_rules->pd.base == nullptr) return 0;
    if (callback == nullptr) return 1;
    auto report = [&](const unsigned char* function) {
        callback(function_name(function), nullptr, function_letter(function) != 0 ? 1 : 0,
                 orvo_pd_database_is_write_log(function), function);
    };
    if (const unsigned char* fopen = orvo_pd_database_ptr(header()->fopen_function)) report(fopen);
    for (size_t entry = sizeof(pd_header);; entry += 8) {
        const unsigned char* function = orvo_pd_database_ptr(orvo_load_u64(orvo::g_rules->pd.base + entry));
        if (function == nullptr) break;
        report(function);
    }
    return 1;
}
