// Readers of the plain list files: black URLs, list flags, RCE patterns,
// suspicious-file lists and the exclude set.

#include "list_files.h"

#include <pcre.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "maps.h"
#include "messages.h"
#include "orvo.h"
#include "pcre_store.h"
#include "region_alloc.h"
#include "rev_ordered_set_internal.h"
#include "stored_regex.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// The text between leading spaces (spaces only) and trailing blanks.
std::string_view trim_spaces_and_blanks(std::string_view s) {
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    size_t e = s.size();
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A line as handed in: it ends at its first NUL, as the lines the reader
// hands over do.
std::string_view line_view(const char* line, size_t length) {
    if (line == nullptr) return {};
    return std::string_view(line, strnlen(line, length));
}

// ---- suspicious-file list state ----------------------------------------------

susp_node* g_susp_head = nullptr;
susp_node* g_susp_tail = nullptr;

// The list's entries ordered by their bytes read from the end, so that the
// entries ending with a given text are one run of neighbours and the only
// entry that can be a suffix of it sits just before that run. It replaces a
// walk over the whole list for every new entry.
struct susp_index_entry {
    std::string_view text;  // the node's own string
    susp_node* node;
};

// Byte order of the reversed texts: a text sorts right before every text
// that ends with it.
struct reversed_less {
    using is_transparent = void;
    static bool less(std::string_view a, std::string_view b) {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 1; i <= n; ++i) {
            const auto x = static_cast<unsigned char>(a[a.size() - i]);
            const auto y = static_cast<unsigned char>(b[b.size() - i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
    bool operator()(const susp_index_entry& a, const susp_index_entry& b) const { return less(a.text, b.text); }
    bool operator()(const susp_index_entry& a, std::string_view b) const { return less(a.text, b); }
    bool operator()(std::string_view a, const susp_index_entry& b) const { return less(a, b.text); }
};

using susp_index = std::set<susp_index_entry, reversed_less>;
susp_index g_susp_index;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void susp_unlink(susp_node* n) {
    g_susp_index.erase(susp_index_entry{n->str, n});
    if (n->prev != nullptr) n->prev->next = n->next; else g_susp_head = n->next;
    if (n->next != nullptr) n->next->prev = n->prev; else g_susp_tail = n->prev;
    std::free(n->str);
    std::free(n);
}

void susp_append(const char* path, const char* entry) {
    auto* n = static_cast<susp_node*>(std::calloc(1, sizeof(susp_node)));
    if (n == nullptr) raise_message(MSG_0003_SUSP_NODE, path);
    n->str = orvo_inner_strdup(entry);
    if (n->str == nullptr) {
        std::free(n);
        raise_message(MSG_0004_SUSP_ENTRY, path, entry);
    }
    try {
        g_susp_index.insert(susp_index_entry{n->str, n});
    } catch (const std::bad_alloc&) {
        std::free(n->str);
        std::free(n);
        raise_message(MSG_0003_SUSP_NODE, path);
    }
    n->prev = g_susp_tail;
    if (g_susp_tail != nullptr) g_susp_tail->next = n; else g_susp_head = n;
    g_susp_tail = n;
}

// ---- RCE patterns ---------------------------------------------------------------

// The trimmed line split into mode and pattern; with fewer than two bars the
// whole trimmed line is the pattern and there is no mode.
struct rce_line {
    std::string_view pattern;
    bool log;
};

rce_line split_rce_line(std::string_view trimmed) {
    const size_t first = trimmed.find('|');
    const size_t second = first == std::string_view::npos ? first : trimmed.find('|', first + 1);
    if (second == std::string_view::npos) return {trimmed, false};
    return {trimmed.substr(second + 1), trimmed.substr(first + 1, second - first - 1) == "log"};
}

// Compiles and studies the node's text into the node's state and copies.
void compile_into(rce_pattern* node, void* region) {
    const char* error = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(node->text, 0, &error, &error_offset, nullptr);
    if (code == nullptr) {
        node->state = STORED_REGEX_FAILED;
        return;
    }
    error = nullptr;
    pcre_extra* extra = pcre_study(code, 0, &error);
    stored_regex_blocks blocks{};
    if (error == nullptr && store_compiled_pattern(code, extra, region, &blocks)) {
        node->compiled = blocks;
        node->state = STORED_REGEX_USABLE;
    } else {
        node->state = STORED_REGEX_FAILED;
    }
    pcre_free_study(extra);
    pcre_free(code);
}

template <class Value, class Convert>
int parse_number(const char* text, Value* out, Convert convert) {
    if (text == nullptr) return EINVAL;
    char* end = nullptr;
    errno = 0;
    const auto value = convert(text, &end, 0);
    const int err = errno;
    if (err != 0) return err;
    if (end == text || *end != 0) return EINVAL;
    *out = static_cast<Value>(value);
    return 0;
}

}  // namespace

// ---- heap strings and numbers -----------------------------------------------------

int parse_long(const char* text, int64_t* out) { return parse_number(text, out, std::strtol); }

int parse_ulong(const char* text, uint64_t* out) { return parse_number(text, out, std::strtoul); }

// ---- black URLs -----------------------------------------------------------------------

int add_file_value_item_map(const char* line, size_t length, map_record* map, void* region) {
    const std::string_view url = trim_spaces_and_blanks(line_view(line, length));
    if (url.empty()) return 0;
    char* key = orvo_inner_strndup(url.data(), url.size());
    if (key == nullptr) return -1;
    const int32_t one = 1;
    const int stored = brp_map_set_(&map->base, key, &one, sizeof one, region);
    std::free(key);
    if (stored != 0) raise_message(MSG_0001_URL_STORE);
    return 0;
}

void read_file_from_map(const char* path, map_record* map, void* region) {
    for_each_list_line(path, [&](char* line, size_t length) {
        if (add_file_value_item_map(line, length, map, region) != 0) raise_message(MSG_0002_URL_COPY);
        return true;
    });
}

// ---- list flags -------------------------------------------------------------------------

bool parse_params_line(std::string_view line, params_line* out) {
    size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t name_end = line.find_first_of(": ", pos);
    if (name_end == std::string_view::npos) return false;
    out->name = line.substr(pos, name_end - pos);
    out->flags = 0;

    static constexpr struct {
        std::string_view name;
        int bit;
    } kLists[] = {
        {"suspicious_files_list", kListFlagSuspiciousFiles},
        {"black_urls_list", kListFlagBlackUrls},
        {"rce_patterns_list", kListFlagRcePatterns},
        {"log_check_list", kListFlagLogCheck},
    };
    pos = name_end;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':')) ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ',' && line[pos] != ' ' && line[pos] != '\n' &&
               line[pos] != '\r')
            ++pos;
        const std::string_view token = line.substr(start, pos - start);
        if (pos < line.size()) ++pos;  // the terminator
        for (const auto& list : kLists) {
            if (token == list.name) out->flags |= list.bit;
        }
    }
    return true;
}

int add_params_value_item_map(const char* line, size_t length, map_record* map, void* region) {
    params_line parsed{};
    if (!parse_params_line(line_view(line, length), &parsed) || parsed.flags == 0) return 0;
    // Lines come in pieces of at most 4095 bytes, so the name fits the
    // local buffer; a longer one from another caller goes to the heap, and
    // if that fails the line changes nothing, which the image test reports.
    const KeyBuffer name(parsed.name);
    if (name.text() == nullptr) return 0;
    auto* class_string = static_cast<char*>(brp_map_get_(&map->base, name.text(), region));
    // Byte 2 is written only inside the string: a class string shorter than
    // three characters keeps its terminator.
    if (class_string != nullptr && strnlen(class_string, 3) == 3)
        class_string[2] = static_cast<char>('0' + parsed.flags);
    return 0;
}

void read_file_params_from_map(const char* path, map_record* map, void* region) {
    for_each_list_line(path, [&](char* line, size_t length) {
        (void)add_params_value_item_map(line, length, map, region);
        return true;
    });
}

// ---- RCE patterns -----------------------------------------------------------------------

rce_pattern* add_file_value_item_storage(rce_pattern* prev, const char* line, size_t length, void* region) {
    // Blank lines are skipped before anything is allocated for them.
    const std::string_view trimmed = trim_spaces_and_blanks(line_view(line, length));
    if (trimmed.empty()) return prev;

    auto* node = static_cast<rce_pattern*>(brp_calloc(region, 1, RCE_PATTERN_SIZE));
    if (node == nullptr) return nullptr;
    const rce_line parts = split_rce_line(trimmed);
    node->log = parts.log ? 1 : 0;
    node->text = brp_strndup(region, parts.pattern.data(), parts.pattern.size());
    if (node->text == nullptr) {
        brp_free(region, node);
        return nullptr;
    }
    // The region copy is compiled, so the stored text and code agree.
    compile_into(node, region);
    if (prev != nullptr) prev->next = node;
    return node;
}

rce_pattern* read_file_from_storage(const char* path, void* region) {
    rce_pattern* first = nullptr;
    rce_pattern* last = nullptr;
    bool failed = false;
    for_each_list_line(path, [&](char* line, size_t length) {
        if (trim_spaces_and_blanks(std::string_view(line, length)).empty()) return true;
        rce_pattern* node = add_file_value_item_storage(last, line, length, region);
        if (node == nullptr) {
            failed = true;
            return false;
        }
        if (first == nullptr) first = node;
        last = node;
        return true;
    });
    return failed ? nullptr : first;
}

// ---- suspicious-file list and exclude set ---------------------------------------------

void free_susp_list() {
    g_susp_index.clear();
    while (g_susp_head != nullptr) susp_unlink(g_susp_head);
}

const susp_node* susp_list_head() { return g_susp_head; }

void prepare_file_name(char* line) {
    if (line == nullptr) return;
    char* hash = std::strchr(line, '#');
    if (hash != nullptr) *hash = 0;
    size_t len = std::strlen(line);
    while (len > 0 && is_blank(line[len - 1])) line[--len] = 0;
    size_t start = 0;
    while (start < len && is_blank(line[start])) ++start;
    if (start > 0) std::memmove(line, line + start, len - start + 1);
}

int strstr_rev(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return 0;
    const size_t text_len = std::strlen(text);
    const size_t suffix_len = std::strlen(suffix);
    if (text_len == 0 || suffix_len == 0 || suffix_len > text_len) return 0;
    return std::memcmp(text + (text_len - suffix_len), suffix, suffix_len) == 0 ? 1 : 0;
}

// The answer of a walk from the head that removes every node ending with the
// entry and stops, dropping the entry, at a node that the entry ends with.
// No entry of the list is a suffix of another, so the two never meet: if a
// node ended with the entry and another were a suffix of it, that other
// would be a suffix of the first. Hence either the nodes ending with the
// entry (the entry itself included) go, or, if there are none, the entry is
// dropped when a shorter node is a suffix of it, which can only be the
// entry's nearest predecessor in reversed order.
int chek_susp_file_substring(const char* entry) {
    if (g_susp_head == nullptr) return 0;
    if (std::strchr(entry, '.') == nullptr) return 1;
    const std::string_view text(entry);
    auto it = g_susp_index.lower_bound(text);
    if (it != g_susp_index.end() && ends_with(it->text, text)) {
        // The entry is more general. Unlinking erases from the index.
        while (it != g_susp_index.end() && ends_with(it->text, text)) {
            susp_node* n = it->node;
            ++it;
            susp_unlink(n);
        }
        return 0;
    }
    if (it != g_susp_index.begin() && ends_with(text, std::prev(it)->text)) return 1;  // already covered
    return 0;
}

void add_susp_file_to_list(const char* path) {
    for_each_list_line(path, [&](char* line, size_t) {
        prepare_file_name(line);
        if (line[0] != 0 && chek_susp_file_substring(line) == 0) susp_append(path, line);
        return true;
    });
}

void read_rev_ordered_set_from_list(rev_ordered_set* set, void* region) {
    if (g_susp_head == nullptr) return;
    uint32_t count = 0;
    for (const susp_node* n = g_susp_head; n != nullptr; n = n->next) ++count;
    orvo_initialize_rev_ordered_set(set, count, region);
    // Inserted all at once, in list order: the same items as one insertion
    // per node, without moving the array for each.
    std::unique_ptr<const char*[], free_deleter> keys(static_cast<const char**>(std::malloc(count * sizeof(char*))));
    std::unique_ptr<uint32_t[], free_deleter> lengths(static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t))));
    if (!keys || !lengths) {
        for (const susp_node* n = g_susp_head; n != nullptr; n = n->next)
            (void)orvo_rev_ordered_set_insert(set, n->str, static_cast<uint32_t>(std::strlen(n->str)));
        return;
    }
    uint32_t i = 0;
    for (const susp_node* n = g_susp_head; n != nullptr; n = n->next, ++i) {
        keys[i] = n->str;
        lengths[i] = static_cast<uint32_t>(std::strlen(n->str));
    }
    orvo_rev_ordered_set_insert_all(set, keys.get(), lengths.get(), count);
}

void read_rev_ordered_set_from_file(const char* path, rev_ordered_set* set, void* region) {
    free_susp_list();
    add_susp_file_to_list(path);
    read_rev_ordered_set_from_list(set, region);
    free_susp_list();
}
