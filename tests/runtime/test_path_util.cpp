// Path helpers: lexical normalisation, absolute and canonical paths, the
// root of the fixed paths, and the danger mark test against a real marks
// directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "helpers/helpers_internal.h"
#include "orvo.h"
#include "helpers/root_dir.h"
#include "temp_dir.h"

namespace {

// ---- temporary directory -----------------------------------------------------

// The shared temporary directory, named by its canonical path so that
// canonical results can be compared with it.
class CanonicalTempDir {
public:
    CanonicalTempDir() {
        char canonical[PATH_MAX];
        path_ = !dir_.path().empty() && realpath(dir_.path().c_str(), canonical) ? canonical : dir_.path();
    }
    const std::string& path() const { return path_; }

private:
    ::TempDir dir_;
    std::string path_;
};

void make_dir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void make_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs("<?php\n", f);
    fclose(f);
}

void make_link(const std::string& target, const std::string& link) {
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << " -> " << target;
}

// ---- lexical normalisation ---------------------------------------------------

TEST(ResolvePath, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"//a///b/", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a/b/.."},  // dots at the end stay as they are
        {"/a/b/.", "/a/b/."},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../c", "/c"},
        {"/a/b/../../../x", "/x"},  // no climbing above the root
        {"/../x", "/x"},
        {"a/../b", "/b"},  // a relative input loses its first component
        {"a/./b", "a/b"},
        {"./a", "./a"},
        {"a", "a"},
        {"", ""},
        {"/", "/"},
        {"///", "/"},
        {"/./", "/"},
        {"/a/./", "/a"},
        {"/a/../", "/"},  // emptied by "..", the trailing slash is the root
        {"/a//../b", "/b"},
        {"/a/.hidden", "/a/.hidden"},
        {"/a/..x/b", "/a/..x/b"},
        {"/a/.../b", "/a/.../b"},
    };
    for (const auto& c : cases) {
        char out[ORVO_PATH_BUF_SIZE];
        ASSERT_EQ(orvo_resolve_path(c.in, out), out) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(ResolvePath, ResultLimitedTo4095Characters) {
    char out[ORVO_PATH_BUF_SIZE];
    const std::string longest = "/" + std::string(4094, 'a');
    ASSERT_EQ(orvo_resolve_path(longest.c_str(), out), out);
    EXPECT_EQ(std::string(out), longest);

    EXPECT_EQ(orvo_resolve_path((longest + "b").c_str(), out), nullptr);

    // Dropped slashes do not count against the limit.
    const std::string slashes = "//" + std::string(4094, 'a') + "/";
    ASSERT_EQ(orvo_resolve_path(slashes.c_str(), out), out);
    EXPECT_EQ(std::string(out), longest);

    // The output buffer is the working space: a component too long for it
    // fails even if a later ".." would remove it again.
    const std::string climbing = "/" + std::string(5000, 'a') + "/../x";
    EXPECT_EQ(orvo_resolve_path(climbing.c_str(), out), nullptr);
}

// ---- absolute paths against a base -------------------------------------------

TEST(RealpathLocal, Table) {
    const struct {
        const char* path;
        const char* base;
        const char* out;
    } cases[] = {
        {"x.php", "/var/www/site/", "/var/www/site/x.php"},
        {"../x.php", "/var/www/site", "/var/www/x.php"},
        {"./lib//inc.php", "/var/www", "/var/www/lib/inc.php"},
        {"../../../../x", "/a", "/x"},
        {"/abs//p/./q", "/ignored", "/abs/p/q"},  // an absolute path ignores the base
        {"/abs/p", nullptr, "/abs/p"},
        {"x", "/", "/x"},
        {"x", "", "x"},  // an empty base adds no slash
        {"", "/b/", "/b"},
        {"a/", "//b//", "/b/a"},
    };
    for (const auto& c : cases) {
        char out[ORVO_PATH_BUF_SIZE];
        ASSERT_EQ(orvo_realpath_local(c.path, c.base, out, sizeof(out)), out) << c.path;
        EXPECT_STREQ(out, c.out) << c.path << " against " << (c.base ? c.base : "(null)");
    }
}

TEST(RealpathLocal, OutputIsCutToItsSize) {
    char out[16];
    memset(out, '#', sizeof(out));
    ASSERT_EQ(orvo_realpath_local("x.php", "/var/www", out, 5), out);
    EXPECT_STREQ(out, "/var");
    EXPECT_EQ(out[5], '#');

    ASSERT_EQ(orvo_realpath_local("/var/www", nullptr, out, 1), out);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(orvo_realpath_local("/var/www", nullptr, out, 0), nullptr);
    EXPECT_EQ(orvo_realpath_local(nullptr, "/var", out, sizeof(out)), nullptr);
}

TEST(RealpathLocal, Failures) {
    char out[ORVO_PATH_BUF_SIZE];
    // A relative path needs a base.
    EXPECT_EQ(orvo_realpath_local("x", nullptr, out, sizeof(out)), nullptr);
    // A base that cannot be normalised.
    const std::string long_base = "/" + std::string(4095, 'b');
    EXPECT_EQ(orvo_realpath_local("x", long_base.c_str(), out, sizeof(out)), nullptr);
    // Base, slash and path must fit in one path buffer.
    const std::string fits(4092, 'a'), too_long(4093, 'a');
    ASSERT_EQ(orvo_realpath_local(fits.c_str(), "/b", out, sizeof(out)), out);
    EXPECT_EQ(strlen(out), 4095u);
    EXPECT_EQ(orvo_realpath_local(too_long.c_str(), "/b", out, sizeof(out)), nullptr);
}

TEST(RealpathLocal, AbsolutePathTooLongToNormaliseIsUsedAsItIs) {
    const std::string path = "/" + std::string(5000, 'a');
    char out[100];
    ASSERT_EQ(orvo_realpath_local(path.c_str(), "/ignored", out, sizeof(out)), out);
    EXPECT_EQ(std::string(out), path.substr(0, 99));
}

// ---- canonical paths ---------------------------------------------------------

class TranslateToRealPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        root_ = tmp_.path();
        make_dir(root_ + "/real");
        make_file(root_ + "/real/file.php");
        make_link("real/file.php", root_ + "/link.php");
        make_link(root_ + "/real", root_ + "/dirlink");
    }
    CanonicalTempDir tmp_;
    std::string root_;
};

TEST_F(TranslateToRealPath, FollowsLinksAndDots) {
    const std::string expected = root_ + "/real/file.php";
    const struct {
        std::string path;
        std::string base;
    } cases[] = {
        {"link.php", root_},
        {"real/../real/./file.php", root_},
        {"dirlink/file.php", root_ + "/"},
        {"../file.php", root_ + "/real/nonexistent"},  // the base is lexical only
        {root_ + "/link.php", "/ignored"},
    };
    for (const auto& c : cases) {
        char out[ORVO_PATH_BUF_SIZE];
        ASSERT_EQ(orvo_translate_to_real_path(c.path.c_str(), c.base.c_str(), out, sizeof(out)), 0) << c.path;
        EXPECT_EQ(std::string(out), expected) << c.path;
    }
}

TEST_F(TranslateToRealPath, MissingFilesFail) {
    char out[ORVO_PATH_BUF_SIZE];
    EXPECT_EQ(orvo_translate_to_real_path("nothing.php", root_.c_str(), out, sizeof(out)), 1);
    EXPECT_EQ(orvo_translate_to_real_path("x", nullptr, out, sizeof(out)), 1);
    make_link("gone.php", root_ + "/dangling.php");
    EXPECT_EQ(orvo_translate_to_real_path("dangling.php", root_.c_str(), out, sizeof(out)), 1);
}

TEST_F(TranslateToRealPath, CanonicalPathMustFitTheOutput) {
    const std::string expected = root_ + "/real/file.php";
    std::string out(expected.size() + 1, '#');
    ASSERT_EQ(orvo_translate_to_real_path("link.php", root_.c_str(), out.data(), static_cast<int>(out.size())), 0);
    EXPECT_STREQ(out.c_str(), expected.c_str());

    // One byte short: refused, rather than a cut path naming another file.
    EXPECT_EQ(orvo_translate_to_real_path("link.php", root_.c_str(), out.data(), static_cast<int>(expected.size())),
              1);
}

TEST_F(TranslateToRealPath, FailuresLeaveATerminatedEmptyOutput) {
    make_link("gone.php", root_ + "/dangling2.php");
    const std::string too_long = root_ + "/" + std::string(ORVO_PATH_BUF_SIZE, 'a');
    const struct {
        std::string path;
        const char* base;
        size_t out_size;
    } cases[] = {
        {"nothing.php", root_.c_str(), ORVO_PATH_BUF_SIZE},
        {"x", nullptr, ORVO_PATH_BUF_SIZE},
        {"dangling2.php", root_.c_str(), ORVO_PATH_BUF_SIZE},
        {too_long, "/", ORVO_PATH_BUF_SIZE},
        {"link.php", root_.c_str(), 4},  // canonical path does not fit
    };
    for (const auto& c : cases) {
        std::string out(c.out_size, '#');
        EXPECT_EQ(orvo_translate_to_real_path(c.path.c_str(), c.base, out.data(), static_cast<int>(out.size())), 1)
            << c.path.substr(0, 40);
        EXPECT_EQ(out[0], '\0') << c.path.substr(0, 40);
    }
}

TEST_F(TranslateToRealPath, ShortOutputNeverResolvesACutPath) {
    // Cut to this size, root/real/file.php becomes root/real/, an existing
    // directory whose canonical path would fit: it must still fail.
    const std::string dir = root_ + "/real/";
    std::string out(dir.size() + 1, '#');
    EXPECT_EQ(orvo_translate_to_real_path("real/file.php", root_.c_str(), out.data(), static_cast<int>(out.size())),
              1);
}

// ---- root of the fixed paths -------------------------------------------------

class RootDir : public ::testing::Test {
protected:
    void TearDown() override { orvo_set_root_dir(nullptr); }
};

TEST_F(RootDir, DefaultMovedAndRestored) {
    EXPECT_STREQ(orvo_root_dir(), ORVO_DEFAULT_ROOT_DIR);
    EXPECT_STREQ(orvo_root_dir(), "/usr/share/orvo-php-opts/");

    ASSERT_EQ(orvo_set_root_dir("/tmp/demo"), 0);
    EXPECT_STREQ(orvo_root_dir(), "/tmp/demo/");
    ASSERT_EQ(orvo_set_root_dir("/tmp/demo2/"), 0);
    EXPECT_STREQ(orvo_root_dir(), "/tmp/demo2/");

    EXPECT_EQ(orvo_set_root_dir(""), -1);
    EXPECT_STREQ(orvo_root_dir(), "/tmp/demo2/");

    ASSERT_EQ(orvo_set_root_dir(nullptr), 0);
    EXPECT_STREQ(orvo_root_dir(), "/usr/share/orvo-php-opts/");
}

TEST_F(RootDir, LongRootsLeaveRoomForAName) {
    const std::string fits = "/" + std::string(4092, 'r');  // 4094 with its slash
    ASSERT_EQ(orvo_set_root_dir(fits.c_str()), 0);
    EXPECT_EQ(strlen(orvo_root_dir()), 4094u);

    const std::string too_long = "/" + std::string(4093, 'r');
    EXPECT_EQ(orvo_set_root_dir(too_long.c_str()), -1);
    EXPECT_EQ(std::string(orvo_root_dir()), fits + "/");
}

TEST_F(RootDir, PathsBuiltOnTheRoot) {
    ASSERT_EQ(orvo_set_root_dir("/srv/o"), 0);
    char out[16];
    ASSERT_EQ(orvo_root_path(".rules", out, sizeof(out)), out);
    EXPECT_STREQ(out, "/srv/o/.rules");
    ASSERT_EQ(orvo_root_path("", out, sizeof(out)), out);
    EXPECT_STREQ(out, "/srv/o/");

    ASSERT_EQ(orvo_root_path("12345678", out, 16), out);  // 15 characters
    EXPECT_EQ(orvo_root_path("123456789", out, 16), nullptr);
    EXPECT_STREQ(out, "");
}

// ---- danger marks ------------------------------------------------------------

// A web tree and a marks directory under a root moved into a temporary
// directory. Marks are files named by the digest of the marked path.
class DangerMarks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        ASSERT_EQ(orvo_set_root_dir(tmp_.path().c_str()), 0);
        const std::string root = orvo_root_dir();
        marks_ = root + "marks";
        site_ = root + "www/site";
        make_dir(marks_);
        make_dir(root + "www");
        make_dir(site_);
        make_dir(site_ + "/lib");
        make_file(script());
        for (const char* f : {"bad.php", "good.php", "lib/inc.php", "self_marked.php"}) make_file(site_ + "/" + f);
        make_file(root + "www/other.php");

        mark(site_ + "/bad.php");
        mark(site_ + "/lib/inc.php");
        mark(root + "www/other.php");
        mark(site_ + "/gone.php");  // marked but never created

        make_link("bad.php", site_ + "/rel_link");
        make_link(site_ + "/bad.php", site_ + "/abs_link");
        make_link("../bad.php", site_ + "/lib/up_link");
        make_link("lib/../lib/inc.php", site_ + "/dotted_link");
        make_link("good.php", site_ + "/good_link");
        make_link("gone.php", site_ + "/dangling");
        make_link("rel_link", site_ + "/chain");  // bad.php is two links away
        make_link("good.php", site_ + "/marked_link");
        mark(site_ + "/marked_link");
        // An absolute target is hashed as read, without normalisation.
        make_link(site_ + "/./bad.php", site_ + "/abs_dotted_link");

        fd_ = open(marks_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        orvo_set_root_dir(nullptr);
    }

    std::string script() const { return site_ + "/index.php"; }

    void mark(const std::string& path) {
        char name[ORVO_SHA256_HEX_LEN + 1];
        orvo_get_sha256(path.c_str(), name);
        ASSERT_EQ(strlen(name), 64u);
        make_file(marks_ + "/" + name);
    }

    CanonicalTempDir tmp_;
    std::string marks_, site_;
    int fd_ = -1;
};

TEST_F(DangerMarks, NamesAgainstTheScriptDirectory) {
    const struct {
        std::string name;
        int expected;
    } cases[] = {
        {"bad.php", 1},
        {"./bad.php", 1},
        {"lib//../bad.php", 1},
        {"nothing/../bad.php", 1},  // lexical: "nothing" need not exist
        {"lib/inc.php", 1},
        {"../other.php", 1},
        {site_ + "/bad.php", 1},
        {site_ + "//lib/./inc.php", 1},
        {"good.php", 0},
        {"missing.php", 0},
        {"BAD.PHP", 0},  // digests are case-sensitive
        {"gone.php", 1},  // the mark counts even when the file is gone
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo_check_if_file_marked_as_danger(c.name.c_str(), script().c_str(), fd_), c.expected) << c.name;
}

TEST_F(DangerMarks, LinksAreJudgedByTheirTarget) {
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"rel_link", 1},
        {"abs_link", 1},
        {"lib/up_link", 1},      // relative to the link's own directory
        {"dotted_link", 1},      // a relative target is normalised
        {"dangling", 1},         // the target's mark, whether or not it exists
        {"marked_link", 1},      // the link's own mark
        {"good_link", 0},
        {"chain", 0},            // one level of links only
        {"abs_dotted_link", 0},  // an absolute target is hashed as read
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvo_check_if_file_marked_as_danger(c.name, script().c_str(), fd_), c.expected) << c.name;
}

TEST_F(DangerMarks, ScriptDirectoryDecides) {
    const std::string root = orvo_root_dir();
    // The same name from a script one directory up names another file.
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("bad.php", (root + "www/index.php").c_str(), fd_), 0);
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("site/bad.php", (root + "www/index.php").c_str(), fd_), 1);
    // The request-start form passes the path as both file and script.
    const std::string bad = site_ + "/bad.php";
    EXPECT_EQ(orvo_check_if_file_marked_as_danger(bad.c_str(), bad.c_str(), fd_), 1);
    // A script path longer than a path buffer is cut, not overrun.
    const std::string long_script = site_ + "/" + std::string(5000, 's');
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("bad.php", long_script.c_str(), fd_), 1);
}

TEST_F(DangerMarks, MarkEntryItselfCounts) {
    // A mark is an entry; it is not followed even when it is a link.
    const std::string good = site_ + "/good.php";
    char name[ORVO_SHA256_HEX_LEN + 1];
    orvo_get_sha256(good.c_str(), name);
    make_link("no-such-target", marks_ + "/" + name);
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("good.php", script().c_str(), fd_), 1);
}

TEST_F(DangerMarks, NoDirectoryOrNoNames) {
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("bad.php", script().c_str(), -1), 0);
    EXPECT_EQ(orvo_check_if_file_marked_as_danger(nullptr, script().c_str(), fd_), 0);
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("bad.php", nullptr, fd_), 0);
    // A descriptor that is not the marks directory finds nothing.
    int site_fd = open(site_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(site_fd, 0);
    EXPECT_EQ(orvo_check_if_file_marked_as_danger("bad.php", script().c_str(), site_fd), 0);
    close(site_fd);
}

}  // namespace
