// The current PHP file name: normalisation, the pseudo names, the
// whitelist entry looked up with it, long names, and the directory that
// relative parameters resolve against.
#include <gtest/gtest.h>

#include <string>

#include "test_capture_fixture.h"
#include "capture/capture_test_hooks.h"

namespace {

class CurFname : public ::testing::Test {
protected:
    void SetUp() override { orvo_reset_cur_php_fname(); }
    void TearDown() override { orvo_reset_cur_php_fname(); }
};

std::string normalised(std::string text) {
    orvo_extract_correct_php_script_name(text.data());
    return text.c_str();
}

TEST(ExtractScriptName, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/var/www/a.php", "/var/www/a.php"},                                  // no ':'
        {"/var/www/a.php(12) : eval()'d code", "/var/www/a.php"},               // the usual form
        {"/var/www/a.php(12) : runtime-created function", "/var/www/a.php"},
        {"/var/www/a.php(1)(2) : x", "/var/www/a.php"},                         // nested trailers
        {"/var/www/a.php : x", "/var/www/a.php "},                              // no '(' after the path
        {"/var/www/a(.php : x", "/var/www/a(.php "},                            // a '(' inside the name stays
        {"(12) : x", "(12) "},                                                   // only trailer characters
        {"12 : x", "12 "},
        {":x", ""},
        {"C:/www/a.php", "C"},                                                   // cut at the first ':'
        {"/a.php(7):b(8):c", "/a.php"},
        {"/a.php7(3) : x", "/a.php7(3) "},                                       // a digit ending the name is walked over too
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalised(c.in), c.out) << c.in;
}

TEST(ExtractScriptName, NullIsIgnored) { orvo_extract_correct_php_script_name(nullptr); }

TEST_F(CurFname, SetStoresTheNormalisedNameAndTheCaller) {
    const char* raw = "/srv/x.php(3) : eval()'d code";
    orvo_set_cur_php_fname(raw, nullptr, 0);
    EXPECT_STREQ(orvo_get_cur_php_fname(), "/srv/x.php");
    EXPECT_EQ(orvo::cur_php_fname_len(), strlen("/srv/x.php"));
    EXPECT_EQ(orvo::cur_php_fname_caller(), raw);
    EXPECT_EQ(orvo_isset_cur_php_fname(), '/');

    orvo_reset_cur_php_fname();
    EXPECT_STREQ(orvo_get_cur_php_fname(), "");
    EXPECT_EQ(orvo::cur_php_fname_len(), 0u);
    EXPECT_EQ(orvo::cur_php_fname_caller(), nullptr);
    EXPECT_EQ(orvo_isset_cur_php_fname(), 0);
}

TEST_F(CurFname, NullNameEmptiesWithAndWithoutForce) {
    for (int force : {0, 1}) {
        CaptureRecord r;
        int entry = 0;
        r.whitelist("/a.php", &entry);
        orvo_set_cur_php_fname("/a.php", nullptr, 0);
        ASSERT_EQ(orvo::cur_whitelist_entry(), &entry);
        orvo_set_cur_php_fname(nullptr, nullptr, force);
        EXPECT_EQ(orvo_isset_cur_php_fname(), 0) << force;
        EXPECT_EQ(orvo::cur_php_fname_len(), 0u) << force;
        EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr) << force;
    }
}

TEST_F(CurFname, PseudoNames) {
    CaptureRecord r;
    int entry = 0;
    r.whitelist("/a.php", &entry);
    orvo_set_cur_php_fname("/a.php", nullptr, 0);

    orvo_set_cur_php_fname("[no active file]", nullptr, 0);
    EXPECT_STREQ(orvo_get_cur_php_fname(), "/a.php");
    EXPECT_EQ(orvo::cur_whitelist_entry(), &entry);

    orvo_set_cur_php_fname("[no active file]", nullptr, 1);
    EXPECT_STREQ(orvo_get_cur_php_fname(), "");
    EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr);

    // Never stored, even with nothing set.
    orvo_set_cur_php_fname("[x]", nullptr, 1);
    EXPECT_STREQ(orvo_get_cur_php_fname(), "");
}

TEST_F(CurFname, WhitelistEntryFromTheGivenMapOrTheRecord) {
    CaptureRecord r;
    int in_record = 0;
    int in_map = 0;
    r.whitelist("/a.php", &in_record);
    map_record other{};
    void* value = &in_map;
    ASSERT_EQ(map_set_(&other.base, "/a.php", &value, sizeof value), 0);

    orvo_set_cur_php_fname("/a.php(1) : eval()'d code", nullptr, 0);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &in_record);  // looked up by the normalised name
    orvo_set_cur_php_fname("/a.php", &other, 1);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &in_map);
    orvo_set_cur_php_fname("/b.php", nullptr, 0);
    EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr);
    // The lookup leaves the map record's lookup slot alone.
    EXPECT_EQ(r.rec().rules_whitelist.lookup, nullptr);
    EXPECT_EQ(other.lookup, nullptr);
    map_deinit_(&other.base);

    // Without a record or a map there is no entry.
    orvo::capture_use_record(nullptr, 0);
    orvo_set_cur_php_fname("/a.php", nullptr, 1);
    EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr);
    EXPECT_STREQ(orvo_get_cur_php_fname(), "/a.php");
}

TEST_F(CurFname, SameNameIsNotLookedUpAgainUnlessForced) {
    CaptureRecord r;
    int first = 0;
    int second = 0;
    r.whitelist("/a.php", &first);
    orvo_set_cur_php_fname("/a.php", nullptr, 0);
    ASSERT_EQ(orvo::cur_whitelist_entry(), &first);

    map_record other{};
    void* value = &second;
    ASSERT_EQ(map_set_(&other.base, "/a.php", &value, sizeof value), 0);
    orvo_set_cur_php_fname("/a.php", &other, 0);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &first);
    orvo_set_cur_php_fname("/a.php", &other, 1);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &second);
    map_deinit_(&other.base);
}

TEST_F(CurFname, ForgottenEntryIsLookedUpAfreshForTheSameName) {
    int old_entry = 0;
    int new_entry = 0;
    {
        CaptureRecord r;
        r.whitelist("/a.php", &old_entry);
        orvo_set_cur_php_fname("/a.php", nullptr, 0);
        ASSERT_EQ(orvo::cur_whitelist_entry(), &old_entry);
        // What the release of the loaded image does.
        orvo_capture_forget_current_file();
        EXPECT_EQ(orvo::cur_whitelist_entry(), nullptr);
        EXPECT_STREQ(orvo_get_cur_php_fname(), "/a.php");
    }
    CaptureRecord reloaded;
    reloaded.whitelist("/a.php", &new_entry);
    orvo_set_cur_php_fname("/a.php", nullptr, 0);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &new_entry);
    // From then on the same name is settled again.
    int other = 0;
    map_record m{};
    void* value = &other;
    ASSERT_EQ(map_set_(&m.base, "/a.php", &value, sizeof value), 0);
    orvo_set_cur_php_fname("/a.php", &m, 0);
    EXPECT_EQ(orvo::cur_whitelist_entry(), &new_entry);
    map_deinit_(&m.base);
}

TEST_F(CurFname, LongNamesAreCutTo4095Characters) {
    for (size_t len : {4095u, 4096u, 4097u, 10000u}) {
        const std::string name = "/" + std::string(len - 1, 'n');
        orvo_set_cur_php_fname(name.c_str(), nullptr, 1);
        const size_t kept = len < 4095 ? len : 4095;
        EXPECT_EQ(orvo::cur_php_fname_len(), kept) << len;
        EXPECT_EQ(std::string(orvo_get_cur_php_fname()), name.substr(0, kept)) << len;
        // A name longer than the buffer never equals the stored one, so
        // setting it again stores it again, still cut.
        orvo_set_cur_php_fname(name.c_str(), nullptr, 0);
        EXPECT_EQ(orvo::cur_php_fname_len(), kept) << len;
    }
    // A colon past the cut is never seen.
    const std::string late_colon = "/" + std::string(5000, 'c') + "(1) : x";
    orvo_set_cur_php_fname(late_colon.c_str(), nullptr, 1);
    EXPECT_EQ(orvo::cur_php_fname_len(), 4095u);
}

TEST_F(CurFname, ScriptDirectory) {
    const struct {
        const char* name;  // null: none set
        const char* no_slash;
        const char* dir;
    } cases[] = {
        {"/var/www/site/index.php", "/", "/var/www/site"},
        {"/x.php", "/", "/"},   // directly under the root: "/", not the working directory
        {"/x.php", "", "/"},
        {"/", "", "/"},
        {"x.php", "/", "/"},    // no slash at all
        {"x.php", "", ""},
        {"//x.php", "/", "/"},
        {"a/b.php", "/", "a"},
        {nullptr, "/", "/"},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        orvo_set_cur_php_fname(c.name, nullptr, 1);
        char out[ORVO_PATH_BUF_SIZE];
        memset(out, '#', sizeof out);
        EXPECT_STREQ(orvo::cur_php_dir(out, sizeof out, c.no_slash), c.dir) << (c.name ? c.name : "(none)");
    }
    // The output is cut to its size and terminated.
    orvo_set_cur_php_fname("/abcdef/g.php", nullptr, 1);
    char small[4];
    EXPECT_STREQ(orvo::cur_php_dir(small, sizeof small, "/"), "/ab");
}

TEST_F(CurFname, ScriptDirectoryResolvesRelativeParameters) {
    // A relative parameter of a script under "/" resolves under "/", never
    // under the worker's working directory.
    orvo_set_cur_php_fname("/x.php", nullptr, 1);
    char dir[ORVO_PATH_BUF_SIZE];
    char out[ORVO_PATH_BUF_SIZE];
    ASSERT_EQ(orvo_translate_to_real_path("tmp", orvo::cur_php_dir(dir, sizeof dir, "/"), out, sizeof out), 0);
    char expected[ORVO_PATH_BUF_SIZE];
    ASSERT_NE(realpath("/tmp", expected), nullptr);
    EXPECT_STREQ(out, expected);
}

TEST_F(CurFname, HostileNamesResolveWithinTheirBuffers) {
    std::string dots;
    for (int i = 0; i < 3000; ++i) dots += "/..";
    const std::string names[] = {
        dots + "/x.php",                                 // cut inside the run
        "/tmp" + dots.substr(0, 3000) + "/x.php",         // resolves to "/"
        std::string(4094, '/') + "x.php",
        "/tmp/" + std::string(4200, 'd') + "/x.php",      // directory longer than the cut
    };
    for (const auto& name : names) {
        orvo_set_cur_php_fname(name.c_str(), nullptr, 1);
        ASSERT_LE(orvo::cur_php_fname_len(), 4095u);
        char dir[ORVO_PATH_BUF_SIZE];
        orvo::cur_php_dir(dir, sizeof dir, "/");
        ASSERT_LT(strlen(dir), sizeof dir);
        for (const char* param : {"tmp", "../../tmp", "/tmp/../tmp"}) {
            char out[ORVO_PATH_BUF_SIZE];
            memset(out, '#', sizeof out);
            const int rc = orvo_translate_to_real_path(param, dir, out, sizeof out);
            ASSERT_NE(memchr(out, '\0', sizeof out), nullptr) << param;
            if (rc != 0) {
                EXPECT_EQ(out[0], '\0') << param;
            }
        }
    }
}

}  // namespace
