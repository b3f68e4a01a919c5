// The build and test passes over the rule sources.

#include "build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "env_table.h"
#include "fp_rules.h"
#include "func_classes.h"
#include "groups.h"
#include "image_test.h"
#include "list_files.h"
#include "messages.h"
#include "region_alloc.h"
#include "rules_compiler.h"
#include "yaml_check.h"

namespace {

void fill_all(const char* rce_list, const char* suspicious_list, const char* black_url_list,
              const char* params_list, const char* rules_yaml, const char* exclude_list, void* region,
              void* global_data) {
    auto* gd = static_cast<global_data_record*>(global_data);
    // The section readers walk tokens and would build from whatever the
    // scanner got through; a source that is not well-formed is refused
    // before any of them reads it.
    require_well_formed_yaml(rules_yaml);
    // Per-rule suspicious-file lists are read by the rules compiler, under
    // names made from each group name; the plain name is never read.
    (void)suspicious_list;
    // Read by the builders of "rules.yaml" below as they land.
    (void)rules_yaml;

    // The steps run in this order, every time, so that the three builds of
    // mkbin make the same allocation requests. Builders not written yet are
    // marked "PENDING" at their place; those that can also check an image
    // get their test flag clear here.
    std::memset(&gd->func_dict, 0, sizeof gd->func_dict);
    make_transformators(rules_yaml, &gd->func_dict, region, 0);
    std::memset(&gd->black_urls, 0, sizeof gd->black_urls);
    std::memset(gd->reserved, 0, sizeof gd->reserved);
    read_file_from_map(black_url_list, &gd->black_urls, region);
    // Only updates class strings that the func dict already holds.
    read_file_params_from_map(params_list, &gd->func_dict, region);
    gd->rce_patterns = read_file_from_storage(rce_list, region);
    make_danger(rules_yaml, &gd->func_dict, region, 0);
    make_fp_list(rules_yaml, reinterpret_cast<fp_list_record*>(&gd->fp_list), region, 0);
    gd->rules = make_detectors(rules_yaml, region, nullptr);
    gd->groups = make_groups_detectors(rules_yaml, region);
    make_groups(rules_yaml, &gd->group_labels, region, 0);
    std::memset(&gd->old_format, 0, sizeof gd->old_format);
    std::memset(&gd->old_convert, 0, sizeof gd->old_convert);
    make_old_format(&gd->old_format, &gd->old_convert, &gd->func_dict, region);
    make_writeloggers(rules_yaml, &gd->writeloggers, region, 0);
    make_signs(rules_yaml, &gd->signs, region, 0);
    orvo_make_env_table(region, gd->env_table, 0);
    fill_rules_groups_list(static_cast<rule_record*>(gd->rules), static_cast<group_record*>(gd->groups), region);
    read_rev_ordered_set_from_file(exclude_list, &gd->exclude_files, region);
}

void test_all(void* image, void* region) {
    global_data_record* gd = restored_root(image);
    test_list_files(SRC_EXCLUDE_FILES, SRC_BLACK_URLS, SRC_PARAMS_PATTERNS, SRC_RCE_PATTERNS, gd);
    // The file may have changed since the build (the test command reads it
    // long after); its readers take it only as written.
    require_well_formed_yaml(SRC_RULES_YAML);
    // The tables of "rules.yaml" are compared only where the caller hands
    // the restored image over as a region: mkbin does, the test command of
    // a mapped dumpfile does not.
    if (region != nullptr) test_yaml_tables(SRC_RULES_YAML, gd, region);
    test_required_functions(&gd->func_dict);
    auto* rules = static_cast<rule_record*>(gd->rules);
    auto* groups = static_cast<group_record*>(gd->groups);
    test_detectors(SRC_RULES_YAML, rules, region);
    test_groups_detectors(SRC_RULES_YAML, groups);
    orvo_make_env_table(region, gd->env_table, 1);
    check_rules_groups_list(rules, groups);
}

}  // namespace

tool_message fill_params_list_full(const char* rce_list, const char* suspicious_list, const char* black_url_list,
                                   const char* params_list, const char* rules_yaml, const char* exclude_list,
                                   void* region, void* global_data) {
    return reporting([&] {
        fill_all(rce_list, suspicious_list, black_url_list, params_list, rules_yaml, exclude_list, region,
                 global_data);
    });
}

tool_message test_restore_data(void* image, void* region) { return reporting([&] { test_all(image, region); }); }
