// The plain list file readers, the conversions beside them, and the build of
// the global data record from list files.

#include <gtest/gtest.h>

#include <pcre.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "global_data.h"
#include "list_files.h"
#include "maps.h"
#include "orvo.h"
#include "rce_pattern.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "stored_regex.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

// A heap region with a zeroed global data record in slot 0, as mkbin makes.
class RegionRecord : public TestRegion {
public:
    // The record is the first block taken from the region, and the one-slot pointer table must
    // exist before slot 0 can be set. The default region is 1 MiB, while size-sensitive tests pass
    // their own size.
    explicit RegionRecord(uint64_t size = 1 << 20) : TestRegion(size) {
        record_ = static_cast<global_data_record*>(brp_calloc(base(), 1, GLOBAL_DATA_SIZE));
        // EXPECT is used because the ASSERT macros return from the enclosing function with a
        // value-less return, which a constructor does not allow. A failed allocation is therefore
        // reported here and the constructor carries on.
        EXPECT_NE(record_, nullptr);
        (void)brp_make_pointers_table(base(), 1);
        brp_set_pointer_to_number(base(), 0, record_);
    }
    global_data_record* record() { return record_; }
    // Hides the base accessor of the same name and gives a read-only reference, so a test can read
    // the counters but cannot change them through this call.
    const brp_region_header& header() { return *TestRegion::header(); }

private:
    global_data_record* record_ = nullptr;
};

// Reads raw bytes, so padding and fields without a name in the test are covered too. With n equal
// to 0 the answer is true.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
}

// Every key of a map with its int32 value, sorted by key.
std::vector<std::pair<std::string, int32_t>> int_entries(map_record* m) {
    // Iteration order comes from the buckets, so the sort makes the result comparable with what
    // ones() builds. Keys are copied into strings and do not depend on the region afterwards.
    std::vector<std::pair<std::string, int32_t>> out;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&m->base, &it)) {
        int32_t v = 0;
        // Copied with memcpy so that nothing is assumed about the alignment of the stored value.
        std::memcpy(&v, map_value_(&it), sizeof v);
        out.emplace_back(key, v);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the expected side for int_entries(): the same pair type, value 1 for each key, the same
// sort. A test can list its keys in whatever order reads best. Duplicates are not merged, so
// expected keys must be given once.
std::vector<std::pair<std::string, int32_t>> ones(std::vector<std::string> keys) {
    std::vector<std::pair<std::string, int32_t>> out;
    for (auto& k : keys) out.emplace_back(std::move(k), 1);
    std::sort(out.begin(), out.end());
    return out;
}

// Walks forward from the head and checks the back links on the way; since prev starts as null, the
// head itself must have no predecessor. A removal that repairs just one direction shows up here.
// The strings are copied, so the result outlives free_susp_list().
std::vector<std::string> susp_entries() {
    std::vector<std::string> out;
    const susp_node* prev = nullptr;
    for (const susp_node* n = susp_list_head(); n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "back link of " << n->str;
        prev = n;
        out.emplace_back(n->str);
    }
    return out;
}

// ---- numbers and heap strings -------------------------------------------------------

struct NumberCase {
    const char* text;
    std::optional<int64_t> as_long;    // nullopt: rejected
    std::optional<uint64_t> as_ulong;
    // Read just for the conversion whose optional is empty; where a value is expected the 0 is a
    // filler.
    int long_error, ulong_error;       // result when rejected
};

TEST(ListFilesNumbers, ConversionsAcceptOnlyWholeInRangeTexts) {
    // A leading minus is accepted by the unsigned conversion and wraps modulo 2^64: "-5" gives
    // 2^64 - 5, which is UINT64_MAX - 4, and "-9223372036854775809" gives 2^64 - (2^63 + 1) = 2^63
    // - 1, which is INT64_MAX. A range error needs a magnitude of 2^64 or more. "0x" has no hex
    // digit after the prefix, so it is refused as malformed rather than read as 0.
    const NumberCase cases[] = {
        {"0x10", 16, 16u, 0, 0},
        {"010", 8, 8u, 0, 0},
        {"42", 42, 42u, 0, 0},
        {"-5", -5, UINT64_MAX - 4, 0, 0},
        {"-1", -1, UINT64_MAX, 0, 0},
        {" 7", 7, 7u, 0, 0},  // the conversion itself skips leading white space
        {"9223372036854775807", INT64_MAX, uint64_t{INT64_MAX}, 0, 0},
        {"9223372036854775808", std::nullopt, uint64_t{INT64_MAX} + 1, ERANGE, 0},
        {"-9223372036854775809", std::nullopt, uint64_t{INT64_MAX}, ERANGE, 0},  // negated in the unsigned type
        {"-18446744073709551616", std::nullopt, std::nullopt, ERANGE, ERANGE},
        {"18446744073709551615", std::nullopt, UINT64_MAX, ERANGE, 0},
        {"18446744073709551616", std::nullopt, std::nullopt, ERANGE, ERANGE},
        {"12abc", std::nullopt, std::nullopt, EINVAL, EINVAL},
        {"abc", std::nullopt, std::nullopt, EINVAL, EINVAL},
        {"", std::nullopt, std::nullopt, EINVAL, EINVAL},
        {"7 ", std::nullopt, std::nullopt, EINVAL, EINVAL},
        {"0x", std::nullopt, std::nullopt, EINVAL, EINVAL},
        {"-", std::nullopt, std::nullopt, EINVAL, EINVAL},
    };
    for (const auto& c : cases) {
        // Start values that no case expects, so a write to the output on the failure path cannot
        // go unnoticed.
        int64_t l = 1234;
        uint64_t u = 5678;
        const int lr = parse_long(c.text, &l);
        const int ur = parse_ulong(c.text, &u);
        if (c.as_long) {
            EXPECT_EQ(lr, 0) << c.text;
            EXPECT_EQ(l, *c.as_long) << c.text;
        } else {
            EXPECT_EQ(lr, c.long_error) << c.text;
            EXPECT_EQ(l, 1234) << c.text << ": out untouched";
        }
        if (c.as_ulong) {
            EXPECT_EQ(ur, 0) << c.text;
            EXPECT_EQ(u, *c.as_ulong) << c.text;
        } else {
            EXPECT_EQ(ur, c.ulong_error) << c.text;
            EXPECT_EQ(u, 5678u) << c.text << ": out untouched";
        }
    }
    int64_t l = 0;
    EXPECT_EQ(parse_long(nullptr, &l), EINVAL);
    // A range error left by an earlier call is not this conversion's.
    errno = ERANGE;
    // C conversions set errno on a range error but do not clear it on success, so the ERANGE
    // planted above stays visible unless parse_long resets errno before it converts.
    EXPECT_EQ(parse_long("5", &l), 0);
    EXPECT_EQ(l, 5);
}

TEST(ListFilesStrings, HeapCopiesStopAtTheLimitOrTheTerminator) {
    // A null source gives null back, also when the limit is not 0, so null stays distinct from an
    // empty string.
    EXPECT_EQ(orvo_inner_strdup(nullptr), nullptr);
    EXPECT_EQ(orvo_inner_strndup(nullptr, 4), nullptr);
    // Not terminated: the copy must read no byte past the limit.
    const char unterminated[3] = {'a', 'b', 'c'};
    char* c = orvo_inner_strndup(unterminated, sizeof unterminated);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "abc");
    free(c);
    c = orvo_inner_strndup("ab", 100);
    EXPECT_STREQ(c, "ab");
    free(c);
    // A limit of 0 still yields an allocated empty string that the caller must free; a null result
    // would fail this comparison.
    c = orvo_inner_strndup("abcdef", 0);
    EXPECT_STREQ(c, "");
    free(c);
    c = orvo_inner_strdup("x y");
    EXPECT_STREQ(c, "x y");
    free(c);
}

// ---- unreadable sources ------------------------------------------------------------------

enum class Source { Missing, Directory, NullPath, Empty };

// The four kinds share one set of expectations: a source that cannot be read behaves exactly like
// an empty one. None of the readers reports an error here, so the checks look at what they left
// behind.
TEST(ListFilesSources, UnreadableOrEmptySourcesLeaveEveryTargetEmpty) {
    for (const Source kind : {Source::Missing, Source::Directory, Source::NullPath, Source::Empty}) {
        TempDir dir;
        std::string path = dir.file("list");
        if (kind == Source::Directory) std::filesystem::create_directory(path);
        if (kind == Source::Empty) dir.write("list", "");
        const char* p = kind == Source::NullPath ? nullptr : path.c_str();
        // Printed in failure messages as the position in the enum: 0 is Missing, 3 is Empty.
        const int shown = static_cast<int>(kind);

        RegionRecord r;
        // The dictionary gets an entry first, because the flags reader changes existing functions;
        // with an empty dictionary there would be nothing for it to spoil. The size 4 counts the
        // terminator of "xs0".
        ASSERT_EQ(brp_map_set_(&r.record()->func_dict.base, "exec", "xs0", 4, r.base()), 0);
        // Taken after the setup allocations, so that the later comparison counts requests made by
        // the readers alone.
        const uint64_t requests = r.header().request_count;

        read_file_from_map(p, &r.record()->black_urls, r.base());
        read_file_params_from_map(p, &r.record()->func_dict, r.base());
        // This reader returns the head of its list instead of filling a target, so the caller
        // stores it in the record, null included.
        r.record()->rce_patterns = read_file_from_storage(p, r.base());
        read_rev_ordered_set_from_file(p, &r.record()->exclude_files, r.base());

        EXPECT_TRUE(all_zero(&r.record()->black_urls, sizeof(map_record))) << shown;
        EXPECT_STREQ(static_cast<char*>(brp_map_get_(&r.record()->func_dict.base, "exec", r.base())), "xs0")
            << shown;
        EXPECT_EQ(r.record()->rce_patterns, nullptr) << shown;
        EXPECT_TRUE(all_zero(&r.record()->exclude_files, sizeof(rev_ordered_set))) << shown;
        EXPECT_EQ(r.header().request_count, requests) << shown << ": nothing allocated in the region";

        // The scratch list keeps what it had.
        TempDir other;
        other.write("s", "a.php\n");
        // The scratch list is reached without a handle and is shared by the whole process. Tests
        // empty it before use, so entries left by another test cannot change the result, and again
        // afterwards.
        free_susp_list();
        add_susp_file_to_list(other.file("s").c_str());
        add_susp_file_to_list(p);
        EXPECT_EQ(susp_entries(), std::vector<std::string>{"a.php"}) << shown;
        free_susp_list();
    }
}

// ---- black URLs -------------------------------------------------------------------------------

struct UrlCase {
    const char* name;
    // A std::string rather than a char pointer, so that contents with an embedded NUL, written
    // with the s suffix, reach the file whole.
    std::string content;
    std::vector<std::string> keys;
};

TEST(ListFilesBlackUrls, StoresTrimmedLinesOnceWithValueOne) {
    const std::string u4095(4095, 'u');
    // Trimming is uneven: leading spaces go but a leading tab stays, while trailing spaces, tabs
    // and carriage returns all go. A line is read in pieces of at most 4095 bytes, and each piece
    // counts as a line of its own: 5000 bytes give keys of 4095 and 905. When exactly 4095 bytes
    // precede the line feed, the leftover piece is just that line feed, trims to nothing and adds
    // no key.
    const UrlCase cases[] = {
        {"trims", "a\n  b.com \r\n   \n", {"a", "b.com"}},
        {"leading tab is kept", "\tx.com\n", {"\tx.com"}},
        {"duplicates", "a\na\n  a\t\n", {"a"}},
        {"no final line feed", "a\nlast", {"a", "last"}},
        {"hash is text", "#x\n", {"#x"}},
        {"inner carriage return", "a\rb\n", {"a\rb"}},
        {"nul ends the line", "ab\0cd\nef\n"s, {"ab", "ef"}},
        {"nul after spaces", "   \0abc\n"s, {}},
        {"long line in pieces", std::string(5000, 'u') + "\n", {u4095, std::string(905, 'u')}},
        {"4095 bytes and a line feed", u4095 + "\nz\n", {u4095, "z"}},
        {"only blanks", " \t\r\n\n", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("black_urls_list", c.content);
        RegionRecord r;
        read_file_from_map(dir.file("black_urls_list").c_str(), &r.record()->black_urls, r.base());
        EXPECT_EQ(int_entries(&r.record()->black_urls), ones(c.keys)) << c.name;
        // The stored count has to agree with what iteration finds, so a duplicate line must
        // neither add a node nor raise the counter.
        EXPECT_EQ(r.record()->black_urls.base.node_count, c.keys.size()) << c.name;
        // Nothing but the map base is written in the record.
        EXPECT_TRUE(all_zero(&r.record()->black_urls.lookup, 16)) << c.name;
    }
}

// ---- list flags -------------------------------------------------------------------------------

struct FlagsCase {
    const char* name;
    std::string content;
    // Both functions start with flag digit 0, so any other third character comes from the list
    // file.
    const char* exec;    // class string of exec afterwards
    const char* system;  // and of system
};

TEST(ListFilesParams, FlagsDigitOfKnownFunctions) {
    // The third character is '0' plus the sum of the list bits: 1 suspicious files, 2 black URLs,
    // 4 RCE patterns, 8 log check. RCE and log give 12, which is '<' in ASCII; all four give 15,
    // which is '?'. Bits add up within one line, but a later line for the same function replaces
    // the digit: 2 and then 4 ends as "xs4", not "xs6".
    const FlagsCase cases[] = {
        {"two lists", "exec: rce_patterns_list, log_check_list\n", "xs<", "as0"},
        {"colon only", "exec:black_urls_list\n", "xs2", "as0"},
        {"space separator", "exec rce_patterns_list\n", "xs4", "as0"},
        {"all four, crlf", "  system:suspicious_files_list,black_urls_list,rce_patterns_list,log_check_list\r\n",
         "xs0", "as?"},
        {"unknown list", "exec: other_list\n", "xs0", "as0"},
        {"tab is not a separator", "exec\trce_patterns_list\n", "xs0", "as0"},
        {"tab belongs to the token", "exec: \trce_patterns_list\n", "xs0", "as0"},
        {"later line wins", "exec: black_urls_list\nexec: rce_patterns_list\n", "xs4", "as0"},
        {"empty tokens", "exec: rce_patterns_list,,black_urls_list\n", "xs6", "as0"},
        {"token must match whole", "exec:rce_patterns_listX\n", "xs0", "as0"},
        {"no final line feed", "exec: black_urls_list\r\nsystem: log_check_list", "xs2", "as8"},
        // A lone carriage return ends a token, not the line: exec gets 2 | 8.
        {"inner carriage return", "exec: black_urls_list\rsystem: log_check_list\n", "xs:", "as0"},
        {"unknown function", "nosuch: rce_patterns_list\n", "xs0", "as0"},
        {"nul ends the line", "exec: black_urls_list\0, rce_patterns_list\n"s, "xs2", "as0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("params_pattern_list", c.content);
        RegionRecord r;
        map_base* dict = &r.record()->func_dict.base;
        // Stored with the terminator counted in the size. The reader rewrites one character inside
        // this string, so the function has to be in the map before the file is read.
        ASSERT_EQ(brp_map_set_(dict, "exec", "xs0", 4, r.base()), 0);
        ASSERT_EQ(brp_map_set_(dict, "system", "as0", 4, r.base()), 0);
        read_file_params_from_map(dir.file("params_pattern_list").c_str(), &r.record()->func_dict, r.base());
        EXPECT_STREQ(static_cast<char*>(brp_map_get_(dict, "exec", r.base())), c.exec) << c.name;
        EXPECT_STREQ(static_cast<char*>(brp_map_get_(dict, "system", r.base())), c.system) << c.name;
        EXPECT_EQ(dict->node_count, 2u) << c.name << ": the reader adds no function";
    }
}

TEST(ListFilesParams, ShortClassStringKeepsItsTerminator) {
    // A class string made from an empty class key is "s0": its byte 2 is
    // the terminator, which must survive.
    RegionRecord r;
    map_base* dict = &r.record()->func_dict.base;
    ASSERT_EQ(brp_map_set_(dict, "odd", "s0", 3, r.base()), 0);
    // The length 20 is that of the text without its terminator: 5 for "odd: " and 15 for the list
    // name.
    add_params_value_item_map("odd: black_urls_list", 20, &r.record()->func_dict, r.base());
    const char* cls = static_cast<char*>(brp_map_get_(dict, "odd", r.base()));
    // Compares three bytes by count. A C string comparison would run past the value if byte 2 had
    // been overwritten, instead of failing cleanly.
    EXPECT_EQ(std::string(cls, 3), "s0\0"s);
}

TEST(ListFilesParams, LinesParseAsTheImageTestParsesThem) {
    // A line without a colon or space after the name is refused, and trailing white space such as
    // a line feed does not serve as that separator. The outputs are looked at after a true result
    // alone. An empty name is still a parsed line, so leaving it without effect is up to the
    // dictionary lookup, which finds no such function.
    params_line p{};
    EXPECT_FALSE(parse_params_line("exec", &p));
    EXPECT_FALSE(parse_params_line("   exec\n", &p));
    ASSERT_TRUE(parse_params_line("  exec:black_urls_list", &p));
    EXPECT_EQ(p.name, "exec");
    EXPECT_EQ(p.flags, kListFlagBlackUrls);
    ASSERT_TRUE(parse_params_line(": log_check_list", &p));
    EXPECT_EQ(p.name, "");
    EXPECT_EQ(p.flags, kListFlagLogCheck);
}

// ---- RCE patterns -------------------------------------------------------------------------------

// Fresh compile and study of a pattern, released with the object.
struct Fresh {
    explicit Fresh(const char* text) {
        const char* err = nullptr;
        int off = 0;
        code = pcre_compile(text, 0, &err, &off, nullptr);
        // pcre_study returns null without an error when it finds nothing useful, so a null extra
        // next to a valid code is a normal state.
        if (code != nullptr) extra = pcre_study(code, 0, &err);
    }
    ~Fresh() {
        // pcre_free_study accepts null, so this needs no test; the code pointer is null after a
        // failed compile and is checked.
        pcre_free_study(extra);
        if (code != nullptr) pcre_free(code);
    }
    // Copying is disabled because two objects would release the same PCRE blocks.
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    pcre* code = nullptr;
    pcre_extra* extra = nullptr;
};

// Returns the plain pcre_exec result: positive for a match, negative for no match or an error. The
// 30 integers give room for the whole match and nine groups, since PCRE keeps the last third as
// workspace. The subject goes in with its length, so its terminator is not relied on.
int run(const void* code, const void* extra, const std::string& subject, int options) {
    int ovector[30];
    return pcre_exec(static_cast<const pcre*>(code), static_cast<const pcre_extra*>(extra), subject.data(),
                     static_cast<int>(subject.size()), 0, options, ovector, 30);
}

// The node's copies are the fresh compile's bytes, its study block a
// self-contained header and study data, and both match as the fresh ones do.
void expect_usable_copy(const rce_pattern* node, const std::vector<std::string>& subjects) {
    ASSERT_EQ(node->state, STORED_REGEX_USABLE) << node->text;
    Fresh fresh(node->text);
    ASSERT_NE(fresh.code, nullptr);
    size_t size = 0;
    // The size comes from PCRE itself, and the byte comparison relies on two compiles of the same
    // text with the same options giving identical blocks.
    ASSERT_EQ(pcre_fullinfo(fresh.code, nullptr, PCRE_INFO_SIZE, &size), 0);
    const stored_regex_blocks b = node->compiled;
    ASSERT_EQ(b.code_size, size) << node->text;
    EXPECT_EQ(std::memcmp(b.code, fresh.code, size), 0) << node->text;

    size_t study_size = 0;
    ASSERT_EQ(pcre_fullinfo(fresh.code, fresh.extra, PCRE_INFO_STUDYSIZE, &study_size), 0);
    // A study size of 0 covers both a null extra and an extra without study data. The stored form
    // for both is no study block at all, not a header with nothing behind it.
    if (study_size == 0) {
        EXPECT_EQ(b.study, nullptr) << node->text;
        EXPECT_EQ(b.study_size, 0u) << node->text;
    } else {
        ASSERT_NE(b.study, nullptr) << node->text;
        ASSERT_EQ(b.study_size, STORED_STUDY_HEADER_SIZE + study_size) << node->text;
        stored_study_header h;
        std::memcpy(&h, b.study, sizeof h);
        EXPECT_EQ(h.flags, uint64_t{PCRE_EXTRA_STUDY_DATA});
        // The pointer must lead into the node's own block, directly after the header. Were it
        // still the address of the study result made during the build, it would dangle once that
        // result is released.
        EXPECT_EQ(h.study_data, static_cast<uint8_t*>(b.study) + STORED_STUDY_HEADER_SIZE);
        // Flags and the data pointer fill bytes 0 to 15. The following 48 bytes must be zero, so
        // no limit, callout, table or other optional value is carried along.
        EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t*>(b.study) + 16, 48)) << node->text;
        EXPECT_EQ(std::memcmp(h.study_data, fresh.extra->study_data, study_size), 0) << node->text;
    }
    for (const auto& s : subjects) {
        // A normal run may use the study data to skip impossible start positions; the second
        // option set forbids that and ties the match to offset 0. Comparing under both tests the
        // compiled code with and without help from the study block.
        for (const int options : {0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE}) {
            EXPECT_EQ(run(b.code, b.study, s, options), run(fresh.code, fresh.extra, s, options))
                << node->text << " on " << s;
        }
    }
}

struct Expected {
    std::string text;
    int32_t log;
    int32_t state;
};

// Flattens the list into values, in link order, so it can be compared as a whole. A null head
// gives an empty vector, which is how a dropped list and an empty file both appear.
std::vector<Expected> listed(const rce_pattern* first) {
    std::vector<Expected> out;
    for (const rce_pattern* n = first; n != nullptr; n = n->next) out.push_back({n->text, n->log, n->state});
    return out;
}

// The vector comparison in EXPECT_EQ needs this operator.
bool operator==(const Expected& a, const Expected& b) {
    return a.text == b.text && a.log == b.log && a.state == b.state;
}

// Found by GoogleTest through argument-dependent lookup; without it a failed comparison would
// print raw bytes.
void PrintTo(const Expected& e, std::ostream* os) { *os << "{" << e.text << ", " << e.log << ", " << e.state << "}"; }

struct RceCase {
    const char* name;
    std::string content;
    std::vector<Expected> nodes;
};

TEST(ListFilesRce, NodesInFileOrderWithModeAndState) {
    constexpr int32_t ok = STORED_REGEX_USABLE;
    constexpr int32_t bad = STORED_REGEX_FAILED;
    // The first two bars split a line into a label, a mode and the pattern, and further bars
    // belong to the pattern: "x|log|a|b" gives "a|b" with log 1. With fewer than two bars the
    // whole line is the pattern and log is 0. The mode must be exactly "log". A pattern that does
    // not compile keeps its place as a failed node, and "x|log|" makes a node with empty text,
    // whereas a blank line makes none.
    const RceCase cases[] = {
        {"log mode", "x|log|system\n", {{"system", 1, ok}}},
        {"one bar", "a|b\n", {{"a|b", 0, ok}}},
        {"mode is exact", "x|LOG|y\n", {{"y", 0, ok}}},
        {"bars after the second", "x|log|a|b\n", {{"a|b", 1, ok}}},
        {"blank first line", "\n  \nfirst\n\n|log|second", {{"first", 0, ok}, {"second", 1, ok}}},
        {"trimmed", "  x|log|sys.*tem \t\r\n", {{"sys.*tem", 1, ok}}},
        {"does not compile", "a(\nb\n", {{"a(", 0, bad}, {"b", 0, ok}}},
        {"nothing to study", "x|y|a*\n", {{"a*", 0, ok}}},
        {"nul ends the line", "x|log|ab\0(\n"s, {{"ab", 1, ok}}},
        {"empty pattern", "x|log|\n", {{"", 1, ok}}},
        {"only blanks", " \r\n\t\n", {}},
        {"long line in pieces", std::string(4095, 'a') + "b\n", {{std::string(4095, 'a'), 0, ok}, {"b", 0, ok}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("rce_patterns_list", c.content);
        RegionRecord r;
        const rce_pattern* first = read_file_from_storage(dir.file("rce_patterns_list").c_str(), r.base());
        EXPECT_EQ(listed(first), c.nodes) << c.name;
        for (const rce_pattern* n = first; n != nullptr; n = n->next) {
            EXPECT_TRUE(r.holds(n) && r.holds(n->text)) << c.name;
            if (n->state == ok) {
                // One set of subjects serves every pattern, because the expected answer is taken
                // from the fresh compile and not written down per case.
                expect_usable_copy(n, {"system(", "xx a|b y", "aaa", "", "sys tem", "second"});
            } else {
                EXPECT_EQ(n->compiled.code, nullptr) << c.name;
                EXPECT_EQ(n->compiled.study, nullptr) << c.name;
            }
        }
    }
}

enum class Outcome { Dropped, Failed, Usable };

// The region is local and goes away on return, so the list is reduced to a count and an outcome
// before that. The outcome describes the first node; later nodes show in the count alone.
Outcome build_in(uint64_t size, const std::string& path, size_t* nodes) {
    const TestRegion mem(size);
    const rce_pattern* first = read_file_from_storage(path.c_str(), mem.get());
    *nodes = listed(first).size();
    if (first == nullptr) return Outcome::Dropped;
    if (first->state == STORED_REGEX_FAILED) {
        // A failed node must have dropped both copies, even if the code fitted and the study block
        // did not.
        EXPECT_EQ(first->compiled.code, nullptr);
        EXPECT_EQ(first->compiled.study, nullptr);
        EXPECT_EQ(first->compiled.code_size, 0u);
        return Outcome::Failed;
    }
    return Outcome::Usable;
}

TEST(ListFilesRce, FullRegionDropsTheListOrFailsThePattern) {
    TempDir dir;
    dir.write("one", "x|log|system\\s*\\(\n");
    dir.write("two", "x|log|system\\s*\\(\nx|y|exec\\s*\\(\n");
    // Growing the region: the pattern is first dropped with its list (node
    // or text does not fit), then kept as failed (its copies do not fit),
    // then usable; never in another order.
    std::vector<Outcome> seen;
    // Growing by one byte at a time meets each change of outcome at its exact size, including
    // those where one block fits and the next does not.
    for (uint64_t size = 68; size < 800; ++size) {
        size_t nodes = 0;
        const Outcome o = build_in(size, dir.file("one"), &nodes);
        // Relies on the order of the Outcome enumerators, from worst to best: a larger region must
        // not give a worse result.
        if (!seen.empty()) {
            EXPECT_GE(static_cast<int>(o), static_cast<int>(seen.back())) << size;
        }
        // Stores changes only, so hundreds of sizes collapse to the three phases compared below.
        if (seen.empty() || seen.back() != o) seen.push_back(o);
    }
    EXPECT_EQ(seen, (std::vector<Outcome>{Outcome::Dropped, Outcome::Failed, Outcome::Usable}));

    // With two patterns there is never a list of one: a second node that
    // does not fit drops the first too.
    bool dropped_after_first_fitted = false;
    for (uint64_t size = 68; size < 1200; ++size) {
        size_t one_nodes = 0, two_nodes = 0;
        const Outcome single = build_in(size, dir.file("one"), &one_nodes);
        (void)build_in(size, dir.file("two"), &two_nodes);
        // The return value is all or nothing as far as nodes go. A node whose copies did not fit
        // still counts, since it stays in the list as failed.
        EXPECT_TRUE(two_nodes == 0 || two_nodes == 2) << size;
        // Marks a size at which the first pattern alone is complete and yet the pair comes back
        // empty.
        if (single == Outcome::Usable && two_nodes == 0) dropped_after_first_fitted = true;
    }
    // Without such a size the loop could pass although the case it is about, a first node given up
    // because of the second, had not occurred.
    EXPECT_TRUE(dropped_after_first_fitted);
}

// ---- suspicious-file list -------------------------------------------------------------------

struct PrepareCase {
    const char* in;
    const char* out;
};

TEST(ListFilesSuspicious, PrepareFileNameCutsCommentAndBlanks) {
    const PrepareCase cases[] = {
        {"  a # b ", "a"}, {"#x", ""}, {"\t\r\n", ""}, {"a#b#c", "a"},
        {" x.php\r\n", "x.php"}, {"p q.php", "p q.php"}, {"", ""},
    };
    for (const auto& c : cases) {
        // The function edits its argument in place, so each literal is first copied into a
        // writable buffer. The longest input is far below 64 bytes.
        char buf[64];
        std::strcpy(buf, c.in);
        prepare_file_name(buf);
        EXPECT_STREQ(buf, c.out) << "'" << c.in << "'";
    }
}

struct SuffixCase {
    const char* text;
    const char* suffix;
    int result;
};

TEST(ListFilesSuspicious, StrstrRevAnswersSuffixes) {
    const std::string long_php = std::string(10000, 'a') + ".php";
    // A null or empty argument answers 0, even for two empty strings, so an empty suffix does not
    // match everything. The last case shows that this is no substring search: "a.ph" does occur in
    // the long text, but ends one byte before its end.
    const SuffixCase cases[] = {
        {nullptr, "a", 0}, {"a", nullptr, 0}, {"", "", 0}, {"abc", "", 0}, {"", "a", 0},
        {"a.php", "a.php", 1}, {"/x/a.php", ".php", 1}, {"a.php", "b.php", 0},
        {".php", "x.php", 0}, {"php", ".php", 0}, {"a.phpx", ".php", 0},
        // Long texts are compared at their real ends.
        {long_php.c_str(), ".php", 1}, {long_php.c_str(), "a.ph", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strstr_rev(c.text, c.suffix), c.result)
            << (c.text ? std::string(c.text).substr(0, 20) : "null") << " / " << (c.suffix ? c.suffix : "null");
    }
}

struct SuspCase {
    const char* name;
    std::string content;
    std::vector<std::string> entries;
};

TEST(ListFilesSuspicious, KeepsOnlyTheMostGeneralEntries) {
    // An entry is dropped when a kept entry is already a suffix of it, and a new entry removes the
    // kept ones that end with it before it goes to the tail. A repeated name takes the second
    // path, which is why "a.php" moves behind "b.php". A name without a dot is kept just when the
    // list is still empty: "README" stays as the first entry, "LICENSE" after it does not. The
    // removal cases hit head, middle and tail because each relinks differently.
    const SuspCase cases[] = {
        {"general entry later", "a/shell.php\n.php\nc99.php\n", {".php"}},
        {"general entry first", ".php\na/shell.php\nc99.php\n", {".php"}},
        {"first entry without a dot", "README\nLICENSE\n", {"README"}},
        {"dotted after dotless", "README\nx.php\n", {"README", "x.php"}},
        {"comment", "shell.php # comment\n", {"shell.php"}},
        {"blanks", "  \t shell.php\t\r\n", {"shell.php"}},
        {"nothing", "# only comment\n\n   \n", {}},
        {"repeat moves to the end", "a.php\nb.php\na.php\n", {"b.php", "a.php"}},
        {"removes head and more", "x/a.php\ny/a.php\nb.inc\na.php\n", {"b.inc", "a.php"}},
        {"removes tail", "b.inc\nx/a.php\na.php\n", {"b.inc", "a.php"}},
        {"removes middle", "b.inc\nx/a.php\nc.txt\na.php", {"b.inc", "c.txt", "a.php"}},
        {"nul ends the line", "a.php\0junk\nb.php\n"s, {"a.php", "b.php"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("s", c.content);
        free_susp_list();
        add_susp_file_to_list(dir.file("s").c_str());
        EXPECT_EQ(susp_entries(), c.entries) << c.name;
        free_susp_list();
        EXPECT_EQ(susp_list_head(), nullptr);
    }
}

TEST(ListFilesSuspicious, ListCarriesOverBetweenFilesUntilEmptied) {
    TempDir dir;
    dir.write("one", "x/a.php\nb.inc\n");
    dir.write("two", ".php\nc/b.inc\n");
    free_susp_list();
    add_susp_file_to_list(dir.file("one").c_str());
    // Works on the entries of the first file: ".php" removes "x/a.php" and joins the tail, then
    // "c/b.inc" is dropped because "b.inc" covers it.
    add_susp_file_to_list(dir.file("two").c_str());
    EXPECT_EQ(susp_entries(), (std::vector<std::string>{"b.inc", ".php"}));

    // A heap set from the list.
    rev_ordered_set set{};
    // A null region makes the set come from the heap. Its region field stays null, and it is
    // released with the set's own deallocation call below.
    read_rev_ordered_set_from_list(&set, nullptr);
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.capacity, 2u);
    EXPECT_EQ(set.region, nullptr);
    // Lengths exclude the terminator. The plain find needs the entry itself, while the partial one
    // takes a full path and accepts an entry that is its suffix, here ".php" for "/w/x.php".
    EXPECT_GE(orvo_rev_ordered_find(&set, "b.inc", 5), 0);
    EXPECT_GE(orvo_rev_ordered_find_partial(&set, "/w/x.php", 8), 0);
    orvo_deallocated_rev_ordered_set(&set);
    free_susp_list();
    EXPECT_EQ(susp_list_head(), nullptr);
}

TEST(ListFilesExclude, SetHoldsTheKeptEntriesInTheRegion) {
    TempDir dir;
    dir.write("exclude_files_list", "a/x.php\n.php\nREADME\n/srv/cache/tmp.inc # cache\n\n");
    RegionRecord r;
    rev_ordered_set* set = &r.record()->exclude_files;
    read_rev_ordered_set_from_file(dir.file("exclude_files_list").c_str(), set, r.base());
    // The set is built by way of the process-wide scratch list. Entries left there would leak into
    // the next set that is built from a file.
    EXPECT_EQ(susp_list_head(), nullptr) << "the scratch list is emptied after use";
    EXPECT_EQ(set->count, 2u);
    EXPECT_EQ(set->capacity, 2u);
    EXPECT_EQ(set->region, r.base());
    EXPECT_TRUE(r.holds(set->items));
    EXPECT_GE(orvo_rev_ordered_find(set, ".php", 4), 0);
    EXPECT_GE(orvo_rev_ordered_find(set, "/srv/cache/tmp.inc", 18), 0);
    // "a/x.php" was removed by the later ".php", and "README" was refused because it has no dot
    // and the list was no longer empty. Four named lines thus leave two entries.
    EXPECT_EQ(orvo_rev_ordered_find(set, "a/x.php", 7), -1);
    EXPECT_EQ(orvo_rev_ordered_find(set, "README", 6), -1);

    // A file whose lines keep no entry leaves the set as allocated.
    dir.write("exclude_files_list", "# nothing\n \n");
    // A new region is needed because the first record already holds a filled set.
    RegionRecord r2;
    read_rev_ordered_set_from_file(dir.file("exclude_files_list").c_str(), &r2.record()->exclude_files, r2.base());
    EXPECT_TRUE(all_zero(&r2.record()->exclude_files, sizeof(rev_ordered_set)));
}

// ---- the whole record ---------------------------------------------------------------------

const char* const kRulesYaml = "preffix:\n  e: [system, exec]\n  i: [include]\n  f: [fopen]\n";

// The contents mix ordinary lines with awkward ones: a duplicate URL, a carriage return, a blank
// first line and a pattern that does not compile. No suspicious-files list is written, although
// fill() passes a path for it.
void write_sources(const TempDir& dir) {
    dir.write("rules.yaml", kRulesYaml);
    dir.write("black_urls_list", "evil.example.com\n  http://bad.test/x \r\nevil.example.com\n");
    dir.write("params_pattern_list", "exec: rce_patterns_list, log_check_list\nfopen: black_urls_list\n");
    dir.write("rce_patterns_list",
              "\nx|log|system\\s*\\(\nx|y|passthru\nx|z|a*\nbroken|log|(\nx|log|(?i)eval\\s*\\(\n");
    dir.write("exclude_files_list", "/var/www/cache/a.php\n.tpl.php\nvendor/x.inc\n");
}

// An empty text in the result means success. The paths all have the same type, so a swapped pair
// would still compile; their order must follow the declaration of the build function.
void fill(const TempDir& dir, void* region, void* record) {
    EXPECT_EQ(fill_params_list_full(dir.file("rce_patterns_list").c_str(), dir.file("suspicious_files_list").c_str(),
                                    dir.file("black_urls_list").c_str(), dir.file("params_pattern_list").c_str(),
                                    dir.file("rules.yaml").c_str(), dir.file("exclude_files_list").c_str(), region,
                                    record)
                  .text,
              "");
}

// One build as mkbin runs it, in a fresh heap region of the given size.
struct Build {
    // The region member is constructed before this body runs, so the record is in place when the
    // build fills it.
    explicit Build(const TempDir& dir, uint64_t size) : r(size) { fill(dir, r.base(), r.record()); }
    RegionRecord r;
};

// Reads through memcpy because the search below tries words at every byte offset, aligned or not.
uint64_t load_word(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TEST(GlobalDataBuild, TwoRegionsDifferOnlyInAddressesInsideThem) {
    TempDir dir;
    write_sources(dir);
    // Sized as mkbin sizes its build regions.
    Build sizing(dir, 20u << 20);
    // The first build serves to measure. The real regions get the measured size plus a tenth, so
    // 1000 bytes would become 1100.
    const uint64_t s = brp_summary_allocation_size(sizing.r.base());
    Build a(dir, s + s / 10);
    Build b(dir, s + s / 10);
    // Both regions are alive together and so have different bases; with equal bases the comparison
    // below would prove nothing.
    ASSERT_NE(a.r.base(), b.r.base());
    // A full region makes the pattern reader return null, so two builds that both ran out of room
    // would compare equal without this check.
    ASSERT_NE(a.r.record()->rce_patterns, nullptr) << "the sized region holds the whole build";

    EXPECT_EQ(a.r.header().requested_total, b.r.header().requested_total);
    EXPECT_EQ(a.r.header().request_count, b.r.header().request_count);
    EXPECT_EQ(a.r.header().requested_total, sizing.r.header().requested_total);
    EXPECT_EQ(a.r.header().request_count, sizing.r.header().request_count);

    const uint64_t n = a.r.size();
    const uint8_t* pa = a.r.bytes();
    const uint8_t* pb = b.r.bytes();
    const auto base_a = reinterpret_cast<uintptr_t>(pa);
    const auto base_b = reinterpret_cast<uintptr_t>(pb);
    uint64_t covered_to = 0;  // first byte not inside an address word yet
    uint64_t address_words = 0;
    // Each differing byte must belong to an 8-byte word that holds an address inside its own
    // region, at the same offset in both. With bases 0x1000 and 0x2000, the words 0x1040 and
    // 0x2040 both reduce to 0x40 and are accepted. Anything else, such as uninitialised bytes or
    // an address outside the region, ends the test.
    for (uint64_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i] || i < covered_to) continue;
        bool explained = false;
        // The first differing byte need not be the first byte of its word, since the low bytes of
        // two addresses can be equal. Starts from i - 7 up to i are tried, clamped at 0 so that
        // the unsigned subtraction does not wrap.
        for (uint64_t start = i >= 7 ? i - 7 : 0; start <= i && start + 8 <= n; ++start) {
            // Words may not overlap, so a byte already used to explain one address cannot help to
            // explain the next.
            if (start < covered_to) continue;
            const uint64_t wa = load_word(pa + start) - base_a;
            const uint64_t wb = load_word(pb + start) - base_b;
            // An address below the base wraps to a huge unsigned number, so this one comparison
            // rejects values on either side of the region.
            if (wa == wb && wa < n) {
                covered_to = start + 8;
                ++address_words;
                explained = true;
                break;
            }
        }
        ASSERT_TRUE(explained) << "byte " << i << " differs outside any address word";
    }
    // Root, map buckets and nodes, node links, texts, copies, set items.
    EXPECT_GT(address_words, 20u);
}

TEST(GlobalDataBuild, RecordFromListFiles) {
    TempDir dir;
    write_sources(dir);
    RegionRecord r;
    global_data_record* gd = r.record();
    // Fields that the build zeroes itself are zeroed whatever they held.
    std::memset(&gd->func_dict, 0xAB, sizeof gd->func_dict);
    // The other fields checked below, such as the whitelist and the exclude set, are not
    // overwritten; they keep the zeroes from the record's allocation.
    std::memset(&gd->black_urls, 0xAB, sizeof gd->black_urls);
    std::memset(gd->reserved, 0xAB, sizeof gd->reserved);
    std::memset(&gd->old_format, 0xAB, 2 * sizeof(map_record));
    fill(dir, r.base(), gd);

    EXPECT_TRUE(all_zero(gd->reserved, sizeof gd->reserved));
    EXPECT_TRUE(all_zero(&gd->rules_whitelist, sizeof gd->rules_whitelist));
    // A map that the build had not reset would still hold the 0xAB pattern as its bucket pointer,
    // which is neither null nor inside the region.
    for (map_record* m : {&gd->func_dict, &gd->black_urls, &gd->old_format, &gd->old_convert}) {
        map_node** buckets = m->base.buckets;
        EXPECT_TRUE(buckets == nullptr || r.holds(buckets)) << "map at offset "
                                                            << reinterpret_cast<uint8_t*>(m) -
                                                                   reinterpret_cast<uint8_t*>(gd);
    }
    // The list flags land in the class strings that "rules.yaml" made.
    EXPECT_STREQ(static_cast<char*>(brp_map_get_(&gd->func_dict.base, "exec", r.base())), "es<");
    // The class string is the rules key, then 's', then the flag digit. For "exec" the RCE and log
    // bits give 4 + 8 = 12, which is '<'; "fopen" gets 2 for black URLs; "system" has no line in
    // the parameter file and keeps its 0.
    EXPECT_STREQ(static_cast<char*>(brp_map_get_(&gd->func_dict.base, "fopen", r.base())), "fs2");
    EXPECT_STREQ(static_cast<char*>(brp_map_get_(&gd->func_dict.base, "system", r.base())), "es0");
    EXPECT_EQ(int_entries(&gd->black_urls), ones({"evil.example.com", "http://bad.test/x"}));
    // States are written as bare numbers, 1 for usable and -1 for failed, so a change of the
    // constants' values shows up here. The failed "(" sits between good patterns and does not stop
    // the ones after it.
    EXPECT_EQ(listed(gd->rce_patterns),
              (std::vector<Expected>{{"system\\s*\\(", 1, 1}, {"passthru", 0, 1}, {"a*", 0, 1}, {"(", 1, -1},
                                     {"(?i)eval\\s*\\(", 1, 1}}));
    // No entry is a suffix of another, so all three lines survive.
    EXPECT_EQ(gd->exclude_files.count, 3u);
    EXPECT_GE(orvo_rev_ordered_find(&gd->exclude_files, "vendor/x.inc", 12), 0);
    EXPECT_GE(orvo_rev_ordered_find_partial(&gd->exclude_files, "/srv/t/page.tpl.php", 19), 0);
}

// Absent list files are no error: fill() still expects an empty error text. The function
// dictionary is left out of the checks because the rules file does fill it.
TEST(GlobalDataBuild, WithoutListFilesTheFieldsStayEmpty) {
    TempDir dir;
    dir.write("rules.yaml", kRulesYaml);
    RegionRecord r;
    fill(dir, r.base(), r.record());
    EXPECT_EQ(r.record()->rce_patterns, nullptr);
    EXPECT_TRUE(all_zero(&r.record()->black_urls, sizeof(map_record)));
    EXPECT_TRUE(all_zero(&r.record()->exclude_files, sizeof(rev_ordered_set)));
    EXPECT_TRUE(all_zero(r.record()->reserved, sizeof r.record()->reserved));
    EXPECT_TRUE(all_zero(&r.record()->rules_whitelist, sizeof(map_record)));
}

}  // namespace
