// Test helpers for ifcctl: run the tool in-process or as its executable.
//
// run_tool() calls ifcctl::run() with standard input, output and error on
// temporary files and returns the exit code and both texts. run_exe() runs
// the built executable (IFCCTL_EXE) in a child with the given standard input
// bytes and waits for it. Fake servers: scripted_server.h.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "file_bytes.h"
#include "ifcctl.h"

struct tool_result {
    int code;
    std::string out;
    std::string err;
};

// Runs `ifcctl ARGS...` in-process; `input` is its standard input.
inline tool_result run_tool(std::vector<std::string> args, std::string_view input = {},
                            bool colour = false) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // An empty view's data() may be null, which fwrite must not get.
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    args.insert(args.begin(), "ifcctl");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int code = ifcctl::run(static_cast<int>(args.size()), argv.data(),
                                 ifcctl::streams{in, out, err, colour});
    std::fclose(in);
    std::string out_text = read_stream(out);
    std::string err_text = read_stream(err);
    return {code, std::move(out_text), std::move(err_text)};
}

// Runs the built executable with `args`, feeding `input` through a pipe.
inline tool_result run_exe(const std::vector<std::string>& args, std::string_view input = {}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, "", "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<std::string> all{IFCCTL_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(IFCCTL_EXE, argv.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    // The tool reads its whole input before it connects, so the writes
    // cannot block for long; a vanished child must not kill the test. The
    // disposition is restored: children forked later must not inherit it.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t n = write(pipe_fds[1], input.data() + sent, input.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    close(pipe_fds[1]);
    signal(SIGPIPE, previous);
    int status = 0;
    waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, read_stream(out), read_stream(err)};
}
