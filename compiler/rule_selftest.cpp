// The rules pass of the image test: "rules.yaml" is read again with the
// compiler's own view of the rules section. No value is compared with the
// restored records, so what this pass proves is that the file the image was
// built from can still be read to its end; its faults are its messages.
//
// The `check_right` and `check_wrong` samples are not run here: a rule
// file whose samples disagree with its rules builds, and must pass.

#include "messages.h"
#include "rules_compiler.h"
#include "yaml_walk.h"

void test_detectors(const char* path, rule_record* rules, void* region) {
    (void)rules;
    (void)region;
    RulesCursor cursor;
    yaml_walk(path, YamlReaderMessages{MSG_0028_SELFTEST_INIT, MSG_0029_SELFTEST_OPEN, MSG_0260_SELFTEST_SCAN},
              [&](const YamlToken& t) {
                  (void)cursor.step(t);
                  return true;
              });
}
