// The check of the rule sources: "rules.yaml" read once as a document (the
// event parser, each node with its mark), then every section, rule, fp rule
// and group held against what the section readers recognise; the list
// files line by line as their readers split them.

#include "source_check.h"

#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "list_files.h"
#include "messages.h"
#include "rules_compiler.h"

namespace {

// ---- the document ---------------------------------------------------------------

struct Node {
    enum class Kind { scalar, sequence, mapping, other };
    Kind kind = Kind::other;
    bool flow = false;
    size_t line = 0;    // from 1
    size_t column = 0;  // from 1
    // A scalar's text as the readers keep it: up to its first NUL byte.
    std::string text;
    // A sequence's items; a mapping's keys and values, alternating.
    std::vector<Node> items;

    bool is_scalar() const { return kind == Kind::scalar; }
    size_t pairs() const { return kind == Kind::mapping ? items.size() / 2 : 0; }
    const Node& key(size_t i) const { return items[2 * i]; }
    const Node& value(size_t i) const { return items[2 * i + 1]; }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

class DocumentReader {
public:
    explicit DocumentReader(std::FILE* f) : ok_(yaml_parser_initialize(&parser_) != 0) {
        if (ok_) yaml_parser_set_input_file(&parser_, f);
    }
    ~DocumentReader() {
        if (have_) yaml_event_delete(&event_);
        if (ok_) yaml_parser_delete(&parser_);
    }
    DocumentReader(const DocumentReader&) = delete;
    DocumentReader& operator=(const DocumentReader&) = delete;

    // The root node of every document, in order; nothing when the file is
    // not well-formed (the builders report that).
    std::optional<std::vector<Node>> read() {
        std::vector<Node> roots;
        if (!ok_ || !pull()) return std::nullopt;
        for (;;) {
            if (!pull()) return std::nullopt;
            if (event_.type == YAML_STREAM_END_EVENT) return roots;
            if (event_.type != YAML_DOCUMENT_START_EVENT) return std::nullopt;
            if (!pull()) return std::nullopt;
            Node root;
            if (!node(&root, 0) || !pull() || event_.type != YAML_DOCUMENT_END_EVENT) return std::nullopt;
            roots.push_back(std::move(root));
        }
    }

private:
    bool pull() {
        if (have_) yaml_event_delete(&event_);
        have_ = yaml_parser_parse(&parser_, &event_) != 0;
        return have_ && event_.type != YAML_NO_EVENT;
    }

    // Reads the node that starts at the current event.
    bool node(Node* out, int depth) {
        // Deeper than any rule source needs; a hostile file must not
        // exhaust the stack.
        if (depth > 64) return false;
        out->line = event_.start_mark.line + 1;
        out->column = event_.start_mark.column + 1;
        switch (event_.type) {
        case YAML_SCALAR_EVENT: {
            out->kind = Node::Kind::scalar;
            const auto* v = reinterpret_cast<const char*>(event_.data.scalar.value);
            out->text.assign(v, strnlen(v, event_.data.scalar.length));
            return true;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            const bool sequence = event_.type == YAML_SEQUENCE_START_EVENT;
            out->kind = sequence ? Node::Kind::sequence : Node::Kind::mapping;
            out->flow = sequence ? event_.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                 : event_.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
            const yaml_event_type_t end = sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
            for (;;) {
                if (!pull()) return false;
                if (event_.type == end) return true;
                Node item;
                if (!node(&item, depth + 1)) return false;
                out->items.push_back(std::move(item));
            }
        }
        case YAML_ALIAS_EVENT: out->kind = Node::Kind::other; return true;
        default: return false;
        }
    }

    yaml_parser_t parser_;
    yaml_event_t event_{};
    bool ok_;
    bool have_ = false;
};

// ---- small readings -----------------------------------------------------------------

// Only regular files are read: a pipe's content belongs to the build.
bool regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A whole decimal number as the readers' atoi would read it in full, in the
// 32 bits the records keep; nothing for any other text.
std::optional<long> whole_number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') return std::nullopt;
    }
    errno = 0;
    const long n = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return n;
}

struct PcreFree {
    void operator()(pcre* code) const { pcre_free(code); }
};
using CompiledExpression = std::unique_ptr<pcre, PcreFree>;

// The expression compiled and studied as the compiler compiles it, or null
// with PCRE's complaint in `problem`.
CompiledExpression compile_expression(const std::string& text, std::string* problem) {
    const char* error = nullptr;
    int offset = 0;
    CompiledExpression code(pcre_compile(text.c_str(), 0, &error, &offset, nullptr));
    if (code == nullptr) {
        *problem = std::string(error != nullptr ? error : "it does not compile") + " at offset " + std::to_string(offset);
        return nullptr;
    }
    error = nullptr;
    pcre_extra* extra = pcre_study(code.get(), 0, &error);
    if (extra != nullptr) pcre_free_study(extra);
    if (error != nullptr) {
        *problem = std::string("it does not study: ") + error;
        return nullptr;
    }
    return code;
}

// PCRE's complaint about an expression, or nothing when it compiles and
// studies.
std::optional<std::string> expression_problem(const std::string& text) {
    std::string problem;
    if (compile_expression(text, &problem) != nullptr) return std::nullopt;
    return problem;
}

// Whether a detection matches the sample as the runtime matches it:
// anchored, without start optimisations.
bool sample_matches(const pcre* detection, const std::string& sample) {
    int ovector[30];
    return pcre_exec(detection, nullptr, sample.data(), static_cast<int>(sample.size()), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30) > 0;
}

// The items of a comma-separated value as the compiler splits them: items
// with nothing between their commas vanish, each other one is trimmed of
// white space, so an item of blanks alone stays as an empty item.
std::vector<std::string> comma_items(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        size_t b = start, e = end;
        while (b < e && std::isspace(static_cast<unsigned char>(value[b])) != 0) ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(value[e - 1])) != 0) --e;
        if (end > start) out.push_back(value.substr(b, e - b));
        start = end + 1;
    }
    return out;
}

std::string join(const std::vector<std::string_view>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// ---- what the readers recognise ---------------------------------------------------

constexpr const char* kSections[] = {"preffix", "danger", "writeloggers", "signs",
                                     "groups",  "fp_rules", "rules_group", "rules"};
constexpr const char* kFpKeys[] = {"fp_id", "filename", "detection", "check_right", "check_wrong"};
constexpr const char* kGroupKeys[] = {"group_id", "group_name", "app_name_id", "enabled"};
constexpr const char* kListNames[] = {"suspicious_files_list", "black_urls_list", "rce_patterns_list",
                                      "log_check_list"};
// As parse_long and parse_ulong read a number.
constexpr const char* kNumberForms = "a number (decimal, 0x hexadecimal or 0 octal)";
constexpr const char* kSwitchWords[] = {"yes", "true", "no", "false"};
constexpr const char* kRequiredFunctions[] = {"system", "include", "fopen"};
// Nothing reads the kind; these are the kinds that rule sources use.
constexpr const char* kRceKinds[] = {"cmd", "php", "file"};
constexpr const char* kRceActions[] = {"block", "log"};

template <size_t N>
bool one_of(const std::string& text, const char* const (&names)[N]) {
    for (const char* n : names) {
        if (text == n) return true;
    }
    return false;
}

template <size_t N>
std::string listing(const char* what, const char* const (&names)[N]) {
    return std::string(what) + " " + join({std::begin(names), std::end(names)});
}

// The rule keys as the compiler knows them.
std::string rule_key_listing() {
    std::vector<std::string_view> names;
    for (const RuleKeyName& k : kRuleKeys) names.push_back(k.name);
    return "a rule has " + join(names);
}

// ---- the checker ---------------------------------------------------------------------

enum class SourceKind { image, script_rules };

class Checker {
public:
    Checker(SourceKind kind, std::string dir, bool lenient) : kind_(kind), dir_(std::move(dir)), lenient_(lenient) {}

    source_check result() { return std::move(out_); }

    // A mistake: an error, or a warning when lenient. The format's first
    // four arguments are the file, line, column and the severity text.
    template <class... Args>
    void mistake(const char* format, const std::string& file, size_t line, size_t column, Args... args) {
        tool_message m = make_message(format, file.c_str(), line, column, lenient_ ? "warning: " : "", args...);
        (lenient_ ? out_.warnings : out_.errors).push_back(std::move(m));
    }
    template <class... Args>
    void warning(const char* format, const std::string& file, size_t line, size_t column, Args... args) {
        out_.warnings.push_back(make_message(format, file.c_str(), line, column, args...));
    }

    void rules_file(const std::string& path, const std::string& name) {
        if (!regular_file(path)) return;
        std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
        if (!f) return;
        DocumentReader reader(f.get());
        const std::optional<std::vector<Node>> roots = reader.read();
        if (!roots) return;
        file_ = name;
        // Sections in file order, over every document: the readers see them
        // as one stream of tokens.
        std::vector<std::pair<const Node*, const Node*>> sections;
        for (const Node& root : *roots) {
            if (root.is_scalar() && root.text.empty()) continue;  // an empty document
            if (root.kind != Node::Kind::mapping || root.flow) {
                mistake(MSG_0312_TOP_SHAPE, file_, root.line, root.column);
                continue;
            }
            for (size_t i = 0; i < root.pairs(); ++i) sections.emplace_back(&root.key(i), &root.value(i));
        }
        // Groups and fp ids first: rules refer to them wherever they stand.
        for (const auto& [key, value] : sections) {
            if (key->text == "rules_group") collect_ids(*value, "group", "group_id", &group_ids_);
            if (key->text == "fp_rules") collect_ids(*value, "fp_rule", "fp_id", &fp_ids_);
        }
        section_order(sections);
        for (const auto& [key, value] : sections) section(*key, *value);
        if (kind_ == SourceKind::image) required_functions(sections);
    }

    // "rce_patterns_list": kind|action|pattern.
    void rce_list(const std::string& name) {
        each_line(name, [&](size_t line_no, std::string_view line) {
            size_t b = 0;
            while (b < line.size() && line[b] == ' ') ++b;
            size_t e = line.size();
            while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\r' || line[e - 1] == '\n'))
                --e;
            if (e == b) return;
            const std::string_view text = line.substr(b, e - b);
            const size_t bar = text.find('|');
            const size_t second = bar == std::string_view::npos ? bar : text.find('|', bar + 1);
            if (second == std::string_view::npos) {
                mistake(MSG_0300_RCE_FIELDS, name, line_no, b + 1, bar == std::string_view::npos ? "no \"|\"" : "one \"|\"");
                return;
            }
            const std::string kind(text.substr(0, bar));
            const std::string action(text.substr(bar + 1, second - bar - 1));
            const std::string pattern(text.substr(second + 1));
            if (!one_of(kind, kRceKinds)) mistake(MSG_0301_RCE_KIND, name, line_no, b + 1, kind.c_str());
            if (!one_of(action, kRceActions)) mistake(MSG_0302_RCE_ACTION, name, line_no, b + bar + 2, action.c_str());
            if (const auto problem = expression_problem(pattern)) {
                mistake(MSG_0298_BAD_EXPRESSION, name, line_no, b + second + 2, "RCE pattern", "pattern",
                        pattern.c_str(), problem->c_str());
            }
        });
    }

    // "params_pattern_list": function: list, list.
    void params_list(const std::string& name) {
        each_line(name, [&](size_t line_no, std::string_view line) {
            size_t b = 0;
            while (b < line.size() && line[b] == ' ') ++b;
            size_t e = line.size();
            while (e > b && (line[e - 1] == '\r' || line[e - 1] == '\n')) --e;
            if (e == b) return;
            const size_t colon = line.find(':', b);
            if (colon == std::string_view::npos || colon >= e) {
                mistake(MSG_0303_PARAMS_COLON, name, line_no, b + 1);
                return;
            }
            // The image test requires a class for every function named here;
            // the ones every rule set must hook are named at preffix.
            const std::string function(line.substr(b, line.find_first_of(": ", b) - b));
            if (have_preffix_ && classed_.count(function) == 0 && !one_of(function, kRequiredFunctions)) {
                mistake(MSG_0314_PARAMS_FUNCTION, name, line_no, b + 1, function.c_str());
            }
            // Tokens as the reader splits them; a tab belongs to a token.
            bool any_list = false;
            size_t pos = colon;
            while (pos < e) {
                while (pos < e && (line[pos] == ' ' || line[pos] == ':')) ++pos;
                const size_t start = pos;
                while (pos < e && line[pos] != ',' && line[pos] != ' ') ++pos;
                const std::string token(line.substr(start, pos - start));
                if (!token.empty() && !one_of(token, kListNames)) {
                    mistake(MSG_0304_PARAMS_LIST, name, line_no, start + 1, token.c_str(),
                            listing("the lists are", kListNames).c_str());
                }
                any_list = any_list || !token.empty();
                if (pos < e) ++pos;
            }
            if (!any_list) mistake(MSG_0313_PARAMS_NO_LIST, name, line_no, b + 1);
            // The class string keeps one set of lists per function, and the
            // image test holds every line that names a list against it.
            params_line parsed;
            if (!parse_params_line(line, &parsed) || parsed.flags == 0) return;
            const auto [first, fresh] = params_lines_.emplace(function, std::make_pair(parsed.flags, line_no));
            if (!fresh && first->second.first != parsed.flags) {
                mistake(MSG_0319_PARAMS_AGAIN, name, line_no, b + 1, function.c_str(), first->second.second);
            }
        });
    }

private:
    // ---- plumbing ----

    template <class OnLine>
    void each_line(const std::string& name, OnLine&& on_line) {
        if (!regular_file(in_dir(name))) return;
        size_t line_no = 0;
        bool continues = false;  // the previous piece had no line feed
        for_each_list_line(in_dir(name).c_str(), [&](char* line, size_t length) {
            if (!continues) ++line_no;
            continues = length == 0 || line[length - 1] != '\n';
            on_line(line_no, std::string_view(line, length));
            return true;
        });
    }

    std::string in_dir(const std::string& name) const { return dir_.empty() ? name : dir_ + "/" + name; }

    // ---- sections ----

    void section_order(const std::vector<std::pair<const Node*, const Node*>>& sections) {
        // Every block entry after the key "rules" opens a rule, and every
        // one between "rules_group" and "rules" a group: "rules" is last and
        // "rules_group" just before it.
        bool after_rules = false, after_groups = false;
        for (const auto& [key, value] : sections) {
            const std::string& name = key->text;
            if (after_rules) {
                mistake(MSG_0291_SECTION_OUT_OF_PLACE, file_, key->line, key->column, name.c_str(),
                        "it comes after \"rules\", which must be the last section");
            } else if (after_groups && name != "rules") {
                mistake(MSG_0291_SECTION_OUT_OF_PLACE, file_, key->line, key->column, name.c_str(),
                        "it comes between \"rules_group\" and \"rules\"; \"rules_group\" must come just before "
                        "\"rules\"");
            }
            if (name == "rules") after_rules = true;
            if (name == "rules_group" && kind_ == SourceKind::image) after_groups = true;
        }
    }

    void section(const Node& key, const Node& value) {
        const std::string& name = key.text;
        if (!key.is_scalar() || !one_of(name, kSections)) {
            mistake(MSG_0290_UNKNOWN_SECTION, file_, key.line, key.column, name.c_str(),
                    listing("the sections are", kSections).c_str());
            return;
        }
        if (name == "rules") {
            entries(key, value, "rule", [&](const Node& at, const Node& v) { rule(at, v); });
            return;
        }
        // mksbins reads the rules section alone.
        if (kind_ == SourceKind::script_rules) return;
        if (name == "fp_rules") {
            entries(key, value, "fp_rule", [&](const Node& at, const Node& v) { fp_rule(at, v); });
        } else if (name == "rules_group") {
            entries(key, value, "group", [&](const Node& at, const Node& v) { group(at, v); });
        } else if (name == "preffix" || name == "danger" || name == "groups") {
            const bool shaped = counted_section(key, value);
            if (name == "preffix") collect_classed(value);
            if (shaped && name == "preffix") single_listing(key, value, "a function has one class");
            if (shaped && name == "groups") single_listing(key, value, "a class letter has one label");
        } else if (name == "writeloggers") {
            if (!block_sequence(key, value) || !all_scalars(value)) {
                mistake(MSG_0292_SECTION_SHAPE, file_, key.line, key.column, name.c_str(),
                        "an indented block sequence of function names (\"  - fwrite\")");
            }
        } else if (name == "signs") {
            int64_t n = 0;
            if (!value.is_scalar()) {
                mistake(MSG_0292_SECTION_SHAPE, file_, key.line, key.column, name.c_str(), "one number");
            } else if (parse_long(value.text.c_str(), &n) != 0) {
                // The reader's own [0200] names the text alone.
                mistake(MSG_0296_BAD_NUMBER, file_, value.line, value.column, "section \"signs\"", "the value",
                        kNumberForms, value.text.c_str());
            }
        }
    }

    // A block sequence indented under its key: an indentless one has no
    // block end of its own, and the section readers count block ends.
    static bool block_sequence(const Node& key, const Node& value) {
        return value.kind == Node::Kind::sequence && !value.flow && value.column > key.column;
    }

    static bool all_scalars(const Node& sequence) {
        for (const Node& item : sequence.items) {
            if (!item.is_scalar()) return false;
        }
        return true;
    }

    // `preffix`, `danger` and `groups` end where the readers' count of
    // block starts and ends comes back to zero; that is where their YAML
    // ends only for a block sequence of one-key mappings whose values are
    // flow lists (or single names).
    bool counted_section(const Node& key, const Node& value) {
        bool ok = block_sequence(key, value);
        for (const Node& item : value.items) {
            if (!ok) break;
            ok = item.kind == Node::Kind::mapping && !item.flow && item.pairs() == 1 && item.key(0).is_scalar();
            if (!ok) break;
            const Node& v = item.value(0);
            ok = v.is_scalar() || (v.kind == Node::Kind::sequence && v.flow && all_scalars(v));
        }
        if (!ok) {
            mistake(MSG_0292_SECTION_SHAPE, file_, key.line, key.column, key.text.c_str(),
                    "an indented block sequence of one-key mappings with flow lists, as \"  - e: [exec, system]\"");
        }
        return ok;
    }

    // The image test of preffix and of groups compares every listing of a
    // name with the first one, by the first character of its key: a name
    // under two keys that differ there is refused, with a dump and no place.
    void single_listing(const Node& key, const Node& value, const char* why) {
        std::map<std::string, const Node*> first_key;  // name -> key of its first listing
        std::map<std::string, size_t> first_line;
        for (const Node& item : value.items) {
            const Node& k = item.key(0);
            const Node& names = item.value(0);
            std::vector<const Node*> listed;
            if (names.is_scalar()) listed.push_back(&names);
            for (const Node& n : names.items) listed.push_back(&n);
            for (const Node* n : listed) {
                const auto [it, fresh] = first_key.emplace(n->text, &k);
                if (fresh) {
                    first_line[n->text] = n->line;
                } else if (it->second->text.substr(0, 1) != k.text.substr(0, 1)) {
                    mistake(MSG_0318_LISTED_TWICE, file_, n->line, n->column, key.text.c_str(), n->text.c_str(),
                            k.text.c_str(), first_line[n->text], it->second->text.c_str(), why);
                }
            }
        }
    }

    // The entries of `rules`, `fp_rules` and `rules_group`: each a mapping
    // of the one key `entry_key`, whose value is a block mapping.
    template <class OnEntry>
    void entries(const Node& key, const Node& value, const char* entry_key, OnEntry&& on_entry) {
        if (value.is_scalar() && value.text.empty()) return;  // an empty section
        if (value.kind != Node::Kind::sequence || value.flow) {
            mistake(MSG_0292_SECTION_SHAPE, file_, key.line, key.column, key.text.c_str(),
                    (std::string("a block sequence of \"") + entry_key + ":\" entries").c_str());
            return;
        }
        for (const Node& item : value.items) {
            if (item.kind != Node::Kind::mapping || item.pairs() != 1 || item.key(0).text != entry_key ||
                item.value(0).kind != Node::Kind::mapping) {
                mistake(MSG_0307_ENTRY_SHAPE, file_, item.line, item.column, key.text.c_str(), entry_key);
                continue;
            }
            on_entry(item.key(0), item.value(0));
        }
    }

    // The image test refuses an image whose func dict lacks one of these,
    // with a dump of the whole dict and no place.
    void required_functions(const std::vector<std::pair<const Node*, const Node*>>& sections) {
        const Node* preffix = nullptr;
        for (const auto& [key, value] : sections) {
            if (key->text == "preffix") preffix = key;
        }
        if (preffix == nullptr) {
            mistake(MSG_0316_NO_PREFFIX, file_, size_t{1}, size_t{1});
            return;
        }
        for (const char* name : kRequiredFunctions) {
            if (classed_.count(name) == 0) mistake(MSG_0315_REQUIRED_FUNCTION, file_, preffix->line, preffix->column, name);
        }
    }

    // The functions that preffix gives a class, for the params list.
    // A mapping (refused on its own) lists them too.
    void collect_classed(const Node& value) {
        have_preffix_ = true;
        const auto lists = [&](const Node& map) {
            for (size_t i = 0; i < map.pairs(); ++i) {
                const Node& names = map.value(i);
                if (names.is_scalar()) classed_.insert(names.text);
                for (const Node& n : names.items) {
                    if (n.is_scalar()) classed_.insert(n.text);
                }
            }
        };
        if (value.kind == Node::Kind::mapping) lists(value);
        for (const Node& item : value.items) lists(item);
    }

    // ---- rules ----

    // The scalars a key's value gives: one, or each of a flow list. False
    // for any other shape: a block collection inside a rule opens records
    // or ends the rule for the readers.
    static bool scalars_of(const Node& value, std::vector<const Node*>* out) {
        if (value.is_scalar()) {
            out->push_back(&value);
            return true;
        }
        if (value.kind != Node::Kind::sequence || !value.flow) return false;
        for (const Node& item : value.items) {
            if (!item.is_scalar()) return false;
            out->push_back(&item);
        }
        return true;
    }

    void rule(const Node& at, const Node& map) {
        // The rule's name in messages: its id when it has a usable one.
        std::string who = "the rule at line " + std::to_string(at.line);
        // The id as the compiler takes it: the last scalar of its value (a
        // flow list applies each in turn). A value of another shape is
        // refused as such below, not as a missing id.
        const Node* id = nullptr;
        bool id_shape_refused = false;
        for (size_t i = 0; i < map.pairs(); ++i) {
            if (map.key(i).text != "id") continue;
            std::vector<const Node*> values;
            if (!scalars_of(map.value(i), &values)) {
                id_shape_refused = true;
            } else if (!values.empty()) {
                id = values.back();
            }
        }
        if (id != nullptr) {
            const std::optional<long> n = whole_number(id->text);
            if (!n || *n <= 0) {
                mistake(MSG_0296_BAD_NUMBER, file_, id->line, id->column, who.c_str(), "id",
                        "a whole number above 0", id->text.c_str());
            } else {
                who = "rule " + id->text;
                if (const auto [it, fresh] = rule_ids_.emplace(*n, id->line); !fresh) {
                    mistake(MSG_0294_DUPLICATE_ID, file_, id->line, id->column, "rule id", id->text.c_str(),
                            it->second);
                }
            }
        } else if (!id_shape_refused) {
            mistake(MSG_0295_MISSING_KEY, file_, at.line, at.column, who.c_str(), "id");
        }

        bool has_detection = false;
        CompiledExpression detection;  // the last one, when it compiles: for the samples
        std::vector<std::pair<const Node*, const Node*>> samples;
        for (size_t i = 0; i < map.pairs(); ++i) {
            const Node& k = map.key(i);
            const Node& v = map.value(i);
            if (rule_key(k.text) == RuleKey::none) {
                mistake(MSG_0293_UNKNOWN_KEY, file_, k.line, k.column, k.text.c_str(), who.c_str(),
                        rule_key_listing().c_str());
                continue;
            }
            std::vector<const Node*> values;
            if (!scalars_of(v, &values)) {
                mistake(MSG_0305_VALUE_SHAPE, file_, v.line, v.column, who.c_str(), k.text.c_str(),
                        "a plain value or a flow list of them");
                // One message for the mistake: the key is there, in a shape
                // of its own.
                if (k.text == "detection") has_detection = true;
                continue;
            }
            for (const Node* s : values) {
                rule_value(who, k.text, *s, &detection);
                if (k.text == "detection") has_detection = true;
                if (k.text == "check_right" || k.text == "check_wrong") samples.emplace_back(&k, s);
            }
            if (k.text == "group_id" && kind_ == SourceKind::image && !values.empty()) rule_group(who, *values.back());
        }
        // A request-start rule is judged on the requested script alone; every
        // other rule is matched through its detection and never fires
        // without one.
        if (!has_detection && !request_start_rule(map)) {
            mistake(MSG_0295_MISSING_KEY, file_, at.line, at.column, who.c_str(), "detection");
        }
        if (kind_ == SourceKind::image && !has_key(map, "group_id")) {
            mistake(MSG_0295_MISSING_KEY, file_, at.line, at.column, who.c_str(), "group_id");
        }
        if (!detection) return;
        for (const auto& [k, s] : samples) {
            const bool right = k->text == "check_right";
            if (sample_matches(detection.get(), s->text) != right) {
                warning(MSG_0311_SAMPLE, file_, s->line, s->column, who.c_str(), k->text.c_str(), s->text.c_str(),
                        right ? "does not match" : "matches");
            }
        }
    }

    static bool request_start_rule(const Node& map) {
        for (size_t i = 0; i < map.pairs(); ++i) {
            if (map.key(i).text != "target") continue;
            std::vector<const Node*> values;
            if (!scalars_of(map.value(i), &values)) continue;
            for (const Node* v : values) {
                for (const std::string& item : comma_items(v->text)) {
                    if (item == "before_execution_negative") return true;
                }
            }
        }
        return false;
    }

    static bool has_key(const Node& map, const char* key) {
        for (size_t i = 0; i < map.pairs(); ++i) {
            if (map.key(i).text == key) return true;
        }
        return false;
    }

    void expression(const std::string& who, const std::string& key, const Node& at, const std::string& text) {
        if (const auto problem = expression_problem(text)) {
            mistake(MSG_0298_BAD_EXPRESSION, file_, at.line, at.column, who.c_str(), key.c_str(), at.text.c_str(),
                    problem->c_str());
        }
    }

    void rule_value(const std::string& who, const std::string& key, const Node& v, CompiledExpression* detection) {
        const std::string& text = v.text;
        if (key == "detection") {
            detection->reset();
            if (text.rfind("s:", 0) == 0 || text.rfind("c:", 0) == 0) return;
            const std::string bare = text.rfind("r:", 0) == 0 ? text.substr(2) : text;
            const std::string anchored = !bare.empty() && bare[0] == '^' ? bare : "^" + bare;
            std::string problem;
            *detection = compile_expression(anchored, &problem);
            if (*detection == nullptr) {
                mistake(MSG_0298_BAD_EXPRESSION, file_, v.line, v.column, who.c_str(), key.c_str(), text.c_str(),
                        problem.c_str());
            }
        } else if (key == "check_buf" || key == "file_op_name" || key == "file_op_content" || key == "script_ext") {
            // The readers ignore a value of another form without a word.
            if (text.size() < 3 || text[1] != ':') {
                mistake(MSG_0306_CHECK_FORM, file_, v.line, v.column, who.c_str(), key.c_str(), text.c_str());
            } else if (text[0] == 'r') {
                expression(who, key, v, text.substr(2));
            }
        } else if (key == "action") {
            const bool known =
                action_code(text.c_str()) != RULE_ACTION_NO_ACTION || strcasecmp(text.c_str(), "no_action") == 0;
            if (!known) {
                mistake(MSG_0297_NONE_OF, file_, v.line, v.column, who.c_str(), "action", text.c_str(),
                        "LOG, BLOCK, KILL or no_action");
            }
        } else if (key == "check_block" || key == "check_block_excl" || key == "check_fp") {
            // The compiler reads any other word as 0 or passes it over: a
            // misspelt yes turns a check_block rule into one that fires on
            // its detection alone.
            if (!one_of(text, kSwitchWords) && !whole_number(text)) {
                mistake(MSG_0297_NONE_OF, file_, v.line, v.column, who.c_str(), key.c_str(), text.c_str(),
                        "yes, true, no, false or a number");
            }
        } else if (key == "level" || key == "check_mail") {
            // Read with atoi: any other text is 0.
            if (!whole_number(text)) {
                mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), key.c_str(), "a whole number",
                        text.c_str());
            }
        } else if (key == "danger_files") {
            for (const std::string& list : comma_items(text)) {
                if (list.empty()) continue;  // names no file: the reader adds nothing for it
                const std::string name = "suspicious_files_list." + list;
                if (access(in_dir(name).c_str(), R_OK) != 0) {
                    mistake(MSG_0299_NO_SUCH_LIST, file_, v.line, v.column, who.c_str(), list.c_str(), name.c_str());
                }
            }
        } else if (key == "check_fp_list" && kind_ == SourceKind::script_rules) {
            // mksbins reads no fp rules: any item fails its build (the
            // compiler's [0020] or [0021], which name no rule).
            if (!comma_items(text).empty()) mistake(MSG_0317_SCRIPT_FP_LIST, file_, v.line, v.column, who.c_str());
        } else if (key == "check_fp_list") {
            // The compiler refuses these too, but without the place or the rule.
            for (const std::string& item : comma_items(text)) {
                const std::optional<long> n = whole_number(item);
                if (!n || *n < 1) {
                    mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), "an item of check_fp_list",
                            "the whole number of an fp rule", item.c_str());
                } else if (fp_ids_.count(*n) == 0) {
                    mistake(MSG_0310_NO_SUCH_FP, file_, v.line, v.column, who.c_str(), item.c_str());
                }
            }
        }
    }

    void rule_group(const std::string& who, const Node& v) {
        const std::optional<long> n = whole_number(v.text);
        if (!n || *n == 0) {
            mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), "group_id",
                    "the whole number of a group", v.text.c_str());
        } else if (group_ids_.count(*n) == 0) {
            mistake(MSG_0309_NO_SUCH_GROUP, file_, v.line, v.column, who.c_str(), v.text.c_str());
        }
    }

    // ---- fp rules ----

    // The id a value of another shape (refused on its own) was meant to
    // give, so that the rules that name it are not refused as well.
    static const Node* meant_scalar(const Node& value) {
        if (value.is_scalar()) return &value;
        if (!value.items.empty() && value.items.back().is_scalar()) return &value.items.back();
        return nullptr;
    }

    // The ids that the entries of `fp_rules` or `rules_group` define, for
    // the rules that name them wherever they stand.
    static void collect_ids(const Node& value, const char* entry_key, const char* id_key, std::set<long>* ids) {
        for (const Node& item : value.items) {
            if (item.pairs() != 1 || item.key(0).text != entry_key) continue;
            const Node& map = item.value(0);
            for (size_t i = 0; i < map.pairs(); ++i) {
                if (map.key(i).text != id_key) continue;
                if (const Node* id = meant_scalar(map.value(i)); id != nullptr) {
                    if (const auto n = whole_number(id->text)) ids->insert(*n);
                }
            }
        }
    }

    void fp_rule(const Node& at, const Node& map) {
        std::string who = "the fp rule at line " + std::to_string(at.line);
        std::map<std::string, size_t> position;
        CompiledExpression detection;  // when it compiles: for the samples
        std::vector<std::pair<const Node*, const Node*>> samples;
        for (size_t i = 0; i < map.pairs(); ++i) {
            const Node& k = map.key(i);
            const Node& v = map.value(i);
            if (!one_of(k.text, kFpKeys)) {
                mistake(MSG_0293_UNKNOWN_KEY, file_, k.line, k.column, k.text.c_str(), who.c_str(),
                        listing("an fp rule has", kFpKeys).c_str());
                continue;
            }
            // A key of another shape is there all the same: one message.
            position.emplace(k.text, i);
            if (!v.is_scalar()) {
                mistake(MSG_0305_VALUE_SHAPE, file_, v.line, v.column, who.c_str(), k.text.c_str(), "a plain value");
                continue;
            }
            if (k.text == "fp_id") {
                const std::optional<long> n = whole_number(v.text);
                if (!n || *n < 1) {
                    mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), "fp_id",
                            "a whole number above 0", v.text.c_str());
                } else {
                    who = "fp rule " + v.text;
                    if (const auto [it, fresh] = fp_lines_.emplace(*n, v.line); !fresh) {
                        mistake(MSG_0294_DUPLICATE_ID, file_, v.line, v.column, "fp_id", v.text.c_str(), it->second);
                    }
                }
            } else if (k.text == "detection") {
                std::string problem;
                detection = compile_expression(v.text, &problem);
                if (detection == nullptr) {
                    mistake(MSG_0298_BAD_EXPRESSION, file_, v.line, v.column, who.c_str(), k.text.c_str(),
                            v.text.c_str(), problem.c_str());
                }
            } else if (k.text == "check_right" || k.text == "check_wrong") {
                samples.emplace_back(&k, &v);
            }
        }
        for (const char* needed : {"fp_id", "filename", "detection"}) {
            if (position.count(needed) == 0) mistake(MSG_0295_MISSING_KEY, file_, at.line, at.column, who.c_str(), needed);
        }
        // A detection makes a record only under a file name given before it,
        // and the samples are checked against the detection before them.
        const auto before = [&](const char* first, const char* later) {
            const auto f = position.find(first), l = position.find(later);
            if (f == position.end() || l == position.end() || f->second < l->second) return;
            const Node& k = map.key(l->second);
            mistake(MSG_0308_FP_KEY_ORDER, file_, k.line, k.column, who.c_str(), later, first);
        };
        before("filename", "detection");
        before("detection", "check_right");
        before("detection", "check_wrong");
        // Unlike a rule's, an fp rule's samples are held to its detection by
        // the image test, which refuses a contradiction without a place. A
        // sample before the detection is refused above.
        if (!detection) return;
        for (const auto& [k, v] : samples) {
            if (position.at(k->text) < position.at("detection")) continue;
            const bool right = k->text == "check_right";
            if (sample_matches(detection.get(), v->text) != right) {
                mistake(MSG_0320_FP_SAMPLE, file_, v->line, v->column, who.c_str(), k->text.c_str(), v->text.c_str(),
                        right ? "does not match" : "matches");
            }
        }
    }

    // ---- groups ----

    void group(const Node& at, const Node& map) {
        std::string who = "the group at line " + std::to_string(at.line);
        bool has_id = false;
        for (size_t i = 0; i < map.pairs(); ++i) {
            const Node& k = map.key(i);
            const Node& v = map.value(i);
            if (!one_of(k.text, kGroupKeys)) {
                // The reader stores the value of an unknown key into the
                // field selected before it.
                mistake(MSG_0293_UNKNOWN_KEY, file_, k.line, k.column, k.text.c_str(), who.c_str(),
                        listing("a group has", kGroupKeys).c_str());
                continue;
            }
            // A key of another shape is there all the same: one message.
            if (k.text == "group_id") has_id = true;
            if (!v.is_scalar()) {
                mistake(MSG_0305_VALUE_SHAPE, file_, v.line, v.column, who.c_str(), k.text.c_str(), "a plain value");
                continue;
            }
            if (k.text == "app_name_id") {
                // The reader's own [0198] names the text alone.
                uint64_t n = 0;
                if (parse_ulong(v.text.c_str(), &n) != 0) {
                    mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), "app_name_id", kNumberForms,
                            v.text.c_str());
                }
                continue;
            }
            if (k.text != "group_id") continue;
            const std::optional<long> n = whole_number(v.text);
            if (!n) {
                mistake(MSG_0296_BAD_NUMBER, file_, v.line, v.column, who.c_str(), "group_id", "a whole number",
                        v.text.c_str());
                continue;
            }
            who = "group " + v.text;
            if (const auto [it, fresh] = group_lines_.emplace(*n, v.line); !fresh) {
                mistake(MSG_0294_DUPLICATE_ID, file_, v.line, v.column, "group_id", v.text.c_str(), it->second);
            }
        }
        if (!has_id) mistake(MSG_0295_MISSING_KEY, file_, at.line, at.column, who.c_str(), "group_id");
    }

    SourceKind kind_;
    std::string dir_;
    bool lenient_;
    std::string file_;
    source_check out_;
    std::map<long, size_t> rule_ids_;     // id -> line of its first rule
    std::map<long, size_t> fp_lines_;     // fp_id -> line of its first fp rule
    std::map<long, size_t> group_lines_;  // group_id -> line of its first group
    std::set<long> fp_ids_;
    std::set<long> group_ids_;
    std::map<std::string, std::pair<int, size_t>> params_lines_;  // function -> lists and line of its first line
    bool have_preffix_ = false;
    std::set<std::string> classed_;
};

}  // namespace

source_check check_image_sources(const std::string& dir, bool lenient) {
    Checker checker(SourceKind::image, dir, lenient);
    checker.rules_file(dir.empty() ? "rules.yaml" : dir + "/rules.yaml", "rules.yaml");
    checker.rce_list("rce_patterns_list");
    checker.params_list("params_pattern_list");
    return checker.result();
}

source_check check_script_rules(const std::string& path, const std::string& dir, bool lenient) {
    Checker checker(SourceKind::script_rules, dir, lenient);
    checker.rules_file(path, path);
    return checker.result();
}
