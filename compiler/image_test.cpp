// The image consistency test's list checks, table dump and steps.

#include "image_test.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "build.h"
#include "fp_rules.h"
#include "func_classes.h"
#include "groups.h"
#include "list_files.h"
#include "maps.h"
#include "messages.h"
#include "orvo.h"
#include "region_alloc.h"

namespace {

// A name with its absent probe appended. The buffer holds a whole list line
// and the suffix: a probe cut to the line buffer's size would, for a name
// of 4095 bytes, be the name itself, and a stored name would then read as
// one that should be absent.
class AbsentProbe {
public:
    // Cuts the name to the list line buffer's size less one, then appends the suffix. A 3-byte
    // name with a suffix of k characters gives a probe of 3 + k characters.
    explicit AbsentProbe(std::string_view name) {
        const size_t n = name.size() < kListLineBufferSize - 1 ? name.size() : kListLineBufferSize - 1;
        std::memcpy(text_, name.data(), n);
        // The sizeof counts the suffix's terminating zero, so this copy also ends the text; size_
        // leaves that zero out, because the set lookup takes a length while the map lookup takes a
        // C string.
        std::memcpy(text_ + n, kAbsentProbeSuffix, sizeof kAbsentProbeSuffix);
        size_ = n + sizeof kAbsentProbeSuffix - 1;
    }
    const char* text() const { return text_; }
    uint32_t size() const { return static_cast<uint32_t>(size_); }

private:
    char text_[kListLineBufferSize + sizeof kAbsentProbeSuffix];
    size_t size_;
};

// The trimmed text is released with free, not delete, so the smart pointer needs its own deleter.
struct heap_text_free {
    void operator()(char* p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, heap_text_free>;

// The line without white space at either end, as the runtime trims; the
// copy is released on every way out.
heap_text trimmed_line(const char* line, const char* path) {
    heap_text t(orvo_my_strtrim(line));
    if (!t) raise_message(MSG_0270_NO_MEMORY, path);
    return t;
}

// Tells presence only; the stored value is not looked at.
bool has_key(map_record* map, const char* key) { return brp_map_get_(&map->base, key, nullptr) != nullptr; }

}  // namespace

// ---- list checks ---------------------------------------------------------

void check_file_rev_ordered_set(const char* path, const rev_ordered_set* set) {
    // Read through the builder's own list, so that entries it drops (covered
    // by a more general one, or without a dot) are dropped here too.
    free_susp_list();
    // The list is shared by the whole process, hence the release before this call: entries left
    // from an earlier reading would otherwise be checked against this set too.
    add_susp_file_to_list(path);
    for (const susp_node* n = susp_list_head(); n != nullptr; n = n->next) {
        const std::string_view entry(n->str);
        if (orvo_rev_ordered_find(set, entry.data(), static_cast<uint32_t>(entry.size())) < 0) {
            raise_message(MSG_0130_SET_MISSING, n->str);
        }
        // A lookup that answered yes to everything would pass the check above; the probe must
        // therefore be refused. Entries that the set holds beyond the file's are not reported.
        const AbsentProbe probe(entry);
        if (orvo_rev_ordered_find(set, probe.text(), probe.size()) >= 0) raise_message(MSG_0131_SET_PROBE_FOUND, probe.text());
    }
    free_susp_list();
}

// Works in one direction: each non-empty line must be a key of the map, while keys that the file
// lacks go unnoticed. Returning true moves on to the next line.
void check_file(const char* path, map_record* map) {
    for_each_list_line(path, [&](char* line, size_t) {
        const heap_text url = trimmed_line(line, path);
        if (url.get()[0] == '\0') return true;
        if (!has_key(map, url.get())) raise_message(MSG_0132_MAP_MISSING, url.get(), path);
        const AbsentProbe probe(url.get());
        if (has_key(map, probe.text())) raise_message(MSG_0133_MAP_PROBE_FOUND, probe.text(), path);
        return true;
    });
}

// The result is 0 on every return, as a difference raises its message instead. A null line, one
// that does not parse and one with flags 0 are passed over. Otherwise the flags must equal the
// digit in byte 2 of the function's class string: with flags 2, "as2" passes and "as0" raises.
int check_param(const char* line, size_t length, map_record* func_dict) {
    if (line == nullptr) return 0;
    // The text ends at its first zero byte or at length, whichever comes first.
    params_line parsed{};
    if (!parse_params_line(std::string_view(line, strnlen(line, length)), &parsed) || parsed.flags == 0) return 0;
    const KeyBuffer name(parsed.name);
    if (name.text() == nullptr) raise_message(MSG_0270_NO_MEMORY, SRC_PARAMS_PATTERNS);
    const auto* cls = static_cast<const char*>(brp_map_get_(&func_dict->base, name.text(), nullptr));
    if (cls == nullptr) raise_message(MSG_0134_PARAMS_NO_FUNCTION, name.text());
    // A class string too short to hold a flags digit (never built so, but
    // the image may be damaged) is a difference, not a read past its end.
    if (strnlen(cls, 3) < 3 || cls[2] - '0' != parsed.flags) raise_message(MSG_0135_PARAMS_FLAGS, name.text());
    return 0;
}

void check_file_param(const char* path, map_record* func_dict) {
    for_each_list_line(path, [&](char* line, size_t length) {
        (void)check_param(line, length, func_dict);
        return true;
    });
}

// Splits each line at its first two bars only, so the pattern may hold bars itself: "a|log|b|c"
// gives log 1 and the pattern "b|c". The first field is not compared.
void check_file_rce(const char* path, const rce_pattern* first) {
    for_each_list_line(path, [&](char* line, size_t) {
        const heap_text trimmed = trimmed_line(line, path);
        const std::string_view text(trimmed.get());
        if (text.empty()) return true;
        const size_t bar = text.find('|');
        if (bar == std::string_view::npos) raise_message(MSG_0137_RCE_NO_BAR, line);
        const size_t second = text.find('|', bar + 1);
        if (second == std::string_view::npos) raise_message(MSG_0138_RCE_ONE_BAR, line);
        // Only the exact text "log" counts as 1; white space was trimmed at the ends of the line,
        // not around the bars, so "a| log|b" gives 0.
        const int32_t log = text.substr(bar + 1, second - bar - 1) == "log" ? 1 : 0;
        const char* pattern = trimmed.get() + second + 1;
        // Text and log switch must match in the same node; the order of the nodes does not matter.
        for (const rce_pattern* node = first; node != nullptr; node = node->next) {
            if (node->text != nullptr && std::strcmp(node->text, pattern) == 0 && node->log == log) return true;
        }
        // Reached when no node matched. The lambda has no return after it because raise_message
        // does not come back.
        raise_message(MSG_0139_RCE_MISSING, line);
    });
}

// ---- table dump ------------------------------------------------------------

void raise_with_table_dump(const char* message, map_record* map, dump_values values) {
    // The caller must name the kind of value the table really holds, since the entries carry no
    // type: text is read up to a zero byte, int32 as four bytes.
    std::string text = message;
    map_iter_t it = brp_map_iter_(&map->base);
    while (const char* key = brp_map_next_(&map->base, &it, nullptr)) {
        const void* value = map_value_(&it);
        if (values == dump_values::int32) {
            int32_t n;
            // Copied bytewise, so the value needs no alignment in the image.
            std::memcpy(&n, value, sizeof n);
            text += make_message(MSG_TABLE_DUMP_INT, key, n).text;
        } else {
            text += make_message(MSG_TABLE_DUMP_TEXT, key, static_cast<const char*>(value)).text;
        }
    }
    // Passing the message through "%s" keeps any percent sign in it from being read as a format;
    // the finished dump then replaces the text.
    tool_message m = make_message("%s", message);
    m.text = std::move(text);
    raise_message(std::move(m));
}

// ---- steps of test_restore_data -----------------------------------------------

global_data_record* restored_root(void* image) {
    // The root record is the image's pointer number 0; a null image raises the same message as a
    // missing root.
    void* root = image != nullptr ? brp_get_pointer_with_number(image, 0) : nullptr;
    if (root == nullptr) raise_message(MSG_0140_NO_ROOT);
    return static_cast<global_data_record*>(root);
}

void test_list_files(const char* exclude_list, const char* black_url_list, const char* params_list,
                     const char* rce_list, global_data_record* gd) {
    check_file_rev_ordered_set(exclude_list, &gd->exclude_files);
    check_file(black_url_list, &gd->black_urls);
    check_file_param(params_list, &gd->func_dict);
    check_file_rce(rce_list, gd->rce_patterns);
}

// The final 1 makes each reader compare instead of build; with 0 it would write into the restored
// tables. The class letter is checked before the danger mark, both in the func dict's strings.
void test_yaml_tables(const char* rules_yaml, global_data_record* gd, void* region) {
    if (make_transformators(rules_yaml, &gd->func_dict, region, 1) != 0) {
        raise_with_table_dump(MSG_0141_PREFFIX_DIFFERS, &gd->func_dict, dump_values::text);
    }
    if (make_groups(rules_yaml, &gd->group_labels, region, 1) != 0) {
        raise_with_table_dump(MSG_0142_GROUP_LABELS_DIFFER, &gd->group_labels, dump_values::text);
    }
    if (make_danger(rules_yaml, &gd->func_dict, region, 1) != 0) {
        raise_with_table_dump(MSG_0143_DANGER_DIFFERS, &gd->func_dict, dump_values::text);
    }
    // This table holds int32 values, so its dump must not read them as text.
    if (make_writeloggers(rules_yaml, &gd->writeloggers, region, 1) != 0) {
        raise_with_table_dump(MSG_0144_WRITELOGGERS_DIFFER, &gd->writeloggers, dump_values::int32);
    }
    if (make_signs(rules_yaml, &gd->signs, region, 1) != 0) raise_message(MSG_0190_SIGNS_DIFFER);
    (void)make_fp_list(rules_yaml, reinterpret_cast<fp_list_record*>(&gd->fp_list), region, 1);
}

void test_required_functions(map_record* func_dict) {
    static constexpr struct {
        const char* name;
        const char* missing;
    } kRequired[] = {
        {"system", MSG_0145_NO_EXEC_FUNCTION},
        {"include", MSG_0146_NO_URL_FUNCTION},
        {"fopen", MSG_0147_NO_FILE_FUNCTION},
    };
    // Presence is enough here, whatever the class string; the first missing name raises its own
    // message with the whole func dict.
    for (const auto& f : kRequired) {
        if (!has_key(func_dict, f.name)) raise_with_table_dump(f.missing, func_dict, dump_values::text);
    }
}
