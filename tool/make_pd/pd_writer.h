// Writer of pattern database files, for the tests, the fuzz corpus, the
// benchmarks and the examples. The runtime only reads such files; this
// writer builds them from a description, compiling the Hyperscan databases
// with hs_compile_multi and the confirmation patterns with pcre_compile.
//
// Hyperscan databases are stored as Hyperscan lays them out in memory, so
// that the library scans them in place. Their layout depends on their
// address: the engine block sits on a 64-byte boundary. Each database is
// therefore serialized and then deserialized with hs_deserialize_database_at
// into a 64-byte aligned buffer and copied to a 64-byte aligned file offset;
// a mapping starts on a page, so the block keeps its boundary there. (A
// plain copy of a compiled database would keep the boundary of the heap
// block it was compiled into, which hs_scan refuses elsewhere.)
//
// Description format, one item per line; '#' starts a comment line:
//   signature <int>                 header signature
//   words <N>                       64-bit words of the flag vector
//   confirm_base <B>                ids from B up need a PCRE confirmation
//   initial <mask>                  the vector every check starts from
//   database <name>                 starts a Hyperscan database
//     pattern <id> <expression>     a hit sets bit <id> (id below B)
//     confirmed <bit> <expression>  a hit sets <bit> once the next line's
//     pcre <expression>             pattern matches the scanned text anchored
//     prefiltered <bit> <expression> as confirmed, the expression compiled as
//                                   Hyperscan's prefilter of itself (a superset
//                                   of its matches, for an expression too large
//                                   or not supported as it stands)
//   exclude_database <name>         the database of excluded inputs
//   domain_database <name>          the database of black-listed domains
//   group <name> <id> <enabled>     a rule group (enabled 0 or 1)
//   function <name> <letter|-> <flags> [unlisted]
//     history|params|script|param0|param1 <database name>
//     exclusion <bit> <mask>        clears 0x2 and <bit> when mask is set
//     rule <id> <action> <level> <group|-> <mask> [: description]
//   request_start <function name>   the request-start function
//   fopen <function name>           the function of the read-only fopen test
// A <mask> is a list of tokens: a decimal number is a bit number, a 0x
// number is a value OR-ed into word 0. Numbers may be decimal or 0x hex.
// Expressions run to the end of the line.
#ifndef ORVO_PD_WRITER_H
#define ORVO_PD_WRITER_H

#include <hs/hs.h>
#include <pcre.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pattern_db_format.h"

namespace pd_writer {

struct pattern {
    uint32_t id_or_bit = 0;  // Hyperscan id (plain) or the bit a confirmation sets
    std::string expression;  // Hyperscan expression
    bool confirmed = false;
    std::string pcre;        // confirmation pattern, when confirmed
    bool prefilter = false;  // compiled with HS_FLAG_PREFILTER (confirmed only)
};

struct database {
    std::string name;
    std::vector<pattern> patterns;
};

struct exclusion {
    int32_t bit = 0;
    std::vector<uint64_t> mask; // N words (missing words are 0)
};

struct rule {
    int32_t id = 0;
    uint32_t action = 0;
    int32_t level = 0;
    std::string group;       // group name; empty for none
    std::vector<uint64_t> mask;
    std::string description; // empty for none
};

struct group {
    std::string name;
    uint32_t id = 0;
    int32_t enabled = 0;
};

struct function {
    std::string name;
    uint8_t letter = 0;
    uint64_t flags = 0;
    std::string history, params, script, param0, param1; // database names
    std::vector<exclusion> exclusions;
    std::vector<rule> rules;
    bool listed = true;
};

struct description {
    int32_t signature = 0;
    int32_t words = 1;
    uint32_t confirm_base = 1000;
    std::vector<uint64_t> initial;
    std::vector<database> databases;
    std::string exclude_db, domain_db;
    std::vector<group> groups;
    std::vector<function> functions;
    std::string request_start, fopen;
    // Every pattern compiled with HS_FLAG_SINGLEMATCH (one report per
    // pattern and scan). Equivalent for every database of the format: the
    // reader's callbacks never look at a report's offsets, a plain id only
    // sets its bit, a confirmation matches the whole text from its start
    // whatever the report, and the exclusion and domain callbacks stop at
    // their first hit. Off only to compare the two.
    bool single_match = true;
};

// Sets bit b of a mask of at least `words` words.
inline void set_mask_bit(std::vector<uint64_t>& mask, uint32_t b) {
    if (mask.size() <= b / 64) mask.resize(b / 64 + 1, 0);
    mask[b / 64] |= uint64_t{1} << (b % 64);
}

namespace detail {

// Texts joined by appending (g++ 12 warns falsely on a literal + string).
template <class... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

inline void put64(std::string& out, uint64_t offset, uint64_t v) { memcpy(&out[offset], &v, 8); }
inline void put32(std::string& out, uint64_t offset, uint32_t v) { memcpy(&out[offset], &v, 4); }

inline uint64_t append(std::string& out, const void* data, size_t n) {
    const uint64_t at = out.size();
    out.append(static_cast<const char*>(data), n);
    return at;
}
inline uint64_t append64(std::string& out, uint64_t v) { return append(out, &v, 8); }
inline uint64_t append_text(std::string& out, const std::string& text) { return append(out, text.c_str(), text.size() + 1); }
inline void align(std::string& out, size_t a) {
    while (out.size() % a != 0) out.push_back('\0');
}

// A mask with a bit beyond the vector would lose it and match more.
inline bool fits(const std::vector<uint64_t>& mask, int32_t words, std::string* error) {
    for (size_t w = words > 0 ? static_cast<size_t>(words) : 0; w < mask.size(); ++w)
        if (mask[w] != 0) return *error = cat("a mask has a bit beyond the ", std::to_string(words), " words"), false;
    return true;
}

inline void append_mask(std::string& out, const std::vector<uint64_t>& mask, int32_t words) {
    for (int32_t w = 0; w < words; ++w) append64(out, static_cast<size_t>(w) < mask.size() ? mask[w] : 0);
}

// The database compiled and laid out for a 64-byte aligned address.
inline bool compile_database(const database& db, uint32_t base, bool single_match, uint32_t* next_confirm,
                             std::string* blob, std::vector<const pattern*>* confirmations, std::string* error) {
    std::vector<const char*> expressions;
    std::vector<unsigned int> flags, ids;
    for (const pattern& p : db.patterns) {
        expressions.push_back(p.expression.c_str());
        flags.push_back((single_match ? HS_FLAG_SINGLEMATCH : 0) | (p.prefilter ? HS_FLAG_PREFILTER : 0));
        if (p.confirmed) {
            ids.push_back(base + (*next_confirm)++);
            confirmations->push_back(&p);
        } else {
            if (p.id_or_bit >= base) {
                *error = cat("pattern id ", std::to_string(p.id_or_bit), " of database ", db.name,
                             " is not below the confirmation base");
                return false;
            }
            ids.push_back(p.id_or_bit);
        }
    }
    if (expressions.empty()) {
        *error = cat("database ", db.name, " has no pattern");
        return false;
    }
    hs_database_t* compiled = nullptr;
    hs_compile_error_t* compile_error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned int>(expressions.size()),
                         HS_MODE_BLOCK, nullptr, &compiled, &compile_error) != HS_SUCCESS) {
        *error = cat("database ", db.name, ": ", compile_error != nullptr ? compile_error->message : "compile error");
        hs_free_compile_error(compile_error);
        return false;
    }
    char* serialized = nullptr;
    size_t serialized_len = 0, size = 0;
    bool ok = hs_serialize_database(compiled, &serialized, &serialized_len) == HS_SUCCESS &&
              hs_serialized_database_size(serialized, serialized_len, &size) == HS_SUCCESS;
    hs_free_database(compiled);
    if (ok) {
        const size_t rounded = (size + PD_HS_DATABASE_ALIGN - 1) / PD_HS_DATABASE_ALIGN * PD_HS_DATABASE_ALIGN;
        void* at = aligned_alloc(PD_HS_DATABASE_ALIGN, rounded);
        ok = at != nullptr && hs_deserialize_database_at(serialized, serialized_len,
                                                         static_cast<hs_database_t*>(at)) == HS_SUCCESS;
        if (ok) blob->assign(static_cast<const char*>(at), size);
        free(at);
    }
    free(serialized);
    if (!ok) *error = cat("database ", db.name, " could not be laid out");
    return ok;
}

inline bool compile_pcre(const std::string& expression, std::string* code, std::string* error) {
    const char* message = nullptr;
    int at = 0;
    pcre* re = pcre_compile(expression.c_str(), 0, &message, &at, nullptr);
    if (re == nullptr) {
        *error = cat("pcre ", expression, ": ", message != nullptr ? message : "compile error");
        return false;
    }
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    code->assign(reinterpret_cast<const char*>(re), size);
    pcre_free(re);
    return true;
}

}  // namespace detail

// The file of the description in *out; false with a reason in *error.
inline bool build(const description& d, std::string* out, std::string* error) {
    using namespace detail;
    std::string& f = *out;
    f.assign(sizeof(pd_header), '\0');
    put64(f, offsetof(pd_header, magic), PD_MAGIC);
    put64(f, offsetof(pd_header, version), PD_VERSION);
    put32(f, offsetof(pd_header, signature), static_cast<uint32_t>(d.signature));
    put32(f, offsetof(pd_header, word_count), static_cast<uint32_t>(d.words));
    put32(f, offsetof(pd_header, confirm_base), d.confirm_base);
    const int32_t words = d.words > 0 ? d.words : 0;
    size_t listed = 0;
    for (const function& fn : d.functions) listed += fn.listed ? 1 : 0;
    f.append((listed + 1) * 8, '\0');

    // Databases first, on 64-byte boundaries.
    std::map<std::string, uint64_t> db_offsets;
    std::vector<uint64_t> db_list;
    std::vector<const pattern*> confirmations;
    uint32_t next_confirm = 0;
    for (const database& db : d.databases) {
        std::string blob;
        if (!compile_database(db, d.confirm_base, d.single_match, &next_confirm, &blob, &confirmations, error))
            return false;
        align(f, PD_HS_DATABASE_ALIGN);
        db_offsets[db.name] = append(f, blob.data(), blob.size());
        db_list.push_back(db_offsets[db.name]);
    }
    auto db_ref = [&](const std::string& name, uint64_t* offset) {
        if (name.empty()) return *offset = 0, true;
        auto it = db_offsets.find(name);
        if (it == db_offsets.end()) {
            *error = detail::cat("no database ", name);
            return false;
        }
        *offset = it->second;
        return true;
    };

    align(f, 8);
    std::vector<uint64_t> confirm_entries;
    for (const pattern* p : confirmations) {
        std::string code;
        if (!compile_pcre(p->pcre, &code, error)) return false;
        align(f, 8);
        const pd_confirmation entry = {static_cast<int32_t>(p->id_or_bit), 0, 0};
        confirm_entries.push_back(append(f, &entry, sizeof entry));
        append(f, code.data(), code.size());
    }
    align(f, 8);
    if (!confirm_entries.empty()) {
        put64(f, offsetof(pd_header, confirm_table), f.size());
        for (uint64_t e : confirm_entries) append64(f, e);
        append64(f, 0);
    }
    if (!db_list.empty()) {
        put64(f, offsetof(pd_header, database_list), f.size());
        for (uint64_t db : db_list) append64(f, db);
        append64(f, 0);
    }
    uint64_t offset = 0;
    if (!db_ref(d.exclude_db, &offset)) return false;
    put64(f, offsetof(pd_header, exclude_db), offset);
    if (!db_ref(d.domain_db, &offset)) return false;
    put64(f, offsetof(pd_header, domain_db), offset);

    if (!fits(d.initial, words, error)) return false;
    put64(f, offsetof(pd_header, initial_vector), f.size());
    append_mask(f, d.initial, words);

    std::map<std::string, uint64_t> group_offsets;
    for (const group& g : d.groups) {
        const pd_group record = {g.id, 0, g.enabled};
        group_offsets[g.name] = append(f, &record, sizeof record);
    }

    std::map<std::string, uint64_t> function_offsets;
    size_t list_slot = 0;
    for (const function& fn : d.functions) {
        const uint64_t name = append_text(f, fn.name);
        std::vector<uint64_t> exclusions, rules;
        for (const exclusion& e : fn.exclusions) {
            if (!fits(e.mask, words, error)) return false;
            const pd_exclusion record = {e.bit, 0};
            exclusions.push_back(append(f, &record, sizeof record));
            append_mask(f, e.mask, words);
        }
        for (const rule& r : fn.rules) {
            if (!fits(r.mask, words, error)) return false;
            pd_rule record = {r.id, r.action, r.level, 0, 0, 0};
            if (!r.group.empty()) {
                auto it = group_offsets.find(r.group);
                if (it == group_offsets.end()) {
                    *error = cat("no group ", r.group);
                    return false;
                }
                record.group = it->second;
            }
            if (!r.description.empty()) record.description = append_text(f, r.description);
            rules.push_back(append(f, &record, sizeof record));
            append_mask(f, r.mask, words);
        }
        pd_function record = {};
        record.name = name;
        record.letter = fn.letter;
        record.flags = fn.flags;
        uint64_t refs[5];
        if (!db_ref(fn.history, &refs[0]) || !db_ref(fn.params, &refs[1]) || !db_ref(fn.script, &refs[2]) ||
            !db_ref(fn.param0, &refs[3]) || !db_ref(fn.param1, &refs[4]))
            return false;
        record.history_db = refs[0];
        record.param_db = refs[1];
        record.script_db = refs[2];
        record.param0_db = refs[3];
        record.param1_db = refs[4];
        const uint64_t at = append(f, &record, sizeof record);
        for (uint64_t e : exclusions) append64(f, e);
        append64(f, 0);
        for (uint64_t r : rules) append64(f, r);
        append64(f, 0);
        function_offsets[fn.name] = at;
        if (fn.listed) put64(f, sizeof(pd_header) + 8 * list_slot++, at);
    }
    auto function_ref = [&](const std::string& name, size_t field) {
        if (name.empty()) return true;
        auto it = function_offsets.find(name);
        if (it == function_offsets.end()) {
            *error = cat("no function ", name);
            return false;
        }
        put64(f, field, it->second);
        return true;
    };
    return function_ref(d.request_start, offsetof(pd_header, rinit_function)) &&
           function_ref(d.fopen, offsetof(pd_header, fopen_function));
}

namespace detail {

inline bool number(const std::string& token, uint64_t* value) {
    if (token.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoull(token.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && token[0] != '-';
}

inline bool signed_number(const std::string& token, int64_t* value) {
    if (token.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *value = strtoll(token.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

inline bool mask_tokens(std::istringstream& in, std::vector<uint64_t>* mask, std::string* error) {
    std::string token;
    while (in >> token) {
        uint64_t v = 0;
        if (!number(token, &v)) return *error = cat("bad mask token ", token), false;
        if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
            if (mask->empty()) mask->push_back(0);
            (*mask)[0] |= v;
        } else {
            if (v >= 64u * PD_MAX_WORDS) return *error = cat("bit number too large: ", token), false;
            set_mask_bit(*mask, static_cast<uint32_t>(v));
        }
    }
    return true;
}

inline std::string rest_of_line(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    const size_t start = rest.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : rest.substr(start);
}

}  // namespace detail

// Reads the description format above; false with the line's number and
// the reason in *error.
inline bool parse(const std::string& text, description* d, std::string* error) {
    using namespace detail;
    *d = description();
    std::istringstream lines(text);
    std::string line;
    int number_of_line = 0;
    database* db = nullptr;
    function* fn = nullptr;
    pattern* awaiting_pcre = nullptr;
    auto fail = [&](const std::string& why) {
        *error = cat("line ", std::to_string(number_of_line), ": ", why);
        return false;
    };
    while (std::getline(lines, line)) {
        ++number_of_line;
        std::istringstream in(line);
        std::string key;
        if (!(in >> key) || key[0] == '#') continue;
        if (awaiting_pcre != nullptr && key != "pcre") return fail("a confirmed pattern needs a pcre line next");
        uint64_t u = 0;
        int64_t s = 0;
        std::string a, b, c;
        if (key == "signature" || key == "words") {
            if (!(in >> a) || !signed_number(a, &s) || s < INT32_MIN || s > INT32_MAX) return fail("bad number");
            (key == "words" ? d->words : d->signature) = static_cast<int32_t>(s);
        } else if (key == "confirm_base") {
            if (!(in >> a) || !number(a, &u) || u > UINT32_MAX) return fail("bad number");
            d->confirm_base = static_cast<uint32_t>(u);
        } else if (key == "initial") {
            if (!mask_tokens(in, &d->initial, error)) return fail(*error);
        } else if (key == "database") {
            if (!(in >> a)) return fail("database needs a name");
            d->databases.push_back({a, {}});
            db = &d->databases.back();
            fn = nullptr;
        } else if (key == "pattern" || key == "confirmed" || key == "prefiltered") {
            if (db == nullptr) return fail(cat(key, " outside a database"));
            if (!(in >> a) || !number(a, &u) || u > INT32_MAX) return fail("bad id or bit");
            pattern p;
            p.id_or_bit = static_cast<uint32_t>(u);
            p.expression = rest_of_line(in);
            p.confirmed = key != "pattern";
            p.prefilter = key == "prefiltered";
            if (p.expression.empty()) return fail("no expression");
            db->patterns.push_back(p);
            if (p.confirmed) awaiting_pcre = &db->patterns.back();
        } else if (key == "pcre") {
            if (awaiting_pcre == nullptr) return fail("pcre without a confirmed pattern before it");
            awaiting_pcre->pcre = rest_of_line(in);
            awaiting_pcre = nullptr;
        } else if (key == "exclude_database" || key == "domain_database") {
            if (!(in >> a)) return fail("needs a database name");
            (key == "exclude_database" ? d->exclude_db : d->domain_db) = a;
        } else if (key == "group") {
            if (!(in >> a >> b >> c) || !number(b, &u) || u > UINT32_MAX || !signed_number(c, &s))
                return fail("group <name> <id> <enabled>");
            d->groups.push_back({a, static_cast<uint32_t>(u), static_cast<int32_t>(s)});
        } else if (key == "function") {
            if (!(in >> a >> b >> c) || (b != "-" && b.size() != 1) || !number(c, &u))
                return fail("function <name> <letter|-> <flags> [unlisted]");
            function f;
            f.name = a;
            f.letter = b == "-" ? 0 : static_cast<uint8_t>(b[0]);
            f.flags = u;
            std::string extra;
            if (in >> extra) {
                if (extra != "unlisted") return fail(cat("unknown word ", extra));
                f.listed = false;
            }
            d->functions.push_back(f);
            fn = &d->functions.back();
            db = nullptr;
        } else if (key == "history" || key == "params" || key == "script" || key == "param0" || key == "param1") {
            if (fn == nullptr || !(in >> a)) return fail(cat(key, " needs a function and a database name"));
            std::string* slot = key == "history"  ? &fn->history
                                : key == "params" ? &fn->params
                                : key == "script" ? &fn->script
                                : key == "param0" ? &fn->param0
                                                  : &fn->param1;
            *slot = a;
        } else if (key == "exclusion") {
            if (fn == nullptr || !(in >> a) || !signed_number(a, &s)) return fail("exclusion <bit> <mask>");
            exclusion e;
            e.bit = static_cast<int32_t>(s);
            if (!mask_tokens(in, &e.mask, error)) return fail(*error);
            fn->exclusions.push_back(e);
        } else if (key == "rule") {
            std::string id, action, level;
            int64_t sid = 0, slevel = 0;
            if (fn == nullptr || !(in >> id >> action >> level >> a) || !signed_number(id, &sid) ||
                !number(action, &u) || !signed_number(level, &slevel))
                return fail("rule <id> <action> <level> <group|-> <mask> [: description]");
            rule r;
            r.id = static_cast<int32_t>(sid);
            r.action = static_cast<uint32_t>(u);
            r.level = static_cast<int32_t>(slevel);
            r.group = a == "-" ? "" : a;
            const std::string rest = rest_of_line(in);
            const size_t colon = rest.find(':');
            std::istringstream mask_in(rest.substr(0, colon));
            if (!mask_tokens(mask_in, &r.mask, error)) return fail(*error);
            if (colon != std::string::npos) {
                std::istringstream text_in(rest.substr(colon + 1));
                r.description = rest_of_line(text_in);
            }
            fn->rules.push_back(r);
        } else if (key == "request_start" || key == "fopen") {
            if (!(in >> a)) return fail(cat(key, " needs a function name"));
            (key == "fopen" ? d->fopen : d->request_start) = a;
        } else {
            return fail(cat("unknown item ", key));
        }
    }
    if (awaiting_pcre != nullptr) return fail("a confirmed pattern needs a pcre line next");
    return true;
}

}  // namespace pd_writer

#endif
