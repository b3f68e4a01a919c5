// The chain allocates nothing on the call path except when a script's
// per-script rules are first asked for: this program counts the process's
// malloc family calls around the checks, in the plain and in the
// sanitizer build.
#include "test_chain_fixture.h"

#include "alloc_counter.h"

namespace {

TEST_F(ChainTest, CallPathAllocatesNothingAfterTheFirstUseOfAScriptsRules) {
    use_whitelist(wl_v4_file({{"/srv/site/custom.php", {3, 9}}, {"", {7}}}));
    orvo_counter_saver_set_active(1, 1);
    set_script("/srv/site/custom.php");
    set_params({"/srv/site/excluded.php", "w", "25"});
    const char* funcs[] = {"fopen", "exec", "fsockopen", "stream_socket_client", "system", "mail"};
    const char* leads[] = {"a", "b", "bb", "c", "d", "f", "g", "i", "j", "m", "n", "o", "p", "q", "s", "t",
                           "u", "v", "y", "z", "E", "F", "w", ""};

    // The counter sees the script rules loader on the first use.
    std::string subject = "w|";
    orvo_check_result r;
    g_allocs = 0;
    g_counting = true;
    orvo_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
    g_counting = false;
    EXPECT_GT(g_allocs, 0);

    std::vector<std::string> subjects;
    for (const char* lead : leads) subjects.push_back(std::string(lead) + "|e|o|");
    // A parameter over 1 KiB under an existing directory: the exclusion
    // test resolves it, and the C library's realpath would take heap memory
    // for it.
    const std::vector<std::string> plain_params = {"/srv/site/excluded.php", "w", "25"};
    const std::vector<std::string> long_params = {wl_file_.path() + "/" + std::string(1100, 'A'),
                                                  wl_file_.path() + "/" + std::string(200, 'B') + "/x.php",
                                                  "/srv/site/excluded.php", "w"};
    g_allocs = 0;
    g_counting = true;
    for (int round = 0; round < 3; ++round) {
        set_params(round == 1 ? long_params : plain_params);
        for (std::string& s : subjects) {
            for (const char* f : funcs) {
                s[0] = static_cast<char>(s[0] | 0x20);  // undo an earlier upper-casing
                orvo_check_chain(nullptr, &r, round % 2, f, s.data(), s.size(), 0, 0);
                orvo_check_fp(s.data(), s.size(), 1);
            }
        }
        orvo_check_chain_rinit(&r, 1, 0, 0, "/srv/site/index.php");
        orvo_check_chain_rinit(&r, 0, 0, 0, "/srv/site/excluded.php");
        orvo_is_file_white_listed(9);
        orvo_check_null_file_size("excluded.php");
        orvo_precheck_params_for_inclusion_rinit("/srv/site/a.php");
    }
    g_counting = false;
    EXPECT_EQ(g_allocs, 0);
    orvo_counter_saver_set_active(0, 0);
}

}  // namespace
