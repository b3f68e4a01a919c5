// A generator of rule-source directories of any size, for benchmarks of the
// build and for tests that need more than a handful of rules.
//
// The directory it writes is one that `make-storage mkbin` accepts and
// `test` passes: "rules.yaml" with every section in the order and shape the
// compiler needs ("rules_group" just before "rules", "rules" last, the
// class, danger and label sections as sequences of one-key mappings with
// flow lists), and the plain list files beside it. Every rule key form
// occurs once the rule count reaches a few dozen; every group a rule names
// exists; every fp rule number a rule names exists; each `check_right`
// sample matches its expression and each `check_wrong` sample does not,
// with the anchored matching the runtime uses. The same options give the
// same bytes.
#ifndef ORVO_BENCH_RULE_SOURCE_GEN_H
#define ORVO_BENCH_RULE_SOURCE_GEN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A line count that stands for "as many as list_lines".
inline constexpr size_t kRuleSourceListLines = static_cast<size_t>(-1);

struct RuleSourceOptions {
    size_t rules = 1000;
    uint64_t seed = 1;
    // Entries of every plain list file, unless a count below says otherwise.
    size_t list_lines = 100;
    size_t black_urls_lines = kRuleSourceListLines;
    size_t exclude_files_lines = kRuleSourceListLines;
    size_t rce_patterns_lines = kRuleSourceListLines;
    size_t params_pattern_lines = kRuleSourceListLines;
    // Entries of each "suspicious_files_list.<group>" file.
    size_t suspicious_lines = kRuleSourceListLines;
    // Suspicious-file groups (files), 1 to 4. Only rules with a
    // `danger_files` key read them, once per rule and build.
    size_t suspicious_groups = 4;
    // At most this many rules carry `danger_files` (they name the first
    // group); unlimited by default, when one rule in sixteen has one.
    size_t max_danger_files_rules = static_cast<size_t>(-1);
};

// What a generation wrote.
struct RuleSourceSummary {
    size_t rules = 0;
    size_t groups = 0;
    size_t fp_rules = 0;
    std::vector<std::string> files;  // names inside the directory, in writing order
};

// Writes "rules.yaml" and the list files into `dir`, which must exist;
// files of the same names are replaced. 0 on success; -1 with a message in
// *error (when error is not null) when a file cannot be written or the
// options are out of range. Throws nothing.
int write_rule_source_dir(const std::string& dir, const RuleSourceOptions& options, RuleSourceSummary* summary,
                          std::string* error);

#endif
