// How the compiler reports a failure: it never prints and never ends the
// process. A failure deep inside a builder is raised as the numbered message
// it would print, unwinds through the builder (every file, parser, token and
// heap record it holds is released on the way) and comes out of the
// compiler's entry points as a returned tool_message. Only tool/ prints it
// and chooses the exit status.
#ifndef ORVO_REPORT_H
#define ORVO_REPORT_H

#include <string>
#include <utility>
#include <vector>

// One numbered message: its number (0 for the one message that has none)
// and its whole text, line feed included. Empty text means no failure.
struct tool_message {
    int number = 0;
    std::string text;
    bool on_stdout = false;  // the few child-status lines

    bool failed() const { return !text.empty(); }
    explicit operator bool() const { return failed(); }
};

// The message that a printf format and its arguments make; the number is
// read from its "[NNNN]" opening.
tool_message make_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
tool_message make_message_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What unwinds a builder: the message it failed with. Never leaves the
// compiler or the tool's library: reporting() below and the tool's command
// runner are the only places that catch it.
struct compile_failure {
    tool_message message;
};

// Raises the message: the builder stops here, its caller's reporting()
// answers the message.
[[noreturn]] void raise_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a message that belongs on standard output.
[[noreturn]] void raise_message_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Raises a message already made (a failure returned by a callee).
[[noreturn]] void raise_message(tool_message message);

// Runs `step` and answers the message it failed with, or an empty one.
template <class Step>
tool_message reporting(Step&& step) {
    try {
        std::forward<Step>(step)();
    } catch (compile_failure& failure) {
        return std::move(failure.message);
    }
    return {};
}

// Raises the message when there is one: carries a returned failure on.
inline void raise_if_failed(tool_message message) {
    if (message.failed()) raise_message(std::move(message));
}

#endif
