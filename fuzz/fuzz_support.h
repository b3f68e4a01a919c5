// What every fuzz target shares: a scratch directory for the readers that
// take a path, the reading of the tool's returned numbered failures, and the
// checks that turn a broken promise of a reader into a crash that libFuzzer
// records.
#ifndef ORVO_FUZZ_SUPPORT_H
#define ORVO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "report.h"

// True when a step of the tool passed. A numbered message is the tool's
// defined answer to a bad source, not a fault; ORVO_FUZZ_VERBOSE prints it
// while an input is reproduced. A message raised outside reporting() is
// never caught and aborts, which libFuzzer records: only the tool's steps
// answer with messages.
bool fuzz_step_passed(const tool_message& message);

// Runs a step of the tool (a callable) and tells whether it passed.
template <class Step>
bool fuzz_step_passes(Step&& step) {
    return fuzz_step_passed(reporting(step));
}

// A directory of this process, made on first use and removed at exit.
const std::string& fuzz_scratch_dir();

// Writes the bytes to the named file of the scratch directory (replacing
// it) and answers its path.
std::string fuzz_write_file(const char* name, const uint8_t* data, size_t size);

// The descriptor number that the next open would get: a reader that leaks
// a descriptor changes it.
int fuzz_lowest_free_fd();

// A descriptor open on /dev/null, for readers that print.
int fuzz_null_fd();

// A freshly initialised region for one run: its memory is made once per
// process and wiped for every run (initialisation zeroes the whole block),
// so nothing of an earlier run survives in it.
class FreshRegion {
public:
    explicit FreshRegion(size_t size);
    FreshRegion(const FreshRegion&) = delete;
    FreshRegion& operator=(const FreshRegion&) = delete;
    void* get() const { return base_; }

private:
    void* base_;
};

// A reader broke a promise: print what and abort, which libFuzzer reports
// with the input.
[[noreturn]] void fuzz_fail(const char* file, int line, const char* what);
#define FUZZ_CHECK(cond)                                 \
    do {                                                 \
        if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond); \
    } while (0)

#endif
