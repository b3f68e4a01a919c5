// Fuzz target of the pattern database loader. The input is the whole file.
//
// A file the loader accepts is followed in place by every check without
// another look, so each accepted file is also walked and judged here: every
// function record is checked with parameters, a script and a history that
// reach each scan and fixed test, and the request-start check runs. A crash
// or stray read there means the load-time check let a harmful file through.
// Each check is also judged without the rule index, and must agree.
// Promises: a refused file leaves nothing mapped or open; a loaded one
// reports its own signature and is released without a leftover descriptor.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "check_result.h"
#include "fuzz_support.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"

namespace {

const std::string& file_path() {
    static const std::string* path = [] {
        auto* p = new std::string(fuzz_scratch_dir() + "/fuzz.rules.v2");
        static const std::string* missing = new std::string(fuzz_scratch_dir() + "/missing.rules.v2");
        orvo_pd_set_v2_database_paths(p->c_str(), missing->c_str());
        return p;
    }();
    return *path;
}

std::vector<const void*> g_functions;

void collect(const char* name, const char*, int32_t, int32_t, const void* record) {
    FUZZ_CHECK(name != nullptr);
    g_functions.push_back(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    file_path();
    fuzz_write_file("fuzz.rules.v2", data, size);
    const int free_fd = fuzz_lowest_free_fd();
    const int loaded = orvo::pd_database_load();
    if (loaded == 0) {
        FUZZ_CHECK(orvo::g_rules->pd.base == nullptr && orvo::g_rules->pd.fd == -1);
        FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
        return 0;
    }
    int32_t signature = 0;
    FUZZ_CHECK(size >= sizeof(pd_header));
    std::memcpy(&signature, data + offsetof(pd_header, signature), sizeof signature);
    FUZZ_CHECK(orvo_get_current_db_sig() == signature);

    g_functions.clear();
    FUZZ_CHECK(orvo_pd_database_func_foreach(collect) == 1);
    orvo_free_func_params_new();
    for (const char* p : {"http://www.example.com/a", "r", "/etc/passwd", "25"})
        orvo_add_func_param_new(p, std::strlen(p));
    orvo_set_cur_php_fname("/var/www/html/index.php", nullptr, 1);
    orvo_queue_buffer_init(0);
    orvo_queue_buffer_add('e');
    for (const void* function : g_functions) {
        char info[3];
        orvo_pd_database_make_info(function, info);
        char subject[] = "eefi";
        orvo_check_result result;
        orvo_pd_database_check(&result, function, subject, sizeof subject - 1, 0, 0, 0);
        FUZZ_CHECK(result.matched == 0 || result.recognizer != 0);
        // The rule index must judge as the walk over every rule does.
        for (const int32_t level : {0, 2})
            for (const int32_t group : {0, 1}) {
                uint64_t indexed_word0 = 0, plain_word0 = 0;
                const pd_rule* indexed = orvo::match_rules(function, orvo::stored_call(nullptr, subject, sizeof subject - 1), level, group,
                                                      &indexed_word0);
                orvo::pd_index_plain = 1;
                const pd_rule* plain = orvo::match_rules(function, orvo::stored_call(nullptr, subject, sizeof subject - 1), level, group,
                                                    &plain_word0);
                orvo::pd_index_plain = 0;
                FUZZ_CHECK(indexed == plain && indexed_word0 == plain_word0);
            }
    }
    orvo_check_result result;
    std::memset(&result, 0, sizeof result);
    FUZZ_CHECK(orvo_pd_database_check_rinit(&result, 0, 0, "", 0) == 1);
    orvo_free_func_params_new();
    orvo_reset_cur_php_fname();
    orvo::pd_database_unload();
    FUZZ_CHECK(orvo::g_rules->pd.base == nullptr);
    FUZZ_CHECK(fuzz_lowest_free_fd() == free_fd);
    return 0;
}
