// What the module does at the start of every request and around every call
// besides the checks allocates nothing once warm: the refresh that finds
// nothing published, the exclude list check of an unchanged file, the
// script name, the request-start checks, counters and statistics, the
// debug log, the danger marks of the inclusion tests, the exported digest
// and the per-call half of the prepared buffer. Each entry point
// is counted on its own, so a failure names it; the full look of the
// refresh (every file, not only the directories) is forced on every call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcre.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "check_result.h"
#include "helpers/helpers_internal.h"
#include "loading/loading_internal.h"
#include "orvo.h"
#include "script_rules/script_rules_internal.h"
#include "compiled_pattern.h"
#include "temp_dir.h"
#include "test_refresh_world.h"

#include "alloc_counter.h"
#include "loading/loading_test_hooks.h"

namespace {

struct EntryPoint {
    const char* name;
    std::function<void()> run;
};

class RequestNoAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RefreshWorld::get().ok);
        ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);
        root.write(".orvo-lock", "");
        std::filesystem::copy_file(RefreshWorld::get().binfile(1), root.file(".rules"));
        std::filesystem::copy_file(RefreshWorld::get().dumpfile(1), root.file(".rulesdump"));
        root.write(ORVO_EXCLUDE_LIST_NAME, compiled_pattern("/uploads/"));
        ASSERT_EQ(orvo_make_global_copy(nullptr), ORVO_LOAD_OK);
        // Every refresh looks at every file.
        orvo::refresh_set_intervals(0, 0);
    }
    void TearDown() override {
        orvo_counter_saver_set_active(0, 0);
        orvo_free_exclude_list();
        orvo_free_func_params_new();
        orvo_reset_cur_php_fname();
        orvo_free_global_copy();
        orvo::refresh_set_intervals(-1, -1);
        orvo_set_root_dir(nullptr);
    }
    TempDir root;
    TempDir logs;
};

TEST_F(RequestNoAlloc, RequestAndCallEntryPointsAllocateNothing) {
    ASSERT_TRUE(orvo_alloc_counter_sees_malloc());
    const std::string script = root.file("site/index.php");
    const std::string log_base = logs.file("debug");
    const std::string long_param = root.path() + "/" + std::string(1500, 'p');
    const RefreshCall call{"system", "fe", {"rm -rf /tmp/x", long_param}};
    int refreshed_other = 0;
    orvo_check_result r{};
    uint64_t start = 0;
    char digest[ORVO_SHA256_HEX_LEN + 1] = {};
    std::filesystem::create_directories(root.file("marks"));
    const int marks_fd = open(root.file("marks").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(marks_fd, 0);
    // The inclusion test at request start looks for marks there.
    orvo_set_malware_directory_config(root.file("marks").c_str());

    const std::vector<EntryPoint> entries = {
        {"orvo_refresh_global_copy",
         [&] { refreshed_other += orvo_refresh_global_copy(nullptr) != ORVO_REFRESH_UNCHANGED ? 1 : 0; }},
        {"orvo_load_exclude_list", [&] { orvo_load_exclude_list(root.path().c_str()); }},
        {"orvo_set_cur_php_fname", [&] { orvo_set_cur_php_fname(script.c_str(), nullptr, 1); }},
        {"orvo_check_chain_rinit", [&] { orvo_check_chain_rinit(&r, 1, 0, 0, script.c_str()); }},
        {"orvo_precheck_params_for_inclusion_rinit",
         [&] { orvo_precheck_params_for_inclusion_rinit(script.c_str()); }},
        {"orvo_packets_stats_rinit", [] { orvo_packets_stats_rinit(); }},
        {"orvo_connections_stats_new_conn", [] { orvo_connections_stats_new_conn(); }},
        {"orvo_counter_saver_savetimer", [&] { orvo_counter_saver_savetimer(&start); }},
        {"orvo_counter_saver_add_rule", [&] {
             orvo_counter_saver_add_rule(11, start);
             orvo_dbgcounter_saver_add_rule(12, start);
         }},
        {"orvo_counter_saver_add_pd and _script", [&] {
             orvo_counter_saver_add_pd(&start);
             orvo_counter_saver_add_script(&start);
         }},
        {"judged call (parameters, history, chain)", [&] { judge(call); }},
        {"orvo_write_debug_log", [&] {
             orvo_write_debug_log(log_base.c_str(), 1, "rule %d in %s", r.rule_id, script.c_str());
         }},
 {"orvo_check_if_file_marked_as_danger", [&] {
             orvo_check_if_file_marked_as_danger("../lib/inc.php", script.c_str(), marks_fd);
         }},
        {"orvo_make_sha256_ex", [&] { orvo_make_sha256_ex(script.data(), script.size(), digest); }},
        {"orvo_env_filter_check", [] { orvo_env_filter_check("HTTP_USER_AGENT=curl", 20); }},
        {"orvo_restore_buffer_for_dynamic and dyn data", [] {
             orvo_restore_buffer_for_dynamic();
             orvo_add_prepared_buffer_dyn_data("call=system");
         }},
    };

    // The request-start half of the prepared buffer, once per process.
    orvo_clear_prepared_buffer();
    orvo_add_prepared_buffer_req_data("uri=/index.php");
    orvo_fix_prepared_buffer();
    orvo_counter_saver_set_active(1, 1);
    // Warm-up: first uses may allocate (a counter slot, the chain index).
    for (int round = 0; round < 2; ++round)
        for (const EntryPoint& e : entries) e.run();

    for (const EntryPoint& e : entries) {
        g_allocs = 0;
        g_alloc_bytes = 0;
        g_counting = true;
        for (int round = 0; round < 20; ++round) e.run();
        g_counting = false;
        EXPECT_EQ(g_allocs, 0) << e.name << ": " << g_alloc_bytes << " bytes in 20 calls";
    }
    EXPECT_EQ(refreshed_other, 0) << "nothing was published, yet a refresh loaded";
    EXPECT_GT(orvo_counter_saver_get_items(), 0);  // the counters did count
    EXPECT_TRUE(std::filesystem::exists(log_base + "." + std::to_string(getpid())));
    EXPECT_EQ(strlen(digest), static_cast<size_t>(ORVO_SHA256_HEX_LEN));
    orvo_set_malware_directory_config(nullptr);
    close(marks_fd);
}

}  // namespace
