// Every numbered message of the tool, in one place, so that a number can be
// found and is never reused. Each is a printf format: "[NNNN] text\n".
#ifndef ORVO_MESSAGES_H
#define ORVO_MESSAGES_H

// Plain list files.
// (end of list files)

// Rule records and rule copying.
// (end of rule records)

// Function classes and side tables (scanner errors: 0210-0219).
// (end of function classes)

// Environment table.
// (end of environment table)

// False-positive rules (scanner errors: 0220-0229).
// (end of false-positive rules)

// Rules compiler (scanner errors: 0230-0239).
// (end of rules compiler)

// Rule groups (scanner errors: 0240-0249).
// (end of rule groups)

// Rule self-test (scanner errors: 0260-0269).
// (end of rule self-test)

// Build pipeline of mkbin.
#define MSG_0140_NO_ROOT "[0140] Something wrong on restore pointer test\n"
#define MSG_0148_FORK "[0148] Fork error\n"
#define MSG_0149_SIZING_INIT "[0149] Something wrong on initialization calculate size state\n"
#define MSG_0150_SIZING_GLOBAL "[0150] Something wrong on global data allocation calculate size state\n"
#define MSG_0151_HEAP_REGIONS "[0151] Something wrong on global data memory allocation\n"
#define MSG_0152_FIRST_INIT "[0152] Something wrong on initialization\n"
#define MSG_0153_FIRST_GLOBAL "[0153] Something wrong on global data allocation\n"
#define MSG_0154_SECOND_INIT "[0154] Something wrong on copy initialization\n"
#define MSG_0155_SECOND_GLOBAL "[0155] Something wrong on copy global data allocation\n"
#define MSG_0156_BIN_CREATE "[0156] Something wrong on bin creation\n"
#define MSG_0157_CHILD_EXIT "[0157] Child exited with code %d\n"
#define MSG_0158_CHILD_SIGNAL "[0158] Child terminated abnormally, signal %d\n"
#define MSG_0159_RESTORE "[0159] Something wrong on restore test\n"
#define MSG_0202_RENAME "[0202] Can't rename %s to %s (Errno:%d, %s)\n"

// Per-script images (scanner errors: 0250-0259).
// (end of per-script images)

// Numbers from 0204 on are this tool's own additions.
#define MSG_0204_WAIT "[0204] Can't wait for child (Errno:%d, %s)\n"

// Ends the process with status 255 after one message on standard error.
[[noreturn]] void die(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same on standard output, for the few child-status lines.
[[noreturn]] void die_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
