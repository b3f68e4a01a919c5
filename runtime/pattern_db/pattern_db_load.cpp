// Loading the pattern database: candidate choice, mapping, and the one
// check of the whole file after which the checks follow its offsets
// without looking again. The file comes from outside this system and is
// treated as hostile: every offset, every record at an offset, every text,
// bit number, Hyperscan database and PCRE pattern must lie inside the
// mapping and be what it claims, or the file is not loaded.
#include <fcntl.h>
#include <hs/hs.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "pcre_header.h"
#include "rule_set/rule_set_internal.h"
#include "pattern_db/pattern_db_internal.h"
#include "helpers/root_dir.h"
#include "script_rules/script_rules_internal.h"
#include "unaligned.h"

namespace {

// The header that Hyperscan 5 puts before a database's engine block. Only
// the fields needed to bound and verify the block are read; whether the
// database suits this library and processor is Hyperscan's own answer.
static_assert(HS_MAJOR == 5, "database header layout checked for Hyperscan 5");
constexpr uint64_t kHsMagic = 0xdbdbdbdbu;
constexpr uint64_t kHsLengthOffset = 8;    // u32 length of the engine block
constexpr uint64_t kHsCrcOffset = 24;      // u32 CRC-32C of the engine block
constexpr uint64_t kHsBytecodeOffset = 36; // u32 offset of the engine block
constexpr uint64_t kHsHeaderSize = 104;    // where the block would start unshifted
// Hyperscan follows its engine block without a bound, trusting it once the
// checksum fits; the smallest block it writes (a database of one literal)
// is 832 bytes, and a shorter one, such as an empty block whose checksum is
// trivially 0, is none of its databases.
constexpr uint64_t kHsMinEngineBlock = 832;
// The engine block starts on a 64-byte boundary at most 63 bytes before the
// end of the header.
constexpr uint64_t kHsMinBytecode = kHsHeaderSize - (PD_HS_DATABASE_ALIGN - 1);

// PCRE 8's compiled-pattern header: its size field, and how many bytes
// must lie in the file before that field can be read.
constexpr uint64_t kPcreSizeOffset = 4;
constexpr uint64_t kPcreSizeEnd = 8;

constexpr std::array<uint32_t, 256> make_crc32c_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrc32c = make_crc32c_table();

// Hyperscan's checksum of the engine block: CRC-32C from 0, no final
// inversion.
uint32_t hs_block_crc(const unsigned char* p, uint64_t n) {
    uint32_t crc = 0;
    for (uint64_t i = 0; i < n; ++i) crc = kCrc32c[(crc ^ p[i]) & 0xffu] ^ (crc >> 8);
    return crc;
}

bool empty(uint64_t offset) { return offset == 0 || offset == PD_EMPTY_ALL_ONES; }

// One walk over a mapped file; every answer false means "refuse".
//
// Nothing in the file stops two offsets from naming the same bytes, so a
// file of n bytes could make a walk that follows every offset look at
// n * n bytes: every function entry naming one long function record, every
// database entry one large database, every rule one long text. The tool
// writes every record once, and the walk then looks at each byte about
// once; the walk's budget is eight times that, and a file that needs more
// is refused instead of holding up the load.
class validator {
public:
    validator(const unsigned char* base, uint64_t size)
        : base_(base), size_(size),
          budget_(size > (UINT64_MAX - kBudgetExtra) / 8 ? UINT64_MAX : size * 8 + kBudgetExtra) {}

    bool run(orvo_pd_state* state) {
        if (!inside(0, sizeof(pd_header))) return false;
        if (u64(0) != PD_MAGIC || u64(8) != PD_VERSION) return false;
        words_ = orvo_load<int32_t>(base_ + offsetof(pd_header, word_count));
        if (words_ < 1 || words_ > PD_MAX_WORDS) return false;
        bits_ = static_cast<uint64_t>(words_) * 64;
        const uint64_t mask_bytes = static_cast<uint64_t>(words_) * 8;
        const uint64_t init = u64(offsetof(pd_header, initial_vector));
        if (!empty(init) && !inside(init, mask_bytes)) return false;

        if (!databases(u64(offsetof(pd_header, database_list)))) return false;
        if (!listed_db(u64(offsetof(pd_header, exclude_db))) || !listed_db(u64(offsetof(pd_header, domain_db))))
            return false;
        const uint64_t confirm_count = confirmations(u64(offsetof(pd_header, confirm_table)));

        for (const uint64_t f : {u64(offsetof(pd_header, rinit_function)), u64(offsetof(pd_header, fopen_function))})
            if (!empty(f) && !function(f)) return false;
        uint64_t entry = sizeof(pd_header);
        for (;; entry += 8) {
            if (!entry_at(entry)) return false;
            const uint64_t f = u64(entry);
            if (empty(f)) break;
            if (!function(f)) return false;
        }
        state->words = words_;
        state->confirm_base = orvo_load<uint32_t>(base_ + offsetof(pd_header, confirm_base));
        state->confirm_count = confirm_count;
        return true;
    }

private:
    static constexpr uint64_t kBudgetExtra = 1u << 20;

    bool inside(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }
    uint64_t u64(uint64_t offset) const { return orvo_load_u64(base_ + offset); }

    // Takes n bytes of looking from the budget; false once it is spent.
    bool spend(uint64_t n) {
        if (n > budget_) return false;
        budget_ -= n;
        return true;
    }
    // An 8-byte list entry inside the file, paid for.
    bool entry_at(uint64_t offset) { return inside(offset, 8) && spend(8); }

    bool text(uint64_t offset) {
        if (!inside(offset, 1)) return false;
        const uint64_t reach = std::min(size_ - offset, budget_);
        const auto* end = static_cast<const unsigned char*>(memchr(base_ + offset, '\0', reach));
        return end != nullptr && spend(static_cast<uint64_t>(end - (base_ + offset)) + 1);
    }
    bool bit(int32_t b) const { return b >= 0 && static_cast<uint64_t>(b) < bits_; }

    // A Hyperscan database in place: header and engine block inside the
    // file, the block where Hyperscan's alignment puts it, its checksum
    // right, and Hyperscan's own header check passed.
    bool hs_database(uint64_t offset) {
        if (offset % 8 != 0 || !inside(offset, kHsHeaderSize)) return false;
        const unsigned char* db = base_ + offset;
        if (orvo_load<uint32_t>(db) != kHsMagic) return false;
        const uint64_t length = orvo_load<uint32_t>(db + kHsLengthOffset);
        const uint64_t bytecode = orvo_load<uint32_t>(db + kHsBytecodeOffset);
        if (bytecode < kHsMinBytecode || bytecode > kHsHeaderSize) return false;
        if ((offset + bytecode) % PD_HS_DATABASE_ALIGN != 0) return false;
        if (length < kHsMinEngineBlock || !inside(offset + bytecode, length) || !spend(bytecode + length)) return false;
        size_t reported = 0;
        const auto* hs_db = reinterpret_cast<const hs_database_t*>(db);
        if (hs_database_size(hs_db, &reported) != HS_SUCCESS || !inside(offset, reported)) return false;
        if (hs_block_crc(db + bytecode, length) != orvo_load<uint32_t>(db + kHsCrcOffset)) return false;
        char* info = nullptr;
        const hs_error_t ok = hs_database_info(hs_db, &info);
        free(info);
        return ok == HS_SUCCESS;
    }

    bool databases(uint64_t list) {
        if (empty(list)) return true;
        for (uint64_t entry = list;; entry += 8) {
            if (!entry_at(entry)) return false;
            const uint64_t db = u64(entry);
            if (empty(db)) break;
            if (!hs_database(db)) return false;
            listed_.push_back(db);
        }
        std::sort(listed_.begin(), listed_.end());
        return true;
    }

    // Every database a scan uses is one of the list, for which the scratch
    // space is sized and which was checked above.
    bool listed_db(uint64_t db) const { return empty(db) || std::binary_search(listed_.begin(), listed_.end(), db); }

    // The table has no length of its own, and a producer may put any
    // record right after its last entry: it ends at its first entry that
    // is empty or is no sound confirmation entry (inside the file, its bit
    // inside the vector, a sound compiled pattern), or where the file ends.
    // Ids beyond it are never confirmed.
    uint64_t confirmations(uint64_t table) {
        if (empty(table)) return 0;
        uint64_t count = 0;
        for (uint64_t entry = table; entry_at(entry); entry += 8, ++count) {
            const uint64_t c = u64(entry);
            if (empty(c) || !confirmation(c, count)) break;
        }
        return count;
    }
    bool confirmation(uint64_t c, uint64_t index) {
        if (!inside(c, sizeof(pd_confirmation) + kPcreSizeEnd)) return false;
        if (!bit(orvo_load<int32_t>(base_ + c))) return false;
        const uint64_t pattern = c + sizeof(pd_confirmation);
        const uint64_t pattern_size = orvo_load<uint32_t>(base_ + pattern + kPcreSizeOffset);
        if (!inside(pattern, pattern_size) || !spend(pattern_size)) return false;
        int controls = 0;
        if (orvo::exclude_list_acceptable(base_ + pattern, pattern_size, &controls) != 1) return false;
        if (controls != 0) plain_.push_back(index);
        return true;
    }

    bool function(uint64_t f) {
        if (!inside(f, sizeof(pd_function)) || !spend(sizeof(pd_function))) return false;
        const uint64_t name = u64(f + offsetof(pd_function, name));
        if (empty(name) || !text(name)) return false;
        for (uint64_t field = offsetof(pd_function, history_db); field <= offsetof(pd_function, param1_db); field += 8)
            if (!listed_db(u64(f + field))) return false;
        const uint64_t mask_bytes = static_cast<uint64_t>(words_) * 8;
        uint64_t entry = f + sizeof(pd_function);
        for (;; entry += 8) { // exclusion records
            if (!entry_at(entry)) return false;
            const uint64_t e = u64(entry);
            if (empty(e)) break;
            if (!inside(e, sizeof(pd_exclusion)) || !inside(e + sizeof(pd_exclusion), mask_bytes)) return false;
            if (!spend(sizeof(pd_exclusion) + mask_bytes)) return false;
            if (!bit(orvo_load<int32_t>(base_ + e))) return false;
        }
        for (entry += 8;; entry += 8) { // rule records
            if (!entry_at(entry)) return false;
            const uint64_t r = u64(entry);
            if (empty(r)) return true;
            if (!inside(r, sizeof(pd_rule)) || !inside(r + sizeof(pd_rule), mask_bytes)) return false;
            if (!spend(sizeof(pd_rule) + mask_bytes)) return false;
            const uint64_t group = u64(r + offsetof(pd_rule, group));
            if (!empty(group) && !inside(group, sizeof(pd_group))) return false;
            const uint64_t description = u64(r + offsetof(pd_rule, description));
            if (!empty(description) && !text(description)) return false;
        }
    }

    const unsigned char* base_;
    uint64_t size_;
    int32_t words_ = 0;
    uint64_t bits_ = 0;
    std::vector<uint64_t> listed_;
    uint64_t budget_;

public:
    // The confirmation entries, by index, whose patterns hold a control verb
    // or a callout, ascending.
    std::vector<uint64_t> plain_;
};

// The per-process memory of the confirmations (pattern_db_internal.h):
// the entries that start plainly, and the per-scan answers; null when it
// cannot be had (every confirmation then starts plainly and runs at every
// report).
uint64_t* make_confirm_memo(uint64_t count, const std::vector<uint64_t>& plain, uint64_t* words) {
    *words = (count + 63) / 64;
    if (*words == 0) return nullptr;
    auto* memo = static_cast<uint64_t*>(calloc(3 * *words, sizeof(uint64_t)));
    if (memo == nullptr) return nullptr;
    for (uint64_t i : plain) memo[i / 64] |= uint64_t{1} << (i % 64);
    return memo;
}

// Grows one scratch space to suit every listed database; null when any
// allocation failed or there is no database.
hs_scratch_t* alloc_scratch(const unsigned char* base) {
    const uint64_t list = orvo_load_u64(base + offsetof(pd_header, database_list));
    if (empty(list)) return nullptr;
    hs_scratch_t* scratch = nullptr;
    for (uint64_t entry = list;; entry += 8) {
        const uint64_t db = orvo_load_u64(base + entry);
        if (empty(db)) break;
        if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(base + db), &scratch) != HS_SUCCESS) {
            hs_free_scratch(scratch);
            return nullptr;
        }
    }
    return scratch;
}

bool has_databases(const unsigned char* base) {
    return !empty(orvo_load_u64(base + offsetof(pd_header, database_list))) &&
           !empty(orvo_load_u64(base + orvo_load_u64(base + offsetof(pd_header, database_list))));
}

// The candidate: the replaced path, or the default under the root.
const char* candidate(const char* replaced, const char* relative, char* out, size_t size) {
    if (replaced != nullptr) return replaced;
    return orvo_root_path(relative, out, size) != nullptr ? out : "";
}

bool stat_of(const char* path, struct stat* st) { return path[0] != '\0' && stat(path, st) == 0; }

void release(orvo_pd_state& g) {
    if (g.scratch != nullptr) hs_free_scratch(static_cast<hs_scratch_t*>(g.scratch));
    if (g.base != nullptr) munmap(const_cast<unsigned char*>(g.base), g.size);
    if (g.fd != -1) close(g.fd);
    free(g.confirm_memo);
    g.confirm_memo = nullptr;
    g.confirm_words = 0;
    g.scratch = nullptr;
    g.base = nullptr;
    g.fd = -1;
    g.size = 0;
    g.words = 0;
    g.confirm_base = 0;
    g.confirm_count = 0;
    g.mark = orvo_file_mark{};
}

}  // namespace

int orvo::pd_validate(const unsigned char* base, uint64_t size, orvo_pd_state* state) {
    if (base == nullptr || state == nullptr) return 0;
    state->confirm_memo = nullptr;
    state->confirm_words = 0;
    try {
        validator v(base, size);
        if (!v.run(state)) return 0;
        state->confirm_memo = make_confirm_memo(state->confirm_count, v.plain_, &state->confirm_words);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void orvo_pd_set_v2_database_paths(const char* path_a, const char* path_b) {
    if (path_a != nullptr) orvo::g_pd_paths.path_a = path_a;
    if (path_b != nullptr) orvo::g_pd_paths.path_b = path_b;
}

int orvo::pd_database_load(void) {
    orvo_pd_state& g = orvo::g_rules->pd;
    char a_buf[ORVO_PATH_BUF_SIZE];
    char b_buf[ORVO_PATH_BUF_SIZE];
    const char* a = candidate(orvo::g_pd_paths.path_a, ORVO_PD_CANDIDATE_A, a_buf, sizeof a_buf);
    const char* b = candidate(orvo::g_pd_paths.path_b, ORVO_PD_CANDIDATE_B, b_buf, sizeof b_buf);
    struct stat a_st, b_st;
    const bool has_a = stat_of(a, &a_st);
    const bool has_b = stat_of(b, &b_st);
    if (!has_a && !has_b) return 0;
    // A wins ties: only a B whose seconds are newer is preferred.
    const char* chosen = has_a && (!has_b || a_st.st_mtim.tv_sec >= b_st.st_mtim.tv_sec) ? a : b;
    char* db_path = orvo::current_db_path_buffer();
    const size_t length = strnlen(chosen, ORVO_PATH_BUF_SIZE - 1);
    memcpy(db_path, chosen, length);
    db_path[length] = '\0';

    if (hs_valid_platform() != HS_SUCCESS) return 0;
    orvo::pd_database_unload();

    const int fd = open(chosen, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(pd_header))) {
        close(fd);
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return 0;
    }
    const auto* base = static_cast<const unsigned char*>(map);
    orvo_pd_state checked = g;
    hs_scratch_t* scratch = nullptr;
    // A database Hyperscan cannot make a scratch space for is one it does
    // not accept: the file is refused rather than kept and never matched.
    if (orvo::pd_validate(base, size, &checked) != 1 ||
        ((scratch = alloc_scratch(base)) == nullptr && has_databases(base))) {
        free(checked.confirm_memo);
        munmap(map, size);
        close(fd);
        return 0;
    }
    g = checked;
    g.base = base;
    g.size = size;
    g.fd = fd;
    orvo::file_mark_of(&st, &g.mark);
    g.scratch = scratch;
    // Only a speed-up: without it (no memory) every rule is tried.
    orvo::pd_index_build();
    return 1;
}

void orvo::pd_database_unload(void) {
    orvo::pd_index_release();
    release(orvo::g_rules->pd);
}

int orvo::pd_database_signature(int32_t* signature) {
    if (orvo::g_rules->pd.base == nullptr) return 0;
    if (signature != nullptr) *signature = orvo_load<int32_t>(orvo::g_rules->pd.base + offsetof(pd_header, signature));
    return 1;
}
