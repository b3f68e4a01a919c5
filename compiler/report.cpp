// Making and raising the compiler's numbered messages.

#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Formats printf-style arguments into a tool_message, which is either returned or thrown inside a
// compile_failure for reporting() to catch. The variadic functions share one formatter, and each
// opens and closes its own va_list around it. Nothing is printed here; on_stdout only records
// where the text belongs.
tool_message format_message(bool on_stdout, const char* format, va_list ap) {
    tool_message m;
    m.on_stdout = on_stdout;
    // Measuring uses up an argument list, so it runs on a copy and ap stays fresh for the writing
    // pass.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A formatting error or an empty result leaves the text empty, which failed() reads as no
    // failure.
    if (n > 0) {
        // Room for vsnprintf's closing zero: 12 characters need 13 bytes, and the later resize
        // drops the extra one.
        m.text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(m.text.data(), m.text.size(), format, ap);
        m.text.resize(static_cast<size_t>(n));
    }
    // "[NNNN] ..."; the one message without a number keeps 0.
    if (m.text.size() > 6 && m.text[0] == '[' && m.text[5] == ']') m.number = std::atoi(m.text.c_str() + 1);
    return m;
}

}  // namespace

tool_message make_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    tool_message m = format_message(false, format, ap);
    va_end(ap);
    return m;
}

tool_message make_message_stdout(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    tool_message m = format_message(true, format, ap);
    va_end(ap);
    return m;
}

void raise_message(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    tool_message m = format_message(false, format, ap);
    // Must precede the throw, which skips whatever follows it.
    va_end(ap);
    throw compile_failure{std::move(m)};
}

void raise_message_stdout(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    tool_message m = format_message(true, format, ap);
    va_end(ap);
    throw compile_failure{std::move(m)};
}

void raise_message(tool_message message) { throw compile_failure{std::move(message)}; }
