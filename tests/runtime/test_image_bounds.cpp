// Every address the chain follows from a loaded image lies inside it: a
// rules image with one hand-made fault in a map, a set, a text, a group, a
// link or a compiled pattern is refused by the load (as an image without a usable root)
// instead of crashing a later check; the same faults in a script's rules
// refuse the script image. Sound images still load and judge calls.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check_result.h"
#include "compiled_pattern.h"
#include "dumper.h"
#include "global_data.h"
#include "group.h"
#include "image_bounds.h"
#include "loading/loading_internal.h"
#include "map.h"
#include "orvo.h"
#include "pcre_header.h"
#include "pcre_store.h"
#include "rce_pattern.h"
#include "region.h"
#include "region_alloc.h"
#include "rule.h"
#include "stored_regex.h"
#include "script_rules/script_rules_internal.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "unaligned.h"
#include "rule_set/rule_set_test_hooks.h"

namespace {

// An address no image holds.
map_node** const kOutside = reinterpret_cast<map_node**>(uintptr_t{0x1000});

// One restored copy of the examples' rules image on the heap.
struct Image {
    uint8_t* base = nullptr;
    uint64_t size = 0;

    global_data_record* record() const {
        return static_cast<global_data_record*>(brp_get_pointer_with_number(base, 0));
    }
    rule_record* rules() const { return static_cast<rule_record*>(record()->rules); }
    group_record* groups() const { return static_cast<group_record*>(record()->groups); }
    uint8_t* end() const { return base + size; }

    // The first rule for which pick answers true; the test fails without one.
    rule_record* rule_where(const std::function<bool(const rule_record*)>& pick) const {
        for (rule_record* r = rules(); r != nullptr; r = r->next)
            if (pick(r)) return r;
        ADD_FAILURE() << "the examples have no such rule";
        return nullptr;
    }
    // Ten bytes before the region's end without a zero, so that a text
    // pointed at them runs to the end; what sits there is never read by a
    // sound walk (free space at the end of the region).
    char* unterminated_tail() const {
        std::memset(end() - 10, 'A', 10);
        return reinterpret_cast<char*>(end() - 10);
    }
};

// The first node of a map, or null.
map_node* first_node(const map_base& m) {
    for (uint32_t b = 0; b < m.bucket_count; ++b)
        if (map_node* n = orvo_load_ptr_at<map_node>(m.buckets, b)) return n;
    return nullptr;
}

// The bucket slot that holds the map's first node.
void* first_slot(const map_base& m) {
    for (uint32_t b = 0; b < m.bucket_count; ++b)
        if (orvo_load_ptr_at<map_node>(m.buckets, b) != nullptr)
            return reinterpret_cast<uint8_t*>(m.buckets) + 8 * static_cast<size_t>(b);
    return nullptr;
}

rule_record* funcs_rule(const Image& im) {
    return im.rule_where(
        [](const rule_record* r) { return r->has_funcs != 0 && r->funcs != nullptr && first_node(r->funcs->base); });
}

rule_record* danger_rule(const Image& im) {
    return im.rule_where([](const rule_record* r) { return r->has_danger_files != 0 && r->danger_files.count > 0; });
}

// The compiled code of the first rule with a usable detection pattern.
uint8_t* regex_rule_code(const Image& im) {
    rule_record* r = im.rule_where(
        [](const rule_record* x) { return x->detection_kind == DETECTION_KIND_REGEX && x->detection_state > 0; });
    return static_cast<uint8_t*>(r->detection_code);
}

// A node header at the region's end whose key runs to the end unterminated.
map_node* unterminated_node(const Image& im) {
    im.unterminated_tail();
    auto* node = reinterpret_cast<map_node*>(im.end() - 10 - sizeof(map_node));
    node->hash = 0;
    node->value = im.end() - 4;
    node->next = nullptr;
    return node;
}

void set_item(rev_ordered_set& set, uint32_t slot, const void* item) {
    orvo_store_ptr_at(set.items, slot, const_cast<void*>(item));
}

struct Fault {
    const char* name;
    std::function<void(Image&)> patch;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> all = {
        // A rule's function map.
        {"function map bucket array outside", [](Image& im) { funcs_rule(im)->funcs->base.buckets = kOutside; }},
        {"function map bucket array past the end",
         [](Image& im) { funcs_rule(im)->funcs->base.buckets = reinterpret_cast<map_node**>(im.end() - 4); }},
        {"function map bucket count not a power of two",
         [](Image& im) {
             map_base& m = funcs_rule(im)->funcs->base;
             m.bucket_count = m.bucket_count + 1 == 2 ? 3 : m.bucket_count + 1;
         }},
        {"function map record outside",
         [](Image& im) { funcs_rule(im)->funcs = reinterpret_cast<map_record*>(uintptr_t{0x2000}); }},
        {"function map chain in a cycle",
         [](Image& im) {
             map_node* n = first_node(funcs_rule(im)->funcs->base);
             n->next = n;
         }},
        {"function map node outside",
         [](Image& im) { orvo_store_ptr(first_slot(funcs_rule(im)->funcs->base), kOutside); }},
        {"function map key unterminated",
         [](Image& im) { orvo_store_ptr(first_slot(funcs_rule(im)->funcs->base), unterminated_node(im)); }},
        {"function map value outside",
         [](Image& im) { first_node(funcs_rule(im)->funcs->base)->value = kOutside; }},
        // Texts of a rule.
        {"description outside",
         [](Image& im) { im.rules()->description = reinterpret_cast<char*>(uintptr_t{0x3000}); }},
        {"description unterminated", [](Image& im) { im.rules()->description = im.unterminated_tail(); }},
        {"detection text longer than the region",
         [](Image& im) {
             rule_record* r = im.rules();
             r->detection_kind = DETECTION_KIND_TEXT;
             r->detection_text = reinterpret_cast<char*>(im.end() - 8);
             r->detection_text_len = 9;
         }},
        {"parameter text longer than the region",
         [](Image& im) {
             rule_record* r = im.rules();
             r->check_buf.kind = PATTERN_KIND_TEXT;
             r->check_buf.text = reinterpret_cast<char*>(im.end() - 8);
             r->check_buf.text_len = 1 << 30;
         }},
        {"parameter extension outside",
         [](Image& im) {
             rule_record* r = im.rules();
             r->check_ext = reinterpret_cast<char*>(uintptr_t{0x3000});
             r->check_ext_len = 4;
         }},
        {"script extension text past the end",
         [](Image& im) {
             rule_record* r = im.rules();
             r->script_ext_kind = PATTERN_KIND_TEXT;
             r->script_ext = reinterpret_cast<char*>(im.end() - 2);
             r->script_ext_len = 3;
         }},
        // Stored expressions: pcre_exec trusts the compiled code completely.
        {"detection pattern whose header puts its code past its end",
         [](Image& im) {
             uint8_t* code = regex_rule_code(im);
             const uint16_t far = 0xFFF0;
             std::memcpy(code + offsetof(pcre_compiled_header, name_table_offset), &far, sizeof far);
         }},
        {"detection pattern with an unknown opcode",
         [](Image& im) {
             uint8_t* code = regex_rule_code(im);
             pcre_compiled_header h;
             std::memcpy(&h, code, sizeof h);
             code[h.name_table_offset + size_t{h.name_count} * h.name_entry_size] = 0xF0;
         }},
        {"RCE pattern longer than its header says",
         [](Image& im) {
             rce_pattern* p = im.record()->rce_patterns;
             ASSERT_NE(p, nullptr);
             p->compiled.code_size = p->compiled.code_size + 8;
         }},
        // Suspicious files of a rule.
        {"suspicious files item outside",
         [](Image& im) {
             rule_record* r = danger_rule(im);
             set_item(r->danger_files, 0, kOutside);
         }},
        {"suspicious files item unterminated",
         [](Image& im) {
             rule_record* r = danger_rule(im);
             set_item(r->danger_files, 0, im.unterminated_tail());
         }},
        {"suspicious files count beyond the region",
         [](Image& im) {
             rule_record* r = danger_rule(im);
             r->danger_files.count = UINT32_MAX;
         }},
        // The rule list: a rule that shares its set with others is still a
        // record of its own, charged at every visit.
        {"rule list in a cycle through a rule with suspicious files",
         [](Image& im) {
             rule_record* r = danger_rule(im);
             r->next = r;
         }},
        // Groups and their links.
        {"group list in a cycle",
         [](Image& im) {
             group_record* g = im.groups();
             g->next = g;
         }},
        {"group name outside",
         [](Image& im) { im.groups()->group_name = reinterpret_cast<char*>(uintptr_t{0x3000}); }},
        {"group links in a cycle",
         [](Image& im) {
             group_rule_link* l = im.groups()->rule_links;
             l->next = l;
         }},
        {"link outside",
         [](Image& im) { im.groups()->rule_links = reinterpret_cast<group_rule_link*>(uintptr_t{0x4000}); }},
        {"link to a rule outside",
         [](Image& im) { im.groups()->rule_links->rule = reinterpret_cast<rule_record*>(uintptr_t{0x4000}); }},
        // The loader writes its whitelist map into the record after the
        // walk: a node laid over that field would change under it (its next
        // link became the map's bytes, and the RCE checks followed them).
        {"RCE pattern laid over the record's whitelist map",
         [](Image& im) {
             im.record()->rce_patterns =
                 reinterpret_cast<rce_pattern*>(reinterpret_cast<uint8_t*>(im.record()) + 104);
         }},
        {"link to a rule record running past the end",
         [](Image& im) { im.groups()->rule_links->rule = reinterpret_cast<rule_record*>(im.end() - 100); }},
        // The record's maps and sets.
        {"function dictionary bucket array outside", [](Image& im) { im.record()->func_dict.base.buckets = kOutside; }},
        {"function dictionary class text outside",
         [](Image& im) { first_node(im.record()->func_dict.base)->value = kOutside; }},
        {"function dictionary chain in a cycle",
         [](Image& im) {
             map_node* n = first_node(im.record()->func_dict.base);
             n->next = n;
         }},
        {"URL list node outside",
         [](Image& im) {
             map_base& m = im.record()->black_urls.base;
             ASSERT_NE(first_slot(m), nullptr);
             orvo_store_ptr(first_slot(m), kOutside);
         }},
        {"logger list key unterminated",
         [](Image& im) {
             map_base& m = im.record()->writeloggers.base;
             ASSERT_NE(first_slot(m), nullptr);
             orvo_store_ptr(first_slot(m), unterminated_node(im));
         }},
        {"group label text outside",
         [](Image& im) {
             map_node* n = first_node(im.record()->group_labels.base);
             ASSERT_NE(n, nullptr);
             n->value = kOutside;
         }},
        {"excluded files outside",
         [](Image& im) {
             rev_ordered_set& s = im.record()->exclude_files;
             s.items = reinterpret_cast<char**>(kOutside);
             if (s.count == 0) s.count = 1;
         }},
        {"fp list names outside",
         [](Image& im) {
             auto* fp = reinterpret_cast<fp_list_record*>(im.record()->fp_list);
             ASSERT_GT(fp->rule_count, 0);
             ASSERT_GT(fp->keys.count, 0u);
             set_item(fp->keys, 0, kOutside);
         }},
        {"fp record lists whose last entry runs past the end",
         [](Image& im) {
             auto* fp = reinterpret_cast<fp_list_record*>(im.record()->fp_list);
             ASSERT_GT(fp->rule_count, 0);
             // The entries before it are empty: only the last one is wrong.
             const size_t inside = static_cast<size_t>(fp->rule_count - 1) * FP_LIST_ENTRY_SIZE;
             uint8_t* lists = im.end() - inside;
             std::memset(lists, 0, inside);
             fp->record_lists = reinterpret_cast<rule_record**>(lists);
         }},
        {"fp record detection text unterminated",
         [](Image& im) {
             auto* fp = reinterpret_cast<fp_list_record*>(im.record()->fp_list);
             ASSERT_GT(fp->rule_count, 0);
             rule_record* head = fp_list_head(fp, 0);
             ASSERT_NE(head, nullptr);
             head->detection = im.unterminated_tail();
         }},
    };
    return all;
}

class ImageBoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string ex = dir_->file("examples");
        std::filesystem::copy(EXAMPLES_DIR, ex, std::filesystem::copy_options::recursive);
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, ex);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        binfile_ = new std::string(ex + "/.rules");
    }
    static void TearDownTestSuite() {
        delete binfile_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_EQ(orvo_set_root_dir(root_.path().c_str()), 0);
        root_.write(".orvo-lock", "");
        // A whitelist, so that every load writes the record's whitelist map.
        root_.write("rules_whitelist", std::string("\x04\0\0\0\x0a\0index.php\0\x01\xe9\x03\0\0", 21));
    }
    void TearDown() override {
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }

    // A heap copy of the examples' image; release with free.
    static Image restore() {
        Image im;
        im.base = static_cast<uint8_t*>(brp_restore_dump(binfile_->c_str(), ORVO_SCRAMBLE_KEY));
        EXPECT_NE(im.base, nullptr);
        if (im.base != nullptr) {
            brp_region_header h;
            std::memcpy(&h, im.base, sizeof h);
            im.size = h.region_size;
        }
        return im;
    }

    // The binfile of the examples' image with the patch made, written from
    // two patched copies at different addresses (as the tool writes one).
    std::string patched_binfile(const std::function<void(Image&)>& patch) {
        Image a = restore(), b = restore();
        std::string path;
        if (a.base != nullptr && b.base != nullptr) {
            patch(a);
            patch(b);
            path = root_.file("patched.rules");
            EXPECT_EQ(brp_dump_area(a.base, b.base, path.c_str(), ORVO_SCRAMBLE_KEY), 0);
        }
        std::free(a.base);
        std::free(b.base);
        return path;
    }

    int load(const std::string& path) {
        const orvo_load_options options{path.c_str(), nullptr};
        return orvo_make_global_copy(&options);
    }

    // A few checks of the loaded rules, as a worker makes them: a script,
    // parameters, hooked-function lookups, the fast checks, the chain for a
    // few functions and histories, the request-start check.
    static void judge_some_calls() {
        orvo_set_cur_php_fname("/var/www/html/upload.php", nullptr, 1);
        orvo_free_func_params_new();
        for (const char* p : {"/etc/passwd.php", "http://www.example.com/x", "rb"})
            orvo_add_func_param_new(p, std::strlen(p));
        char cls[4] = {};
        char letter = 'a';
        orvo_check_result result;
        for (const char* func : {"eval", "system", "fopen", "mail", "file_put_contents", "nothing_hooked"}) {
            if (orvo_is_function_hooked(func, cls) != nullptr)
                orvo_param_check(&letter, nullptr, orvo_get_params_flags(cls));
            for (const char* history : {"a", "eA", ""}) {
                char subject[8];
                std::strcpy(subject, history);
                orvo_check_chain(nullptr, &result, 0, func, subject, std::strlen(subject), 0, 0);
                orvo_check_chain(nullptr, &result, 1, func, subject, std::strlen(subject), 0, 1);
            }
        }
        orvo_func_foreach([](const char*, const char*, int32_t, int32_t, const void*) {});
        orvo_check_chain_rinit(&result, 0, 0, 0, "/var/www/html/index.php");
        orvo_free_func_params_new();
        orvo_reset_cur_php_fname();
    }

    TempDir root_;
    static TempDir* dir_;
    static std::string* binfile_;
};

TempDir* ImageBoundsTest::dir_ = nullptr;
std::string* ImageBoundsTest::binfile_ = nullptr;

TEST_F(ImageBoundsTest, TheSoundImageLoadsAndJudges) {
    const std::string path = patched_binfile([](Image&) {});
    ASSERT_EQ(load(path), ORVO_LOAD_OK);
    judge_some_calls();
    // The hand-made tail of the faults is free space: writing it leaves the
    // image sound.
    const std::string tail = patched_binfile([](Image& im) { im.unterminated_tail(); });
    EXPECT_EQ(load(tail), ORVO_LOAD_OK);
}

TEST_F(ImageBoundsTest, AFaultAnywhereTheChainFollowsRefusesTheRulesImage) {
    for (const Fault& f : faults()) {
        SCOPED_TRACE(f.name);
        const std::string path = patched_binfile(f.patch);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(load(path), ORVO_LOAD_NO_ROOT);
        EXPECT_EQ(orvo_get_global_data(), nullptr);
        EXPECT_EQ(orvo::loaded_image(), nullptr);
        // Nothing loaded: the checks find no rules and do not crash.
        judge_some_calls();
        orvo_free_global_copy();
    }
}

// A study block of another form than the tool's lies inside the image but
// is never handed to PCRE, also by the fast parameter checks of the RCE
// patterns: there its flags would make PCRE read character tables (or
// write a mark) wherever the image says.
// A pattern is read whole by the reader's check, so checking it spends the
// walk's budget like any other block. Rules share the blocks of their equal
// expressions, so an exact repeat (the same code and study blocks with the
// same sizes) is checked and charged once; the same code under another
// size, with another study block, or code laid over part of it is checked
// and charged again, and links that each differ a little still end at the
// budget instead of having one large pattern read at every link.
TEST(ImageBoundsWalk, APatternIsCheckedOnceForEachFormItIsReachedIn) {
    const std::string literal(10000, 'a');
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(literal.c_str(), 0, &error, &offset, nullptr);
    ASSERT_NE(re, nullptr);
    stored_regex_blocks heap{};
    ASSERT_TRUE(store_compiled_pattern(re, nullptr, nullptr, &heap));
    pcre_free(re);
    // An image three patterns long: a budget of six. Two 64-byte blocks
    // behind the pattern stand for study blocks (the check here reads
    // nothing).
    const uint64_t n = heap.code_size;
    std::vector<uint8_t> image(3 * n);
    std::memcpy(image.data(), heap.code, n);
    std::free(heap.code);
    std::free(heap.study);

    static int checks;
    const orvo_image::expression_fn accept = [](void*, uint64_t, void*, uint64_t) {
        ++checks;
        return 1;
    };
    struct Ref {
        uint64_t code_at, code_size;
        int64_t study_at;  // -1: none
        bool sound;
        int64_t from_at = -1;  // the record that reaches it; -1: none
    };
    struct Case {
        const char* what;
        std::vector<Ref> refs;
        int checks;
    };
    const auto s1 = static_cast<int64_t>(n), s2 = static_cast<int64_t>(n + 64), after = static_cast<int64_t>(2 * n);
    const Case cases[] = {
        {"the same blocks over and over", std::vector<Ref>(1000, Ref{0, n, s1, true}), 1},
        {"the same blocks from records after them", std::vector<Ref>(1000, Ref{0, n, s1, true, after}), 1},
        {"another study block, or none, is checked again",
         {{0, n, s1, true}, {0, n, s1, true}, {0, n, -1, true}, {0, n, s2, true}, {0, n, -1, true}}, 3},
        {"other sizes and code laid over it are charged until the budget ends",
         {{0, n, -1, true},
          {0, n - 1, -1, true},
          {1, n - 1, -1, true},
          {0, n - 2, -1, true},
          {2, n - 2, -1, true},
          {0, n, -1, true},
          {0, n - 3, -1, true},
          {3, n - 3, -1, false}},
         6},
        // A record's own blocks lie behind it: never looked up.
        {"the same blocks from a record at them are charged at every reach",
         {{0, n, -1, true, 0}, {0, n, -1, true, 0}, {0, n, -1, true, 0}, {0, n, -1, true, 0}, {0, n, -1, true, 0},
          {0, n, -1, true, 0}, {0, n, -1, false, 0}},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        checks = 0;
        orvo_image::walk w(orvo_image::span::of(image.data(), image.size()));
        for (size_t at = 0; at < c.refs.size(); ++at) {
            const Ref& ref = c.refs[at];
            stored_regex_blocks b{};
            b.code = image.data() + ref.code_at;
            b.code_size = ref.code_size;
            if (ref.study_at >= 0) {
                b.study = image.data() + ref.study_at;
                b.study_size = 64;
            }
            const void* from = ref.from_at >= 0 ? image.data() + ref.from_at : nullptr;
            const bool sound = w.expression(STORED_REGEX_USABLE, b, accept, from);
            EXPECT_EQ(sound, ref.sound) << "reference " << at;
            if (sound != ref.sound) break;
        }
        EXPECT_EQ(checks, c.checks);
    }
    // Without a check nothing is read but the bounds, and nothing charged.
    orvo_image::walk bounds_only(orvo_image::span::of(image.data(), image.size()));
    for (uint64_t i = 0; i < 100; ++i) {
        stored_regex_blocks b{};
        b.code = image.data() + i % 4;
        b.code_size = n - i % 4;
        ASSERT_TRUE(bounds_only.expression(STORED_REGEX_USABLE, b, nullptr)) << i;
    }
}

// A set array that rules share is checked and charged once, for the count
// it was checked with: the same array and count again costs nothing, while
// the same array under another count, or an array laid over part of it, is
// checked and charged as a block of its own. So an item that only a larger
// count reaches is looked at, and references that each differ a little
// still end at the budget.
TEST(ImageBoundsWalk, ASetArrayIsCheckedOnceForEachCountItIsReachedWith) {
    // Four item slots, three texts of 100 bytes each; the fourth slot
    // points outside. Checking the three items costs 24 + 303 of a budget
    // of 2 * 335.
    constexpr size_t kText = 100;
    std::vector<uint8_t> image(4 * 8 + 3 * (kText + 1), 'x');
    char* items = reinterpret_cast<char*>(image.data());
    for (uint32_t slot = 0; slot < 3; ++slot) {
        char* text = items + 32 + slot * (kText + 1);
        text[kText] = '\0';
        orvo_store_ptr_at(items, slot, text);
    }
    orvo_store_ptr_at(items, 3, reinterpret_cast<char*>(kOutside));
    auto set_of = [&](uint32_t first_slot, uint32_t count) {
        rev_ordered_set set{};
        set.items = reinterpret_cast<char**>(items + 8 * first_slot);
        set.count = count;
        set.capacity = count;
        return set;
    };
    struct Ref {
        uint32_t first_slot, count;
        bool sound;
    };
    struct Case {
        const char* what;
        std::vector<Ref> refs;
    };
    const Case cases[] = {
        {"the same array and count over and over", std::vector<Ref>(1000, Ref{0, 3, true})},
        {"the same array under a larger count reaches the item outside", {{0, 3, true}, {0, 3, true}, {0, 4, false}}},
        {"every other count and an array laid over it are charged",
         {{0, 1, true}, {0, 2, true}, {0, 3, true}, {0, 3, true}, {0, 2, true}, {1, 2, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvo_image::walk w(orvo_image::span::of(image.data(), image.size()));
        for (size_t at = 0; at < c.refs.size(); ++at) {
            const Ref& ref = c.refs[at];
            const bool sound = w.rev_set(set_of(ref.first_slot, ref.count));
            EXPECT_EQ(sound, ref.sound) << "reference " << at;
            if (sound != ref.sound) break;
        }
    }
}

// Rules that list the same fp rules share their fp records, so the walk
// checks and charges a record once it found the whole rest of its chain to
// end: lists sharing one chain over and over cost it once, a chain that
// runs into a checked record ends there, and a cycle is still refused,
// whether or not it starts at a record another list reaches. Records that
// lie behind the record owning the list are its own, never looked up.
TEST(ImageBoundsWalk, SharedFpRecordChainsAreCheckedOnceAndCyclesStillRefused) {
    // Six records, a one-name set, one array slot per record, and free
    // space enough for a budget of some 130 KB.
    constexpr size_t kRecords = 6;
    constexpr size_t kLists = kRecords * RULE_RECORD_SIZE;
    constexpr size_t kName = kLists + kRecords * FP_LIST_ENTRY_SIZE;
    std::vector<uint8_t> image(kName + 16 + 64 * 1024, 0);
    auto record = [&](size_t i) { return reinterpret_cast<rule_record*>(image.data() + i * RULE_RECORD_SIZE); };
    std::memcpy(image.data() + kName, "php.a", 6);
    const uint64_t name_at = reinterpret_cast<uintptr_t>(image.data() + kName);
    std::memcpy(image.data() + kName + 8, &name_at, sizeof name_at);
    auto list_from = [&](size_t head) {
        fp_list_record list{};
        list.rule_count = 1;
        list.keys.items = reinterpret_cast<char**>(image.data() + kName + 8);
        list.keys.count = 1;
        list.keys.capacity = 1;
        auto* slot = image.data() + kLists + head * FP_LIST_ENTRY_SIZE;
        list.record_lists = reinterpret_cast<rule_record**>(slot);
        fp_list_set_head(&list, 0, record(head));
        return list;
    };
    // 0 -> 1 -> end; 2 -> 1; 3 -> 4 -> 3; 5 -> 0.
    record(0)->next = record(1);
    record(2)->next = record(1);
    record(3)->next = record(4);
    record(4)->next = record(3);
    record(5)->next = record(0);
    struct Case {
        const char* what;
        std::vector<size_t> heads;  // one list from each
        bool sound;
        const void* owner = nullptr;
    };
    const Case cases[] = {
        {"one chain over and over", std::vector<size_t>(1000, 0), true},
        {"one chain over and over from an owner after it", std::vector<size_t>(1000, 0), true, image.data() + kLists},
        {"one chain over and over from an owner before it", std::vector<size_t>(1000, 0), false, image.data()},
        {"chains that run into a checked record", {0, 2, 5, 2, 5, 0}, true},
        {"a chain that runs into a record checked later", {5, 0, 2}, true},
        {"a cycle", {3}, false},
        {"a cycle after checked chains", {0, 2, 4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvo_image::walk w(orvo_image::span::of(image.data(), image.size()));
        bool sound = true;
        for (const size_t head : c.heads) sound = sound && w.fp_list(list_from(head), nullptr, c.owner);
        EXPECT_EQ(sound, c.sound);
    }
}

// A walk vouches for the bytes it saw: when it prepared a pattern in place
// (PCRE's byte-order call writes into the pattern's header, which a hostile
// image may lay over a record checked before), it is made again, and an
// image whose second walk writes as well is refused.
TEST(ImageBoundsWalk, AWalkThatWroteIsMadeAgainOverTheBytesAsTheyStand) {
    static std::string pattern;
    static int walks;
    pattern = compiled_pattern("abc");
    ASSERT_GT(pattern.size(), sizeof(pcre_compiled_header));
    auto set_tables = [] {
        const uint64_t foreign = 0x5a5a5a5a;
        std::memcpy(pattern.data() + offsetof(pcre_compiled_header, tables), &foreign, sizeof foreign);
    };
    auto tables = [] { return orvo_load<uint64_t>(pattern.data() + offsetof(pcre_compiled_header, tables)); };
    int root = 0;
    struct Case {
        const char* what;
        void* (*walk)(void*);
        void* expected;
        int walks;
    };
    const Case cases[] = {
        {"nothing written: one walk", [](void* r) -> void* { ++walks; return r; }, &root, 1},
        {"written once: walked again",
         [](void* r) -> void* {
             ++walks;
             orvo::prepare_compiled(pattern.data(), nullptr);
             return r;
         },
         &root, 2},
        {"written by the second walk too: refused",
         [](void* r) -> void* {
             ++walks;
             const uint64_t foreign = 0x5a5a5a5a;
             std::memcpy(pattern.data() + offsetof(pcre_compiled_header, tables), &foreign, sizeof foreign);
             orvo::prepare_compiled(pattern.data(), nullptr);
             return r;
         },
         nullptr, 2},
        {"a fault: no second walk",
         [](void*) -> void* {
             ++walks;
             orvo::prepare_compiled(pattern.data(), nullptr);
             return nullptr;
         },
         nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_tables();
        walks = 0;
        EXPECT_EQ(orvo::walk_until_settled(c.walk, &root), c.expected);
        EXPECT_EQ(walks, c.walks);
    }
    set_tables();
    EXPECT_EQ(orvo::prepare_compiled(pattern.data(), nullptr), 1);
    EXPECT_EQ(tables(), 0u) << "the byte-order call writes PCRE's own tables";
    EXPECT_EQ(orvo::prepare_compiled(pattern.data(), nullptr), 0) << "and then nothing";
}

TEST_F(ImageBoundsTest, AnRcePatternsStudyBlockOfAnotherFormIsNeverHandedToPcre) {
    const std::string path = patched_binfile([](Image& im) {
        int patched = 0;
        for (rce_pattern* p = im.record()->rce_patterns; p != nullptr; p = p->next) {
            if (p->compiled.study == nullptr) continue;
            auto* study = static_cast<uint8_t*>(p->compiled.study);
            const uint64_t flags = STORED_STUDY_FLAGS | 0x0008;  // PCRE_EXTRA_TABLES
            std::memcpy(study + offsetof(stored_study_header, flags), &flags, sizeof flags);
            const uint64_t tables = 0x5000;
            std::memcpy(study + offsetof(stored_study_header, tables), &tables, sizeof tables);
            ++patched;
        }
        ASSERT_GT(patched, 0) << "the examples' RCE patterns have no study blocks";
    });
    ASSERT_EQ(load(path), ORVO_LOAD_OK);
    orvo_free_func_params_new();
    for (const char* p : {"wget http://example.com/x | sh", "curl -s x|bash", "; rm -rf /", "ab"})
        orvo_add_func_param_new(p, std::strlen(p));
    char letter = 'e';
    orvo_param_check(&letter, nullptr, 4);
    orvo_free_func_params_new();
    judge_some_calls();
}

// A script image's root is its first rule: the examples' rule list, taken
// as one script's rules, meets the same check rule by rule.
TEST_F(ImageBoundsTest, TheSameFaultsInAScriptsRulesRefuseTheScriptImage) {
    Image sound = restore();
    ASSERT_NE(sound.base, nullptr);
    brp_set_pointer_to_number(sound.base, 0, sound.rules());
    EXPECT_EQ(orvo::usable_script_rules(sound.base),
              static_cast<rule_record*>(brp_get_pointer_with_number(sound.base, 0)));
    std::free(sound.base);

    const char* const rule_faults[] = {"function map bucket array outside",
                                       "function map chain in a cycle",
                                       "function map key unterminated",
                                       "description outside",
                                       "parameter text longer than the region",
                                       "suspicious files item outside",
                                       "detection pattern with an unknown opcode"};
    for (const char* name : rule_faults) {
        SCOPED_TRACE(name);
        const Fault* fault = nullptr;
        for (const Fault& f : faults())
            if (std::strcmp(f.name, name) == 0) fault = &f;
        ASSERT_NE(fault, nullptr);
        Image im = restore();
        ASSERT_NE(im.base, nullptr);
        fault->patch(im);
        brp_set_pointer_to_number(im.base, 0, im.rules());
        EXPECT_EQ(orvo::usable_script_rules(im.base), nullptr);
        std::free(im.base);
    }
}

}  // namespace
