// A temporary directory for one test, removed with everything in it.
#ifndef ORVO_TESTS_TEMP_DIR_H
#define ORVO_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvo-test-XXXXXX";
        const char* made = mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "";
        if (!path_.empty()) live().insert(path_);
    }
    ~TempDir() {
        if (path_.empty()) return;
        live().erase(path_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(file(name), std::ios::binary);
        out << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

private:
    // Directories made by this process and not yet removed. A death test's
    // child ends through exit(), which runs no destructor, so the directories
    // it made itself are removed when it exits; those it inherited from its
    // parent belong to the parent and stay.
    struct Live {
        Live() : owner(getpid()) { std::atexit(remove_at_exit); }
        std::set<std::string> paths;
        pid_t owner;
    };
    static Live& registry() {
        static Live* l = new Live();  // outlives every static destructor
        return *l;
    }
    static std::set<std::string>& live() {
        Live& l = registry();
        if (l.owner != getpid()) {
            // A forked child: what the parent made is not ours to remove.
            l.paths.clear();
            l.owner = getpid();
        }
        return l.paths;
    }
    static void remove_at_exit() {
        for (const std::string& p : live()) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    }

    std::string path_;
};

#endif
