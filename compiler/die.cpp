// The one way out of the tool on a failure: one numbered message, then
// status 255. Kept apart so that harnesses can put their own in its place.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "messages.h"

void die(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::exit(-1);
}

void die_stdout(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::exit(-1);
}
