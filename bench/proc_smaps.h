// What a process's pages cost it: Private_Dirty of its mappings, read from
// /proc. Shared by the benchmark and the test of the workers' memory.
#ifndef ORVO_BENCH_PROC_SMAPS_H
#define ORVO_BENCH_PROC_SMAPS_H

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

// Private_Dirty, in KiB, of the mappings of pid that start in [begin, end).
inline long private_dirty_kb(pid_t pid, uint64_t begin, uint64_t end) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool inside = false;
    long total = 0;
    while (std::getline(in, line)) {
        const std::string first = line.substr(0, line.find(' '));
        if (first.find('-') != std::string::npos && first.back() != ':') {
            const uint64_t start = std::strtoull(first.c_str(), nullptr, 16);
            inside = start >= begin && start < end;
        } else if (inside && line.rfind("Private_Dirty:", 0) == 0) {
            total += std::strtol(line.c_str() + 14, nullptr, 10);
        }
    }
    return total;
}

#endif
