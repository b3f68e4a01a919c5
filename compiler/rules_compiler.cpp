// The rules compiler: one walk over the tokens of "rules.yaml" that builds
// heap rule records, then the copy of the records into the region.
//
// Values are handled as the NUL-terminated texts libyaml hands out (every
// scalar it scans ends with a 0 byte), so a 0 byte written into the YAML
// ends a value as it ends every copy of it. A key given twice is applied
// twice; a field that holds a text or an expression keeps the last one, the
// earlier copy being released.

#include "rules_compiler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fault.h"
#include "fp_rules.h"
#include "list_files.h"
#include "maps.h"
#include "messages.h"
#include "orvo.h"
#include "rule_copy.h"
#include "unaligned.h"
#include "yaml_check.h"

namespace {

// ---- texts and numbers --------------------------------------------------------

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A heap copy of the text, or the message is raised; it
// prints the text. `fault` names the switch that fails the copy in the
// fault build.
char* copy_or_raise(const char* text, const char* fault, const char* message) {
    char* copy = fault_wanted(fault) ? nullptr : strdup(text);
    if (copy == nullptr) raise_message(message, text);
    return copy;
}

// A zero-filled heap block, or null when out of memory (or when the fault
// build is told to fail it).
void* zeroed_block(const char* fault, size_t size) { return fault_wanted(fault) ? nullptr : std::calloc(1, size); }

bool is_yes(const char* text) { return std::strcmp(text, "yes") == 0 || std::strcmp(text, "true") == 0; }

// The comma-separated items of a value as strtok splits them (empty items
// between commas vanish), each trimmed with orvo_my_strtrim. The items are
// heap copies owned by the list.
class Items {
public:
    explicit Items(const char* value) {
        HeapText work(fault_wanted("rules-items-copy") ? nullptr : strdup(value));
        if (work == nullptr) raise_message(MSG_0233_RULE_ITEMS_COPY, value);
        char* save = nullptr;
        for (char* item = strtok_r(work.get(), ",", &save); item != nullptr; item = strtok_r(nullptr, ",", &save)) {
            char* trimmed = orvo_my_strtrim(item);
            if (trimmed == nullptr || !push(trimmed)) raise_message(MSG_0233_RULE_ITEMS_COPY, value);
        }
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;

    const char* const* begin() const { return store_.items; }
    const char* const* end() const { return store_.items + store_.count; }

private:
    // A member, so that what was pushed is released also when the
    // constructor raises.
    struct Store {
        char** items = nullptr;
        size_t count = 0;
        size_t capacity = 0;
        Store() = default;
        Store(const Store&) = delete;
        Store& operator=(const Store&) = delete;
        ~Store() {
            for (size_t i = 0; i < count; ++i) std::free(items[i]);
            std::free(items);
        }
    };

    bool push(char* item) {
        if (store_.count == store_.capacity) {
            const size_t grown = store_.capacity == 0 ? 4 : store_.capacity * 2;
            auto* bigger = static_cast<char**>(std::realloc(store_.items, grown * sizeof(char*)));
            if (bigger == nullptr) {
                std::free(item);
                return false;
            }
            store_.items = bigger;
            store_.capacity = grown;
        }
        store_.items[store_.count++] = item;
        return true;
    }

    Store store_;
};

// ---- releasing what a later key replaces --------------------------------------

void release_regex(stored_regex* re) {
    std::free(re->blocks.code);
    std::free(re->blocks.study);
    std::memset(re, 0, sizeof *re);
}

void release_set(rev_ordered_set* set) {
    orvo_deallocated_rev_ordered_set(set);
    std::memset(set, 0, sizeof *set);
}

void clear_detection(rule_record* r) {
    std::free(r->detection);
    r->detection = nullptr;
    release_regex(&r->detection_re);
    std::free(r->detection_text);
    r->detection_text = nullptr;
    r->detection_text_len = 0;
    r->detection_char = 0;
    r->detection_kind = DETECTION_KIND_REGEX;
}

// ---- the value forms --------------------------------------------------------------

// A heap copy of the expression with "^" in front unless it starts with
// one: a rule expression always matches at the start of the subject.
char* anchored_copy(const char* value, const char* expression, const char* fault, const char* message) {
    const bool anchored = expression[0] == '^';
    const size_t length = std::strlen(expression);
    char* copy = fault_wanted(fault) ? nullptr : static_cast<char*>(std::malloc(length + (anchored ? 1 : 2)));
    if (copy == nullptr) raise_message(message, value);
    char* at = copy;
    if (!anchored) *at++ = '^';
    std::memcpy(at, expression, length + 1);
    return copy;
}

// "r:" expression, "s:" text, "c:" character, or an expression without a
// prefix.
void set_detection(rule_record* r, const char* value) {
    const HeapText work(copy_or_raise(value, "rules-detection-copy", MSG_0014_RULE_DETECTION_COPY));
    const char* text = work.get();
    clear_detection(r);
    if (text[0] == 's' && text[1] == ':') {
        r->detection_kind = DETECTION_KIND_TEXT;
        r->detection_text = fault_wanted("rules-text-copy") ? nullptr : strdup(text + 2);
        if (r->detection_text == nullptr) raise_message(MSG_0191_RULE_TEXT_COPY, value);
        r->detection_text_len = std::strlen(r->detection_text);
        return;
    }
    if (text[0] == 'c' && text[1] == ':') {
        r->detection_kind = DETECTION_KIND_CHAR;
        r->detection_char = text[2];  // 0 when nothing follows the prefix
        return;
    }
    r->detection_kind = DETECTION_KIND_REGEX;
    if (text[0] == 'r' && text[1] == ':') {
        r->detection = anchored_copy(value, text + 2, "rules-regex-copy", MSG_0005_RULE_REGEX_COPY);
    } else {
        r->detection = anchored_copy(value, text, "rules-bare-copy", MSG_0192_RULE_BARE_COPY);
    }
    // A bad expression is no error: its state stays -1 and the rule stays.
    (void)compile_pcre_stored(r->detection, &r->detection_re);
}

// A prefixed check "x:text" into a fresh check: "r" compiles the text as it
// is (no "^" added), any other letter keeps it as plain text. False, with
// nothing made, for a value shorter than 3 or without ':' second.
bool read_prefixed(const char* value, pattern_check* out, const char* fault, const char* message) {
    if (std::strlen(value) < 3 || value[1] != ':') return false;
    std::memset(out, 0, sizeof *out);
    out->text = fault_wanted(fault) ? nullptr : strdup(value + 2);
    if (out->text == nullptr) raise_message(message, value);
    out->text_len = static_cast<int32_t>(std::strlen(out->text));
    if (value[0] == 'r') {
        out->kind = PATTERN_KIND_REGEX;
        (void)compile_pcre_stored(out->text, &out->re);
    } else {
        out->kind = PATTERN_KIND_TEXT;
    }
    return true;
}

void set_check(pattern_check* check, const char* value) {
    pattern_check fresh;
    if (!read_prefixed(value, &fresh, "rules-check-copy", MSG_0015_RULE_CHECK_COPY)) return;
    free_rule_re(check);
    *check = fresh;
}

void set_script_ext(rule_record* r, const char* value) {
    pattern_check fresh;
    if (!read_prefixed(value, &fresh, "rules-script-ext-copy", MSG_0017_RULE_SCRIPT_EXT_COPY)) return;
    std::free(r->script_ext);
    release_regex(&r->script_ext_re);
    r->script_ext_kind = fresh.kind;
    r->script_ext = fresh.text;
    r->script_ext_len = std::strlen(fresh.text);
    r->script_ext_re = fresh.re;
}

// The copy that replaces a text field's old text, which is released.
char* replace_text(char* old, const char* value, const char* fault, const char* message) {
    char* copy = copy_or_raise(value, fault, message);
    std::free(old);
    return copy;
}

int32_t target_bits(const char* value) {
    struct Keyword {
        const char* name;
        int32_t bit;
    };
    static constexpr Keyword kKeywords[] = {
        {"fpa_notblock_postitive_script_negative", RULE_TARGET_FPA_NOTBLOCK_POSITIVE_SCRIPT_NEGATIVE},
        {"fpa_negative", RULE_TARGET_FPA_NEGATIVE},
        {"fpa_negative_only", RULE_TARGET_FPA_NEGATIVE_ONLY},
        {"before_execution_negative", RULE_TARGET_BEFORE_EXECUTION_NEGATIVE},
    };
    int32_t bits = 0;
    for (const char* item : Items(value)) {
        for (const Keyword& k : kKeywords) {
            if (std::strcmp(item, k.name) == 0) bits |= k.bit;
        }
    }
    return bits;
}

void add_funcs(rule_record* r, const char* value) {
    const int32_t one = 1;
    for (const char* name : Items(value)) {
        if (map_get_(&r->funcs->base, name) != nullptr) continue;
        if (fault_wanted("rules-funcs-set") ||
            map_set_(&r->funcs->base, name, &one, static_cast<int32_t>(sizeof one)) != 0) {
            raise_message(MSG_0018_RULE_FUNCS_SET);
        }
        r->has_funcs = 1;
    }
}

// The suspicious-file lists of the named groups merged into one heap set;
// pruned as the list prunes (no entry is a suffix of another).
void set_danger_files(rule_record* r, const char* value) {
    const Items groups(value);
    free_susp_list();
    for (const char* group : groups) {
        char name[4096];
        std::snprintf(name, sizeof name, "suspicious_files_list.%s", group);
        add_susp_file_to_list(name);
    }
    release_set(&r->danger_files);
    read_rev_ordered_set_from_list(&r->danger_files, nullptr);
    r->has_danger_files = 1;
    free_susp_list();
}

// The rule's own fp list from fp rule numbers. Every number is checked
// before anything is built, and every file name is in the key set before
// any fp record is attached, so slot numbers do not move.
void set_fp_list(rule_record* r, const char* value) {
    const Items items(value);
    int32_t count = 0;
    for (const char* item : items) {
        const int32_t fp_id = yaml_leading_number(item);
        if (fp_id < 1) raise_message(MSG_0021_RULE_FP_BELOW_ONE, item);
        if (fp_rule_info_list() == nullptr) raise_message(MSG_0020_RULE_FP_NONE, item);
        const fp_rule_info* info = fp_rule_info_find(fp_id);
        if (info == nullptr) raise_message(MSG_0019_RULE_FP_UNKNOWN, item);
        // Both are needed below: the key and the expression of the record.
        if (info->filename == nullptr || info->detection == nullptr) raise_message(MSG_0231_RULE_FP_INCOMPLETE, item);
        ++count;
    }

    fp_list_record* list = &r->fp_list;
    free_fp_list(list);
    list->rule_count = count;
    orvo_initialize_rev_ordered_set(&list->keys, static_cast<uint32_t>(count), nullptr);
    list->record_lists = fault_wanted("rules-fp-array")
                             ? nullptr
                             : static_cast<rule_record**>(std::calloc(static_cast<size_t>(count), FP_LIST_ENTRY_SIZE));
    if (count > 0 && (list->record_lists == nullptr || list->keys.items == nullptr)) raise_message(MSG_0022_RULE_FP_ARRAY, value);
    for (const char* item : items) {
        const fp_rule_info* info = fp_rule_info_find(yaml_leading_number(item));
        const auto length = static_cast<uint32_t>(std::strlen(info->filename));
        if (orvo_rev_ordered_find(&list->keys, info->filename, length) >= 0) continue;
        // A refused insertion is reported by the lookup below.
        if (!fault_wanted("rules-fp-key-lost")) (void)orvo_rev_ordered_set_insert(&list->keys, info->filename, length);
    }

    for (const char* item : items) {
        const fp_rule_info* info = fp_rule_info_find(yaml_leading_number(item));
        const int slot =
            orvo_rev_ordered_find(&list->keys, info->filename, static_cast<uint32_t>(std::strlen(info->filename)));
        if (slot < 0) raise_message(MSG_0023_RULE_FP_NO_KEY, info->filename, value);
        auto* fp = static_cast<rule_record*>(zeroed_block("rules-fp-record-alloc", RULE_RECORD_SIZE));
        if (fp == nullptr) raise_message(MSG_0024_RULE_FP_RECORD_ALLOC);
        fp->next = fp_list_head(list, slot);
        fp_list_set_head(list, slot, fp);
        fp->detection = copy_or_raise(info->detection, "rules-fp-detection-copy", MSG_0025_RULE_FP_DETECTION_COPY);
        // As the fp rule wrote it: not anchored.
        (void)compile_pcre_stored(fp->detection, &fp->detection_re);
    }
}

// ---- the compiler ---------------------------------------------------------------------

class RulesCompiler {
public:
    explicit RulesCompiler(map_record* script_rules) : script_rules_(script_rules) {}
    ~RulesCompiler() { free_rule_list(head_); }
    RulesCompiler(const RulesCompiler&) = delete;
    RulesCompiler& operator=(const RulesCompiler&) = delete;

    void on_token(const YamlToken& t) {
        switch (cursor_.step(t)) {
        case RulesCursor::Event::none: return;
        case RulesCursor::Event::block_entry: new_record(); return;
        case RulesCursor::Event::value:
            if (current_ != nullptr) apply(cursor_.key(), yaml_text(t));
            return;
        }
    }

    // Copies the main list into the region in file order, releasing every
    // heap record of it; the first copy, or null.
    rule_record* finish(void* region) {
        rule_record* in_order = nullptr;
        while (head_ != nullptr) {
            rule_record* next = head_->next;
            head_->next = in_order;
            in_order = head_;
            head_ = next;
        }
        current_ = nullptr;
        rule_record* first = nullptr;
        rule_record* last = nullptr;
        rule_copy_shares shares(region);
        while (in_order != nullptr) {
            rule_record* next = in_order->next;
            if (region != nullptr) {
                rule_record* copy = copy_rule_shared(shares, in_order, 0);
                if (copy == nullptr) {
                    free_rule_list(in_order);
                    raise_message(MSG_0027_RULES_COPY);
                }
                if (last == nullptr) {
                    first = copy;
                } else {
                    last->next = copy;
                }
                last = copy;
            }
            free_rule(in_order);
            in_order = next;
        }
        return first;
    }

private:
    void new_record() {
        auto* r = static_cast<rule_record*>(zeroed_block("rules-record-alloc", RULE_RECORD_SIZE));
        if (r == nullptr) raise_message(MSG_0011_RULE_ALLOC);
        r->next = head_;
        head_ = r;
        current_ = r;
        filed_under_.reset();
        r->action = RULE_ACTION_NO_ACTION;
        r->funcs = static_cast<map_record*>(zeroed_block("rules-funcs-alloc", sizeof(map_record)));
        if (r->funcs == nullptr) raise_message(MSG_0012_RULE_FUNCS_ALLOC);
    }

    void apply(RuleKey key, const char* value) {
        rule_record* r = current_;
        switch (key) {
        case RuleKey::none: break;
        case RuleKey::id: r->id = yaml_leading_number(value); break;
        case RuleKey::description:
            r->description =
                replace_text(r->description, value, "rules-description-copy", MSG_0013_RULE_DESCRIPTION_COPY);
            break;
        case RuleKey::detection: set_detection(r, value); break;
        // The samples are for the rule's authors; nothing keeps them.
        case RuleKey::check_right: break;
        case RuleKey::check_wrong: break;
        case RuleKey::check_fp:
            if (yaml_leading_number(value) == 0) r->no_fp_check = 1;
            break;
        case RuleKey::check_buf: set_check(&r->check_buf, value); break;
        case RuleKey::file_op_name: set_check(&r->file_op_name, value); break;
        case RuleKey::file_op_content: set_check(&r->file_op_content, value); break;
        case RuleKey::check_ext:
            r->check_ext = replace_text(r->check_ext, value, "rules-ext-copy", MSG_0016_RULE_EXT_COPY);
            r->check_ext_len = std::strlen(r->check_ext);
            break;
        case RuleKey::script_ext: set_script_ext(r, value); break;
        case RuleKey::level: r->level = yaml_leading_number(value); break;
        case RuleKey::check_mail: r->check_mail = yaml_leading_number(value); break;
        case RuleKey::group_id: r->group_id = yaml_leading_number(value); break;
        case RuleKey::funcname: add_funcs(r, value); break;
        case RuleKey::action: r->action = action_code(value); break;
        case RuleKey::check_block:
            if (yaml_leading_number(value) == 0) r->check_block = RULE_CHECK_BLOCK_NONE;
            if (is_yes(value)) r->check_block = RULE_CHECK_BLOCK;
            break;
        case RuleKey::check_block_excl:
            if (is_yes(value)) r->check_block = RULE_CHECK_BLOCK_EXCL;
            break;
        case RuleKey::danger_files: set_danger_files(r, value); break;
        case RuleKey::script: file_under_script(r, value); break;
        case RuleKey::check_fp_list: set_fp_list(r, value); break;
        case RuleKey::target: r->target = target_bits(value); break;
        }
    }

    // Moves the record from the main list to the front of the script's
    // chain. A record has one `next`, so it can sit in one chain only: the
    // same script again changes nothing, another one is an error.
    void file_under_script(rule_record* r, const char* script) {
        if (script[0] == '\0' || script_rules_ == nullptr) return;
        if (filed_under_ != nullptr) {
            if (std::strcmp(filed_under_.get(), script) == 0) return;
            raise_message(MSG_0232_RULE_SECOND_SCRIPT, static_cast<long long>(r->id), filed_under_.get(), script);
        }
        rule_record* before = nullptr;
        for (rule_record* at = head_; at != nullptr && at != r; at = at->next) before = at;
        if (before == nullptr) {
            head_ = r->next;
        } else {
            before->next = r->next;
        }
        rule_record* chain = nullptr;
        if (const void* filed = map_get_(&script_rules_->base, script); filed != nullptr) {
            chain = orvo_load_ptr<rule_record>(filed);
        }
        r->next = chain;
        filed_under_.reset(fault_wanted("rules-script-file") ? nullptr : strdup(script));
        if (filed_under_ == nullptr ||
            map_set_(&script_rules_->base, script, &r, static_cast<int32_t>(sizeof r)) != 0) {
            // Back into the main list, which the compiler releases.
            r->next = head_;
            head_ = r;
            raise_message(MSG_0234_RULE_SCRIPT_FILE, script);
        }
    }

    map_record* script_rules_;
    RulesCursor cursor_;
    rule_record* head_ = nullptr;    // main list, newest first
    rule_record* current_ = nullptr; // the record that values go to
    HeapText filed_under_;           // the script the current record was filed under
};

}  // namespace

const RuleKeyName kRuleKeys[kRuleKeyCount] = {
    {"id", RuleKey::id},
    {"description", RuleKey::description},
    {"detection", RuleKey::detection},
    {"check_right", RuleKey::check_right},
    {"check_wrong", RuleKey::check_wrong},
    {"check_fp", RuleKey::check_fp},
    {"check_buf", RuleKey::check_buf},
    {"file_op_name", RuleKey::file_op_name},
    {"file_op_content", RuleKey::file_op_content},
    {"check_ext", RuleKey::check_ext},
    {"script_ext", RuleKey::script_ext},
    {"level", RuleKey::level},
    {"check_mail", RuleKey::check_mail},
    {"group_id", RuleKey::group_id},
    {"funcname", RuleKey::funcname},
    {"action", RuleKey::action},
    {"check_block", RuleKey::check_block},
    {"check_block_excl", RuleKey::check_block_excl},
    {"danger_files", RuleKey::danger_files},
    {"script", RuleKey::script},
    {"check_fp_list", RuleKey::check_fp_list},
    {"target", RuleKey::target},
};

// Substring tests, case-sensitive, in this order.
int32_t action_code(const char* value) {
    if (std::strstr(value, "LOG") != nullptr) return RULE_ACTION_LOG;
    if (std::strstr(value, "BLOCK") != nullptr) return RULE_ACTION_BLOCK;
    if (std::strstr(value, "KILL") != nullptr) return RULE_ACTION_KILL;
    return RULE_ACTION_NO_ACTION;
}

RuleKey rule_key(std::string_view key) {
    for (const RuleKeyName& e : kRuleKeys) {
        if (e.name == key) return e.key;
    }
    return RuleKey::none;
}

RulesCursor::Event RulesCursor::step(const YamlToken& t) {
    switch (t.type) {
    case YAML_BLOCK_END_TOKEN: rule_ = false; return Event::none;
    case YAML_BLOCK_ENTRY_TOKEN: return rules_ ? Event::block_entry : Event::none;
    case YAML_SCALAR_TOKEN: break;
    default: return Event::none;
    }
    const std::string_view text(yaml_text(t));
    if (!rule_) {
        if (t.key_expected) {
            if (text == "rules") rules_ = true;
            if (text == "rule") rule_ = true;
        }
        return Event::none;
    }
    if (t.key_expected) {
        key_ = rule_key(text);
        return Event::none;
    }
    return key_ != RuleKey::none ? Event::value : Event::none;
}

rule_record* make_detectors(const char* path, void* region, map_record* script_rules) {
    RulesCompiler compiler(script_rules);
    yaml_walk(path, YamlReaderMessages{MSG_0009_RULES_INIT, MSG_0010_RULES_OPEN, MSG_0230_RULES_SCAN},
              [&](const YamlToken& t) {
                  compiler.on_token(t);
                  return true;
              });
    return compiler.finish(region);
}

tool_message collect_script_rules(const char* path, map_record* script_rules) {
    return reporting([&] {
        require_well_formed_yaml(path);
        (void)make_detectors(path, nullptr, script_rules);
    });
}

void free_script_rules(map_record* script_rules) {
    if (script_rules == nullptr) return;
    map_iter_t it = map_iter_();
    while (map_next_(&script_rules->base, &it) != nullptr) free_rule_list(orvo_load_ptr<rule_record>(map_value_(&it)));
    map_deinit_(&script_rules->base);
}
