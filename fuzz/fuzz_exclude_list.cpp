// Fuzz target of the exclude list reader. The input is the whole file.
//
// The chain hands an accepted file to pcre_exec as it is (through
// orvo::exclude_list_exec), so every file the reader keeps is run against a
// few subjects here: a crash or stray read there, or PCRE refusing the
// pattern itself, means the reader's check let a harmful file through.
// Promises: an accepted expression is exactly the file's bytes; nothing is
// kept after the release; no descriptor is left open.
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orvo.h"
#include "script_rules/script_rules_internal.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

const std::string& root() {
    static const std::string* dir = [] {
        auto* d = new std::string(fuzz_scratch_dir() + "/");
        FUZZ_CHECK(orvo_set_root_dir(d->c_str()) == 0);
        return d;
    }();
    return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    root();
    fuzz_write_file(ORVO_EXCLUDE_LIST_NAME, data, size);
    const int free_fd = fuzz_lowest_free_fd();
    // Forgets the time too, so the rewritten file is read whatever its time.
    orvo_free_exclude_list();
    orvo_load_exclude_list(nullptr);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);

    const void* re = orvo::exclude_list_expression();
    if (re != nullptr) {
        FUZZ_CHECK(orvo::exclude_list_size() == size && std::memcmp(re, data, size) == 0);
        static const char* const subjects[] = {"", "/var/www/html/index.php", "/tmp/upload/x.phtml",
                                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
        int ovector[30];
        for (const char* subject : subjects) {
            const int rc = orvo::exclude_list_exec(subject, static_cast<int>(std::strlen(subject)), ovector, 30);
            // Refusals of the pattern itself mean the check let a bad one in.
            FUZZ_CHECK(rc != PCRE_ERROR_BADMAGIC && rc != PCRE_ERROR_BADENDIANNESS && rc != PCRE_ERROR_BADMODE &&
                       rc != PCRE_ERROR_UNKNOWN_OPCODE && rc != PCRE_ERROR_NULL);
        }
    }
    orvo_free_exclude_list();
    FUZZ_CHECK(orvo::exclude_list_expression() == nullptr);
    return 0;
}
