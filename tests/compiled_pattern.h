// The bytes of a compiled PCRE pattern, as PCRE holds it in this process:
// what the exclude list file and the stored expressions carry.
#ifndef ORVO_TESTS_COMPILED_PATTERN_H
#define ORVO_TESTS_COMPILED_PATTERN_H

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

inline std::string compiled_pattern(const char* pattern, int options = 0) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(pattern, options, &error, &offset, nullptr);
    EXPECT_NE(re, nullptr) << error;
    if (re == nullptr) return {};
    size_t size = 0;
    EXPECT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
    std::string bytes(reinterpret_cast<const char*>(re), size);
    pcre_free(re);
    return bytes;
}

// The options word of a compiled pattern's header (PCRE 8.x: bytes 8..11).
inline uint32_t compiled_options(const std::string& bytes) {
    uint32_t options = 0;
    if (bytes.size() >= 12) std::memcpy(&options, bytes.data() + 8, sizeof options);
    return options;
}

#endif
