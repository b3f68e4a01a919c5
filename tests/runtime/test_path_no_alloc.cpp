// Canonical paths without heap memory: the exclusion and inclusion tests
// resolve every long parameter of a hooked call, and the C library's
// realpath takes heap memory for any path over 1 KiB. orvo_canonical_path
// must answer exactly what realpath answers (same success, same text) on a
// tree of links, dots, missing and too long names, and allocate nothing.
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/helpers_internal.h"
#include "orvo.h"
#include "temp_dir.h"

#include "alloc_counter.h"

namespace {

class CanonicalPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        char real[PATH_MAX];
        ASSERT_NE(realpath(tmp_.path().c_str(), real), nullptr);
        root_ = real;
        dir("d");
        dir("d/sub");
        file("d/file.php");
        file("d/sub/deep.php");
        link(root_ + "/d", "abs");           // absolute link to a directory
        link("d/file.php", "rel");           // relative link to a file
        link("../d/sub", "d/up");            // relative link climbing out
        link("rel", "chain");                // link to a link
        link("loop_b", "loop_a");            // a loop
        link("loop_a", "loop_b");
        link("missing", "dangling");
        link("/", "d/root");                 // a link to the root
        link("sub/..", "d/dotdot");          // the target's ".." is resolved after the link
        // A chain of exactly 40 links resolves, one of 41 is a loop to
        // realpath.
        file("end");
        for (int i = 0; i <= 40; ++i) link(i == 0 ? "end" : "c" + std::to_string(i - 1), "c" + std::to_string(i));
        // Directories whose names add up to long paths, over 1 KiB and up
        // to the limit of a path buffer.
        std::string deep = "";
        for (int i = 0; i < 15; ++i) {
            deep += (deep.empty() ? "" : "/") + std::string(250, static_cast<char>('a' + i));
            dir(deep);
            if (i == 4) long1k_ = deep;
        }
        long_ = deep;
        file(long1k_ + "/f.php");
        link(root_ + "/" + long1k_, "longlink");  // a long absolute target
        link(long1k_, "d/longrel");              // a long relative one (relative to d: missing)
        link("../" + long1k_, "d/longrel2");
    }

    void dir(const std::string& rel) { ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0755), 0) << rel; }
    void file(const std::string& rel) { tmp_.write(rel, "x"); }
    void link(const std::string& target, const std::string& rel) {
        ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0) << rel;
    }

    // Both answers for one name: success and text must agree.
    void expect_as_realpath(const std::string& name) {
        char want[PATH_MAX];
        errno = 0;
        const bool want_ok = realpath(name.c_str(), want) != nullptr;
        char got[ORVO_PATH_BUF_SIZE];
        const bool got_ok = orvo_canonical_path(name.c_str(), got) == 0;
        ASSERT_EQ(got_ok, want_ok) << name.substr(0, 300) << " (" << name.size() << " chars)";
        if (want_ok) {
            EXPECT_EQ(std::string(got), std::string(want)) << name.substr(0, 300);
        }
    }

    TempDir tmp_;
    std::string root_;
    std::string long1k_;
    std::string long_;
};

TEST_F(CanonicalPath, AnswersAsRealpath) {
    const std::string r = root_;
    const std::vector<std::string> names = {
        "/", "//", "/.", "/..", "/../..", r, r + "/", r + "//d//file.php", r + "/./d/./file.php",
        r + "/d/sub/../file.php", r + "/d/../../" + r.substr(1) + "/d", r + "/abs/file.php", r + "/abs/sub/../file.php",
        r + "/rel", r + "/rel/", r + "/rel/.", r + "/rel/..", r + "/rel/x", r + "/d/file.php/", r + "/d/file.php/.",
        r + "/d/file.php/..", r + "/d/file.php/x", r + "/d/up/deep.php", r + "/d/up/..", r + "/chain", r + "/loop_a",
        r + "/loop_a/x", r + "/dangling", r + "/dangling/", r + "/nothing", r + "/nothing/..", r + "/nothing/.",
        r + "/d/root", r + "/d/root" + r + "/rel", r + "/d/dotdot/file.php", r + "/c39", r + "/c40", r + "/c40/",
        r + "/d/sub/", r + "/d/sub/.", r + "/d/sub/./..", r + "/abs/", r + "/abs",
        // Long: over the C library's 1 KiB, near and over a path buffer.
        r + "/" + long1k_ + "/f.php", r + "/" + long1k_ + "/../" + long1k_.substr(0, 250) + "/f.php", r + "/" + long_,
        r + "/" + long_ + "/", r + "/" + long_ + "/x", r + "/" + long_ + "/" + std::string(200, 'z'),
        r + "/" + long_ + "/../../" + std::string(250, 'n'), r + "/longlink/f.php", r + "/longlink/../",
        r + "/d/longrel", r + "/d/longrel2/f.php", r + "/d/longrel2/f.php/",
        "/" + std::string(4094, 'x'), "/" + std::string(4095, 'x'), "/" + std::string(5000, '/') + "tmp",
        r + "/" + std::string(300, '/') + "d/file.php", ""};
    for (const std::string& name : names) expect_as_realpath(name);
}

TEST_F(CanonicalPath, RelativeNamesStartAtTheWorkingDirectory) {
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir((root_ + "/d").c_str()), 0);
    for (const char* name : {".", "..", "file.php", "./sub/../file.php", "up/deep.php", "../rel", "missing", "root",
                             "file.php/", "longrel2/f.php"})
        expect_as_realpath(name);
    ASSERT_EQ(chdir("/"), 0);
    for (const char* name : {".", "..", "tmp", "./"}) expect_as_realpath(name);
    ASSERT_EQ(chdir(old), 0);
}

// What the chain does with every long parameter: make it absolute against
// the script's directory and resolve it, found or not.
TEST_F(CanonicalPath, TranslationAllocatesNothing) {
    const std::vector<std::string> paths = {
        long1k_ + "/f.php",                       // exists, over 1 KiB
        long_ + "/missing.php",                    // missing, near a buffer
        std::string(1023, 'A'),                    // what a hooked call may pass
        std::string(1023, '/'),                    // the script's directory itself
        "longlink/f.php",                          // through a long link
        "d/up/deep.php",
    };
    char out[ORVO_PATH_BUF_SIZE];
    ASSERT_TRUE(orvo_alloc_counter_sees_malloc());

    int found = 0;
    g_allocs = 0;
    g_alloc_bytes = 0;
    g_counting = true;
    for (int round = 0; round < 3; ++round)
        for (const std::string& p : paths) found += orvo_translate_to_real_path(p.c_str(), root_.c_str(), out, sizeof out) == 0;
    g_counting = false;
    EXPECT_EQ(g_allocs, 0) << g_alloc_bytes << " bytes";
    EXPECT_EQ(found, 3 * 4);  // f.php, the directory, the longlink and deep.php
}

}  // namespace
