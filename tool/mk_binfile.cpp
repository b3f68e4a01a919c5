// mkbin: build the rules image three times (sizing, then two copies at two
// addresses), write it as ".rules.raw" in a child process, then restore and
// test it in the parent before it becomes ".rules".

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binfile.h"
#include "commands.h"
#include "dumper.h"
#include "fault.h"
#include "image_build.h"
#include "messages.h"
#include "region_alloc.h"
#include "source_check.h"

namespace {

// The global data record of each pass fails with its own line.
constexpr const char* kGlobalFailure[] = {MSG_0150_SIZING_GLOBAL, MSG_0153_FIRST_GLOBAL, MSG_0155_SECOND_GLOBAL};

}  // namespace

const ImageBuildSteps kRulesImageSteps = {
    MSG_0149_SIZING_INIT, MSG_0151_HEAP_REGIONS, MSG_0152_FIRST_INIT, MSG_0154_SECOND_INIT, MSG_0156_BIN_CREATE,
    "child-sized",        "child-built",         "child-written",
};

void build_rules_image(void* region, BuildPass pass, void*) {
    void* global_data = brp_calloc(region, 1, GLOBAL_DATA_SIZE);
    if (global_data == nullptr) raise_message("%s", kGlobalFailure[static_cast<int>(pass)]);
    (void)brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, global_data);
    raise_if_failed(fill_params_list_full(SRC_RCE_PATTERNS, SRC_SUSPICIOUS_FILES, SRC_BLACK_URLS,
                                          SRC_PARAMS_PATTERNS, SRC_RULES_YAML, SRC_EXCLUDE_FILES, region,
                                          global_data));
}

namespace {

void build_child(void*) {
    fault_point("child-start");
    if (fault_wanted("child-exit")) std::exit(3);
    build_image_file(kRulesImageSteps, RULES_RAW, build_rules_image, nullptr);
}

}  // namespace

int mk_binfile(void) {
    // Mistakes in the sources are refused before anything is built.
    if (const int status = refuse_source_mistakes(check_image_sources("", lenient_sources())); status != 0)
        return status;
    if (const int status = run_build_child(
            BuildChildMessages{MSG_0148_FORK, MSG_0157_CHILD_EXIT, MSG_0158_CHILD_SIGNAL}, build_child, nullptr);
        status != 0)
        return status;
    fault_point("parent-waited");

    if (fault_wanted("raw-truncate")) (void)truncate(RULES_RAW, 30);
    void* image = brp_restore_dump(RULES_RAW, ORVO_SCRAMBLE_KEY);
    if (image == nullptr) raise_message(MSG_0159_RESTORE);
    fault_point("parent-restored");
    const tool_message difference = test_restore_data(image, image);
    std::free(image);
    raise_if_failed(difference);
    fault_point("parent-tested");

    publish_image(RULES_RAW, RULES_FINAL, MSG_0202_RENAME);
    fault_point("parent-renamed");
    return 0;
}
