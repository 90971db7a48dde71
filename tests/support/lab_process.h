// LabProcess: the tcp9001-lab executable run as a child process.
//
// start() execs the lab with the given arguments (a `--listen` with port 0
// among them, so that labs never collide), its standard output and standard
// error in files of a private console folder, and returns once the lab has
// announced "tcp9001-lab: listening on ADDR:PORT" on standard error; port()
// is the port it announced. stop() asks it to end with SIGTERM and returns
// its wait status; the destructor kills it with SIGKILL. The child dies with
// the test process, too.
//
// spawn_lab() and announced_port() are the two steps, for a harness that
// keeps its own files (LoopServer runs the wire tests against the lab).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "ifc_client.h"

inline constexpr std::string_view LAB_ANNOUNCEMENT = "tcp9001-lab: listening on ";

// Forks and execs `args` (args[0] is the executable) with standard output
// and standard error written to the two files. Returns the child's pid.
inline pid_t spawn_lab(const std::vector<std::string>& args, const std::filesystem::path& out,
                       const std::filesystem::path& err) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0 || err_fd < 0) _exit(126);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Waits up to five seconds for the announcement in `err` and returns the
// port it names; 0 (with a test failure) when it does not come.
inline int announced_port(pid_t pid, const std::filesystem::path& err) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = read_file(err);
        const std::size_t at = text.find(LAB_ANNOUNCEMENT);
        const std::size_t end = text.find('\n', at);
        if (at != std::string::npos && end != std::string::npos) {
            const std::string line = text.substr(at, end - at);
            return std::atoi(line.substr(line.rfind(':') + 1).c_str());
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "tcp9001-lab did not announce its port; standard error: " << read_file(err);
    return 0;
}

// The class runs the executable that TCP9001_LAB_EXE names.
#ifdef TCP9001_LAB_EXE
class LabProcess {
public:
    LabProcess() = default;
    LabProcess(const LabProcess&) = delete;
    LabProcess& operator=(const LabProcess&) = delete;
    ~LabProcess() { kill(); }

    // Starts the lab with `args` (after the executable's name). Returns
    // false, with a test failure, when it does not come up.
    bool start(const std::vector<std::string>& args) {
        kill();
        char pattern[] = "/tmp/tcp9001-lab-console-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        console_ = pattern;
        std::vector<std::string> argv{TCP9001_LAB_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn_lab(argv, console_ / "stdout", console_ / "stderr");
        port_ = announced_port(pid_, console_ / "stderr");
        return port_ > 0;
    }

    // SIGTERM, then the wait status (-1 when it did not end in 5 seconds).
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = -1;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!console_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(console_, ignored);
            console_.clear();
        }
    }

    int port() const { return port_; }
    std::string out() const { return read_file(console_ / "stdout"); }
    std::string err() const { return read_file(console_ / "stderr"); }

    ifc::Connection connect(int timeout_ms = 5000) const {
        ifc::Connection c;
        EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", port_, timeout_ms), ifc::Result::ok)
            << "connect to the lab on port " << port_;
        return c;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path console_;
};
#endif
