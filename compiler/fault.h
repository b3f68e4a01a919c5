// Test-only fault switches. A build with ORVO_FAULT_INJECTION reads the
// environment variable ORVO_FAULT and acts at the point that it names; the
// published tool has none of this and compiles every point to nothing.
#ifndef ORVO_FAULT_H
#define ORVO_FAULT_H

#ifdef ORVO_FAULT_INJECTION
#include <csignal>
#include <cstdlib>
#include <cstring>

inline bool fault_wanted(const char* point) {
    const char* want = std::getenv("ORVO_FAULT");
    return want != nullptr && std::strcmp(want, point) == 0;
}

// Dies by SIGKILL at the named point, as a crash or an operator would.
inline void fault_point(const char* point) {
    if (fault_wanted(point)) std::raise(SIGKILL);
}
#else
inline bool fault_wanted(const char*) { return false; }
inline void fault_point(const char*) {}
#endif

#endif
