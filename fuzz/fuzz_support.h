// What every fuzz target shares: a scratch directory for the readers that
// take a path, the interception of the tool's numbered failures, and the
// checks that turn a broken promise of a reader into a crash that libFuzzer
// records.
#ifndef ORVO_FUZZ_SUPPORT_H
#define ORVO_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Thrown by this build's die() while a tool reader runs under
// NumberedFailureIsAnAnswer. The tool ends the process after a numbered
// message: for a bad source that is the reader's defined answer, not a
// fault. Unwinding, rather than a jump, runs the destructors that close the
// reader's file and release its parser and tokens.
struct fuzz_numbered_failure {};

// While one of these lives, die() throws fuzz_numbered_failure. Outside it a
// die() is a finding: the runtime's readers must never end the process.
class NumberedFailureIsAnAnswer {
public:
    NumberedFailureIsAnAnswer();
    ~NumberedFailureIsAnAnswer();
    NumberedFailureIsAnAnswer(const NumberedFailureIsAnAnswer&) = delete;
    NumberedFailureIsAnAnswer& operator=(const NumberedFailureIsAnAnswer&) = delete;
};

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
