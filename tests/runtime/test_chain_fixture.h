// A rules image made by the built make-storage from a small rules source
// written here, loaded the way a worker loads it, and the state of one call
// (script, whitelist, parameters, history) set up around it, for the tests
// of the rule evaluation chain.
#ifndef ORVO_TESTS_CHAIN_FIXTURE_H
#define ORVO_TESTS_CHAIN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "counters/counters_internal.h"
#include "chain/chain_internal.h"
#include "check_result.h"
#include "map.h"
#include "orvo.h"
#include "script_rules/script_rules_internal.h"
#include "compiled_pattern.h"
#include "current_script.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "whitelist_writer.h"

// Each rule's detection starts with its own letter, so a history's newest
// letter picks the rule a case is about.
inline constexpr const char* kChainRulesYaml = R"yaml(preffix:
  - f: [fopen, file_get_contents, file_put_contents]
  - i: [include]
  - e: [exec, system]
  - n: [fsockopen, pfsockopen, stream_socket_client, socket_connect]
  - m: [mail]

fp_rules:
  - fp_rule:
      fp_id: 1
      filename: fp-script.php
      detection: "p\\|z"
  - fp_rule:
      fp_id: 2
      filename: empty-fp.php
      detection: "A"
  - fp_rule:
      fp_id: 3
      filename: "***"
      detection: "w"
  - fp_rule:
      fp_id: 4
      filename: own-fp.php
      detection: "q\\|q"
  - fp_rule:
      fp_id: 5
      filename: slot-only.php

rules_group:
  - group:
      group_id: 1
      group_name: main
      enabled: yes
  - group:
      group_id: 2
      group_name: off
      enabled: no
  - group:
      group_id: 4
      group_name: own fp lists
      enabled: no

rules:
  - rule:
      id: 101
      description: plain regex hit
      detection: "r:a"
      group_id: 1
      level: 1
      action: LOG
      check_fp: 0
  - rule:
      id: 102
      description: text detection
      detection: "s:bb|"
      group_id: 1
      action: BLOCK
      check_fp: 0
  - rule:
      id: 103
      detection: "c:c"
      group_id: 1
      action: KILL
      check_fp: 0
  - rule:
      id: 80500
      detection: "r:d"
      group_id: 1
      action: LOG
      check_fp: 0
  - rule:
      id: 120500
      detection: "r:g"
      group_id: 1
      action: BLOCK
      check_fp: 0
  - rule:
      id: 127510
      detection: "r:h"
      group_id: 1
      action: BLOCK
      check_fp: 0
  - rule:
      id: 201
      detection: "r:k"
      group_id: 2
      action: BLOCK
      check_fp: 0
  - rule:
      id: 301
      detection: "r:l"
      group_id: 1
      level: 5
      check_fp: 0
  - rule:
      id: 401
      detection: "r:m"
      group_id: 1
      check_mail: 1
      action: BLOCK
  - rule:
      id: 501
      detection: "r:n"
      group_id: 1
      funcname: fopen
      check_block_excl: yes
      check_ext: ".never"
      check_buf: "s:never"
      action: LOG
  - rule:
      id: 502
      detection: "r:N"
      group_id: 1
      funcname: fopen
      check_block_excl: yes
      action: NO_ACTION
  - rule:
      id: 503
      detection: "r:b"
      group_id: 1
      check_block: yes
      action: BLOCK
  - rule:
      id: 504
      detection: "r:H"
      group_id: 1
      funcname: fopen
      check_block_excl: yes
      danger_files: shells
      action: LOG
  - rule:
      id: 601
      detection: "r:p"
      group_id: 1
      action: LOG
  - rule:
      id: 602
      detection: "r:(q|r|)"
      group_id: 4
      check_fp_list: 2
      action: LOG
  - rule:
      id: 603
      detection: "r:q"
      group_id: 1
      check_fp_list: 4
      action: LOG
  - rule:
      id: 701
      detection: "r:t"
      group_id: 1
      check_fp: 0
  - rule:
      id: 801
      detection: "r:u"
      group_id: 1
      target: fpa_negative
      check_fp: 0
  - rule:
      id: 802
      detection: "r:v"
      group_id: 1
      target: fpa_notblock_postitive_script_negative
      check_fp: 0
  - rule:
      id: 803
      detection: "r:y"
      group_id: 1
      target: fpa_negative_only
      check_fp: 0
  - rule:
      id: 901
      detection: "r:x"
      group_id: 1
      level: 2
      target: before_execution_negative
      check_fp: 0
  - rule:
      id: 902
      detection: "r:x"
      group_id: 1
      level: 2
      target: before_execution_negative
      script_ext: "s:.inc"
      action: BLOCK
      check_fp: 0
  - rule:
      id: 804
      detection: "r:Y"
      group_id: 1
      target: "fpa_negative_only, before_execution_negative"
      check_fp: 0
  - rule:
      id: 1001
      detection: "r:i"
      group_id: 1
      check_buf: "s:SELECT"
      check_fp: 0
  - rule:
      id: 1002
      detection: "r:j"
      group_id: 1
      check_buf: "r:eval\\("
      target: fpa_negative
      check_fp: 0
  - rule:
      id: 1003
      detection: "r:o"
      group_id: 1
      file_op_name: "s:/etc/"
      file_op_content: "r:<\\?php"
      check_fp: 0
  - rule:
      id: 1004
      detection: "r:s"
      group_id: 1
      check_ext: ".php"
      check_fp: 0
  - rule:
      id: 1005
      detection: "r:z"
      group_id: 1
      funcname: "system, exec"
      check_fp: 0
  - rule:
      id: 1006
      detection: "r:f"
      group_id: 1
      danger_files: shells
  - rule:
      id: 1007
      detection: "r:e"
      group_id: 1
      script_ext: "r:\\.inc$"
      check_fp: 0
)yaml";

// Per-script rules: one for a script, one for every script.
inline constexpr const char* kChainScriptRulesYaml = R"(rules:
  - rule:
      id: 5001
      detection: "r:E"
      script: /srv/site/custom.php
      check_fp: 0
  - rule:
      id: 5002
      detection: "r:[EF]"
      script: "*"
      check_fp: 0
)";

// The image, the script rules and the root directory, made once per
// program and used until it ends.
class ChainWorld {
public:
    static ChainWorld& get() {
        static ChainWorld* world = new ChainWorld();
        return *world;
    }
    const std::string& root() const { return root_.path(); }
    std::string binfile() const { return src_.file(".rules"); }
    // An existing directory of scripts, whose "excluded-by-list/a.txt" the
    // exclude list expression matches once resolved.
    std::string site() const { return root_.file("site"); }
    bool ok = false;

private:
    ChainWorld() {
        src_.write("rules.yaml", kChainRulesYaml);
        src_.write("exclude_files_list", "excluded.php\nblocked.dir\n/etc/ld.so.conf\n");
        src_.write("suspicious_files_list.shells", "c99.php\n");
        // The fp rule of slot-only.php has no detection on purpose (a slot
        // without records): the readers' own reading, which the tool keeps
        // behind the lenient switch.
        const ToolResult r =
            run_tool(MAKE_STORAGE_BIN, "make-storage", {"mkbin"}, src_.path(), {"ORVO_LENIENT_SOURCES=1"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        root_.write(".orvo-lock", "");
        const std::string sdir = root_.file("phpquillon.compiled.rules");
        std::filesystem::create_directories(sdir);
        std::ofstream(sdir + "/script_rules.yaml") << kChainScriptRulesYaml;
        const ToolResult s = run_tool(MAKE_STORAGE_BIN, "make-storage", {"mksbins", "script_rules.yaml"}, sdir);
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        // A directory that exists, so that parameters resolve into it.
        std::filesystem::create_directories(root_.file("site/excluded-by-list"));
        root_.write("site/excluded-by-list/a.txt", "x");
        write_exclude_expression("^/tmp/orvo-test-[^/]+/site/excluded-by-list/");
        ok = r.status == 0 && s.status == 0;
    }
    // The exclude list file: one compiled pattern in this host's order.
    void write_exclude_expression(const char* pattern) {
        root_.write("pd-combined-compiled", compiled_pattern(pattern));
    }
    TempDir src_;
    TempDir root_;
};

// Loads the image (and the script rules and the exclude list) for a test;
// releases everything after it.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ChainWorld::get().ok);
        ASSERT_EQ(orvo_set_root_dir(ChainWorld::get().root().c_str()), 0);
        const std::string bin = ChainWorld::get().binfile();
        const orvo_load_options options{bin.c_str(), nullptr};
        ASSERT_EQ(orvo_make_global_copy(&options), ORVO_LOAD_OK);
        orvo_load_script_rules();
        orvo_set_exclude_list_opt(1);
        orvo_load_exclude_list("/srv/site");
        std::memset(&wl_, 0, sizeof wl_);
        orvo_reset_cur_php_fname();
        orvo_free_func_params_new();
        orvo_queue_buffer_init(0);
        orvo_reset_logger_rce();
    }
    void TearDown() override {
        orvo_free_rules_whitelist(&wl_);
        orvo_reset_logger_rce();
        orvo_free_global_copy();
        orvo_set_root_dir(nullptr);
    }

    // Reads a whitelist file made of the bytes into the test's map.
    void use_whitelist(const std::string& bytes) {
        orvo_free_rules_whitelist(&wl_);
        wl_file_.write("wl", bytes);
        orvo_read_whitelist_from_file(&wl_, wl_file_.file("wl").c_str());
    }
    // Sets the current script (empty: none), checked against the test's
    // whitelist.
    void set_script(const std::string& name) { set_current_script(&script_, name, &wl_); }
    static void set_params(const std::vector<std::string>& params) {
        orvo_free_func_params_new();
        for (const std::string& p : params) orvo_add_func_param_new(p.data(), p.size());
    }

    map_record wl_{};
    TempDir wl_file_;
    std::string script_;
};

#endif
