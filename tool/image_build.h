// The pipeline every image of the tool goes through. A child process builds
// the image once in the sizing region, only to learn how many bytes it
// needs, then twice in two heap regions of that size plus a tenth, and
// writes the binfile from the two copies; the parent waits and only then
// reads the file back and publishes it.
#ifndef ORVO_IMAGE_BUILD_H
#define ORVO_IMAGE_BUILD_H

#include <stdint.h>

#include "report.h"

// Which of the three builds of one image is running.
enum class BuildPass { sizing = 0, first = 1, second = 2 };

// Fills an initialised region and stores the image's root in slot 0 of its
// pointers table. Raises a numbered message on any fault.
// The three passes must make the same allocation requests in the same
// order, since the writer tells addresses by the difference of two copies.
typedef void (*image_builder)(void* region, BuildPass pass, void* context);

// The numbered lines of one image's pipeline, each a complete line, and the
// test-only fault points it passes.
struct ImageBuildSteps {
    const char* sizing_init;   // the sizing region does not initialise
    const char* heap_regions;  // the two heap blocks cannot be had
    const char* first_init;    // the first heap region does not initialise
    const char* second_init;   // the second heap region does not initialise
    const char* bin_create;    // the binfile cannot be written
    const char* sized_point;   // fault point after the sizing build
    const char* built_point;   // fault point after both heap builds
    const char* written_point; // fault point after the file is written
};

// Builds the image three times and writes it to `path` with the scramble
// key. The sizing region is emptied first, so each image is sized by its
// own build alone. Returns only on success; raises the message otherwise.
void build_image_file(const ImageBuildSteps& steps, const char* path, image_builder build, void* context);

// The numbered lines of the fork and of a child that did not succeed.
struct BuildChildMessages {
    const char* fork_failed; // complete line, standard error
    const char* exited;      // format with the exit code, standard output
    const char* signalled;   // format with the signal number, standard output
};

// The exit status of a child that printed the message it failed with, and of
// the tool after any numbered failure.
constexpr int kChildReported = 255;

// Forks; the child runs `child` and ends with status 0 when it returns, or
// prints the message raised in it and ends with kChildReported. The parent
// answers 0 once the child has ended with status 0, kChildReported when the
// child reported its own failure (nothing more is to be said), and raises
// one of the messages for any other end of the child.
[[nodiscard]] int run_build_child(const BuildChildMessages& messages, void (*child)(void* context), void* context);

// Gives a tested raw image its final name: mode 0644 first, so the final
// name never shows an image that workers of another user cannot read; its
// data on disk next, so a crash of the machine cannot publish a name whose
// bytes never arrived; then one rename, which replaces an older image in one
// step (workers that mapped it keep its content). A failed rename raises
// `rename_failed` (raw name, final name, errno, its text).
void publish_image(const char* raw_name, const char* final_name, const char* rename_failed);

// The rules image of mkbin: its messages and fault points, and its builder
// (the root record into slot 0, then fill_params_list_full on the sources
// of the working directory).
extern const ImageBuildSteps kRulesImageSteps;
void build_rules_image(void* region, BuildPass pass, void* context);

// The environment variable that keeps the readers' own reading of rule
// sources that rely on it: the mistakes the source check finds are then
// warnings and the image is built as the readers read it.
#define ORVO_LENIENT_SOURCES_ENV "ORVO_LENIENT_SOURCES"

// Whether the variable asks for the lenient reading (set, not empty, not 0).
bool lenient_sources();

// Prints the warnings and the mistakes of a source check; kChildReported
// when there was a mistake (the sources are refused), else 0.
struct source_check;
[[nodiscard]] int refuse_source_mistakes(const source_check& check);

// Prints a numbered message where it belongs (standard error, or standard
// output for the child-status lines).
void print_tool_message(const tool_message& message);

#endif
