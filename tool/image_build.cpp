// The three-build image pipeline and the build child shared by mkbin and
// mksbins.

#include "image_build.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binfile.h"
#include "dumper.h"
#include "fault.h"
#include "messages.h"
#include "region_alloc.h"
#include "source_check.h"

namespace {

// Large enough for any real rule set; sources that need more make the
// sizing build fail with the builder's own message.
constexpr uint64_t kSizingRegionSize = 0x1400000;

// Static and zero-initialised: the sizing build only learns how many bytes
// the image needs, so it must not cost a heap block of its own.
uint8_t g_sizing_region[kSizingRegionSize];

// Releases both heap blocks on every way out of a build.
struct HeapBlocks {
    void* first = nullptr;
    void* second = nullptr;
    HeapBlocks() = default;
    HeapBlocks(const HeapBlocks&) = delete;
    HeapBlocks& operator=(const HeapBlocks&) = delete;
    ~HeapBlocks() {
        std::free(first);
        std::free(second);
    }
};

}  // namespace

void build_image_file(const ImageBuildSteps& steps, const char* path, image_builder build, void* context) {
    // An initialised region is kept by the initialisation; clearing the
    // header (and with it the init mark) makes the next one start afresh,
    // so an earlier image's requests do not count towards this one's size.
    std::memset(g_sizing_region, 0, sizeof(brp_region_header));
    if (brp_malloc_init2(g_sizing_region, kSizingRegionSize) != 0) raise_message("%s", steps.sizing_init);
    build(g_sizing_region, BuildPass::sizing, context);

    const uint64_t s = brp_summary_allocation_size(g_sizing_region);
    const uint64_t wanted = s + s / 10;
    // The size is a signed 32-bit number; a larger one cannot be had.
    if (wanted > static_cast<uint64_t>(INT32_MAX)) raise_message("%s", steps.heap_regions);
    const auto size = static_cast<size_t>(wanted);
    fault_point(steps.sized_point);

    HeapBlocks blocks;
    blocks.first = std::malloc(size);
    blocks.second = std::malloc(size);
    if (blocks.first == nullptr || blocks.second == nullptr) raise_message("%s", steps.heap_regions);
    std::memset(blocks.first, 0, size);
    std::memset(blocks.second, 0, size);

    if (brp_malloc_init2(blocks.first, size) != 0) raise_message("%s", steps.first_init);
    build(blocks.first, BuildPass::first, context);
    if (brp_malloc_init2(blocks.second, size) != 0) raise_message("%s", steps.second_init);
    build(blocks.second, BuildPass::second, context);
    fault_point(steps.built_point);

    if (brp_dump_area(blocks.first, blocks.second, path, ORVO_SCRAMBLE_KEY) != 0) raise_message("%s", steps.bin_create);
    fault_point(steps.written_point);
}

int run_build_child(const BuildChildMessages& messages, void (*child)(void* context), void* context) {
    // Nothing buffered may be written twice by the child's exit.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) raise_message("%s", messages.fork_failed);
    if (pid == 0) {
        // A killed parent takes the child with it. An orphan would go on
        // writing the raw files after its run was ended, over the ones that
        // a later run has read back and is about to rename into place.
        // Not the status of a reported failure: a parent still waiting
        // reports this one.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) std::_Exit(kChildReported - 1);
        const tool_message failure = reporting([&] { child(context); });
        if (failure) {
            print_tool_message(failure);
            std::exit(kChildReported);
        }
        std::exit(0);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        const int err = errno;
        if (err != EINTR) raise_message(MSG_0204_WAIT, err, std::strerror(err));
    }
    // The child has printed why it failed: one message per failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildReported) return kChildReported;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) raise_message_stdout(messages.exited, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) raise_message_stdout(messages.signalled, WTERMSIG(status));
    return 0;
}

bool lenient_sources() {
    const char* v = std::getenv(ORVO_LENIENT_SOURCES_ENV);
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

int refuse_source_mistakes(const source_check& check) {
    for (const tool_message& w : check.warnings) print_tool_message(w);
    for (const tool_message& e : check.errors) print_tool_message(e);
    return check.errors.empty() ? 0 : kChildReported;
}

void print_tool_message(const tool_message& message) {
    std::FILE* out = message.on_stdout ? stdout : stderr;
    std::fputs(message.text.c_str(), out);
    std::fflush(out);
}

void publish_image(const char* raw_name, const char* final_name, const char* rename_failed) {
    (void)chmod(raw_name, 0644);
    const int fd = open(raw_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) close(fd);
        raise_message(MSG_0205_SYNC, raw_name, err, std::strerror(err));
    }
    close(fd);
    if (std::rename(raw_name, final_name) != 0) {
        const int err = errno;
        raise_message(rename_failed, raw_name, final_name, err, std::strerror(err));
    }
}
