// What the module does on every hooked call (set the file name, store the
// parameters, add to the history, run the fast checks) allocates nothing:
// this program counts the process's malloc family calls around it, in the
// plain and in the sanitizer build.
#include <gtest/gtest.h>

#include <string>

#include "test_capture_fixture.h"

#include "alloc_counter.h"

namespace {

TEST(CallPath, AllocatesNothing) {
    CaptureRecord r;
    r.hook("exec", "xd6");
    r.rce("wget\\s");
    r.black_url("evil.com");
    int entry = 0;
    r.whitelist("/var/www/a.php", &entry);
    orvo_queue_buffer_init(2);
    const std::string big(3000, 'p');
    std::string url = "http://www.evil.com/x";
    url.resize(big.size(), 'x');
    const std::string long_name = "/" + std::string(5000, 'n');

    ASSERT_TRUE(orvo_alloc_counter_sees_malloc());

    g_allocs = 0;
    g_counting = true;
    for (int i = 0; i < 200; ++i) {
        orvo_set_cur_php_fname(i % 2 ? "/var/www/a.php(3) : eval()'d code" : long_name.c_str(), nullptr, 0);
        orvo_free_func_params_new();
        for (int k = 0; k < 11; ++k) orvo_add_func_param_new(k % 2 ? big.c_str() : url.c_str(), 3000);
        char cls[3];
        orvo_is_function_hooked("exec", cls);
        orvo_queue_buffer_add(static_cast<char>('a' + i % 26));
        orvo_queue_buffer_anyop();
        orvo_param_check(orvo_queue_buffer_string(), nullptr, orvo_get_params_flags(cls));
        int32_t index = 0;
        int32_t length = 0;
        while (orvo_get_params_new(&index, &length) != nullptr) {
        }
    }
    g_counting = false;
    EXPECT_EQ(g_allocs, 0);
    EXPECT_EQ(orvo_queue_buffer_string()[0], 'A' + 199 % 26);  // the checks did run
    orvo_reset_logger_rce();
}

}  // namespace
