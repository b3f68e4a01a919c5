// The pattern database's default candidates lie under the root that
// orvo_set_root_dir moves, until orvo_pd_set_v2_database_paths replaces
// them. A program of its own: a replacement lasts for the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "make_pd/pd_writer.h"
#include "orvo.h"
#include "pattern_db/pattern_db_internal.h"
#include "temp_dir.h"

namespace {

// Builds minimal database files that differ only in their signature, puts them at the candidate
// paths with chosen modification times, and runs init after each change to see from the signature
// and path which file was loaded. The test is one ordered sequence: each init works on the files
// and path replacements left by the steps before it.
std::string pd_file(int32_t signature) {
    pd_writer::description d;
    d.signature = signature;
    d.functions.push_back({});
    d.functions.back().name = "f";
    std::string file, error;
    EXPECT_TRUE(pd_writer::build(d, &file, &error)) << error;
    return file;
}

void put(const TempDir& root, const std::string& rel, const std::string& bytes, time_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(root.file(rel)).parent_path());
    root.write(rel, bytes);
    // Set after the write, which would otherwise leave the current time; zero nanoseconds make
    // exact ties possible.
    const timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.file(rel).c_str(), t, 0), 0);
}

TEST(PdPaths, DefaultsUnderTheRootThenReplacedOneByOne) {
    TempDir root;
    ASSERT_EQ(orvo_set_root_dir(root.path().c_str()), 0);
    EXPECT_EQ(orvo_pd_database_init(), 0) << "no candidate yet";

    put(root, ".rules.v2", pd_file(2), 200);
    ASSERT_EQ(orvo_pd_database_init(), 1);
    EXPECT_EQ(orvo_get_current_db_sig(), 2);
    EXPECT_EQ(std::string(orvo_get_current_db_path()), root.file(".rules.v2"));

    // Both files now carry time 200, so only the tie rule can turn signature 2 into 1.
    put(root, "sigs/PA_RULES_VERSION/.rules.v2", pd_file(1), 200);
    ASSERT_EQ(orvo_pd_database_init(), 1);
    EXPECT_EQ(orvo_get_current_db_sig(), 1) << "A wins equal seconds";
    EXPECT_EQ(std::string(orvo_get_current_db_path()), root.file("sigs/PA_RULES_VERSION/.rules.v2"));

    // Replacing B alone keeps A at its default.
    TempDir other;
    const std::string b = other.file("mine.v2");
    put(other, "mine.v2", pd_file(3), 300);
    orvo_pd_set_v2_database_paths(nullptr, b.c_str());
    ASSERT_EQ(orvo_pd_database_init(), 1);
    EXPECT_EQ(orvo_get_current_db_sig(), 3) << "the replaced B is newer";
    const std::string a = other.file("missing.v2");
    // Nothing is ever written at this path, which leaves B as the one candidate. The null must
    // keep B's replacement: a return to its default would load signature 2 from the root.
    orvo_pd_set_v2_database_paths(a.c_str(), nullptr);
    ASSERT_EQ(orvo_pd_database_init(), 1);
    EXPECT_EQ(orvo_get_current_db_sig(), 3);
    EXPECT_EQ(std::string(orvo_get_current_db_path()), b);

    orvo_pd_database_deinit();
    EXPECT_EQ(orvo_get_current_db_sig(), 0);
    orvo_set_root_dir(nullptr);
}

}  // namespace
