// Fuzz target of the rule evaluation chain. A fixed rules image is compiled
// once at start-up, in process, by the tool's own builder from the small
// rules source below, and loaded the way a worker loads it. Each input is
// one captured call and request start against it:
//
//   byte 0  row of the function id table (the function name)
//   byte 1  bits: 0 log flag, 1 group id 2 instead of 0, 2 wildcard fp
//           check, 3 force the script name, 4-7 minimum level
//   rest    fields separated by 0xff: script name, history, then up to 12
//           parameters (NUL bytes and any length allowed)
//
// The findings are the sanitizers' (no read outside a buffer, no undefined
// behaviour), and these promises of the chain, each an abort: the record's
// spare and padding words stay 0; `matched` is 0 or 1 and a match names a
// recognizer; the history changes at most in its first byte, and only by
// upper-casing.
#include <sys/stat.h>
#include <unistd.h>

#include <pcre.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check_result.h"
#include "func_id_table.h"
#include "fuzz_support.h"
#include "image_build.h"
#include "orvo.h"

namespace {

constexpr const char* kRulesYaml = R"yaml(preffix:
  - f: [fopen, file_get_contents, file_put_contents]
  - i: [include]
  - e: [exec, system]
  - n: [fsockopen, pfsockopen, stream_socket_client, socket_connect]
  - m: [mail]
fp_rules:
  - fp_rule:
      fp_id: 1
      filename: fp.php
      detection: "p\\|z"
  - fp_rule:
      fp_id: 2
      filename: empty.php
      detection: "A"
  - fp_rule:
      fp_id: 3
      filename: "***"
      detection: "w"
rules_group:
  - group:
      group_id: 1
      group_name: main
      enabled: yes
  - group:
      group_id: 2
      group_name: off
      enabled: no
rules:
  - rule:
      id: 101
      detection: "r:a"
      group_id: 1
      check_fp: 0
  - rule:
      id: 102
      detection: "s:bb|"
      group_id: 1
      action: BLOCK
  - rule:
      id: 103
      detection: "c:c"
      group_id: 2
  - rule:
      id: 401
      detection: "r:m"
      group_id: 1
      check_mail: 1
  - rule:
      id: 501
      detection: "r:n"
      group_id: 1
      funcname: fopen
      check_block_excl: yes
  - rule:
      id: 502
      detection: "r:b"
      group_id: 1
      check_block: yes
  - rule:
      id: 601
      detection: "r:p"
      group_id: 1
      check_fp_list: 2
  - rule:
      id: 801
      detection: "r:u"
      group_id: 1
      target: fpa_negative
  - rule:
      id: 802
      detection: "r:v"
      group_id: 1
      target: fpa_notblock_postitive_script_negative
  - rule:
      id: 803
      detection: "r:y"
      group_id: 1
      target: fpa_negative_only
  - rule:
      id: 901
      detection: "r:x"
      group_id: 1
      target: before_execution_negative
      script_ext: "r:\\.php$"
  - rule:
      id: 1001
      detection: "r:[iI]"
      group_id: 1
      check_buf: "r:eval\\("
      file_op_name: "s:/etc/"
      file_op_content: "r:<\\?php"
  - rule:
      id: 1004
      detection: "r:s"
      group_id: 1
      check_ext: ".php"
      script_ext: "s:.php"
  - rule:
      id: 1005
      detection: "r:[zZ]"
      group_id: 1
      funcname: "system, exec"
      danger_files: shells
  - rule:
      id: 120500
      detection: "r:g"
      group_id: 1
)yaml";

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "FINDING: %s\n", what);
    std::abort();
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) finding("cannot write a start-up file");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Compiles the source into "<scratch>/chain/.rules", loads it and the
// exclude list expression, with the scratch directory as the root.
bool set_up() {
    const std::string dir = fuzz_scratch_dir() + "/chain";
    ::mkdir(dir.c_str(), 0700);
    write_file(dir + "/rules.yaml", kRulesYaml);
    write_file(dir + "/exclude_files_list", "excluded.php\nblocked.dir\n");
    write_file(dir + "/suspicious_files_list.shells", "c99.php\n");
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(dir.c_str()) != 0) finding("cannot enter the source dir");
    build_image_file(kRulesImageSteps, ".rules", build_rules_image, nullptr);
    if (::chdir(cwd) != 0) finding("cannot leave the source dir");

    write_file(dir + "/.orvo-lock", "");
    const char* err = nullptr;
    int off = 0;
    pcre* code = pcre_compile("excluded-by-list", 0, &err, &off, nullptr);
    size_t size = 0;
    if (code == nullptr || pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0) finding("exclude pattern");
    write_file(dir + "/pd-combined-compiled", std::string(reinterpret_cast<const char*>(code), size));
    pcre_free(code);

    if (orvo_set_root_dir(dir.c_str()) != 0) finding("root dir");
    const std::string bin = dir + "/.rules";
    const orvo_load_options options{bin.c_str(), nullptr};
    if (orvo_make_global_copy(&options) != ORVO_LOAD_OK) finding("the built image does not load");
    orvo_load_exclude_list("/srv/site");
    orvo_counter_saver_set_active(1, 1);
    return true;
}

void check_result(const orvo_check_result& r) {
    if (r.spare != 0 || r.padding != 0) finding("spare or padding written");
    if (r.matched != 0 && r.matched != 1) finding("matched is not 0 or 1");
    if (r.matched == 1 && (r.recognizer_name == nullptr || r.recognizer == ORVO_RECOGNIZER_NONE))
        finding("a match without a recognizer");
    if (r.matched == 0 && (r.recognizer != ORVO_RECOGNIZER_NONE || r.rule_id != 0 || r.block != 0))
        finding("a miss with a rule");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size < 2) return 0;
    const uint32_t rows = orvo_func_id_table_used();
    const char* func = rows > 0 ? orvo_func_id_table[data[0] % rows].name : "exec";
    const uint8_t bits = data[1];
    const int32_t log = bits & 1;
    const int32_t group = (bits & 2) != 0 ? 2 : 0;
    const int32_t wildcard = (bits & 4) != 0 ? 1 : 0;
    const int32_t force = (bits & 8) != 0 ? 1 : 0;
    const int32_t level = bits >> 4;

    std::vector<std::string> fields(1);
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0xff) {
            fields.emplace_back();
        } else {
            fields.back().push_back(static_cast<char>(data[i]));
        }
    }
    const std::string script = fields[0];
    const std::string history = fields.size() > 1 ? fields[1] : std::string();

    orvo_set_cur_php_fname(script.c_str(), nullptr, force);
    orvo_free_func_params_new();
    for (size_t i = 2; i < fields.size() && i < 14; ++i) orvo_add_func_param_new(fields[i].data(), fields[i].size());

    std::vector<char> subject(history.begin(), history.end());
    subject.push_back('\0');
    orvo_check_result r;
    std::memset(&r, 0, sizeof r);
    orvo_check_chain(nullptr, &r, log, func, subject.data(), history.size(), level, group);
    check_result(r);
    if (std::memcmp(subject.data() + (history.empty() ? 0 : 1), history.data() + (history.empty() ? 0 : 1),
                    history.empty() ? 0 : history.size() - 1) != 0 ||
        subject[history.size()] != '\0')
        finding("the history changed beyond its first byte");
    if (!history.empty() && subject[0] != history[0] &&
        !(history[0] >= 'a' && history[0] <= 'z' && subject[0] == history[0] - 'a' + 'A'))
        finding("the first byte changed other than by upper-casing");
    (void)orvo_result_action(&r, 2);

    orvo_check_chain_rinit(&r, log, level, group, fields.size() > 2 ? fields[2].c_str() : script.c_str());
    check_result(r);
    (void)orvo_check_fp(subject.data(), history.size(), wildcard);
    (void)orvo_is_file_white_listed(static_cast<int32_t>(history.size()));
    (void)orvo_check_null_file_size(fields.size() > 2 ? fields[2].c_str() : nullptr);
    (void)orvo_precheck_params_for_inclusion_rinit(script.c_str());
    orvo_reset_script_rules();
    return 0;
}
