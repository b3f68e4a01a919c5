// The rule groups: the group list, the group label map and the links from
// groups to rules, built into the image's region and checked again when an
// image is tested.

#include "groups.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "list_files.h"
#include "maps.h"
#include "messages.h"
#include "region_alloc.h"
#include "yaml_walk.h"

namespace {

// The texts the compiler keeps are C strings, so a scalar is taken up to its
// first NUL byte (yaml_text), in keys and values alike.

// ---- group list -----------------------------------------------------------------

enum class GroupField { none, group_id, group_name, app_name_id, enabled };

// The field that a key inside a group mapping selects; any other key keeps
// the selection it found, so its value lands in the field selected last.
GroupField select_field(std::string_view key, GroupField selected) {
    if (key == "group_id") return GroupField::group_id;
    if (key == "group_name") return GroupField::group_name;
    if (key == "app_name_id") return GroupField::app_name_id;
    if (key == "enabled") return GroupField::enabled;
    return selected;
}

// The walk of the `rules_group` section, shared by the build and the test so
// that both read a file exactly alike. The sink receives what the walk
// decides: begin_group() for every block entry inside the section (at any
// depth), the field stores for the group begun last, finish() at the stream
// end.
template <class Sink>
void walk_group_list(const char* path, const YamlReaderMessages& messages, Sink& sink) {
    bool in_section = false;
    bool in_group = false;
    // Never cleared: neither between groups nor at the end of a mapping.
    GroupField field = GroupField::none;
    yaml_walk(path, messages, [&](const YamlToken& t) {
        switch (t.type) {
        case YAML_BLOCK_ENTRY_TOKEN:
            if (in_section) sink.begin_group();
            break;
        case YAML_BLOCK_END_TOKEN:
            in_group = false;
            break;
        case YAML_STREAM_END_TOKEN:
            sink.finish();
            break;
        case YAML_SCALAR_TOKEN: {
            const char* text = yaml_text(t);
            const std::string_view view(text);
            if (t.key_expected) {
                if (in_group) {
                    field = select_field(view, field);
                } else if (view == "rules_group") {
                    in_section = true;
                } else if (view == "rules") {
                    in_section = false;
                } else if (view == "group") {
                    in_group = true;
                }
                break;
            }
            if (!in_group || !sink.has_current()) break;
            switch (field) {
            case GroupField::none:
                break;
            case GroupField::group_id:
                sink.set_group_id(yaml_leading_number(text));
                break;
            case GroupField::group_name:
                sink.set_group_name(text);
                break;
            case GroupField::app_name_id: {
                uint64_t number = 0;
                if (const int err = parse_ulong(text, &number); err != 0)
                    raise_message(MSG_0198_APP_NAME_ID, text, err, std::strerror(err));
                sink.set_app_name_id(static_cast<uint32_t>(number));
                break;
            }
            case GroupField::enabled:
                if (view == "yes") sink.set_enabled();
                break;
            }
            break;
        }
        default:
            break;
        }
        return true;
    });
}

// Builds the records in the region, appending each new one to the list.
class RegionGroupList {
public:
    explicit RegionGroupList(void* region) : region_(region) {}

    group_record* head() const { return head_; }

    void begin_group() {
        auto* group = static_cast<group_record*>(brp_calloc(region_, 1, GROUP_RECORD_SIZE));
        if (group == nullptr) raise_message(MSG_0073_GROUP_RECORD);
        if (tail_ == nullptr) {
            head_ = group;
        } else {
            tail_->next = group;
        }
        tail_ = group;
    }
    bool has_current() const { return tail_ != nullptr; }
    void set_group_id(int32_t id) { tail_->group_id = id; }
    void set_group_name(const char* name) {
        char* copy = brp_strdup(region_, name);
        if (copy == nullptr) raise_message(MSG_0074_GROUP_NAME, name);
        tail_->group_name = copy;
    }
    void set_app_name_id(uint32_t id) { tail_->app_name_id = id; }
    void set_enabled() { tail_->enabled = 1; }
    void finish() {}

private:
    void* region_;
    group_record* head_ = nullptr;
    group_record* tail_ = nullptr;
};

// Replays the build over a restored list: keeps the fields of the group that
// the build would be filling and, once the next group begins or the file
// ends, compares them with the restored record at the same position. The
// group name alone is compared as it is read, sparing a copy; a later value
// replaces the verdict as it would replace the name.
class RestoredGroupCheck {
public:
    explicit RestoredGroupCheck(const group_record* restored) : next_restored_(restored) {
        for (const group_record* g = restored; g != nullptr; g = g->next) ++image_groups_;
    }

    void begin_group() {
        close_group();
        ++source_groups_;
        current_ = Expected{};
        current_.open = true;
        current_.restored = next_restored_;
        if (next_restored_ != nullptr) {
            current_.name_matches = next_restored_->group_name == nullptr;
            next_restored_ = next_restored_->next;
        }
    }
    bool has_current() const { return current_.open; }
    void set_group_id(int32_t id) { current_.group_id = id; }
    void set_group_name(const char* name) {
        const char* restored = current_.restored != nullptr ? current_.restored->group_name : nullptr;
        current_.name_matches = restored != nullptr && std::strcmp(restored, name) == 0;
    }
    void set_app_name_id(uint32_t id) { current_.app_name_id = id; }
    void set_enabled() { current_.enabled = 1; }
    void finish() {
        close_group();
        if (source_groups_ != image_groups_) raise_message(MSG_0244_GROUP_COUNT, source_groups_, image_groups_);
    }

private:
    // What the build would store in the group begun last.
    struct Expected {
        bool open = false;
        const group_record* restored = nullptr; // at the same position, or null past the image's end
        int32_t group_id = 0;
        bool name_matches = false;
        uint32_t app_name_id = 0;
        int32_t enabled = 0;
    };

    // Groups past the end of the restored list are left to the count.
    void close_group() {
        const group_record* r = current_.restored;
        if (!current_.open || r == nullptr) return;
        const char* differs = nullptr;
        if (r->group_id != current_.group_id) {
            differs = "group_id";
        } else if (!current_.name_matches) {
            differs = "group_name";
        } else if (r->app_name_id != current_.app_name_id) {
            differs = "app_name_id";
        } else if (r->enabled != current_.enabled) {
            differs = "enabled";
        }
        if (differs != nullptr)
            raise_message(MSG_0243_GROUP_DIFFERS, source_groups_, static_cast<uint32_t>(current_.group_id), differs);
    }

    const group_record* next_restored_;
    Expected current_;
    size_t source_groups_ = 0;
    size_t image_groups_ = 0;
};

const YamlReaderMessages kGroupListMessages = {MSG_0071_GROUPS_INIT, MSG_0072_GROUPS_OPEN, MSG_0240_GROUPS_SCAN};
const YamlReaderMessages kGroupListTestMessages = {MSG_0075_GROUPS_TEST_INIT, MSG_0076_GROUPS_TEST_OPEN,
                                                   MSG_0241_GROUPS_TEST_SCAN};
const YamlReaderMessages kGroupLabelMessages = {MSG_0111_GROUP_LABELS_INIT, MSG_0112_GROUP_LABELS_OPEN,
                                                MSG_0242_GROUP_LABELS_SCAN};

// The label text buffer: keys are cut to 4095 bytes.
constexpr size_t kLabelBufferSize = 4096;

}  // namespace

group_record* make_groups_detectors(const char* path, void* region) {
    RegionGroupList list(region);
    walk_group_list(path, kGroupListMessages, list);
    return list.head();
}

void test_groups_detectors(const char* path, const group_record* groups) {
    RestoredGroupCheck check(groups);
    walk_group_list(path, kGroupListTestMessages, check);
}

int make_groups(const char* path, map_record* map, void* region, int test) {
    // The counted section rule, so the section's end depends on its shape;
    // its key is compared as C text like every key here.
    CountedSection section("groups", SectionKeyMatch::c_text);
    char label[kLabelBufferSize] = {};
    int result = 0;
    yaml_walk(path, kGroupLabelMessages, [&](const YamlToken& t) {
        section.feed(t);
        if (!section.open() || t.type != YAML_SCALAR_TOKEN) return true;
        const char* text = yaml_text(t);
        if (t.key_expected) {
            // The key that opens the section is a label too.
            std::snprintf(label, sizeof label, "%s", text);
            return true;
        }
        if (label[0] == '\0') return true;
        const auto* value = static_cast<const char*>(brp_map_get_(&map->base, text, region));
        if (test) {
            // Every listing is compared with the stored label, so a scalar
            // listed under labels with different first letters (built with
            // the first) fails the test, as the preffix test does.
            if (value != nullptr && value[0] != label[0]) {
                result = 1;
                return false;
            }
            return true;
        }
        // The first listing of a scalar wins.
        if (value == nullptr) {
            const int32_t size = static_cast<int32_t>(std::strlen(label) + 1);
            if (brp_map_set_(&map->base, text, label, size, region) != 0) raise_message(MSG_0113_GROUP_LABEL_STORE);
        }
        return true;
    });
    return result;
}

void fill_rules_groups_list(rule_record* rules, group_record* groups, void* region) {
    for (rule_record* rule = rules; rule != nullptr; rule = rule->next) {
        const auto rule_id = static_cast<unsigned long>(rule->id);
        if (rule->group_id == 0) raise_message(MSG_0124_RULE_GROUP_ZERO, rule_id);
        bool linked = false;
        for (group_record* group = groups; group != nullptr; group = group->next) {
            if (group->group_id != rule->group_id) continue;
            auto* link = static_cast<group_rule_link*>(brp_calloc(region, 1, GROUP_RULE_LINK_SIZE));
            if (link == nullptr) raise_message(MSG_0125_GROUP_LINK);
            link->rule = rule;
            if (group->rule_links == nullptr) {
                group->rule_links = link;
            } else {
                group_rule_link* last = group->rule_links;
                while (last->next != nullptr) last = last->next;
                last->next = link;
            }
            linked = true;
        }
        if (!linked) raise_message(MSG_0126_RULE_GROUP_MISSING, rule_id, static_cast<uint32_t>(rule->group_id));
    }
}

void check_rules_groups_list(const rule_record* rules, const group_record* groups) {
    for (const rule_record* rule = rules; rule != nullptr; rule = rule->next) {
        const auto rule_id = static_cast<unsigned long>(rule->id);
        const auto group_id = static_cast<uint32_t>(rule->group_id);
        if (rule->group_id == 0) raise_message(MSG_0127_CHECK_GROUP_ZERO, rule_id);
        bool found = false;
        for (const group_record* group = groups; group != nullptr; group = group->next) {
            for (const group_rule_link* link = group->rule_links; link != nullptr; link = link->next) {
                // The link must name this very record: rule ids need not be
                // unique, and two rules of one id may sit in different groups.
                if (link->rule != rule) continue;
                if (group->group_id != rule->group_id)
                    raise_message(MSG_0128_CHECK_OTHER_GROUP, rule_id, group_id, static_cast<uint32_t>(group->group_id));
                found = true;
            }
        }
        if (!found) raise_message(MSG_0129_CHECK_NOT_LINKED, rule_id, group_id);
    }
}
