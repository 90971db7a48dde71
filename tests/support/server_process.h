// ServerProcess: the server executable run as a child process on port 9001.
//
// start() checks that nobody listens on port 9001 (a clear failure if
// somebody does), forks, and in the child changes into the given working
// directory, sends standard output and standard error where the options
// say, applies the requested limits and user, and execs the executable.
// By default it returns once the server accepts connections (a probe
// connection, which the server's console shows as "waiting... connected...
// "); with wait_for_accept off it returns at once, for tests of start-up
// itself. exit_status() waits for the server to end by itself; kill() ends
// it with SIGKILL and reaps it; the destructor does the same.
//
// Used by every test of the real executable. With TCP9001_LAB_EXE set in
// the environment, it runs that tcp9001-lab in place of tcp9001.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "file_bytes.h"
#include "ifc_client.h"
#include "other_user_scratch.h"
#include "settings_image.h"

#ifndef TCP9001_EXE
#error "TCP9001_EXE must name the server executable"
#endif

struct ServerProcessOptions {
    // RLIMIT_FSIZE in bytes for the server, or 0 for none.
    rlim_t file_size_limit = 0;
    // Run as user and group nobody (65534).
    bool as_nobody = false;
    // Standard output to this file ("": /dev/null).
    std::string stdout_path;
    // Standard error to this file ("": the test's own, where a sanitizer
    // report of the server then shows).
    std::string stderr_path;
    // Return from start() only once the server accepts a connection.
    bool wait_for_accept = true;
    // Fail at once when port 9001 is taken (off for tests of that case).
    bool require_free_port = true;
};

class ServerProcess {
public:
    static constexpr int kPort = 9001;
    static constexpr uid_t kNobody = other_user::kNobody;
    static constexpr const char* kPortTaken =
        "port 9001 is already in use by another process; stop it and run these tests again";

    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { kill(); }

    // A listener on port 9001 made as the server makes it (address reuse,
    // so connections in TIME_WAIT don't count), or -1 when the port is taken.
    static int take_port() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(kPort);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 5) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // True when a listener could be bound to port 9001 right now.
    static bool port_free() {
        const int fd = take_port();
        if (fd >= 0) close(fd);
        return fd >= 0;
    }

    // Starts the server in `dir`. Fails the test (and returns false) when the
    // port is taken or, when waiting, the server does not come up within
    // 10 seconds.
    bool start(const std::filesystem::path& dir, const ServerProcessOptions& options = {}) {
        kill();
        options_ = options;
        if (options.require_free_port && !port_free()) {
            ADD_FAILURE() << kPortTaken;
            return false;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return false;
        }
        if (pid_ == 0) exec_child(dir, options);
        if (!options.wait_for_accept) return true;

        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (!running()) {
                ADD_FAILURE() << "the server ended at start-up (" << describe(status_) << "); is port "
                              << kPort << " taken?";
                return false;
            }
            ifc::Connection probe;
            if (ifc::connect_to(probe, "127.0.0.1", kPort, 500) == ifc::Result::ok) {
                ifc::disconnect(probe);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the server does not accept connections on port " << kPort;
        kill();
        return false;
    }

    // True while the child runs; reaps it (and records its status) once ended.
    bool running() {
        if (pid_ <= 0) return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits up to `timeout_ms` for the server to end by itself; its exit
    // code, or -1 when it is still running or died of a signal.
    int exit_status(int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !running() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

    // SIGKILL and reap. Returns the wait status (of the death that came first
    // if the child had already ended by itself).
    int kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
    int status() const { return status_; }

    // Standard output and standard error as written so far (when the
    // options sent them to files).
    std::string out() const { return read_file(options_.stdout_path); }
    std::string err() const { return read_file(options_.stderr_path); }
    // Waits (up to `timeout_ms`) until standard output holds `text` or the
    // server has ended; returns standard output as it then is.
    std::string wait_for_out(std::string_view text, int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out().find(text) == std::string::npos && running() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return out();
    }

    // A readable account of a wait status, for failure messages.
    static std::string describe(int status) {
        if (WIFSIGNALED(status))
            return std::string("killed by signal ") + strsignal(WTERMSIG(status));
        if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
        return "status " + std::to_string(status);
    }

private:
    [[noreturn]] static void exec_child(const std::filesystem::path& dir,
                                        const ServerProcessOptions& options) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto redirect = [](const std::string& path, int target) {
            const int fd = path.empty() ? open("/dev/null", O_WRONLY)
                                        : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || dup2(fd, target) < 0) _exit(120);
            close(fd);
        };
        redirect(options.stdout_path, STDOUT_FILENO);
        if (!options.stderr_path.empty()) redirect(options.stderr_path, STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        close_range(3, ~0U, 0);
        if (chdir(dir.c_str()) != 0) _exit(121);
        // Default signal handling, whatever the test runner set up.
        for (int sig : {SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.as_nobody && !other_user::become_nobody()) _exit(122);
        if (options.file_size_limit > 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
        }
        // The same tests against tcp9001-lab, on the address tcp9001 binds.
        if (const char* lab = std::getenv("TCP9001_LAB_EXE"); lab != nullptr && *lab != '\0')
            execl(lab, "tcp9001-lab", "--listen", "0.0.0.0:9001", static_cast<char*>(nullptr));
        execl(TCP9001_EXE, "tcp9001", static_cast<char*>(nullptr));
        _exit(124);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    ServerProcessOptions options_;
};
