// A structural check of a compiled PCRE 8.x pattern (8-bit code units,
// 2-byte links) that came from a file. pcre_exec trusts compiled code
// completely: it follows every link and reads every operand without a
// bound, so a pattern whose header is sound but whose code is not reads
// anywhere. Before such bytes are kept, every opcode must be known and lie
// inside the code, every group's chain of alternatives must end at its own
// closing opcode, every closing opcode must point back at its opener, and
// every recursion, condition and name-table reference must land where
// pcre_compile would put it. The walk follows the code's layout as
// pcre_compile writes it (opcode values and lengths of PCRE 8.3x/8.4x).
#include <pcre.h>
#include <string.h>

#include <vector>

#include "pcre_header.h"
#include "unaligned.h"
#include "rule_set/rule_set_internal.h"

namespace {

// Opcode values.
enum : uint8_t {
    op_end = 0,
    op_notprop = 15,
    op_prop = 16,
    op_type_first = 6,  // \D .. \X: the types a type repeat may name
    op_type_last = 22,
    op_char = 29,
    op_noti = 32,  // last of the plain single characters (char, chari, not, noti)
    op_notposupto_i = 84,  // last of the single-character repeats
    op_typestar = 85,
    op_typeposupto = 97,
    op_crstar = 98,  // first and last of the class and reference repeats
    op_crposstar = 106,
    op_crposrange = 109,
    op_class = 110,
    op_xclass = 112,
    op_ref = 113,
    op_refi = 114,
    op_dnref = 115,
    op_dnrefi = 116,
    op_recurse = 117,
    op_callout = 118,
    op_alt = 119,
    op_ket = 120,
    op_ketrpos = 123,
    op_assert = 125,
    op_assertback_not = 128,
    op_once = 129,
    op_brapos = 132,
    op_cbra = 133,
    op_cbrapos = 134,
    op_cond = 135,
    op_sbrapos = 137,
    op_scbra = 138,
    op_scbrapos = 139,
    op_scond = 140,
    op_cref = 141,
    op_dncref = 142,
    op_rref = 143,
    op_dnrref = 144,
    op_def = 145,
    op_close = 160,
    op_brazero = 146,
    op_braposzero = 148,
    op_mark = 149,
    op_prune_arg = 151,
    op_skip_arg = 153,
    op_then_arg = 155,
    op_commit = 156,
    op_skipzero = 161,
    op_table_length = 162,
};

constexpr uint32_t link_size = 2;
constexpr uint32_t imm2_size = 2;

// Fixed length of each opcode; for the single-character opcodes and
// repeats a minimum (a UTF-8 character may add bytes), for XCLASS 0 (its
// length is its link) and for the verbs with a name the length before it.
constexpr uint8_t op_lengths[op_table_length] = {
    1,                                            // end
    1, 1, 1, 1, 1,                                // \A \G \K \B \b
    1, 1, 1, 1, 1, 1,                             // \D \d \S \s \W \w
    1, 1, 1,                                      // any, allany, anybyte
    3, 3,                                         // \P \p
    1, 1, 1, 1, 1,                                // \R \H \h \V \v
    1,                                            // \X
    1, 1, 1, 1, 1, 1,                             // \Z \z $ $M ^ ^M
    2, 2, 2, 2,                                   // char, chari, not, noti
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,        // char repeats
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,        // caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,        // negated
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,        // negated caseless
    2, 2, 2, 2, 2, 2, 4, 4, 4, 2, 2, 2, 4,        // type repeats
    1, 1, 1, 1, 1, 1, 5, 5, 1, 1, 1, 5,           // class and reference repeats
    33, 33, 0,                                    // class, nclass, xclass
    3, 3, 5, 5,                                   // ref, refi, dnref, dnrefi
    3, 6,                                         // recurse, callout
    3, 3, 3, 3, 3,                                // alt, ket, ketrmax, ketrmin, ketrpos
    3, 3, 3, 3, 3,                                // reverse, the four assertions
    3, 3, 3, 3, 5, 5, 3,                          // once, once_nc, bra, brapos, cbra, cbrapos, cond
    3, 3, 5, 5, 3,                                // sbra, sbrapos, scbra, scbrapos, scond
    3, 5, 3, 5, 1,                                // cref, dncref, rref, dnrref, def
    1, 1, 1,                                      // brazero, braminzero, braposzero
    3, 1, 3, 1, 3, 1, 3,                          // mark, prune, prune_arg, skip, skip_arg, then, then_arg
    1, 1, 1, 1,                                   // commit, fail, accept, assert_accept
    3, 1,                                         // close, skipzero
};

// XCLASS content.
constexpr uint8_t xcl_map = 0x02;
constexpr uint8_t xcl_end = 0, xcl_single = 1, xcl_range = 2, xcl_prop = 3, xcl_notprop = 4;
constexpr uint8_t pt_last = 13;  // highest property type

// Header fields (see exclude_list.cpp).
constexpr size_t header_size = 64;
constexpr size_t options_offset = 8;
constexpr size_t top_bracket_offset = 30, top_backref_offset = 32;
constexpr size_t name_table_offset = 34, name_entry_size_offset = 36, name_count_offset = 38;
// The number of an RREF condition that stands for any recursion.
constexpr uint32_t rref_any = 0xffff;

constexpr bool is_opener(uint8_t op) {
    return (op >= op_assert && op <= op_assertback_not) || (op >= op_once && op <= op_scond);
}
constexpr bool is_ket(uint8_t op) { return op >= op_ket && op <= op_ketrpos; }
bool is_cond(uint8_t op) { return op == op_cond || op == op_scond; }
bool is_possessive(uint8_t op) {
    return op == op_brapos || op == op_cbrapos || op == op_sbrapos || op == op_scbrapos;
}
bool is_assertion(uint8_t op) { return op >= op_assert && op <= op_assertback_not; }
// The closing opcodes pcre_compile pairs with an opener: an assertion
// closes plainly, a possessive repeat with KETRPOS and nothing else does.
bool closes(uint8_t opener, uint8_t ket) {
    if (is_assertion(opener)) return ket == op_ket;
    return is_possessive(opener) == (ket == op_ketrpos);
}
bool is_capturing(uint8_t op) {
    return op == op_cbra || op == op_cbrapos || op == op_scbra || op == op_scbrapos;
}

// The group number a name table entry starts with (2 bytes, big-endian).
uint32_t name_group(const uint8_t* entry) { return (uint32_t{entry[0]} << 8) | entry[1]; }

// What the walk needs to know of an opcode value at a glance.
constexpr uint8_t kFixed = 1;   // its length is its table length, nothing in it to check
constexpr uint8_t kChar = 2;    // a single-character opcode or repeat: fixed unless UTF-8
constexpr uint8_t kLinked = 4;  // the link checks look at it
constexpr uint8_t kControl = 8; // a backtracking control verb or a callout
constexpr uint8_t op_class_of(unsigned op) {
    if (op >= op_table_length) return 0;
    uint8_t c = 0;
    if (op >= op_char && op <= op_notposupto_i) c = kChar;
    else if (op != op_xclass && !(op >= op_typestar && op <= op_typeposupto) && op != op_prop && op != op_notprop &&
             op != op_mark && op != op_prune_arg && op != op_skip_arg && op != op_then_arg)
        c = kFixed;
    if (is_opener(static_cast<uint8_t>(op)) || is_ket(static_cast<uint8_t>(op)) || (op >= op_cref && op <= op_def) ||
        op == op_alt || op == op_recurse || op == op_close || op == op_ref || op == op_refi || op == op_dnref ||
        op == op_dnrefi || (op >= op_brazero && op <= op_braposzero) || op == op_skipzero)
        c |= kLinked;
    if ((op >= op_mark && op <= op_commit) || op == op_callout) c |= kControl;
    return c;
}
struct op_class_table {
    uint8_t of[256];
    constexpr op_class_table() : of{} {
        for (unsigned op = 0; op < 256; ++op) of[op] = op_class_of(op);
    }
};
constexpr op_class_table op_classes;

class code_check {
public:
    struct limits {
        const uint8_t* names;  // the name table
        uint32_t name_count, name_entry_size;
        uint32_t top_bracket, top_backref;  // highest group and back reference numbers
    };
    code_check(const uint8_t* code, uint32_t length, bool utf, const limits& limits)
        : code_(code), length_(length), utf_(utf), names_(limits.names), name_count_(limits.name_count),
          name_entry_size_(limits.name_entry_size), top_bracket_(limits.top_bracket),
          top_backref_(limits.top_backref) {
        // Most patterns are short: their marks and opcode positions fit on
        // the stack, and the load checks every pattern of an image without
        // a heap block each. A pattern holds at most one opcode per byte.
        if (length <= sizeof local_) {
            memset(local_, 0, length);
            marks_ = local_;
        } else {
            heap_.assign(length, 0);
            marks_ = heap_.data();
            heap_starts_.resize(length);
        }
    }

    code_check(const code_check&) = delete;
    code_check& operator=(const code_check&) = delete;

    // Met a backtracking control verb or a callout (known once sound()
    // said yes): the start of a match may then change its answer.
    bool controls() const { return controls_; }

    bool sound() {
        // Positions below the stack array's size fit in 16 bits.
        if (marks_ == local_) return walk(local_starts_) && links(local_starts_);
        return walk(heap_starts_.data()) && links(heap_starts_.data());
    }

private:
    uint32_t get2(uint32_t at) const { return (uint32_t{code_[at]} << 8) | code_[at + 1]; }

    bool inside(uint32_t at, uint32_t n) const { return at <= length_ && n <= length_ - at; }

    // Bytes a UTF-8 character whose first byte is at `at` adds to one byte.
    bool char_extra(uint32_t at, uint32_t* extra) const {
        *extra = 0;
        if (!utf_ || !inside(at, 1)) return inside(at, 1);
        const uint8_t c = code_[at];
        if (c < 0xc0) return true;
        if (c >= 0xf8) return false;  // never written for a character PCRE accepts
        *extra = c < 0xe0 ? 1 : (c < 0xf0 ? 2 : 3);
        return true;
    }

    bool xclass_length(uint32_t at, uint32_t* length) const {
        if (!inside(at, 1 + link_size + 1)) return false;
        const uint32_t n = get2(at + 1);
        if (n < 1 + link_size + 2 || !inside(at, n)) return false;
        const uint32_t end = at + n;
        uint32_t p = at + 1 + link_size;
        const uint8_t flags = code_[p++];
        if ((flags & xcl_map) != 0) p += 32;
        for (;;) {
            if (p >= end) return false;
            const uint8_t item = code_[p++];
            if (item == xcl_end) break;
            uint32_t chars = 0;
            if (item == xcl_single) chars = 1;
            else if (item == xcl_range) chars = 2;
            else if (item == xcl_prop || item == xcl_notprop) {
                if (p + 2 > end || code_[p] > pt_last) return false;
                p += 2;
                continue;
            } else {
                return false;
            }
            for (uint32_t i = 0; i < chars; ++i) {
                uint32_t extra = 0;
                if (p >= end || !char_extra(p, &extra)) return false;
                p += 1 + extra;
            }
        }
        if (p != end) return false;
        *length = n;
        return true;
    }

    // The length of the opcode at `at`, or false when it is not one.
    bool op_length(uint32_t at, uint32_t* length) const {
        const uint8_t op = code_[at];
        if (op >= op_table_length) return false;
        if (op == op_xclass) return xclass_length(at, length);
        uint32_t n = op_lengths[op];
        if (!inside(at, n)) return false;
        if (op >= op_char && op <= op_notposupto_i) {
            uint32_t extra = 0;
            if (!char_extra(at + n - 1, &extra)) return false;
            n += extra;
        } else if (op >= op_typestar && op <= op_typeposupto) {
            const uint8_t type = code_[at + n - 1];
            if (type == op_prop || type == op_notprop) n += 2;
            else if (type < op_type_first || type > op_type_last) return false;
        } else if (op == op_prop || op == op_notprop) {
            if (code_[at + 1] > pt_last) return false;
        } else if (op == op_mark || op == op_prune_arg || op == op_skip_arg || op == op_then_arg) {
            // The name's length, the name and its zero.
            n += code_[at + 1];
            if (!inside(at, n) || code_[at + n - 1] != 0) return false;
        }
        if (!inside(at, n)) return false;
        *length = n;
        return true;
    }

    // Marks every opcode start up to the end opcode and lists, in code
    // order, the starts before it of the opcodes the link checks look at.
    // A class or reference repeat belongs right behind a class or
    // reference: match() knows it nowhere else.
    template <class Position>
    bool walk(Position* const starts) {
        // In locals: a store through the byte marks could change any member
        // as far as the compiler knows.
        const uint8_t* const code = code_;
        uint8_t* const marks = marks_;
        const uint32_t length = length_;
        const uint8_t plain = utf_ ? kFixed : kFixed | kChar;
        const bool bytes_are_chars = !utf_;
        uint32_t count = 0;
        uint32_t at = 0;
        uint8_t previous = op_end;
        while (at < length) {
            marks[at] = kBoundary;  // the marks start cleared, each start is met once
            const uint8_t op = code[at];
            if (bytes_are_chars && op >= op_char && op <= op_noti) {
                // A literal character, the commonest opcode: its step is
                // known by a branch rather than a table, so the next opcode's
                // load need not wait for this one's.
                if (length - at < 2) return false;
                previous = op;
                at += 2;
                continue;
            }
            if (op == op_end) {
                end_ = at;
                start_count_ = count;
                return true;
            }
            const uint8_t c = op_classes.of[op];
            controls_ |= (c & kControl) != 0;
            starts[count] = static_cast<Position>(at);
            count += (c & kLinked) != 0;
            if (op >= op_crstar && op <= op_crposrange) {
                // A reference repeats only the plain ways; the possessive
                // ones follow classes alone.
                const bool after_class = previous >= op_class && previous <= op_xclass;
                const bool after_ref = previous >= op_ref && previous <= op_dnrefi;
                if (!after_class && !(after_ref && op < op_crposstar)) return false;
            }
            uint32_t n = op_lengths[op < op_table_length ? op : 0];
            if ((c & plain) != 0) {
                if (n > length - at) return false;
            } else if (!op_length(at, &n)) {
                return false;
            }
            previous = op;
            at += n;
        }
        return false;
    }

    bool opcode_at(uint32_t at) const { return at <= end_ && (marks_[at] & kBoundary) != 0; }

    // The group opened at `at`: its alternatives lead forward to a closing
    // opcode that points back here.
    bool group(uint32_t at) {
        uint32_t p = at;
        for (;;) {
            const uint32_t step = get2(p + 1);
            if (step == 0 || step > end_ - p) return false;
            p += step;
            if (!opcode_at(p)) return false;
            if (code_[p] == op_alt) continue;
            if (!is_ket(code_[p]) || get2(p + 1) != p - at || (marks_[p] & kClosed) != 0) return false;
            if (!closes(code_[at], code_[p])) return false;
            marks_[p] |= kClosed;
            return true;
        }
    }

    // What a group's opener requires beyond its chain.
    bool opener(uint32_t at) {
        if (!group(at)) return false;
        if (!is_cond(code_[at])) return true;
        uint32_t c = at + 1 + link_size;
        if (code_[c] == op_callout) c += op_lengths[op_callout];
        if (!opcode_at(c)) return false;
        const uint8_t op = code_[c];
        if (op >= op_cref && op <= op_def) {
            marks_[c] |= kCondition;
            return true;
        }
        return op >= op_assert && op <= op_assertback_not;
    }

    // The names a reference by name stands for: entries inside the table.
    // A back reference by name reads the output vector at each name's
    // group number, and pcre_exec sizes that vector by the highest back
    // reference number, which pcre_compile raises to every group a name
    // reference can mean.
    bool names(uint32_t at, bool back_reference) const {
        const uint32_t first = get2(at + 1);
        const uint32_t count = get2(at + 1 + imm2_size);
        if (name_entry_size_ < imm2_size || count == 0 || first > name_count_ || count > name_count_ - first)
            return false;
        if (!back_reference) return true;
        for (uint32_t i = first; i < first + count; ++i) {
            if (name_group(names_ + uint64_t{i} * name_entry_size_) > top_backref_) return false;
        }
        return true;
    }

    template <class Position>
    bool links(const Position* const starts) {
        // Every closing opcode belongs to a checked chain: an orphan one
        // would send match() back to any byte. A condition stands only
        // where a conditional group asks for one. Chains and conditions lead
        // forward only, so when the walk in code order reaches a closing
        // opcode or a condition, every opener that could claim it has been
        // seen: one pass answers as a second pass over all opcodes would.
        // Only opcodes that a check below concerns are listed.
        const uint32_t count = start_count_;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = starts[i];
            const uint8_t op = code_[at];
            if (is_ket(op)) {
                if ((marks_[at] & kClosed) == 0) return false;
            } else if (op >= op_cref && op <= op_def && (marks_[at] & kCondition) == 0) {
                return false;
            }
            if (is_opener(op)) {
                if (!opener(at)) return false;
                if (is_capturing(op)) {
                    // Group numbers as pcre_compile counted them.
                    const uint32_t number = get2(at + 1 + link_size);
                    if (number == 0 || number > top_bracket_) return false;
                }
            } else if (op == op_alt) {
                // Reached inline, an alternative skips forward to the next
                // one or to the closing opcode.
                const uint32_t step = get2(at + 1);
                if (step == 0 || step > end_ - at || !opcode_at(at + step)) return false;
                if (code_[at + step] != op_alt && !is_ket(code_[at + step])) return false;
            } else if (op == op_recurse) {
                // Into a group: the whole pattern, or a capturing group,
                // whose number match() reads behind the link.
                const uint32_t target = get2(at + 1);
                if (!opcode_at(target) || !is_opener(code_[target])) return false;
                if (target != 0 && !is_capturing(code_[target])) return false;
            } else if (op == op_cref || op == op_close) {
                const uint32_t number = get2(at + 1);
                if (number == 0 || number > top_bracket_) return false;
            } else if (op == op_rref) {
                const uint32_t number = get2(at + 1);
                if (number != rref_any && number > top_bracket_) return false;
            } else if (op == op_ref || op == op_refi) {
                const uint32_t number = get2(at + 1);
                if (number == 0 || number > top_backref_ || number > top_bracket_) return false;
            } else if (op == op_dnref || op == op_dnrefi || op == op_dncref || op == op_dnrref) {
                if (!names(at, op == op_dnref || op == op_dnrefi)) return false;
            } else if ((op >= op_brazero && op <= op_braposzero) || op == op_skipzero) {
                // match() skips the group that follows by its links.
                if (!opcode_at(at + 1) || !is_opener(code_[at + 1])) return false;
            }
        }
        return true;
    }

    const uint8_t* code_;
    uint32_t length_;
    bool utf_;
    const uint8_t* names_;
    uint32_t name_count_;
    uint32_t name_entry_size_;
    uint32_t top_bracket_;
    uint32_t top_backref_;
    uint32_t end_ = 0;
    // Per code byte: an opcode starts there, a checked chain closes there,
    // a conditional group asks for the condition there.
    static constexpr uint8_t kBoundary = 1, kClosed = 2, kCondition = 4;
    uint8_t local_[2048];
    std::vector<uint8_t> heap_;
    uint8_t* marks_ = nullptr;
    // The starts before the end opcode of the opcodes the link checks look
    // at, in code order.
    uint16_t local_starts_[sizeof local_];
    std::vector<uint32_t> heap_starts_;
    uint32_t start_count_ = 0;
    bool controls_ = false;
};

}  // namespace

int orvo::compiled_code_sound(const void* data, uint64_t size, int* controls) {
    if (data == nullptr || size <= header_size || size > UINT32_MAX) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t table = orvo_load<uint16_t>(bytes + name_table_offset);
    const uint32_t entry = orvo_load<uint16_t>(bytes + name_entry_size_offset);
    const uint32_t count = orvo_load<uint16_t>(bytes + name_count_offset);
    const uint64_t start = uint64_t{table} + uint64_t{entry} * count;
    if (table < header_size || start >= size) return 0;
    const bool utf = (orvo_load<uint32_t>(bytes + options_offset) & PCRE_UTF8) != 0;
    const code_check::limits limits{bytes + table, count, entry, orvo_load<uint16_t>(bytes + top_bracket_offset),
                                    orvo_load<uint16_t>(bytes + top_backref_offset)};
    // Each name's entry starts with its group's number (2 bytes,
    // big-endian), which a match by name uses as an index into the output
    // vector without a bound; pcre_compile writes only the numbers of its
    // groups, each with a name of at least one character and its zero.
    if (count > 0 && entry < imm2_size + 2) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t number = name_group(bytes + table + uint64_t{i} * entry);
        if (number == 0 || number > limits.top_bracket) return 0;
    }
    try {
        code_check check(bytes + start, static_cast<uint32_t>(size - start), utf, limits);
        if (!check.sound()) return 0;
        if (controls != nullptr) *controls = check.controls() ? 1 : 0;
        return 1;
    } catch (...) {
        // No memory for the marks of a long pattern: it cannot be vouched for.
        return 0;
    }
}

int orvo::exclude_list_acceptable(const void* data, uint64_t size, int* controls) {
    if (data == nullptr || size < sizeof(pcre_compiled_header) || size > UINT32_MAX) return 0;
    pcre_compiled_header h;
    memcpy(&h, data, sizeof h);
    if (h.magic_number != ORVO_PCRE_MAGIC || h.size != size || (h.flags & ORVO_PCRE_MODE8) == 0 || h.tables != 0)
        return 0;
    // pcre_exec starts matching behind the name table without checking it.
    const uint64_t code_start = uint64_t{h.name_table_offset} + uint64_t{h.name_entry_size} * h.name_count;
    if (h.name_table_offset < sizeof h || code_start >= size) return 0;
    size_t reported = 0;
    if (pcre_fullinfo(static_cast<const pcre*>(data), nullptr, PCRE_INFO_SIZE, &reported) != 0) return 0;
    if (reported != size) return 0;
    // A sound header says nothing about the code behind it.
    return orvo::compiled_code_sound(data, size, controls);
}

int orvo::stored_expression_usable(void* code, uint64_t code_size, void* study, uint64_t study_size) {
    orvo::prepare_stored(code, study, study_size);
    // pcre_exec refuses a block without its magic number or 8-bit mode
    // after reading the header's first words (inside: the walk checked the
    // header's room), so such an expression only never matches. Any other
    // is run as it stands and must be sound.
    pcre_compiled_header h;
    memcpy(&h, code, sizeof h);
    if (h.magic_number != ORVO_PCRE_MAGIC || (h.flags & ORVO_PCRE_MODE8) == 0) return 1;
    int controls = 0;
    if (orvo::exclude_list_acceptable(code, code_size, &controls) != 1) return 0;
    if (controls != 0) orvo::prepare_plain_start(code);
    return 1;
}
