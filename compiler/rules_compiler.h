// The rules compiler: the `rules` section of "rules.yaml" turned into rule
// records, and the self-test pass that reads the section again beside a
// restored image.
//
// Records are built on the heap while the tokens are walked and copied into
// the region only at the end, in file order, so every build of the same
// file makes the same region requests. Every fault raises its
// numbered message.
#ifndef ORVO_RULES_COMPILER_H
#define ORVO_RULES_COMPILER_H

#include <string_view>

#include "map.h"
#include "report.h"
#include "rule.h"
#include "yaml_walk.h"

// Compiles every rule of the file. With a region, the records are copied
// into it (copy_rule_shared, normal mode: equal suspicious-file sets are
// copied once) in file order, the heap records are released and the first
// copy is returned (null when there is none).
// Without a region nothing is copied and the result is null.
//
// With a script rules map (a heap map), a rule whose `script` value is not
// empty leaves the main list: its heap record is put in front of the chain
// (through `next`) filed under the script name, the map holding the 8-byte
// record address. Those records belong to the caller (copy_rule, free_rule);
// each chain runs from the script's last rule in the file to its first.
// Without a map the `script` key is ignored.
//
// The fp rule numbers of `check_fp_list` are resolved against the fp rule
// info list, which the fp list build fills before this runs.
rule_record* make_detectors(const char* path, void* region, map_record* script_rules);

// What mksbins reads of a rules file: the file must be well-formed YAML,
// then make_detectors files its script rules into the map (no region). The
// message of the first fault, or none; after a fault the map may hold some
// chains, released as usual with free_script_rules.
[[nodiscard]] tool_message collect_script_rules(const char* path, map_record* script_rules);

// Releases a script rules map that make_detectors filled: every chain of
// heap records filed in it, then the map itself (left empty, ready for
// reuse). Null is ignored.
void free_script_rules(map_record* script_rules);

// Reads the rules section again, as the compiler sees it, when an image is
// tested. Neither the restored list nor the region is read: a file that the
// compiler accepts passes. Raises its message when the file cannot be read.
void test_detectors(const char* path, rule_record* rules, void* region);

// ---- the token view both readers share -------------------------------------

// The keys of a "rule" mapping; any other key selects none.
enum class RuleKey {
    none,
    id,
    description,
    detection,
    check_right,
    check_wrong,
    check_fp,
    check_buf,
    file_op_name,
    file_op_content,
    check_ext,
    script_ext,
    level,
    check_mail,
    group_id,
    funcname,
    action,
    check_block,
    check_block_excl,
    danger_files,
    script,
    check_fp_list,
    target,
};

// Every key of a "rule" mapping by its name, in the order the reference
// lists them; the source check names them from here too.
struct RuleKeyName {
    std::string_view name;
    RuleKey key;
};
constexpr size_t kRuleKeyCount = 22;
extern const RuleKeyName kRuleKeys[kRuleKeyCount];

// The action code an `action` value gives; any text without LOG, BLOCK or
// KILL is no action.
int32_t action_code(const char* value);

// The key a scalar names, compared exactly.
RuleKey rule_key(std::string_view key);

// The section flags of the rules readers. Rule files depend on two quirks:
// the rules flag, once the key "rules" was seen, is never cleared, so every
// block sequence entry after it anywhere in the file opens a record; and
// every block end clears the rule flag, also the end of a block nested
// inside a rule, so keys after such a block go unrecognised until the next
// "rule" key. The selected key is kept until another key of a rule replaces
// it.
class RulesCursor {
public:
    enum class Event {
        none,
        block_entry, // a block sequence entry after the key "rules": a new record
        value,       // a value scalar inside a rule, for the selected key
    };

    Event step(const YamlToken& t);
    RuleKey key() const { return key_; }

private:
    bool rules_ = false;
    bool rule_ = false;
    RuleKey key_ = RuleKey::none;
};

#endif
