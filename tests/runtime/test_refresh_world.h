// Two rule sets that answer the same calls differently, compiled once by
// the built make-storage, and calls to judge with them: the world of the
// refresh and republishing tests. A verdict is what a worker acts on (the
// matched flag, the rule id and the block decision); the expected
// verdicts of each set come from that set loaded alone.
#ifndef ORVO_TESTS_REFRESH_WORLD_H
#define ORVO_TESTS_REFRESH_WORLD_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "check_result.h"
#include "orvo.h"
#include "temp_dir.h"
#include "tool_runner.h"

// Both sets hook the same functions and test the same histories; what
// they block, log or let through differs, and so do their signs.
inline std::string refresh_rules_yaml(int set) {
    const bool one = set == 1;
    std::string y =
        "preffix:\n  - e: [system, exec]\n  - f: [fopen, file_get_contents]\n  - i: [include]\n"
        "  - o: [base64_decode]\n";
    y += one ? "signs: 0x1111\n" : "signs: 0x2222\n";
    y += "rules_group:\n  - group:\n      group_id: 1\n      group_name: main\n      enabled: yes\nrules:\n";
    auto rule = [&y](int id, const char* detection, const char* check_buf, const char* action) {
        y += "  - rule:\n      id: " + std::to_string(id) + "\n      detection: \"" + detection + "\"\n";
        if (check_buf != nullptr) y += std::string("      check_buf: \"") + check_buf + "\"\n";
        y += std::string("      group_id: 1\n      action: ") + action + "\n      check_fp: 0\n";
    };
    if (one) {
        rule(11, "r:e\\\\|o\\\\|", nullptr, "BLOCK");
        rule(12, "r:e\\\\|", "s:rm -rf", "BLOCK");
        rule(13, "r:f\\\\|", "s:/etc/passwd", "LOG");
        rule(14, "r:(o\\\\|){2}", nullptr, "LOG");
    } else {
        rule(21, "r:e\\\\|", "s:wget", "BLOCK");
        rule(22, "r:f\\\\|", "s:/etc/", "BLOCK");
        rule(23, "r:f\\\\|e\\\\|", nullptr, "LOG");
        rule(24, "r:o\\\\|f\\\\|", nullptr, "KILL");
    }
    return y;
}

struct RefreshCall {
    std::string func;                 // the hooked function
    std::string letters;              // the history, oldest first
    std::vector<std::string> params;  // its parameters
};

struct Verdict {
    int32_t matched = 0, rule_id = 0, block = 0;
    bool operator==(const Verdict& o) const {
        return matched == o.matched && rule_id == o.rule_id && block == o.block;
    }
};

inline char letter_of(const std::string& func) {
    if (func == "system" || func == "exec") return 'e';
    if (func == "base64_decode") return 'o';
    return 'f';
}

// Calls of every kind the two sets tell apart, and plenty that neither
// matches.
inline std::vector<RefreshCall> refresh_calls(unsigned seed, int count) {
    static const char* const funcs[] = {"system", "exec", "fopen", "file_get_contents", "base64_decode"};
    static const char* const params[] = {"rm -rf /tmp/x", "wget http://x/y", "/etc/passwd", "/etc/hosts",
                                         "hello", "",           "ls -l"};
    std::mt19937 rng(seed);
    std::vector<RefreshCall> calls;
    for (int i = 0; i < count; ++i) {
        RefreshCall c;
        c.func = funcs[rng() % 5];
        const int earlier = static_cast<int>(rng() % 4);
        for (int k = 0; k < earlier; ++k) c.letters += letter_of(funcs[rng() % 5]);
        c.letters += letter_of(c.func);
        const int n = static_cast<int>(rng() % 3);
        for (int k = 0; k < n; ++k) c.params.push_back(params[rng() % 7]);
        calls.push_back(c);
    }
    return calls;
}

// Judges one call as the module does: script, parameters and history set
// first, then the chain.
inline Verdict judge(const RefreshCall& c) {
    static const char script[] = "/srv/www/index.php";
    orvo_set_cur_php_fname(script, nullptr, 1);
    orvo_free_func_params_new();
    for (const std::string& p : c.params) orvo_add_func_param_new(p.data(), p.size());
    orvo_queue_buffer_init(0);
    for (char l : c.letters) orvo_queue_buffer_add(l);
    orvo_check_result r;
    std::memset(&r, 0, sizeof r);
    orvo_check_chain(nullptr, &r, 0, c.func.c_str(), orvo_queue_buffer_string(), orvo_queue_buffer_string_len(), 0,
                     0);
    return Verdict{r.matched, r.rule_id, r.block};
}

inline std::string refresh_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The two sets' binfiles and tool-made dumpfiles, and their verdicts for
// the calls.
class RefreshWorld {
public:
    static RefreshWorld& get() {
        static RefreshWorld* world = new RefreshWorld();  // used until the process ends
        return *world;
    }
    std::string binfile(int set) const { return dir_.file("set" + std::to_string(set) + "/.rules"); }
    std::string dumpfile(int set) const { return dir_.file("set" + std::to_string(set) + "/.rulesdump"); }
    const std::vector<RefreshCall>& calls() const { return calls_; }
    const std::vector<Verdict>& expected(int set) const { return set == 1 ? expected1_ : expected2_; }
    bool ok = false;

    // The verdicts of the rules in use for every call.
    static std::vector<Verdict> verdicts(const std::vector<RefreshCall>& calls) {
        std::vector<Verdict> out;
        for (const RefreshCall& c : calls) out.push_back(judge(c));
        return out;
    }

private:
    RefreshWorld() : calls_(refresh_calls(7, 200)) {
        ok = make(1) && make(2);
        if (!ok) return;
        TempDir lock;
        lock.write(".orvo-lock", "");
        orvo_set_root_dir(lock.path().c_str());
        for (int set = 1; set <= 2; ++set) {
            const std::string bin = binfile(set);
            const orvo_load_options options{bin.c_str(), nullptr};
            ok = ok && orvo_make_global_copy(&options) == ORVO_LOAD_OK;
            (set == 1 ? expected1_ : expected2_) = verdicts(calls_);
            orvo_free_global_copy();
        }
        orvo_set_root_dir(nullptr);
        int differ = 0;
        for (size_t i = 0; i < calls_.size(); ++i) differ += expected1_[i] == expected2_[i] ? 0 : 1;
        // Most calls must tell the sets apart, or a test could not see
        // which set answered.
        EXPECT_GT(differ, static_cast<int>(calls_.size() / 4));
        ok = ok && differ > static_cast<int>(calls_.size() / 4);
    }
    bool make(int set) {
        const std::string dir = dir_.file("set" + std::to_string(set));
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/rules.yaml") << refresh_rules_yaml(set);
        const ToolResult r = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const ToolResult d = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkdump", ".rules", ".rulesdump"}, dir);
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        return r.status == 0 && d.status == 0;
    }

    TempDir dir_;
    std::vector<RefreshCall> calls_;
    std::vector<Verdict> expected1_, expected2_;
};

#endif
