// The base name of a script's image, computed here independently of the
// tool: "autorules." and the SHA-256 of the script text with its
// terminating zero byte, in lower-case hexadecimal.
#ifndef ORVO_TESTS_SCRIPT_NAMES_H
#define ORVO_TESTS_SCRIPT_NAMES_H

#include <openssl/sha.h>

#include <string>

#include "script_list.h"

inline std::string script_base_name(const std::string& script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.c_str()), script.size() + 1, digest);
    static const char digits[] = "0123456789abcdef";
    std::string name = SCRIPT_BASE_PREFIX;
    for (unsigned char b : digest) {
        name += digits[b >> 4];
        name += digits[b & 0xF];
    }
    return name;
}

#endif
