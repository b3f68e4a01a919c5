// Fuzz target of make-storage's qtest and test on a dumpfile. The input is
// a whole dumpfile; the seeds are the examples' dumpfile and damaged copies
// of it, and the test compares against the examples' sources, which the
// working directory holds.
//
// qtest runs as the tool runs it. test runs the same steps (map, the
// runtime's bounds walk, the image test) and gives the image back after a
// numbered failure too: a mapping kept at the recorded address would refuse
// every later input.
//
// Checked for every input: nothing crashes, no descriptor is left open,
// and a failure is a numbered message.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "build.h"
#include "commands.h"
#include "fuzz_support.h"
#include "mmap_dump.h"

namespace {

// The examples' sources in a directory of this process, made current once.
void enter_sources() {
    static bool entered = false;
    if (entered) return;
    const std::string dir = fuzz_scratch_dir() + "/sources";
    std::filesystem::create_directories(dir);
    for (const char* name : {"rules.yaml", "black_urls_list", "params_pattern_list", "rce_patterns_list",
                             "exclude_files_list"})
        std::filesystem::copy_file(std::string(EXAMPLES_DIR) + "/" + name, dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    for (const auto& e : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
        const std::string n = e.path().filename();
        if (n.rfind("suspicious_files_list.", 0) == 0)
            std::filesystem::copy_file(e.path(), dir + "/" + n, std::filesystem::copy_options::overwrite_existing);
    }
    if (chdir(dir.c_str()) != 0) fuzz_fail(__FILE__, __LINE__, "cannot enter the sources");
    // The tool's lines go nowhere.
    if (dup2(fuzz_null_fd(), STDOUT_FILENO) < 0) fuzz_fail(__FILE__, __LINE__, "dup2");
    entered = true;
}

void full_test(const char* path) {
    brp_release_cb release = nullptr;
    void* image = brp_restore_mmap_dump(path, &release);
    if (image == nullptr) return;
    if (!dumpfile_image_damaged(image)) (void)fuzz_step_passed(test_restore_data(image, nullptr));
    release(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sources();
    const std::string path = fuzz_write_file("input.rulesdump", data, size);
    const int free_fd = fuzz_lowest_free_fd();
    (void)fuzz_step_passes([&] { (void)test_mmap_dumpfile(path.c_str(), 1); });
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    full_test(path.c_str());
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    return 0;
}
