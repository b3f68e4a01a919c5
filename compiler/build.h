// The build and test passes of a rules image, and the names of its sources.
#ifndef ORVO_BUILD_H
#define ORVO_BUILD_H

#include "global_data.h"
#include "report.h"

// Source and result names, relative to the working directory.
#define SRC_RCE_PATTERNS "rce_patterns_list"
#define SRC_SUSPICIOUS_FILES "suspicious_files_list"
#define SRC_BLACK_URLS "black_urls_list"
#define SRC_PARAMS_PATTERNS "params_pattern_list"
#define SRC_RULES_YAML "rules.yaml"
#define SRC_EXCLUDE_FILES "exclude_files_list"
#define RULES_RAW ".rules.raw"
#define RULES_FINAL ".rules"

// Fills a zeroed global data record from the sources, allocating in
// `region`. Answers the numbered message of the first fault, or none. Three
// runs on the same sources make the same allocation requests in order.
[[nodiscard]] tool_message fill_params_list_full(const char* rce_list, const char* suspicious_list, const char* black_url_list,
                           const char* params_list, const char* rules_yaml, const char* exclude_list,
                           void* region, void* global_data);

// Checks a restored image against the sources: no message when it passes,
// else the message of the first difference. A non-null `region` also
// rebuilds and compares the tables of "rules.yaml".
[[nodiscard]] tool_message test_restore_data(void* image, void* region);

#endif
