// Readers of the sections of "rules.yaml" that describe the hooked functions
// themselves, and the old-form tables derived from them.

#include "func_classes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "func_id_table.h"
#include "list_files.h"
#include "maps.h"
#include "messages.h"
#include "unaligned.h"
#include "yaml_walk.h"

namespace {

// A class key is kept to 4095 bytes; its class string adds "s0" and a zero.
constexpr size_t kKeyBufferSize = 4096;
constexpr size_t kClassBufferSize = 4100;

constexpr YamlReaderMessages kPreffixMessages{MSG_0084_PREFFIX_INIT, MSG_0085_PREFFIX_OPEN, MSG_0210_PREFFIX_SCAN};
constexpr YamlReaderMessages kDangerMessages{MSG_0114_DANGER_INIT, MSG_0115_DANGER_OPEN, MSG_0211_DANGER_SCAN};
constexpr YamlReaderMessages kWriteloggersMessages{MSG_0116_WRITELOGGERS_INIT, MSG_0117_WRITELOGGERS_OPEN,
                                                   MSG_0212_WRITELOGGERS_SCAN};
constexpr YamlReaderMessages kSignsMessages{MSG_0180_SIGNS_INIT, MSG_0181_SIGNS_OPEN, MSG_0213_SIGNS_SCAN};

// The section rule of `preffix` and `danger` is the counted one of
// yaml_walk.h; that of `writeloggers` and `signs`: any block end closes.
class FlatSection {
public:
    explicit FlatSection(std::string_view key) : key_(key) {}

    void feed(const YamlToken& t) {
        if (t.type == YAML_BLOCK_END_TOKEN) {
            open_ = false;
        } else if (!open_) {
            open_ = yaml_is_key(t, key_);
        }
    }
    bool open() const { return open_; }

private:
    std::string_view key_;
    bool open_ = false;
};

bool is_value_scalar(const YamlToken& t) { return t.type == YAML_SCALAR_TOKEN && !t.key_expected; }

char* class_string(map_record* func_dict, const char* name, void* region) {
    return static_cast<char*>(brp_map_get_(&func_dict->base, name, region));
}

}  // namespace

int make_transformators(const char* path, map_record* func_dict, void* region, int test) {
    CountedSection section("preffix");
    char key[kKeyBufferSize] = {};
    int result = 0;

    yaml_walk(path, kPreffixMessages, [&](const YamlToken& t) {
        section.feed(t);
        if (!section.open() || t.type != YAML_SCALAR_TOKEN) return true;
        if (t.key_expected) {
            // The key that opened the section is copied too, so names right
            // after it get class strings made from "preffix".
            const size_t n = t.scalar.size() < kKeyBufferSize - 1 ? t.scalar.size() : kKeyBufferSize - 1;
            std::memcpy(key, t.scalar.data(), n);
            key[n] = '\0';
            return true;
        }
        if (key[0] == '\0') return true;

        const char* name = yaml_text(t);
        if (test != 0) {
            // Every listing is compared, not only the one the build kept: a
            // name listed under keys of two class letters has no one class,
            // and the image test is where that is refused.
            const char* stored = class_string(func_dict, name, region);
            if (stored != nullptr && stored[0] != key[0]) {
                result = 1;
                return false;
            }
            return true;
        }
        if (class_string(func_dict, name, region) != nullptr) return true;
        char cls[kClassBufferSize];
        std::snprintf(cls, sizeof cls, "%ss0", key);
        if (brp_map_set_(&func_dict->base, name, cls, static_cast<int32_t>(std::strlen(cls) + 1), region) != 0) {
            raise_message(MSG_FIELDS_READING);
        }
        return true;
    });
    return result;
}

int make_danger(const char* path, map_record* func_dict, void* region, int test) {
    CountedSection section("danger");
    int result = 0;

    yaml_walk(path, kDangerMessages, [&](const YamlToken& t) {
        section.feed(t);
        if (!section.open() || !is_value_scalar(t)) return true;
        char* stored = class_string(func_dict, yaml_text(t), region);
        if (stored == nullptr) return true;
        // Byte 1 whatever the class key's length: a longer key text is
        // partly overwritten.
        if (test == 0) {
            stored[1] = 'd';
        } else if (stored[1] != 'd') {
            result = 1;
            return false;
        }
        return true;
    });
    return result;
}

int make_writeloggers(const char* path, map_record* writeloggers, void* region, int test) {
    FlatSection section("writeloggers");
    int result = 0;

    yaml_walk(path, kWriteloggersMessages, [&](const YamlToken& t) {
        section.feed(t);
        if (!section.open() || !is_value_scalar(t)) return true;
        const char* name = yaml_text(t);
        const bool present = brp_map_get_(&writeloggers->base, name, region) != nullptr;
        if (test != 0) {
            if (present) return true;
            result = 1;
            return false;
        }
        if (present) return true;
        // Staged in the record's value slot, which the image keeps.
        const int32_t one = 1;
        std::memcpy(writeloggers->value, &one, sizeof one);
        if (brp_map_set_(&writeloggers->base, name, writeloggers->value, sizeof one, region) != 0) {
            raise_message(MSG_0214_WRITELOGGERS_STORE);
        }
        return true;
    });
    return result;
}

int make_signs(const char* path, void* signs, void* region, int test) {
    (void)region;
    FlatSection section("signs");
    int result = 0;

    yaml_walk(path, kSignsMessages, [&](const YamlToken& t) {
        section.feed(t);
        if (!section.open() || !is_value_scalar(t)) return true;
        const char* text = yaml_text(t);
        int64_t value = 0;
        if (const int err = parse_long(text, &value); err != 0) {
            raise_message(MSG_0200_SIGNS_CONVERT, text, err, std::strerror(err));
        }
        if (test == 0) {
            orvo_store_u64(signs, static_cast<uint64_t>(value));
        } else {
            const auto stored = static_cast<int64_t>(orvo_load_u64(signs));
            result = stored != value ? 1 : 0;
        }
        return false;  // only the first value counts
    });
    return result;
}

void make_old_format(map_record* old_format, map_record* old_convert, map_record* func_dict, void* region) {
    for (uint32_t row = 0; row < FUNC_ID_TABLE_ROWS && orvo_func_id_table[row].flag != 0; ++row) {
        // Staged in the record's value slot; a repeated name takes the id
        // of its later row, since set overwrites an existing key's value.
        const int32_t id = orvo_func_id_table[row].id;
        std::memcpy(old_format->value, &id, sizeof id);
        if (brp_map_set_(&old_format->base, orvo_func_id_table[row].name, old_format->value, sizeof id, region) != 0) {
            raise_message(MSG_0118_OLD_FORMAT);
        }
    }

    map_iter_t it = brp_map_iter_(&func_dict->base);
    while (const char* name = brp_map_next_(&func_dict->base, &it, region)) {
        const char* cls = static_cast<const char*>(map_value_(&it));
        const char letter[2] = {cls[0], '\0'};
        if (brp_map_get_(&old_convert->base, letter, region) != nullptr) continue;
        if (brp_map_set_(&old_convert->base, letter, name, static_cast<int32_t>(std::strlen(name) + 1), region) != 0) {
            raise_message(MSG_0119_OLD_CONVERT);
        }
    }
}
