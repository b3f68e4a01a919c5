// Fuzz target of the plain list file readers. The first byte of the input
// picks the reader, the rest is the file:
//
//   'u' black URLs           read_file_from_map
//   'p' list flags           read_file_params_from_map (into a small func dict)
//   'r' RCE patterns         read_file_from_storage
//   's' suspicious files     add_susp_file_to_list
//   'x' exclude set          read_rev_ordered_set_from_file
//   any other byte           the reader of its value modulo 5, in that order
//
// Each run builds into a fresh region. A numbered failure ([0001] to
// [0004], memory running out) is a defined answer of these readers and
// ends the run, not the fuzzer. Checked after each read:
//   black URLs: every key is trimmed as the reader promises;
//   list flags: class strings keep their length and all but byte 2, which
//     stays or becomes '0' plus a flag set; short ones are not written past
//     their end;
//   RCE patterns: every node is well formed, and a usable one runs through
//     pcre_exec from its stored copies as the runtime runs it;
//   suspicious files: no entry is a suffix of another, and none is empty;
//   exclude set: sized to the list, holding each of its entries (the
//     lookup bisects, so a set out of order fails it).
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "list_files.h"
#include "maps.h"
#include "orvo.h"
#include "rce_pattern.h"
#include "region_alloc.h"
#include "stored_regex.h"

namespace {

// Lists of a few KiB; one that outgrows it takes the reader's full-region
// paths, which are worth fuzzing too. Initialisation wipes the whole region
// on every run, so it is kept small.
constexpr size_t kRegionSize = 256u << 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void check_black_urls(map_record* map, void* region) {
    map_iter_t it = brp_map_iter_(&map->base);
    uint32_t keys = 0;
    while (const char* key = brp_map_next_(&map->base, &it, region)) {
        ++keys;
        const size_t n = std::strlen(key);
        FUZZ_CHECK(n > 0 && key[0] != ' ' && !is_blank(key[n - 1]));
        const void* value = brp_map_get_(&map->base, key, region);
        FUZZ_CHECK(value != nullptr);
        int32_t one = 0;
        std::memcpy(&one, value, sizeof one);
        FUZZ_CHECK(one == 1);
    }
    FUZZ_CHECK(keys == map->base.node_count);
}

// Names of the func dict and the class strings they start with; the short
// ones must keep their terminator where it is.
struct ClassEntry {
    const char* name;
    const char* cls;
};
constexpr ClassEntry kFuncDict[] = {
    {"file_get_contents", "fs0"}, {"fopen", "fs0"},  {"include", "is0"}, {"exec", "ed0"},
    {"system", "ed0"},            {"eval", "vd0"},   {"mail", "ms0"},    {"curl_exec", "ns0"},
    {"a", "f"},                   {"ab", "fs"},      {"long_class", "filesystem0"},
};

void fill_func_dict(map_record* dict, void* region) {
    for (const ClassEntry& e : kFuncDict) {
        FUZZ_CHECK(brp_map_set_(&dict->base, e.name, e.cls, static_cast<int32_t>(std::strlen(e.cls) + 1), region) == 0);
    }
}

void check_func_dict(map_record* dict, void* region) {
    for (const ClassEntry& e : kFuncDict) {
        const auto* cls = static_cast<const char*>(brp_map_get_(&dict->base, e.name, region));
        FUZZ_CHECK(cls != nullptr);
        const size_t n = std::strlen(e.cls);
        FUZZ_CHECK(std::strlen(cls) == n);
        if (n < 3) {
            FUZZ_CHECK(std::strcmp(cls, e.cls) == 0);
            continue;
        }
        FUZZ_CHECK(cls[0] == e.cls[0] && cls[1] == e.cls[1]);
        FUZZ_CHECK(cls[2] == e.cls[2] || (cls[2] > '0' && cls[2] <= '0' + 15));
        FUZZ_CHECK(std::strcmp(cls + 3, e.cls + 3) == 0);
    }
}

// Runs a stored pattern as the runtime does, with limits so that a
// pattern built to backtrack for ever costs a bounded time here.
void run_stored(const rce_pattern* node) {
    auto* code = static_cast<const pcre*>(node->compiled.code);
    FUZZ_CHECK(code != nullptr && node->compiled.code_size > 0);
    pcre_extra extra{};
    if (node->compiled.study_size > 0) {
        FUZZ_CHECK(node->compiled.study != nullptr && node->compiled.study_size >= sizeof extra);
        std::memcpy(&extra, node->compiled.study, sizeof extra);
    }
    extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    extra.match_limit = 20000;
    extra.match_limit_recursion = 200;
    size_t info_size = 0;
    FUZZ_CHECK(pcre_fullinfo(code, &extra, PCRE_INFO_SIZE, &info_size) == 0);
    FUZZ_CHECK(info_size == node->compiled.code_size);
    const std::string_view subject(node->text);
    int ovector[30];
    const int rc = pcre_exec(code, &extra, subject.data(), static_cast<int>(subject.size()), 0, 0, ovector, 30);
    // Anything but a pattern that the library no longer recognises.
    FUZZ_CHECK(rc != PCRE_ERROR_BADMAGIC && rc != PCRE_ERROR_UNKNOWN_OPCODE && rc != PCRE_ERROR_INTERNAL);
}

void check_rce(const rce_pattern* first) {
    for (const rce_pattern* n = first; n != nullptr; n = n->next) {
        FUZZ_CHECK(n->text != nullptr);
        FUZZ_CHECK(n->log == 0 || n->log == 1);
        FUZZ_CHECK(n->state == STORED_REGEX_USABLE || n->state == STORED_REGEX_FAILED);
        if (n->state == STORED_REGEX_USABLE) run_stored(n);
    }
}

std::vector<std::string> susp_entries() {
    std::vector<std::string> out;
    for (const susp_node* n = susp_list_head(); n != nullptr; n = n->next) out.emplace_back(n->str);
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void check_susp_list() {
    const std::vector<std::string> entries = susp_entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(!entries[i].empty());
        for (size_t j = 0; j < entries.size(); ++j) {
            if (i != j) FUZZ_CHECK(!ends_with(entries[i], entries[j]));
        }
    }
}

void check_exclude_set(const rev_ordered_set* set, const std::vector<std::string>& entries) {
    if (entries.empty()) {
        static const rev_ordered_set zero{};
        FUZZ_CHECK(std::memcmp(set, &zero, sizeof zero) == 0);
        return;
    }
    FUZZ_CHECK(set->capacity == entries.size() && set->count == entries.size());
    for (const std::string& e : entries) {
        FUZZ_CHECK(orvo_rev_ordered_find(set, e.c_str(), static_cast<uint32_t>(e.size())) >= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int reader = data[0] % 5;
    switch (data[0]) {
    case 'u': reader = 0; break;
    case 'p': reader = 1; break;
    case 'r': reader = 2; break;
    case 's': reader = 3; break;
    case 'x': reader = 4; break;
    default: break;
    }
    const std::string path = fuzz_write_file("list", data + 1, size - 1);
    FreshRegion region(kRegionSize);
    const int free_fd = fuzz_lowest_free_fd();
    (void)fuzz_step_passes([&] {
        switch (reader) {
        case 0: {
            map_record map{};
            read_file_from_map(path.c_str(), &map, region.get());
            check_black_urls(&map, region.get());
            break;
        }
        case 1: {
            map_record dict{};
            fill_func_dict(&dict, region.get());
            read_file_params_from_map(path.c_str(), &dict, region.get());
            check_func_dict(&dict, region.get());
            break;
        }
        case 2:
            check_rce(read_file_from_storage(path.c_str(), region.get()));
            break;
        case 3:
            free_susp_list();
            add_susp_file_to_list(path.c_str());
            check_susp_list();
            break;
        case 4: {
            // The entries the set is built from, read the same way first.
            free_susp_list();
            add_susp_file_to_list(path.c_str());
            const std::vector<std::string> entries = susp_entries();
            rev_ordered_set set{};
            read_rev_ordered_set_from_file(path.c_str(), &set, region.get());
            FUZZ_CHECK(susp_list_head() == nullptr);
            check_exclude_set(&set, entries);
            break;
        }
        }
    });
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    free_susp_list();
    return 0;
}
