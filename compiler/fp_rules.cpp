// The readers of the `fp_rules` section: counting, filling the keys, and
// building or testing the fp records.
//
// All three see the section the same way: a key `fp_rule` met outside an fp
// rule opens one, every block end closes it, and inside it the recognised
// keys select the field that the following values go to. The selection is
// never cleared, so a value that follows an unrecognised key, or opens the
// next fp rule before any key of its own, goes to the field selected last.
// Values are only taken inside an fp rule: outside, the rest of the file
// (the rules section, say) must not feed the last fp rule.

#include "fp_rules.h"

#include <pcre.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fault.h"
#include "messages.h"
#include "pcre_store.h"
#include "orvo.h"
#include "region_alloc.h"
#include "yaml_walk.h"

namespace {

// ---- fp rule info list ------------------------------------------------------

fp_rule_info* g_info_head = nullptr;
fp_rule_info* g_info_tail = nullptr;

void append_info(fp_rule_info* node) {
    if (g_info_tail == nullptr) {
        g_info_head = node;
    } else {
        g_info_tail->next = node;
    }
    g_info_tail = node;
}

// ---- heap texts -----------------------------------------------------------------

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

char* heap_copy(const std::string& text) {
    if (fault_wanted("fp-heap-copy")) return nullptr;
    return strdup(text.c_str());
}

// Replaces a heap text owned by an info node.
void replace_heap_text(char** field, const std::string& text) {
    char* copy = heap_copy(text);
    if (copy == nullptr) raise_message(MSG_0095_FP_HEAP_COPY);
    std::free(*field);
    *field = copy;
}

// A scalar as the NUL-terminated text that every copy of it keeps: a 0
// byte written into the YAML ends it, in the keys as in the copies.
std::string scalar_text(const YamlToken& t) { return std::string(yaml_text(t)); }

uint32_t text_length(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }

// ---- the shared token view ------------------------------------------------------

enum class FpField { none, filename, detection, check_right, check_wrong, fp_id };

FpField all_fields(std::string_view key) {
    if (key == "filename") return FpField::filename;
    if (key == "detection") return FpField::detection;
    if (key == "check_right") return FpField::check_right;
    if (key == "check_wrong") return FpField::check_wrong;
    if (key == "fp_id") return FpField::fp_id;
    return FpField::none;
}

// Filling the keys needs only these two; any other key keeps the selection.
FpField key_fields(std::string_view key) {
    if (key == "filename") return FpField::filename;
    if (key == "detection") return FpField::detection;
    return FpField::none;
}

enum class FpEvent { none, rule_opened, value };

// The in-rule flag and the selected field of one reader.
class FpRuleCursor {
public:
    explicit FpRuleCursor(FpField (*select)(std::string_view)) : select_(select) {}

    // Follows one token; tells the reader what it has to act on.
    FpEvent step(const YamlToken& t) {
        if (t.type == YAML_BLOCK_END_TOKEN) {
            in_rule_ = false;
            return FpEvent::none;
        }
        if (t.type != YAML_SCALAR_TOKEN) return FpEvent::none;
        if (t.key_expected) {
            if (!in_rule_) {
                if (t.scalar != "fp_rule") return FpEvent::none;
                in_rule_ = true;
                return FpEvent::rule_opened;
            }
            const FpField f = select_(t.scalar);
            if (f != FpField::none) field_ = f;
            return FpEvent::none;
        }
        return in_rule_ && field_ != FpField::none ? FpEvent::value : FpEvent::none;
    }

    FpField field() const { return field_; }

private:
    FpField (*select_)(std::string_view);
    bool in_rule_ = false;
    FpField field_ = FpField::none;
};

// ---- compiling and matching ----------------------------------------------------

// Compiles the detection of a new fp record and copies the pattern and its
// study block into the region as images keep them. The state is 1 only when
// both were stored; a bad expression is no error here.
void compile_detection(rule_record* record, const char* text, void* region) {
    record->detection_state = STORED_REGEX_FAILED;
    const char* error = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(text, 0, &error, &error_offset, nullptr);
    if (code == nullptr) return;
    error = nullptr;
    pcre_extra* study = pcre_study(code, 0, &error);
    stored_regex_blocks blocks{};
    if (error == nullptr && store_compiled_pattern(code, study, region, &blocks)) {
        record->detection_code = blocks.code;
        record->detection_code_size = blocks.code_size;
        record->detection_study = blocks.study;
        record->detection_study_size = blocks.study_size;
        record->detection_state = STORED_REGEX_USABLE;
    }
    // Released on every path, a failed study included.
    if (study != nullptr) pcre_free_study(study);
    pcre_free(code);
}

// Runs a record's stored expression on a sample as the runtime does:
// anchored, without start optimisations, with the stored study block when
// there is one. pcre_exec's result; a match is above 0.
int match_sample(const rule_record* record, const std::string& sample) {
    auto* code = static_cast<pcre*>(record->detection_code);
    auto* extra = record->detection_study_size > 0 ? static_cast<pcre_extra*>(record->detection_study) : nullptr;
    (void)pcre_pattern_to_host_byte_order(code, extra, nullptr);
    int ovector[30];
    return pcre_exec(code, extra, sample.data(), static_cast<int>(sample.size()), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
}

// ---- building and testing -------------------------------------------------------

class FpListReader {
public:
    FpListReader(fp_list_record* list, void* region, bool test) : list_(list), region_(region), test_(test) {}

    void on_token(const YamlToken& t) {
        switch (cursor_.step(t)) {
        case FpEvent::none: return;
        case FpEvent::rule_opened: open_rule(); return;
        case FpEvent::value: break;
        }
        const std::string value = scalar_text(t);
        switch (cursor_.field()) {
        case FpField::filename: on_filename(value); break;
        case FpField::detection: on_detection(value); break;
        case FpField::check_right: on_check_right(value); break;
        case FpField::check_wrong: on_check_wrong(value); break;
        case FpField::fp_id: on_fp_id(value); break;
        case FpField::none: break;
        }
    }

private:
    void open_rule() {
        auto* node = static_cast<fp_rule_info*>(fault_wanted("fp-info-alloc") ? nullptr
                                                                                : std::calloc(1, sizeof(fp_rule_info)));
        if (node == nullptr) raise_message(MSG_0094_FP_INFO_ALLOC);
        append_info(node);
        // The fault build can lose the node to reach the guards below.
        node_ = fault_wanted("fp-info-lost") ? nullptr : node;
    }

    void on_filename(const std::string& value) {
        record_ = nullptr;
        HeapText name(heap_copy(value));
        if (name == nullptr) raise_message(MSG_0095_FP_HEAP_COPY);
        name_ = std::move(name);
        if (node_ == nullptr) raise_message(MSG_0096_FP_NO_INFO_FILENAME);
        replace_heap_text(&node_->filename, value);
    }

    void on_detection(const std::string& value) {
        if (name_ != nullptr) {
            const int slot = orvo_rev_ordered_find(&list_->keys, name_.get(), text_length(name_.get()));
            if (test_) {
                find_record(slot, value);
            } else {
                add_record(slot, value);
            }
        }
        if (node_ == nullptr) raise_message(MSG_0103_FP_NO_INFO_DETECTION);
        replace_heap_text(&node_->detection, value);
    }

    void add_record(int slot, const std::string& value) {
        if (slot < 0) raise_message(MSG_0100_FP_NO_KEY, name_.get());
        auto* record = static_cast<rule_record*>(brp_calloc(region_, 1, RULE_RECORD_SIZE));
        if (record == nullptr) raise_message(MSG_0101_FP_RECORD_ALLOC);
        record_ = record;
        record->detection = brp_strdup(region_, value.c_str());
        if (record->detection == nullptr) raise_message(MSG_0102_FP_DETECTION_COPY, value.c_str());
        compile_detection(record, record->detection, region_);
        record->next = fp_list_head(list_, slot);
        fp_list_set_head(list_, slot, record);
    }

    // Makes the first record of the name's list with this detection text the
    // current one. A slot beyond the record lists of a damaged image counts
    // as an empty list, and a walk longer than the image could hold records
    // (a cycle) as a missing record.
    void find_record(int slot, const std::string& value) {
        if (slot < 0) raise_message(MSG_0097_FP_TEST_NO_KEY, name_.get());
        rule_record* head = nullptr;
        if (list_->record_lists != nullptr && slot < list_->rule_count) head = fp_list_head(list_, slot);
        if (head == nullptr) raise_message(MSG_0098_FP_TEST_EMPTY_LIST, name_.get());
        const uint64_t max_walk =
            region_ != nullptr ? brp_get_region_size(region_) / RULE_RECORD_SIZE + 1 : UINT64_MAX;
        uint64_t walked = 0;
        for (rule_record* r = head; r != nullptr && walked < max_walk; r = r->next, ++walked) {
            if (r->detection != nullptr && value == r->detection) {
                record_ = r;
                return;
            }
        }
        raise_message(MSG_0099_FP_TEST_NO_RECORD, name_.get(), value.c_str());
    }

    void on_check_right(const std::string& value) {
        if (!test_ || name_ == nullptr) return;
        if (record_ == nullptr) raise_message(MSG_0104_FP_RIGHT_NO_RECORD, name_.get(), value.c_str());
        if (record_->detection_state < 0) raise_message(MSG_0106_FP_RIGHT_UNUSABLE, detection_of(record_), value.c_str());
        if (match_sample(record_, value) <= 0) raise_message(MSG_0105_FP_RIGHT_NO_MATCH, detection_of(record_), value.c_str());
    }

    void on_check_wrong(const std::string& value) {
        if (name_ == nullptr) return;
        if (test_) {
            if (record_ == nullptr) raise_message(MSG_0107_FP_WRONG_NO_RECORD, name_.get(), value.c_str());
            if (record_->detection_state < 0) raise_message(MSG_0109_FP_WRONG_UNUSABLE, detection_of(record_), value.c_str());
            if (match_sample(record_, value) > 0) raise_message(MSG_0108_FP_WRONG_MATCH, detection_of(record_), value.c_str());
        }
        // The sample closes the file name: later detections of this fp rule
        // create nothing until another file name comes.
        name_.reset();
    }

    void on_fp_id(const std::string& value) {
        if (node_ == nullptr) raise_message(MSG_0110_FP_NO_INFO_FP_ID);
        node_->fp_id = yaml_leading_number(value.c_str());
    }

    static const char* detection_of(const rule_record* record) {
        return record->detection != nullptr ? record->detection : "";
    }

    FpRuleCursor cursor_{all_fields};
    fp_list_record* list_;
    void* region_;
    bool test_;
    fp_rule_info* node_ = nullptr;
    HeapText name_;                 // the current file name, or none
    rule_record* record_ = nullptr; // the record of the latest detection
};

// The fault build changes the file between the counting and the reading of
// the keys, as another process could: it removes it, or spoils its YAML.
void disturb_between_readings(const char* path) {
    if (fault_wanted("fp-yaml-vanishes")) (void)unlink(path);
    if (fault_wanted("fp-yaml-spoils")) {
        FILE* f = std::fopen(path, "a");
        if (f != nullptr) {
            std::fputs("\n\"unclosed\n", f);
            std::fclose(f);
        }
    }
}

}  // namespace

const fp_rule_info* fp_rule_info_list(void) { return g_info_head; }

void fp_rule_info_clear(void) {
    for (fp_rule_info* n = g_info_head; n != nullptr;) {
        fp_rule_info* next = n->next;
        std::free(n->filename);
        std::free(n->detection);
        std::free(n);
        n = next;
    }
    g_info_head = nullptr;
    g_info_tail = nullptr;
}

const fp_rule_info* fp_rule_info_find(int32_t fp_id) {
    for (const fp_rule_info* n = g_info_head; n != nullptr; n = n->next) {
        if (n->fp_id == fp_id) return n;
    }
    return nullptr;
}

int make_fp_list_count(const char* path) {
    FpRuleCursor cursor(key_fields);
    int count = 0;
    yaml_walk(path, YamlReaderMessages{MSG_0086_FP_COUNT_INIT, MSG_0087_FP_COUNT_OPEN, MSG_0220_FP_COUNT_SCAN},
              [&](const YamlToken& t) {
                  if (cursor.step(t) == FpEvent::rule_opened) ++count;
                  return true;
              });
    return count;
}

void make_fp_list_prepare_keys(const char* path, fp_list_record* list, void* region) {
    const int count = make_fp_list_count(path);
    list->rule_count = count;
    orvo_initialize_rev_ordered_set(&list->keys, static_cast<uint32_t>(count), region);
    list->record_lists = static_cast<rule_record**>(brp_calloc(region, count, FP_LIST_ENTRY_SIZE));
    // A key array that could not be had would refuse every file name.
    if (list->record_lists == nullptr || list->keys.items == nullptr) raise_message(MSG_0091_FP_ARRAY);
    disturb_between_readings(path);

    FpRuleCursor cursor(key_fields);
    yaml_walk(path, YamlReaderMessages{MSG_0089_FP_KEYS_INIT, MSG_0090_FP_KEYS_OPEN, MSG_0221_FP_KEYS_SCAN},
              [&](const YamlToken& t) {
                  if (cursor.step(t) == FpEvent::value && cursor.field() == FpField::filename) {
                      const std::string name = scalar_text(t);
                      // A full set refuses the name; the detection after it reports that.
                      if (orvo_rev_ordered_find(&list->keys, name.c_str(), text_length(name.c_str())) < 0) {
                          (void)orvo_rev_ordered_set_insert(&list->keys, name.c_str(), text_length(name.c_str()));
                      }
                  }
                  return true;
              });
}

int make_fp_list(const char* path, fp_list_record* list, void* region, int test) {
    if (test == 0) make_fp_list_prepare_keys(path, list, region);
    FpListReader reader(list, region, test != 0);
    yaml_walk(path, YamlReaderMessages{MSG_0092_FP_READ_INIT, MSG_0093_FP_READ_OPEN, MSG_0222_FP_READ_SCAN},
              [&](const YamlToken& t) {
                  reader.on_token(t);
                  return true;
              });
    return 0;
}
