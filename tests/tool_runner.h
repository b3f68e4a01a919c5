// Runs the built make-storage in a directory and collects what it said.
#ifndef ORVO_TESTS_TOOL_RUNNER_H
#define ORVO_TESTS_TOOL_RUNNER_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// argv0 is what the tool sees as its program name; env entries are added
// to the inherited environment as NAME=VALUE.
inline ToolResult run_tool(const std::string& binary, const std::string& argv0, const std::vector<std::string>& args,
                           const std::string& cwd, const std::vector<std::string>& env = {}) {
    ToolResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (chdir(cwd.c_str()) != 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(argv0.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Read both streams as they come, so neither pipe can fill and block.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The environment entry that keeps the readers' own reading of rule
// sources: mistakes that the tool refuses become warnings. For tests of
// what the builders and the image test make of such sources.
inline const std::string kLenientSources = "ORVO_LENIENT_SOURCES=1";

// The tool's standard error without the source check's warnings.
inline std::string without_warnings(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        const bool warning = line.size() > 7 && line[0] == '[' && line[5] == ']' &&
                             line.find(": warning: ") != std::string::npos;
        if (!warning) out += line;
        at = end;
    }
    return out;
}

#endif
