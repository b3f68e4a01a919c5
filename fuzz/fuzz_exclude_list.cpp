// Fuzz target of the exclude list reader. The input is the whole file.
//
// The chain hands an accepted file to pcre_exec as it is (through
// orvo::exclude_list_exec), so every file the reader keeps is run against a
// few subjects here: a crash or stray read there, or PCRE refusing the
// pattern itself, means the reader's check let a harmful file through.
// Promises: an accepted expression is exactly the file's bytes, but for
// PCRE_NO_START_OPTIMIZE that the reader may add to its options word (a
// pattern with a control verb or a callout must start its matches
// plainly); nothing is kept after the release; no descriptor is left open.
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orvo.h"
#include "script_rules/script_rules_internal.h"
#include "script_rules/script_rules_test_hooks.h"

namespace {

// The options word of a compiled pattern's header.
constexpr size_t kOptionsAt = 8, kOptionsEnd = 12;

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
        FUZZ_CHECK(orvo::exclude_list_size() == size && size >= kOptionsEnd);
        const auto* kept = static_cast<const uint8_t*>(re);
        FUZZ_CHECK(std::memcmp(kept, data, kOptionsAt) == 0 &&
                   std::memcmp(kept + kOptionsEnd, data + kOptionsEnd, size - kOptionsEnd) == 0);
        uint32_t file_options = 0, kept_options = 0;
        std::memcpy(&file_options, data + kOptionsAt, sizeof file_options);
        std::memcpy(&kept_options, kept + kOptionsAt, sizeof kept_options);
        FUZZ_CHECK((kept_options & ~static_cast<uint32_t>(PCRE_NO_START_OPTIMIZE)) ==
                   (file_options & ~static_cast<uint32_t>(PCRE_NO_START_OPTIMIZE)));
        FUZZ_CHECK((kept_options & PCRE_NO_START_OPTIMIZE) >= (file_options & PCRE_NO_START_OPTIMIZE));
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
