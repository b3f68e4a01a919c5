// mkbin end to end with plain list files: the published ".rules", restored
// as the runtime restores it, holds the black URLs, the RCE patterns and the
// excluded files of the working directory.

#include <gtest/gtest.h>

#include <pcre.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "binfile.h"
#include "dumper.h"
#include "global_data.h"
#include "maps.h"
#include "orvo.h"
#include "rce_pattern.h"
#include "region_alloc.h"
#include "stored_regex.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace {

// The tests write list files beside this yaml, run mkbin, restore the published image into memory
// and read its fields directly. No writeloggers, rules or groups are needed, because only the list
// fields are looked at. exec and system must keep their class, since the func dict checks below
// read their values.
const char* const kRulesYaml = "preffix:\n  - e: [system, exec]\n  - i: [include]\n  - f: [fopen]\n";

// Owns a restored image together with its root record. The record points into mem, so it is valid
// only as long as the Image lives; moving the Image keeps the block at its address.
struct Image {
    std::unique_ptr<void, void (*)(void*)> mem{nullptr, &std::free};
    global_data_record* record = nullptr;

    // True for an address from the start of the block up to, but not including, its end. The size
    // comes from the region's own header, so mem must be set. It is used to show that pointers
    // were relocated and do not still hold addresses of the building process.
    bool holds(const void* p) const {
        const auto* b = static_cast<const uint8_t*>(mem.get());
        const auto* q = static_cast<const uint8_t*>(p);
        return q >= b && q < b + brp_get_region_size(mem.get());
    }
};

// Runs mkbin in the directory and restores the ".rules" it published. The
// lists hold lines of every form the readers take (RCE lines of any kind
// and mode among them), so the build runs under the lenient switch.
Image mkbin_and_restore(const TempDir& dir) {
    // Each failure returns with record still null, so callers must assert on record before they
    // read through it.
    Image image;
    const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir.path(), {kLenientSources});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_warnings(r.err), "");
    if (r.status != 0) return image;
    image.mem.reset(brp_restore_dump(dir.file(".rules").c_str(), ORVO_SCRAMBLE_KEY));
    EXPECT_NE(image.mem, nullptr);
    if (image.mem == nullptr) return image;
    image.record = static_cast<global_data_record*>(brp_get_pointer_with_number(image.mem.get(), 0));
    EXPECT_NE(image.record, nullptr);
    return image;
}

// The map's iteration order is no part of what is tested, hence the sort. The value is copied out
// with memcpy because the map hands back untyped bytes with no promise about their alignment.
std::vector<std::string> keys_with_value_one(map_record* m) {
    std::vector<std::string> out;
    map_iter_t it = map_iter_();
    while (const char* key = map_next_(&m->base, &it)) {
        int32_t v = 0;
        std::memcpy(&v, map_value_(&it), sizeof v);
        EXPECT_EQ(v, 1) << key;
        out.emplace_back(key);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Compares raw bytes, so counts, pointers and padding all have to be zero; a map set up with no
// entries but with a non-zero field would not pass.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
}

// Matches at offset 0 only and without PCRE's start optimisations, so a pattern found later in the
// subject counts as a miss. The result is negative for a miss or an error and otherwise a match.
// The vector's size is a multiple of three, as pcre_exec requires.
int run(const void* code, const void* extra, const char* subject) {
    int ovector[30];
    return pcre_exec(static_cast<const pcre*>(code), static_cast<const pcre_extra*>(extra), subject,
                     static_cast<int>(std::strlen(subject)), 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector,
                     30);
}

TEST(MkbinLists, RulesHoldTheListsOfTheWorkingDirectory) {
    TempDir dir;
    dir.write("rules.yaml", kRulesYaml);
    // Covers trimming of blanks and CR, an empty line, a duplicate, a leading "#" and a last line
    // without a newline. Five lines thus leave three keys, and the "#" line is one of them.
    dir.write("black_urls_list", "evil.example.com\n  http://bad.test/path \r\n\nevil.example.com\n#not-a-comment");
    dir.write("params_pattern_list", "exec: rce_patterns_list, log_check_list\n");
    // The middle field decides the log flag: "log" gives 1, while "y" and "z" give 0. The empty
    // first line adds no node, and the blanks around "x|z|a*" do not reach the pattern.
    dir.write("rce_patterns_list", "\nx|log|system\\s*\\(\nx|y|passthru\n  x|z|a*\t\nx|log|(?i)eval\\s*\\(\n");
    // Here, unlike in the black URLs, the text from " #" on is cut off.
    dir.write("exclude_files_list", "/var/www/cache/a.php # cache\n.tpl.php\ncache/b.tpl.php\nvendor/x.inc\n");

    Image image = mkbin_and_restore(dir);
    ASSERT_NE(image.record, nullptr);
    global_data_record* gd = image.record;

    EXPECT_EQ(keys_with_value_one(&gd->black_urls),
              (std::vector<std::string>{"#not-a-comment", "evil.example.com", "http://bad.test/path"}));

    // The list flags digit of a function that "rules.yaml" classes.
    EXPECT_STREQ(static_cast<char*>(map_get_(&gd->func_dict.base, "exec")), "es<");
    EXPECT_STREQ(static_cast<char*>(map_get_(&gd->func_dict.base, "system")), "es0");

    struct Want {
        const char* text;
        int32_t log;
        const char* hit;
        const char* miss;
    };
    // In the order of the file, as the loop walks the list and this table side by side. "a*"
    // matches the empty string at any place, so no subject can miss it, and its miss is null.
    const Want want[] = {
        {"system\\s*\\(", 1, "system (", "sys("},
        {"passthru", 0, "passthru", "pass"},
        {"a*", 0, "", nullptr},
        {"(?i)eval\\s*\\(", 1, "EVAL(", "evil("},
    };
    const rce_pattern* node = gd->rce_patterns;
    for (const Want& w : want) {
        ASSERT_NE(node, nullptr) << w.text;
        // The node must lie in the image before its text pointer is read, and the text before it
        // is compared; a pointer left over from the build would otherwise be followed.
        ASSERT_TRUE(image.holds(node) && image.holds(node->text)) << w.text;
        EXPECT_STREQ(node->text, w.text);
        EXPECT_EQ(node->log, w.log) << w.text;
        ASSERT_EQ(node->state, STORED_REGEX_USABLE) << w.text;
        const stored_regex_blocks b = node->compiled;
        ASSERT_TRUE(image.holds(b.code)) << w.text;
        // PCRE returns no study data when it finds nothing useful for a pattern, so null is a
        // valid state here.
        if (b.study != nullptr) {
            // The study block's header points at its own data at the new
            // address: the image relocated it.
            ASSERT_TRUE(image.holds(b.study)) << w.text;
            stored_study_header h;
            // Copied out because the block is raw memory of PCRE's layout.
            std::memcpy(&h, b.study, sizeof h);
            EXPECT_EQ(h.study_data, static_cast<uint8_t*>(b.study) + STORED_STUDY_HEADER_SIZE) << w.text;
        }
        // Prepared and matched as the runtime does.
        (void)pcre_pattern_to_host_byte_order(static_cast<pcre*>(b.code), static_cast<pcre_extra*>(b.study),
                                              nullptr);
        EXPECT_GE(run(b.code, b.study, w.hit), 0) << w.text;
        if (w.miss != nullptr) {
            EXPECT_EQ(run(b.code, b.study, w.miss), PCRE_ERROR_NOMATCH) << w.text;
        }
        node = node->next;
    }
    // The list ends right after the fourth pattern, so no empty or repeated line became a node.
    EXPECT_EQ(node, nullptr);

    const rev_ordered_set& ex = gd->exclude_files;
    EXPECT_EQ(ex.count, 3u);  // cache/b.tpl.php is covered by .tpl.php
    // The set keeps the address of its region, which must be the restored one for its lookups to
    // work.
    EXPECT_EQ(ex.region, image.mem.get());
    // The lengths leave out the terminating NUL: "vendor/x.inc" is 12 characters. A full lookup
    // finds only whole entries, so "cache/b.tpl.php" gives -1, while the partial one accepts a
    // path that ends in the entry ".tpl.php".
    EXPECT_GE(orvo_rev_ordered_find(&ex, "/var/www/cache/a.php", 20), 0);
    EXPECT_GE(orvo_rev_ordered_find(&ex, "vendor/x.inc", 12), 0);
    EXPECT_EQ(orvo_rev_ordered_find(&ex, "cache/b.tpl.php", 15), -1);
    EXPECT_GE(orvo_rev_ordered_find_partial(&ex, "/srv/site/page.tpl.php", 22), 0);

    EXPECT_TRUE(all_zero(gd->reserved, sizeof gd->reserved));
    EXPECT_TRUE(all_zero(&gd->rules_whitelist, sizeof gd->rules_whitelist));
}

// Three ways for a list to give no lines. A directory is a case of its own because on Linux it can
// be opened for reading, and only the read fails.
enum class Lists { Absent, Empty, Directories };

TEST(MkbinLists, UnreadableListsLeaveTheirFieldsEmpty) {
    for (const Lists kind : {Lists::Absent, Lists::Empty, Lists::Directories}) {
        // A new directory for each kind, so neither lists nor an image of the previous round can
        // be picked up.
        TempDir dir;
        dir.write("rules.yaml", kRulesYaml);
        for (const char* name : {"black_urls_list", "params_pattern_list", "rce_patterns_list", "exclude_files_list"}) {
            if (kind == Lists::Empty) dir.write(name, "");
            if (kind == Lists::Directories) std::filesystem::create_directory(dir.file(name));
        }
        Image image = mkbin_and_restore(dir);
        ASSERT_NE(image.record, nullptr) << static_cast<int>(kind);
        EXPECT_EQ(image.record->rce_patterns, nullptr);
        // The whole record stays zero: with no lines no map is created, which differs from a map
        // that exists and has no entries.
        EXPECT_TRUE(all_zero(&image.record->black_urls, sizeof(map_record)));
        EXPECT_TRUE(all_zero(&image.record->exclude_files, sizeof(rev_ordered_set)));
        EXPECT_TRUE(all_zero(image.record->reserved, sizeof image.record->reserved));
        EXPECT_TRUE(all_zero(&image.record->rules_whitelist, sizeof(map_record)));
    }
}

}  // namespace
