// mkbin: build the rules image three times (sizing, then two copies at two
// addresses), write it as ".rules.raw" in a child process, then restore and
// test it in the parent before it becomes ".rules".

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build.h"
#include "dumper.h"
#include "fault.h"
#include "messages.h"
#include "region_alloc.h"

namespace {

// Large enough for any real rule set; sources that need more make the
// sizing build fail with the builder's own message.
constexpr uint64_t kSizingRegionSize = 0x1400000;

// Static and zero-initialised: the sizing build only learns how many bytes
// the record needs, so it must not cost a heap block of its own.
uint8_t g_sizing_region[kSizingRegionSize];

void fill_from_sources(void* region, void* global_data) {
    fill_params_list_full(SRC_RCE_PATTERNS, SRC_SUSPICIOUS_FILES, SRC_BLACK_URLS, SRC_PARAMS_PATTERNS,
                          SRC_RULES_YAML, SRC_EXCLUDE_FILES, region, global_data);
}

// Initialises one region, allocates its root record into slot 0 and builds.
void build_region(void* region, uint64_t size, const char* init_failure, const char* global_failure) {
    if (brp_malloc_init2(region, size) != 0) die("%s", init_failure);
    void* global_data = brp_calloc(region, 1, GLOBAL_DATA_SIZE);
    if (global_data == nullptr) die("%s", global_failure);
    (void)brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, global_data);
    fill_from_sources(region, global_data);
}

[[noreturn]] void build_child() {
    fault_point("child-start");
    if (fault_wanted("child-exit")) std::exit(3);
    build_region(g_sizing_region, kSizingRegionSize, MSG_0149_SIZING_INIT, MSG_0150_SIZING_GLOBAL);

    const uint64_t s = brp_summary_allocation_size(g_sizing_region);
    const int32_t size = static_cast<int32_t>(s + s / 10);
    fault_point("child-sized");

    void* first = std::malloc(static_cast<size_t>(size));
    void* second = std::malloc(static_cast<size_t>(size));
    if (first == nullptr || second == nullptr) die(MSG_0151_HEAP_REGIONS);
    std::memset(first, 0, static_cast<size_t>(size));
    std::memset(second, 0, static_cast<size_t>(size));

    build_region(first, static_cast<uint64_t>(size), MSG_0152_FIRST_INIT, MSG_0153_FIRST_GLOBAL);
    build_region(second, static_cast<uint64_t>(size), MSG_0154_SECOND_INIT, MSG_0155_SECOND_GLOBAL);
    fault_point("child-built");

    if (brp_dump_area(first, second, RULES_RAW, ORVO_SCRAMBLE_KEY) != 0) die(MSG_0156_BIN_CREATE);
    fault_point("child-written");
    std::free(first);
    std::free(second);
    std::exit(0);
}

}  // namespace

int mk_binfile(void) {
    // Nothing buffered may be written twice by the child's exit.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) die(MSG_0148_FORK);
    if (pid == 0) build_child();

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        const int err = errno;
        if (err != EINTR) die(MSG_0204_WAIT, err, std::strerror(err));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) die_stdout(MSG_0157_CHILD_EXIT, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) die_stdout(MSG_0158_CHILD_SIGNAL, WTERMSIG(status));

    if (fault_wanted("raw-truncate")) (void)truncate(RULES_RAW, 30);
    void* image = brp_restore_dump(RULES_RAW, ORVO_SCRAMBLE_KEY);
    if (image == nullptr) die(MSG_0159_RESTORE);
    test_restore_data(image, image);
    std::free(image);
    fault_point("parent-tested");

    if (std::rename(RULES_RAW, RULES_FINAL) != 0) {
        const int err = errno;
        die(MSG_0202_RENAME, RULES_RAW, RULES_FINAL, err, std::strerror(err));
    }
    (void)chmod(RULES_FINAL, 0644);
    return 0;
}
