// Rule records: compiling expressions, copying heap records into a region,
// the copy's repeatability and its survival through a binfile, releasing
// heap records, and the function id table.
//
// Heap records are built here the way the rules compiler builds them:
// zero-filled, texts and compiled expressions as heap copies, a heap funcs
// map, heap sets and an fp list whose slots head lists of heap fp records.
#include <gtest/gtest.h>

#include "raised.h"
#include <pcre.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "func_id_table.h"
#include "maps.h"
#include "orvo.h"
#include "region_alloc.h"
#include "region_fixture.h"
#include "rule.h"
#include "rule_copy.h"
#include "temp_dir.h"

namespace {

// ---------------------------------------------------------------------------
// Regions and heap records.

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A region in a heap block, at an odd offset when asked.
using Region = TestRegion;

// The bounds that every address of a copied record must lie in.
struct Bounds {
    const uint8_t* base;
    uint64_t size;
    bool holds(const void* p, uint64_t length) const {
        return p != nullptr && addr(p) >= addr(base) && addr(p) + length <= addr(base) + size;
    }
};

struct RuleDeleter {
    void operator()(rule_record* r) const { free_rule(r); }
};
using HeapRule = std::unique_ptr<rule_record, RuleDeleter>;

rule_record* new_heap_record() { return static_cast<rule_record*>(std::calloc(1, RULE_RECORD_SIZE)); }

// A rule as the compiler starts it: no action, an empty funcs map.
HeapRule new_heap_rule(int64_t id) {
    rule_record* r = new_heap_record();
    r->id = id;
    r->action = RULE_ACTION_NO_ACTION;
    r->funcs = static_cast<map_record*>(std::calloc(1, sizeof(map_record)));
    return HeapRule(r);
}

void add_func(rule_record* r, const char* name) {
    const int32_t one = 1;
    ASSERT_EQ(map_set_(&r->funcs->base, name, &one, sizeof one), 0);
    r->has_funcs = 1;
}

// "r:" compiles the rest; any other letter keeps it as plain text.
void set_check(pattern_check* c, const char* prefixed) {
    const char* text = prefixed + RULE_PREFIX_LEN;
    c->text = strdup(text);
    c->text_len = static_cast<int32_t>(std::strlen(text));
    if (prefixed[0] == 'r') {
        c->kind = PATTERN_KIND_REGEX;
        compile_pcre_stored(c->text, &c->re);
    } else {
        c->kind = PATTERN_KIND_TEXT;
    }
}

void set_heap_set(rev_ordered_set* set, uint32_t capacity, const std::vector<std::string>& keys) {
    orvo_initialize_rev_ordered_set(set, capacity, nullptr);
    for (const auto& k : keys) orvo_rev_ordered_set_insert(set, k.c_str(), static_cast<uint32_t>(k.size()));
}

// The fp list of a rule referring to fp rules (file name, expression), in
// reference order: keys settled first, then each record put at the head of
// its slot's list, as the compiler does.
void set_fp_list(rule_record* r, int32_t rule_count, const std::vector<std::pair<std::string, std::string>>& refs) {
    r->fp_list.rule_count = rule_count;
    std::vector<std::string> names;
    for (const auto& ref : refs) names.push_back(ref.first);
    set_heap_set(&r->fp_list.keys, static_cast<uint32_t>(rule_count), names);
    r->fp_list.record_lists = static_cast<rule_record**>(std::calloc(static_cast<size_t>(rule_count), 8));
    for (const auto& [file, expression] : refs) {
        const int slot = orvo_rev_ordered_find(&r->fp_list.keys, file.c_str(), static_cast<uint32_t>(file.size()));
        ASSERT_GE(slot, 0);
        rule_record* fp = new_heap_record();
        fp->detection = strdup(expression.c_str());
        compile_pcre_stored(fp->detection, &fp->detection_re);
        fp->next = fp_list_head(&r->fp_list, slot);
        fp_list_set_head(&r->fp_list, slot, fp);
    }
}

// Every field set, each to its own value, so that two fields swapped or one
// forgotten shows: no two of the numbers a rule may choose freely are equal,
// and none is the zero that a forgotten field keeps. The 0/1 flags, the
// kinds, the action and check_block have a few values each and must share
// them (all nonzero); the states and set counts follow from the texts.
//   id 4242; text lengths 15 (detection text), 12 (buffer), 11 (file
//   name), 9 (file content), 6 (check_ext), 8 (script_ext); check_mail 13,
//   level 17, group_id 21, target 10; danger files 5 slots, fp list 6;
//   detection_char 'q'; action 4, check_block 2, detection_kind 1.
HeapRule full_rule() {
    HeapRule r = new_heap_rule(4242);
    r->description = strdup("reads the password file");
    r->detection_kind = DETECTION_KIND_TEXT;
    r->detection = strdup("^abc");
    compile_pcre_stored(r->detection, &r->detection_re);
    r->detection_text = strdup("some plain text");
    r->detection_text_len = 15;
    r->detection_char = 'q';
    r->no_fp_check = 1;
    set_check(&r->check_buf, "r:GET\\s+/admin");
    set_check(&r->file_op_name, "s:/etc/passwd");
    set_check(&r->file_op_content, "r:(unclosed");  // does not compile: state -1
    r->check_ext = strdup(".phtml");
    r->check_ext_len = 6;
    r->script_ext_kind = PATTERN_KIND_REGEX;
    r->script_ext = strdup("\\.inc5?$");
    r->script_ext_len = 8;
    compile_pcre_stored(r->script_ext, &r->script_ext_re);
    r->check_mail = 13;
    r->level = 17;
    r->group_id = 21;
    for (const char* f : {"exec", "system", "passthru", "shell_exec", "popen"}) add_func(r.get(), f);
    r->action = RULE_ACTION_NO_ACTION;
    r->check_block = RULE_CHECK_BLOCK_EXCL;
    r->has_danger_files = 1;
    set_heap_set(&r->danger_files, 5, {".php", "shell.phtml", "c99.txt"});
    // Three records for one file name, one for another, four slots unused.
    set_fp_list(r.get(), 6,
                {{"login.php", "^user=admin"}, {"login.php", "^pass="}, {"admin/index.php", "x("},
                 {"login.php", "^token=[0-9a-f]+"}});
    r->target = RULE_TARGET_FPA_NEGATIVE | RULE_TARGET_BEFORE_EXECUTION_NEGATIVE;
    return r;
}

// ---------------------------------------------------------------------------
// Comparing a region copy with its heap source.

void expect_text(const char* what, const char* src, const char* copy, const Bounds& b) {
    SCOPED_TRACE(what);
    if (src == nullptr) {
        EXPECT_EQ(copy, nullptr);
        return;
    }
    ASSERT_TRUE(b.holds(copy, std::strlen(src) + 1));
    EXPECT_STREQ(copy, src);
}

void expect_block(const char* what, const void* src, uint64_t size, const void* copy, const Bounds& b) {
    SCOPED_TRACE(what);
    if (src == nullptr || size == 0) {
        EXPECT_EQ(copy, nullptr);
        return;
    }
    ASSERT_TRUE(b.holds(copy, size));
    EXPECT_EQ(std::memcmp(copy, src, size), 0);
}

void expect_regex(const char* what, const stored_regex& src, const stored_regex& copy, const Bounds& b) {
    SCOPED_TRACE(what);
    EXPECT_EQ(copy.state, src.state);
    EXPECT_EQ(copy.padding, 0u);
    EXPECT_EQ(copy.blocks.code_size, src.blocks.code_size);
    EXPECT_EQ(copy.blocks.study_size, src.blocks.study_size);
    expect_block("code", src.blocks.code, src.blocks.code_size, copy.blocks.code, b);
    // A study block's header aims at its own data, wherever the block is.
    SCOPED_TRACE("study");
    if (src.blocks.study == nullptr) {
        EXPECT_EQ(copy.blocks.study, nullptr);
        return;
    }
    const uint64_t size = src.blocks.study_size;
    ASSERT_GE(size, uint64_t{STORED_STUDY_HEADER_SIZE});
    ASSERT_TRUE(b.holds(copy.blocks.study, size));
    const auto* from = static_cast<const uint8_t*>(src.blocks.study);
    const auto* to = static_cast<const uint8_t*>(copy.blocks.study);
    EXPECT_EQ(std::memcmp(to, from, 8), 0) << "flags";
    void* aim;
    std::memcpy(&aim, to + 8, 8);
    EXPECT_EQ(aim, to + STORED_STUDY_HEADER_SIZE);
    EXPECT_EQ(std::memcmp(to + 16, from + 16, size - 16), 0);
}

void expect_check(const char* what, const pattern_check& src, const pattern_check& copy, const Bounds& b) {
    SCOPED_TRACE(what);
    EXPECT_EQ(copy.kind, src.kind);
    EXPECT_EQ(copy.text_len, src.text_len);
    expect_text("text", src.text, copy.text, b);
    expect_regex("re", src.re, copy.re, b);
}

char* slot_item(const rev_ordered_set& set, uint32_t slot) {
    char* item;
    std::memcpy(&item, reinterpret_cast<const uint8_t*>(set.items) + slot * 8u, sizeof item);
    return item;
}

void expect_set(const char* what, const rev_ordered_set& src, const rev_ordered_set& copy, const Bounds& b) {
    SCOPED_TRACE(what);
    EXPECT_EQ(copy.count, src.count);
    EXPECT_EQ(copy.capacity, src.capacity);
    EXPECT_EQ(copy.region, b.base);
    ASSERT_TRUE(b.holds(copy.items, uint64_t{copy.capacity} * 8));
    for (uint32_t slot = 0; slot < copy.capacity; ++slot) {
        if (slot < src.count) {
            expect_text("item", slot_item(src, slot), slot_item(copy, slot), b);
        } else {
            EXPECT_EQ(slot_item(copy, slot), nullptr);
        }
    }
}

std::map<std::string, int32_t> funcs_of(map_record* m) {
    std::map<std::string, int32_t> out;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&m->base, &it)) {
        int32_t value;
        std::memcpy(&value, map_get_(&m->base, key), sizeof value);
        out[key] = value;
    }
    return out;
}

// Field by field; `nested` for fp records. A description that a nested copy
// could not store is allowed only when `description_may_drop` is set.
void expect_same_rule(const rule_record& src, const rule_record& copy, const Bounds& b, bool nested,
                      bool description_may_drop = false) {
    EXPECT_EQ(copy.id, src.id);
    if (!(description_may_drop && copy.description == nullptr)) {
        expect_text("description", src.description, copy.description, b);
    }
    expect_text("detection", src.detection, copy.detection, b);
    expect_regex("detection", src.detection_re, copy.detection_re, b);
    EXPECT_EQ(copy.no_fp_check, src.no_fp_check);
    expect_check("check_buf", src.check_buf, copy.check_buf, b);
    expect_check("file_op_name", src.file_op_name, copy.file_op_name, b);
    expect_check("file_op_content", src.file_op_content, copy.file_op_content, b);
    expect_text("check_ext", src.check_ext, copy.check_ext, b);
    EXPECT_EQ(copy.check_ext_len, src.check_ext_len);
    EXPECT_EQ(copy.script_ext_kind, src.script_ext_kind);
    expect_text("script_ext", src.script_ext, copy.script_ext, b);
    EXPECT_EQ(copy.script_ext_len, src.script_ext_len);
    expect_regex("script_ext", src.script_ext_re, copy.script_ext_re, b);
    EXPECT_EQ(copy.check_mail, src.check_mail);
    EXPECT_EQ(copy.level, src.level);
    EXPECT_EQ(copy.group_id, src.group_id);
    if (src.funcs == nullptr && nested) {
        EXPECT_EQ(copy.funcs, nullptr);
    } else {
        ASSERT_TRUE(b.holds(copy.funcs, sizeof(map_record)));
        std::map<std::string, int32_t> want;
        if (src.funcs != nullptr) {
            for (const auto& [name, value] : funcs_of(src.funcs)) want[name] = 1;
        }
        EXPECT_EQ(funcs_of(copy.funcs), want);
    }
    EXPECT_EQ(copy.has_funcs, src.has_funcs);
    EXPECT_EQ(copy.action, src.action);
    EXPECT_EQ(copy.check_block, src.check_block);
    EXPECT_EQ(copy.has_danger_files, src.has_danger_files);
    expect_set("danger_files", src.danger_files, copy.danger_files, b);
    EXPECT_EQ(copy.fp_list.rule_count, src.fp_list.rule_count);
    EXPECT_EQ(copy.next, nullptr);
    EXPECT_EQ(copy.target, src.target);
    EXPECT_EQ(copy.detection_char, src.detection_char);
    expect_text("detection_text", src.detection_text, copy.detection_text, b);
    EXPECT_EQ(copy.detection_text_len, src.detection_text_len);
    EXPECT_EQ(copy.detection_kind, src.detection_kind);

    if (nested) {
        const rev_ordered_set zero{};
        EXPECT_EQ(std::memcmp(&copy.fp_list.keys, &zero, sizeof zero), 0);
        EXPECT_EQ(copy.fp_list.record_lists, nullptr);
        return;
    }
    expect_set("fp keys", src.fp_list.keys, copy.fp_list.keys, b);
    const int32_t count = src.fp_list.rule_count;
    ASSERT_TRUE(b.holds(copy.fp_list.record_lists, uint64_t(count) * 8));
    for (int32_t slot = 0; slot < count; ++slot) {
        SCOPED_TRACE("fp slot " + std::to_string(slot));
        const rule_record* s = src.fp_list.record_lists ? fp_list_head(&src.fp_list, slot) : nullptr;
        const rule_record* c = fp_list_head(&copy.fp_list, slot);
        for (; s != nullptr && c != nullptr; s = s->next, c = c->next) {
            ASSERT_TRUE(b.holds(c, RULE_RECORD_SIZE));
            rule_record unlinked;
            std::memcpy(&unlinked, c, sizeof unlinked);
            unlinked.next = nullptr;  // the list link is compared by the walk
            expect_same_rule(*s, unlinked, b, true);
            EXPECT_TRUE(c->next == nullptr || b.holds(c->next, RULE_RECORD_SIZE));
        }
        EXPECT_EQ(s, nullptr) << "copied list is shorter";
        EXPECT_EQ(c, nullptr) << "copied list is longer";
    }
}

Bounds bounds_of(const Region& r) { return {r.base(), r.size()}; }

// ---------------------------------------------------------------------------
// compile_pcre

struct CompileCase {
    const char* text;
    int32_t result;
    bool studied;  // whether studying finds something to keep
};

class CompilePcre : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompilePcre, CopiesWhatPcreReportsOrNothing) {
    const CompileCase& c = GetParam();
    // Outputs hold garbage on entry: every path must write all four.
    void* code = reinterpret_cast<void*>(0x1);
    uint64_t code_size = 99;
    void* study = reinterpret_cast<void*>(0x1);
    uint64_t study_size = 99;
    ASSERT_EQ(compile_pcre(c.text, &code, &code_size, &study, &study_size), c.result);
    if (c.result != 1) {
        EXPECT_EQ(code, nullptr);
        EXPECT_EQ(code_size, 0u);
        EXPECT_EQ(study, nullptr);
        EXPECT_EQ(study_size, 0u);
        return;
    }
    // An independent compile of the same text reports the same sizes and
    // gives the same pattern bytes.
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(c.text, 0, &error, &offset, nullptr);
    ASSERT_NE(re, nullptr);
    pcre_extra* extra = pcre_study(re, 0, &error);
    size_t want_size = 0;
    size_t want_study = 0;
    ASSERT_EQ(pcre_fullinfo(re, extra, PCRE_INFO_SIZE, &want_size), 0);
    ASSERT_EQ(pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &want_study), 0);
    EXPECT_EQ(code_size, want_size);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(std::memcmp(code, re, want_size), 0);
    if (c.studied) {
        // A self-contained block: a fresh extra-data header aimed at the
        // study data right behind it.
        ASSERT_NE(study, nullptr);
        EXPECT_EQ(study_size, STORED_STUDY_HEADER_SIZE + want_study);
        const auto* block = static_cast<const uint8_t*>(study);
        const pcre_extra* header = reinterpret_cast<const pcre_extra*>(block);
        EXPECT_EQ(header->flags, static_cast<unsigned long>(PCRE_EXTRA_STUDY_DATA));
        EXPECT_EQ(header->study_data, block + STORED_STUDY_HEADER_SIZE);
        EXPECT_EQ(std::memcmp(block + STORED_STUDY_HEADER_SIZE, extra->study_data, want_study), 0);
    } else {
        EXPECT_EQ(study, nullptr);
        EXPECT_EQ(study_size, 0u);
    }
    pcre_free_study(extra);
    pcre_free(re);

    // The heap copy is a working pattern on its own.
    int ovector[30];
    EXPECT_GT(pcre_exec(static_cast<const pcre*>(code), nullptr, "xxabcx", 6, 0, 0, ovector, 30), 0);
    std::free(code);
    std::free(study);
}

INSTANTIATE_TEST_SUITE_P(Expressions, CompilePcre,
                         ::testing::Values(CompileCase{"abc", 1, true}, CompileCase{"abc|xabc", 1, true},
                                           CompileCase{".*", 1, false},  // nothing for study to keep
                                           CompileCase{"a(", -1, false}, CompileCase{"abc[", -1, false},
                                           CompileCase{nullptr, -1, false}));

TEST(CompilePcreStored, FillsStateAndBlocks) {
    stored_regex re;
    std::memset(&re, 0xAB, sizeof re);
    EXPECT_EQ(compile_pcre_stored("a(", &re), -1);
    EXPECT_EQ(re.state, -1);
    EXPECT_EQ(re.padding, 0u);
    EXPECT_EQ(re.blocks.code, nullptr);
    EXPECT_EQ(re.blocks.study, nullptr);
    EXPECT_EQ(re.blocks.code_size, 0u);

    EXPECT_EQ(compile_pcre_stored("abc", &re), 1);
    EXPECT_EQ(re.state, 1);
    EXPECT_NE(re.blocks.code, nullptr);
    EXPECT_GT(re.blocks.code_size, 0u);
    std::free(re.blocks.code);
    std::free(re.blocks.study);
}

// ---------------------------------------------------------------------------
// copy_rule_re

TEST(CopyRuleRe, CopiesEveryShapeOfCheck) {
    pattern_check absent{};
    pattern_check text{};
    set_check(&text, "s:/etc/passwd");
    pattern_check regex{};
    set_check(&regex, "r:^(a|b)+c");
    pattern_check failed{};
    set_check(&failed, "r:a(");
    // Blocks are copied only with both an address and a size.
    static const char bytes[4] = {1, 2, 3, 4};
    pattern_check size_only{};
    size_only.kind = PATTERN_KIND_REGEX;
    size_only.code_size = 4;
    pattern_check address_only{};
    address_only.kind = PATTERN_KIND_REGEX;
    address_only.code = const_cast<char*>(bytes);

    const std::pair<const char*, pattern_check*> cases[] = {{"absent", &absent},   {"text", &text},
                                                           {"regex", &regex},     {"failed", &failed},
                                                           {"size only", &size_only}, {"address only", &address_only}};
    for (const auto& [name, src] : cases) {
        SCOPED_TRACE(name);
        Region region(4096);
        pattern_check dst;
        std::memset(&dst, 0xAB, sizeof dst);  // every field must be written
        ASSERT_EQ(copy_rule_re(region.base(), &dst, src), &dst);
        expect_check(name, *src, dst, bounds_of(region));
    }
    EXPECT_EQ(regex.state, 1);
    EXPECT_EQ(failed.state, -1);
    free_rule_re(&text);
    free_rule_re(&regex);
    free_rule_re(&failed);
    free_rule_re(&failed);  // a second release finds nothing left to free
}

// ---------------------------------------------------------------------------
// copy_rev_ordered_set_from_list

struct SetCase {
    const char* name;
    bool initialised;
    uint32_t capacity;
    std::vector<std::string> keys;
};

TEST(CopyRevOrderedSet, CopiesIntoRegionAndHeapAlike) {
    const SetCase cases[] = {
        {"never initialised", false, 0, {}},
        {"empty", true, 3, {}},
        {"full", true, 3, {"b.php", "a.php", "/srv/www/c.php"}},
        {"partly used", true, 5, {"index.php", "x.php"}},
        {"high bytes", true, 2, {"caf\xc3\xa9.php", "cafe.php"}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        rev_ordered_set src{};
        if (c.initialised) set_heap_set(&src, c.capacity, c.keys);
        for (const bool in_region : {true, false}) {
            SCOPED_TRACE(in_region ? "region" : "heap");
            Region region(4096);
            void* where = in_region ? region.base() : nullptr;
            rev_ordered_set dst;
            std::memset(&dst, 0xAB, sizeof dst);
            ASSERT_EQ(copy_rev_ordered_set_from_list(&dst, &src, where), 0);
            EXPECT_EQ(dst.region, where);
            EXPECT_EQ(dst.capacity, src.capacity);
            EXPECT_EQ(dst.count, src.count);
            ASSERT_NE(dst.items, nullptr);
            EXPECT_TRUE(!in_region || bounds_of(region).holds(dst.items, uint64_t{dst.capacity} * 8));
            for (uint32_t slot = 0; slot < dst.capacity; ++slot) {
                if (slot < src.count) {
                    EXPECT_STREQ(slot_item(dst, slot), slot_item(src, slot));
                    EXPECT_NE(slot_item(dst, slot), slot_item(src, slot));
                } else {
                    EXPECT_EQ(slot_item(dst, slot), nullptr);
                }
            }
            // The copy answers as the source does.
            for (const auto& k : c.keys) {
                const auto n = static_cast<uint32_t>(k.size());
                EXPECT_EQ(orvo_rev_ordered_find(&dst, k.data(), n), orvo_rev_ordered_find(&src, k.data(), n));
                const std::string longer = "/var/www/" + k;
                const auto m = static_cast<uint32_t>(longer.size());
                EXPECT_EQ(orvo_rev_ordered_find_partial(&dst, longer.data(), m),
                          orvo_rev_ordered_find_partial(&src, longer.data(), m));
            }
            if (!in_region) orvo_deallocated_rev_ordered_set(&dst);
        }
        orvo_deallocated_rev_ordered_set(&src);
    }
}

TEST(CopyRevOrderedSet, FailedCopyLeavesAnEmptySet) {
    rev_ordered_set src{};
    set_heap_set(&src, 3, {"one.php", "two.php", "three.php"});
    // Find region sizes at which the copy runs out part way; at every one
    // of them the destination must come back empty and consistent.
    Region big(4096);
    rev_ordered_set whole;
    ASSERT_EQ(copy_rev_ordered_set_from_list(&whole, &src, big.base()), 0);
    const uint64_t needed = brp_summary_allocation_size(big.base());
    int failures = 0;
    for (uint64_t size = BRP_FIRST_DATA_OFFSET + 1; size < needed; ++size) {
        Region region(size);
        rev_ordered_set dst{};
        if (copy_rev_ordered_set_from_list(&dst, &src, region.base()) == 0) continue;
        ++failures;
        EXPECT_EQ(dst.count, 0u) << "size " << size;
        for (uint32_t slot = 0; dst.items != nullptr && slot < dst.capacity; ++slot) {
            EXPECT_EQ(slot_item(dst, slot), nullptr) << "size " << size;
        }
        EXPECT_EQ(orvo_rev_ordered_find(&dst, "one.php", 7), -1);
        // The items copied before the failure went back to the region: it
        // holds no more than an empty set of the same capacity would.
        Region empty(size);
        rev_ordered_set bare{};
        orvo_initialize_rev_ordered_set(&bare, src.capacity, empty.base());
        EXPECT_EQ(brp_get_inuse(region.base()), brp_get_inuse(empty.base())) << "size " << size;
    }
    EXPECT_GT(failures, 0);
    Region exact(needed);
    rev_ordered_set dst{};
    EXPECT_EQ(copy_rev_ordered_set_from_list(&dst, &src, exact.base()), 0);
    EXPECT_EQ(dst.count, 3u);
    orvo_deallocated_rev_ordered_set(&src);
}

// ---------------------------------------------------------------------------
// copy_rule

TEST(CopyRule, FullRuleCopiesFieldByField) {
    HeapRule src = full_rule();
    // Sanity of the fixture: the expressions compiled as intended.
    ASSERT_EQ(src->detection_state, 1);
    ASSERT_EQ(src->check_buf.state, 1);
    ASSERT_EQ(src->file_op_content.state, -1);
    ASSERT_EQ(src->script_ext_state, 1);
    HeapRule other = new_heap_rule(1);
    src->next = other.get();  // not copied: the caller links copies

    Region region(64 * 1024, 5);
    rule_record* copy = copy_rule(region.base(), src.get(), 0);
    ASSERT_NE(copy, nullptr);
    expect_same_rule(*src, *copy, bounds_of(region), false);
    src->next = nullptr;

    // The slot of login.php holds its three records in the source's order.
    const int slot = orvo_rev_ordered_find(&copy->fp_list.keys, "login.php", 9);
    ASSERT_GE(slot, 0);
    std::vector<std::string> order;
    for (const rule_record* fp = fp_list_head(&copy->fp_list, slot); fp != nullptr; fp = fp->next) {
        order.push_back(fp->detection);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"^token=[0-9a-f]+", "^pass=", "^user=admin"}));
}

TEST(CopyRule, RuleWithOnlyAnIdHasOnlyEmptyContainers) {
    HeapRule src = new_heap_rule(77);
    Region region(4096);
    const Bounds b = bounds_of(region);
    rule_record* copy = copy_rule(region.base(), src.get(), 0);
    ASSERT_NE(copy, nullptr);
    expect_same_rule(*src, *copy, b, false);
    EXPECT_EQ(copy->id, 77);
    EXPECT_EQ(copy->action, RULE_ACTION_NO_ACTION);
    // The containers exist, each empty: a map with no buckets, sets and the
    // record lists as zero-byte blocks.
    ASSERT_TRUE(b.holds(copy->funcs, sizeof(map_record)));
    const map_record empty_map{};
    EXPECT_EQ(std::memcmp(copy->funcs, &empty_map, sizeof empty_map), 0);
    EXPECT_TRUE(b.holds(copy->danger_files.items, 0));
    EXPECT_EQ(copy->danger_files.capacity, 0u);
    EXPECT_TRUE(b.holds(copy->fp_list.keys.items, 0));
    EXPECT_EQ(copy->fp_list.keys.capacity, 0u);
    EXPECT_TRUE(b.holds(copy->fp_list.record_lists, 0));
    EXPECT_EQ(copy->fp_list.rule_count, 0);
    // Every other address field is null.
    const size_t pointer_fields[] = {
        offsetof(rule_record, description),        offsetof(rule_record, detection),
        offsetof(rule_record, detection_code),     offsetof(rule_record, detection_study),
        offsetof(rule_record, check_buf.text),     offsetof(rule_record, check_buf.code),
        offsetof(rule_record, check_buf.study),    offsetof(rule_record, file_op_name.text),
        offsetof(rule_record, file_op_name.code),  offsetof(rule_record, file_op_name.study),
        offsetof(rule_record, file_op_content.text), offsetof(rule_record, file_op_content.code),
        offsetof(rule_record, file_op_content.study), offsetof(rule_record, check_ext),
        offsetof(rule_record, script_ext),         offsetof(rule_record, script_ext_code),
        offsetof(rule_record, script_ext_study),   offsetof(rule_record, next),
        offsetof(rule_record, detection_text),
    };
    for (const size_t at : pointer_fields) {
        uint64_t word;
        std::memcpy(&word, reinterpret_cast<const uint8_t*>(copy) + at, sizeof word);
        EXPECT_EQ(word, 0u) << "offset " << at;
    }
}

// fp lists of the shapes the compiler makes: a name referred to three
// times, the same fp rule twice (two slots, one name), no references.
TEST(CopyRule, FpListShapes) {
    struct Shape {
        const char* name;
        int32_t rule_count;
        std::vector<std::pair<std::string, std::string>> refs;
        uint32_t names;
        std::vector<size_t> list_lengths;
    };
    const Shape shapes[] = {
        {"three of one name", 3, {{"a.php", "^1"}, {"a.php", "^2"}, {"a.php", "^3"}}, 1, {3, 0, 0}},
        {"same fp rule twice", 2, {{"login.php", "^u="}, {"login.php", "^u="}}, 1, {2, 0}},
        {"two names, one broken expression", 2, {{"b.php", "a("}, {"a.php", "^ok"}}, 2, {1, 1}},
        {"no references", 0, {}, 0, {}},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        HeapRule src = new_heap_rule(5);
        set_fp_list(src.get(), s.rule_count, s.refs);
        Region region(16 * 1024);
        rule_record* copy = copy_rule(region.base(), src.get(), 0);
        ASSERT_NE(copy, nullptr);
        expect_same_rule(*src, *copy, bounds_of(region), false);
        EXPECT_EQ(copy->fp_list.keys.count, s.names);
        EXPECT_EQ(copy->fp_list.keys.capacity, static_cast<uint32_t>(s.rule_count));
        std::vector<size_t> lengths;
        for (int32_t slot = 0; slot < copy->fp_list.rule_count; ++slot) {
            size_t n = 0;
            for (const rule_record* fp = fp_list_head(&copy->fp_list, slot); fp != nullptr; fp = fp->next) ++n;
            lengths.push_back(n);
        }
        EXPECT_EQ(lengths, s.list_lengths);
    }
}

TEST(CopyRule, NestedCopyOfAnFpRecord) {
    rule_record* fp = new_heap_record();
    fp->detection = strdup("^user=");
    compile_pcre_stored(fp->detection, &fp->detection_re);
    HeapRule src(fp);
    Region region(4096);
    rule_record* copy = copy_rule(region.base(), fp, 1);
    ASSERT_NE(copy, nullptr);
    expect_same_rule(*fp, *copy, bounds_of(region), true);
    EXPECT_EQ(copy->funcs, nullptr);
    // A rule copy always gets a funcs map, empty when the source has none.
    rule_record* as_rule = copy_rule(region.base(), fp, 0);
    ASSERT_NE(as_rule, nullptr);
    expect_same_rule(*fp, *as_rule, bounds_of(region), false);
    EXPECT_NE(as_rule->funcs, nullptr);
}

// A description too long for the region: an fp record copy carries on
// without it, a rule copy fails.
TEST(CopyRule, OnlyNestedModeDropsAnUncopiableDescription) {
    for (const int nested : {1, 0}) {
        SCOPED_TRACE(nested ? "nested" : "normal");
        rule_record* fp = new_heap_record();
        HeapRule src(fp);
        fp->description = strdup(std::string(4000, 'd').c_str());
        fp->detection = strdup("^x");
        compile_pcre_stored(fp->detection, &fp->detection_re);
        Region region(2048);
        rule_record* copy = copy_rule(region.base(), fp, nested);
        if (nested == 0) {
            EXPECT_EQ(copy, nullptr);
            continue;
        }
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->description, nullptr);
        expect_same_rule(*fp, *copy, bounds_of(region), true, true);
    }
}

// Region sizes from nearly nothing up to what the copy needs: each attempt
// either answers null or gives a complete copy, and never writes outside
// the region (the sanitizers watch the heap block around it).
TEST(CopyRule, NestedCopyIsNullOrCompleteAtEveryRegionSize) {
    HeapRule src = full_rule();
    Region big(64 * 1024);
    ASSERT_NE(copy_rule(big.base(), src.get(), 1), nullptr);
    const uint64_t needed = brp_summary_allocation_size(big.base());
    int nulls = 0;
    for (uint64_t size = BRP_FIRST_DATA_OFFSET + 1; size <= needed; ++size) {
        Region region(size);
        rule_record* copy = copy_rule(region.base(), src.get(), 1);
        if (copy == nullptr) {
            ++nulls;
            continue;
        }
        SCOPED_TRACE("region size " + std::to_string(size));
        expect_same_rule(*src, *copy, bounds_of(region), true, true);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(nulls, 0);
    Region exact(needed);
    rule_record* copy = copy_rule(exact.base(), src.get(), 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->description, nullptr);
}

// A rule with an fp list but no function names allocates strictly one
// block after another, so the offsets of one successful copy tell exactly
// which region size fails at which step.
class FpListFailures : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = new_heap_rule(9);
        src_->description = strdup("fp rule owner");
        set_heap_set(&src_->danger_files, 2, {".php"});
        set_fp_list(src_.get(), 3, {{"a.php", "^1"}, {"b.php", "^2"}, {"a.php", "^3"}});
        Region big(64 * 1024);
        rule_record* copy = copy_rule(big.base(), src_.get(), 0);
        ASSERT_NE(copy, nullptr);
        lists_at_ = addr(copy->fp_list.record_lists) - addr(big.base());
        const rule_record* first = nullptr;
        for (int32_t slot = 0; first == nullptr && slot < 3; ++slot) first = fp_list_head(&copy->fp_list, slot);
        ASSERT_NE(first, nullptr);
        first_fp_at_ = addr(first) - addr(big.base());
        needed_ = brp_summary_allocation_size(big.base());
    }

    HeapRule src_;
    uint64_t lists_at_ = 0;     // data offset of the record lists
    uint64_t first_fp_at_ = 0;  // data offset of the first fp record copy
    uint64_t needed_ = 0;
};

TEST_F(FpListFailures, RegionFullBeforeTheRecordListsGivesNull) {
    for (uint64_t size = BRP_FIRST_DATA_OFFSET + 1; size < lists_at_ - BRP_CHUNK_HEADER_SIZE; ++size) {
        Region region(size);
        ASSERT_EQ(copy_rule(region.base(), src_.get(), 0), nullptr) << "region size " << size;
    }
    Region exact(needed_);
    rule_record* copy = copy_rule(exact.base(), src_.get(), 0);
    ASSERT_NE(copy, nullptr);
    expect_same_rule(*src_, *copy, bounds_of(exact), false);
}

TEST_F(FpListFailures, RecordListsThatDoNotFitEndTheProcess) {
    Region region(lists_at_ + 3 * 8 - 1);
    EXPECT_TRUE(raised_matches([&] { copy_rule(region.base(), src_.get(), 0); }, "^\\[0007\\] Failed to create fp_rules private array for copy\n$"));
}

TEST_F(FpListFailures, FpRecordThatDoesNotFitEndsTheProcess) {
    Region region(first_fp_at_ + RULE_RECORD_SIZE - 1);
    EXPECT_TRUE(raised_matches([&] { copy_rule(region.base(), src_.get(), 0); }, "^\\[0008\\] Failed to create fp_rules private array for copy\n$"));
}

// ---------------------------------------------------------------------------
// Repeatability and the binfile round trip.

// Where two builds differ, the 8-byte word there must hold an address
// inside each build pointing at the same offset. Returns the number of such
// words.
int expect_same_apart_from_addresses(const Region& a, const Region& b) {
    EXPECT_EQ(a.size(), b.size());
    int addresses = 0;
    const uint64_t size = a.size();
    for (uint64_t pos = 0; pos < size; ++pos) {
        if (a.base()[pos] == b.base()[pos]) continue;
        bool found = false;
        for (uint64_t back = 0; back < 8 && back <= pos && !found; ++back) {
            const uint64_t at = pos - back;
            if (at + 8 > size) continue;
            uint64_t wa;
            uint64_t wb;
            std::memcpy(&wa, a.base() + at, 8);
            std::memcpy(&wb, b.base() + at, 8);
            const uint64_t ta = wa - addr(a.base());
            const uint64_t tb = wb - addr(b.base());
            if (wa >= addr(a.base()) && ta < size && ta == tb) {
                found = true;
                ++addresses;
                pos = at + 7;
            }
        }
        if (!found) {
            ADD_FAILURE() << "byte " << pos << " differs and is not part of an in-region address";
            return addresses;
        }
    }
    return addresses;
}

// One build: the copies of a full rule and an id-only rule, linked as the
// compiler links them, the first in slot 0 of the pointers table.
void build(const Region& region, const rule_record* full, const rule_record* bare) {
    ASSERT_EQ(brp_make_pointers_table(region.base(), 1), 0);
    rule_record* first = copy_rule(region.base(), full, 0);
    rule_record* second = copy_rule(region.base(), bare, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    first->next = second;
    brp_set_pointer_to_number(region.base(), 0, first);
}

TEST(RuleImage, TwoBuildsDifferOnlyInTheirAddresses) {
    HeapRule full = full_rule();
    HeapRule bare = new_heap_rule(2);
    constexpr uint64_t size = 64 * 1024;
    Region a(size, 0);
    Region b(size, 3);
    build(a, full.get(), bare.get());
    build(b, full.get(), bare.get());
    EXPECT_EQ(a.header()->request_count, b.header()->request_count);
    EXPECT_EQ(a.header()->requested_total, b.header()->requested_total);
    EXPECT_GT(expect_same_apart_from_addresses(a, b), 50);
}

TEST(RuleImage, SurvivesABinfileRoundTrip) {
    HeapRule full = full_rule();
    HeapRule bare = new_heap_rule(2);
    constexpr uint64_t size = 64 * 1024;
    TempDir dir;
    const std::string path = dir.file("rules.bin");
    {
        Region a(size, 1);
        Region b(size, 6);
        build(a, full.get(), bare.get());
        build(b, full.get(), bare.get());
        ASSERT_EQ(brp_dump_area(a.base(), b.base(), path.c_str(), ORVO_SCRAMBLE_KEY), 0);
    }
    std::unique_ptr<uint8_t, decltype(&std::free)> image(
        static_cast<uint8_t*>(brp_restore_dump(path.c_str(), ORVO_SCRAMBLE_KEY)), &std::free);
    ASSERT_NE(image, nullptr);
    const Bounds bounds{image.get(), brp_get_region_size(image.get())};
    ASSERT_EQ(bounds.size, size);
    auto* first = static_cast<rule_record*>(brp_get_pointer_with_number(image.get(), 0));
    ASSERT_TRUE(bounds.holds(first, RULE_RECORD_SIZE));
    ASSERT_TRUE(bounds.holds(first->next, RULE_RECORD_SIZE));

    rule_record unlinked;
    std::memcpy(&unlinked, first, sizeof unlinked);
    unlinked.next = nullptr;
    expect_same_rule(*full, unlinked, bounds, false);
    expect_same_rule(*bare, *first->next, bounds, false);

    // The restored compiled bytes still match, used in place as the runtime
    // uses them.
    auto* code = static_cast<pcre*>(first->detection_code);
    pcre_pattern_to_host_byte_order(code, nullptr, nullptr);
    int ovector[30];
    const int anchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
    EXPECT_GT(pcre_exec(code, nullptr, "abcdef", 6, 0, anchored, ovector, 30), 0);
    EXPECT_EQ(pcre_exec(code, nullptr, "xabc", 4, 0, anchored, ovector, 30), PCRE_ERROR_NOMATCH);
    auto* buf = static_cast<pcre*>(first->check_buf.code);
    EXPECT_GT(pcre_exec(buf, nullptr, "POST; GET  /admin", 17, 0, PCRE_NO_START_OPTIMIZE, ovector, 30), 0);
    // Lookups in the restored sets and map work at the new address.
    EXPECT_GE(orvo_rev_ordered_find_partial(&first->danger_files, "/www/x/shell.phtml", 18), 0);
    EXPECT_NE(map_get_(&first->funcs->base, "shell_exec"), nullptr);
    EXPECT_EQ(map_get_(&first->funcs->base, "eval"), nullptr);
}

// ---------------------------------------------------------------------------
// free_rule

// Releasing is checked by the leak checker, which sees exactly what no
// pointer reaches any more; the C library's own counters cannot tell a
// freed block in its caches from a live one.
TEST(FreeRule, ReleasesEverythingARecordOwns) {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs the leak checker of a sanitizer build";
#else
    free_rule(nullptr);
    free_rule_re(nullptr);
    // Whole records and records with only some owners set.
    {
        HeapRule full = full_rule();
        HeapRule bare = new_heap_rule(1);
        HeapRule fp_only(new_heap_record());
        set_fp_list(fp_only.get(), 2, {{"a.php", "^a"}});
        HeapRule no_funcs(new_heap_record());
        no_funcs->description = strdup("d");
        no_funcs->detection_text = strdup("t");
        set_heap_set(&no_funcs->danger_files, 1, {"x.php"});
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// ---------------------------------------------------------------------------
// The function id table

TEST(FuncIdTable, RowsUpToTheEndMarker) {
    ASSERT_EQ(orvo_func_id_table_used(), 59u);
    EXPECT_EQ(orvo_func_id_table[59].flag, 0);
    for (uint32_t row = 0; row < FUNC_ID_TABLE_ROWS; ++row) {
        SCOPED_TRACE(row);
        const func_id_row& r = orvo_func_id_table[row];
        EXPECT_EQ(r.flag, row < 59 ? 1 : 0);
        const size_t len = strnlen(r.name, FUNC_ID_NAME_SIZE);
        ASSERT_LT(len, static_cast<size_t>(FUNC_ID_NAME_SIZE));
        EXPECT_EQ(len == 0, row == 59);
        for (size_t i = len; i < FUNC_ID_NAME_SIZE; ++i) ASSERT_EQ(r.name[i], 0) << "byte " << i;
    }
}

TEST(FuncIdTable, LaterRowsOfANameWinAndIdsAreUnique) {
    std::map<std::string, int> by_name;
    std::set<int> ids;
    for (uint32_t row = 0; row < orvo_func_id_table_used(); ++row) {
        by_name[orvo_func_id_table[row].name] = orvo_func_id_table[row].id;
        EXPECT_TRUE(ids.insert(orvo_func_id_table[row].id).second) << "id repeated in row " << row;
    }
    EXPECT_EQ(by_name.size(), 57u);
    const std::pair<const char*, int> expected[] = {
        {"Reserved", 0}, {"AnyOp", 1},    {"file_get_contents", 3}, {"mail", 53},      {"exec", 50},
        {"eval", 34},    {"pcntl_exec", 35}, {"NoCommand", 255},    {"BadRCE", 36},    {"strrev", 46},
        {"obf_ops", 48}, {"gzuncompress", 47}, {"move_uploaded_file", 57},
    };
    for (const auto& [name, id] : expected) EXPECT_EQ(by_name[name], id) << name;
}

}  // namespace
