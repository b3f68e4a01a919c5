// Fuzz target of the readers of "rules.yaml" in build mode. The input is
// the file.
//
// The readers report every fault by a numbered message that unwinds to the
// step that ran them and comes back as its answer (report.h); the
// destructors of the token walk close the file and release the parser and
// tokens on the way, exactly as they do when a reader stops early. Every
// reader and every one of its failure paths is therefore fuzzed in
// process, with full coverage feedback.
//
// One input is one build: the section readers run in the order of the
// image build, into a fresh region, test flag clear, and the first
// numbered failure ends the build as it ends the tool. After it the script
// rules pass of mksbins reads the same file afresh (no region, a script
// rules map), as that command does in a process of its own, and the source
// check of mkbin reads it as a document.
//
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fp_rules.h"
#include "func_classes.h"
#include "fuzz_support.h"
#include "global_data.h"
#include "group.h"
#include "groups.h"
#include "list_files.h"
#include "map.h"
#include "maps.h"
#include "region_alloc.h"
#include "rule.h"
#include "rule_copy.h"
#include "rules_compiler.h"
#include "source_check.h"

namespace {

// The sizing region of the tool is 20 MiB for rule sets of any size; the
// example rule set needs 64 KiB, and the inputs here are at most 12 KiB.
// Initialisation wipes the whole region, so a larger one would cost every
// run dearly; a build that outgrows it ends in the numbered failure of a
// full region, which is a path worth fuzzing too.
constexpr size_t kRegionSize = 512u << 10;

// What a fresh process starts with: the fp rule info list and the
// suspicious-file list live for a whole process by design, and here one
// input stands for one process.
void forget_process_lists() {
    fp_rule_info_clear();
    free_susp_list();
}

// The builders of "rules.yaml", in the order of the image build.
void build(const char* path) {
    FreshRegion region(kRegionSize);
    void* r = region.get();
    auto* gd = static_cast<global_data_record*>(brp_calloc(r, 1, GLOBAL_DATA_SIZE));
    FUZZ_CHECK(gd != nullptr);
    FUZZ_CHECK(brp_make_pointers_table(r, 1) == 0);
    brp_set_pointer_to_number(r, 0, gd);
    const bool built = fuzz_step_passes([&] {
        make_transformators(path, &gd->func_dict, r, 0);
        make_danger(path, &gd->func_dict, r, 0);
        make_fp_list(path, reinterpret_cast<fp_list_record*>(&gd->fp_list), r, 0);
        gd->rules = make_detectors(path, r, nullptr);
        gd->groups = make_groups_detectors(path, r);
        make_groups(path, &gd->group_labels, r, 0);
        make_old_format(&gd->old_format, &gd->old_convert, &gd->func_dict, r);
        make_writeloggers(path, &gd->writeloggers, r, 0);
        make_signs(path, &gd->signs, r, 0);
        fill_rules_groups_list(static_cast<rule_record*>(gd->rules), static_cast<group_record*>(gd->groups), r);
    });
    // What a build linked, the image test must accept: a numbered failure
    // here is a finding (raised outside a step, it aborts).
    if (built) check_rules_groups_list(static_cast<rule_record*>(gd->rules), static_cast<group_record*>(gd->groups));
}

// The records the script rules pass filed, released as mksbins releases them.
void release_script_rules(map_record* scripts) {
    map_iter_t it = map_iter_();
    while (map_next_(&scripts->base, &it) != nullptr) {
        rule_record* rule = nullptr;
        std::memcpy(&rule, map_value_(&it), sizeof rule);
        while (rule != nullptr) {
            rule_record* next = rule->next;
            free_rule(rule);
            rule = next;
        }
    }
    map_deinit_(&scripts->base);
}

void script_rules_pass(const char* path) {
    map_record scripts{};
    (void)fuzz_step_passes([&] { FUZZ_CHECK(make_detectors(path, nullptr, &scripts) == nullptr); });
    release_script_rules(&scripts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz_write_file("rules.yaml", data, size);
    const int free_fd = fuzz_lowest_free_fd();

    build(path.c_str());
    forget_process_lists();
    script_rules_pass(path.c_str());
    forget_process_lists();
    // The check that mkbin runs first reads the same file as a document;
    // it answers with messages and must neither fail nor leak.
    const source_check check = check_image_sources(fuzz_scratch_dir(), false);
    // Only messages of its own block (0290-0329 of messages.h).
    for (const tool_message& m : check.errors) FUZZ_CHECK(m.number >= 290 && m.number <= 329);

    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    return 0;
}
