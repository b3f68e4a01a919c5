// The smallest rule-source directory that mkbin publishes and test accepts:
// every builder finds what it needs, and the functions whose classes the image
// test requires ("system", "include", "fopen") have one.
#ifndef ORVO_TESTS_SOURCES_H
#define ORVO_TESTS_SOURCES_H

#include "temp_dir.h"

inline constexpr const char* kMinimalRulesYaml = "preffix:\n  - e: [system]\n  - i: [include]\n  - f: [fopen]\n";

inline void write_minimal_sources(const TempDir& dir) { dir.write("rules.yaml", kMinimalRulesYaml); }

#endif
