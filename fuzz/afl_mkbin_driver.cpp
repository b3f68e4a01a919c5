// Driver of the whole-process fuzzer of mkbin (scripts/fuzz-process): runs
// the tool's own command path, instrumented, on one rule-source directory,
// as a rule maintainer runs make-storage there.
//
//   afl_mkbin_driver INPUT
//
// INPUT is a directory in the format of mkbin_input.h. It is laid out in a
// fresh temporary directory, and there the driver runs `make-storage mkbin`;
// once that has published ".rules", also `mkdump .rules .rulesdump` and
// `test .rulesdump`. Each command runs in a process of its own, a fork of
// the driver that calls the tool's command dispatcher and ends with its
// status, so mkbin forks its build child exactly as the tool does. The tool
// is linked in rather than executed: an executed tool would attach to the
// coverage map sized for the driver alone, and its coverage would not fit.
// Every process writes to the one map, the build child included.
//
// Exit status 0 (published) and 255 (a numbered failure) of mkbin are the
// tool's answers. These are findings, reported by abort() so that the
// fuzzer keeps the input:
//
//   - mkbin or one of the later commands ends by a signal, or mkbin with a
//     status other than 0 and 255;
//   - mkbin's build child ends by a signal ([0158]) or with a status other
//     than 255 ([0157]): the parent turns those into its own status 255;
//   - mkbin ends with 0 and no ".rules", or `mkdump` fails on the ".rules"
//     that it published;
//   - `test` fails on the dumpfile of a published image.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "mkbin_input.h"

namespace {

// The temporary directory of this run, removed on every way out.
std::string g_dir;

void remove_dir() {
    if (g_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    remove_dir();
    std::abort();
}

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "afl_mkbin_driver: %s: %s\n", what.c_str(), std::strerror(errno));
    remove_dir();
    std::exit(2);
}

struct Outcome {
    bool signalled;
    int code;  // exit status, or the signal number
    std::string out;
};

std::string describe(const char* command, const Outcome& o) {
    return std::string(command) + (o.signalled ? " ended by signal " : " exited with ") + std::to_string(o.code);
}

// Runs the tool's command in `dir`, in a child process; its standard
// output is kept, its standard error dropped.
Outcome run(const std::string& dir, const std::vector<std::string>& args) {
    const std::string out_path = dir + "/.driver.out";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) broken("fork");
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDWR);
        if (out < 0 || null < 0 || chdir(dir.c_str()) != 0) _exit(127);
        (void)dup2(null, 0);
        (void)dup2(out, 1);
        (void)dup2(null, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("make-storage"));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::exit(run_command(static_cast<int>(args.size() + 1), argv.data()));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) broken("waitpid");
    }
    Outcome o{};
    o.signalled = WIFSIGNALED(status);
    o.code = o.signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    std::ifstream in(out_path, std::ios::binary);
    o.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!o.signalled && o.code == 127) broken("cannot set up the command's process");
    return o;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void check(const std::string& dir) {
    const Outcome mkbin = run(dir, {"mkbin"});
    if (mkbin.signalled || (mkbin.code != 0 && mkbin.code != 255)) finding(describe("mkbin", mkbin));
    // The parent reports its build child on standard output.
    if (mkbin.out.find("[0158]") != std::string::npos) finding("mkbin's build child: " + mkbin.out);
    // A child that failed prints its own message and nothing more follows;
    // any other end of the child is a finding.
    if (mkbin.out.find("[0157]") != std::string::npos) finding("mkbin's build child: " + mkbin.out);
    if (mkbin.code != 0) return;

    if (!exists(dir + "/.rules")) finding("mkbin succeeded without .rules");
    const Outcome mkdump = run(dir, {"mkdump", ".rules", ".rulesdump"});
    if (mkdump.signalled || mkdump.code != 0) finding(describe("mkdump of a published image", mkdump));
    const Outcome test = run(dir, {"test", ".rulesdump"});
    if (test.signalled || test.code != 0) finding(describe("test of a published image", test));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s INPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) broken(std::string("cannot read ") + argv[1]);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/orvo-afl-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) broken("mkdtemp");
    g_dir = tmpl;
    const std::string& dir = g_dir;

    for (const auto& f : mkbin_input::parse(reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
        std::ofstream out(dir + "/" + f.name, std::ios::binary | std::ios::trunc);
        out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
        if (!out) broken("cannot write " + f.name);
    }

    check(dir);
    remove_dir();
    return 0;
}
