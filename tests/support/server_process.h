// ServerProcess: a server executable (tcp9001, tcp9001-lab) run as a child
// process, for every test that starts one.
//
// The caller names the executable and its options: start({path, options...},
// how). The child changes into the working directory given (if any), sends
// standard output and standard error to the files given or else to files in
// a console folder of its own, applies the requested limits and user, and
// execs. start() returns once the server is ready, as the options say: it
// has announced itself (tcp9001-lab: its --ready-file, which start() adds
// in the console folder unless the command names one, exists; port() is
// then the protocol port it holds; else the line "tcp9001-lab: listening on
// ADDR:PORT"), it accepts connections on port 9001, or at once (for tests
// of start-up itself). stop() asks it to end with SIGTERM; kill() and
// the destructor end it with SIGKILL and reap it. The child dies with the
// test process, too. When the test has failed, kill() prints the tail of a
// standard error kept in the console folder (a sanitizer report lands there).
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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "ifc_client.h"
#include "other_user_scratch.h"

inline constexpr std::string_view LAB_ANNOUNCEMENT = "tcp9001-lab: listening on ";

enum class ServerReady {
    announced,        // its ready file (or its announcement on standard error) names the port
    accepts_on_9001,  // a probe connection to port 9001 succeeds
    at_once,          // start() returns right after the fork
};

struct ServerProcessOptions {
    // Working directory of the child ("": the test's own).
    std::filesystem::path dir;
    // Standard output and standard error to these files ("": files in the
    // process's own console folder, read by out() and err()).
    std::string stdout_path;
    std::string stderr_path;
    // RLIMIT_FSIZE in bytes for the server, or 0 for none.
    rlim_t file_size_limit = 0;
    // Run as user and group nobody (65534).
    bool as_nobody = false;
    ServerReady ready = ServerReady::announced;
    // Fail at once when port 9001 is taken.
    bool require_free_port = false;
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

    // Starts `command` (the executable's path, then its options). Fails the
    // test (and returns false) when the server does not become ready within
    // 10 seconds, or port 9001 is taken when it is to accept there.
    bool start(const std::vector<std::string>& command, const ServerProcessOptions& options = {}) {
        kill();
        options_ = options;
        port_ = options.ready == ServerReady::accepts_on_9001 ? kPort : 0;
        if (options.require_free_port && !port_free()) {
            ADD_FAILURE() << kPortTaken;
            return false;
        }
        std::vector<std::string> run = command;
        ready_path_.clear();
        const bool lab = std::filesystem::path(command[0]).filename() == "tcp9001-lab";
        if (lab && options.ready == ServerReady::announced) {
            const auto named = std::find(run.begin(), run.end(), "--ready-file");
            if (named != run.end() && named + 1 != run.end()) ready_path_ = *(named + 1);
        }
        const bool add_ready = lab && options.ready == ServerReady::announced && ready_path_.empty();
        if (options.stdout_path.empty() || options.stderr_path.empty() || add_ready) {
            char pattern[] = "/tmp/tcp9001-console-XXXXXX";
            if (mkdtemp(pattern) == nullptr) {
                ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
                return false;
            }
            console_ = pattern;
        }
        if (add_ready) {
            ready_path_ = (console_ / "ready.json").string();
            run.push_back("--ready-file");
            run.push_back(ready_path_);
        }
        out_path_ = options.stdout_path.empty() ? (console_ / "stdout").string() : options.stdout_path;
        err_path_ = options.stderr_path.empty() ? (console_ / "stderr").string() : options.stderr_path;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            return false;
        }
        if (pid_ == 0) exec_child(run, options, out_path_, err_path_);
        if (options.ready == ServerReady::at_once) return true;

        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (!running()) {
                ADD_FAILURE() << command[0] << " ended at start-up (" << describe(status_)
                              << "); standard error: " << err();
                return false;
            }
            if (options.ready == ServerReady::announced) {
                if ((port_ = ready_path_.empty() ? announced_port() : ready_port()) > 0) return true;
                if (port_ < 0) {
                    kill();
                    return false;
                }
            } else {
                ifc::Connection probe;
                if (ifc::connect_to(probe, "127.0.0.1", kPort, 500) == ifc::Result::ok) {
                    ifc::disconnect(probe);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << command[0] << " did not become ready; standard error: " << err();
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

    // SIGTERM, then the wait status (-1 when it did not end in 5 seconds).
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return running() ? -1 : status_;
    }

    // SIGKILL and reap; removes the console folder. Returns the wait status
    // (of the death that came first if the child had already ended).
    int kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        if (!console_.empty()) {
            if (::testing::Test::HasFailure() && options_.stderr_path.empty()) {
                const std::string text = err();
                if (!text.empty())
                    std::printf("standard error of the server:\n%s\n",
                                text.substr(text.size() > 8000 ? text.size() - 8000 : 0).c_str());
            }
            std::error_code ignored;
            std::filesystem::remove_all(console_, ignored);
            console_.clear();
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
    int status() const { return status_; }
    int port() const { return port_; }

    // A client connection to the server (connect errors fail the test).
    ifc::Connection connect(int timeout_ms = 5000) const {
        ifc::Connection c;
        EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", port_, timeout_ms), ifc::Result::ok)
            << "connect to the server on port " << port_;
        return c;
    }

    // The ready file's text ("" when there is none, or not yet).
    std::string ready() const { return ready_path_.empty() ? "" : read_file(ready_path_); }

    // Standard output and standard error as written so far.
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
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
    // The port of the announcement on standard error, 0 while there is none.
    int announced_port() const {
        const std::string text = err();
        const std::size_t at = text.find(LAB_ANNOUNCEMENT);
        const std::size_t end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return 0;
        const std::string line = text.substr(at, end - at);
        return std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }

    // The protocol port of the ready file, 0 while there is none. The file
    // is made whole by a rename: once there, it is complete.
    int ready_port() const {
        std::error_code ignored;
        if (!std::filesystem::exists(ready_path_, ignored)) return 0;
        const std::string text = read_file(ready_path_);
        const std::string mark = "\"protocol\":{\"address\":";
        const std::size_t at = text.find(mark);
        const std::size_t port = at == std::string::npos ? at : text.find("\"port\":", at);
        if (port == std::string::npos) {
            ADD_FAILURE() << "a ready file without its protocol port: " << text;
            return -1;
        }
        return std::atoi(text.c_str() + port + 7);
    }

    [[noreturn]] static void exec_child(const std::vector<std::string>& command,
                                        const ServerProcessOptions& options,
                                        const std::string& out, const std::string& err) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        auto redirect = [](const std::string& path, int target) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || dup2(fd, target) < 0) _exit(120);
            close(fd);
        };
        redirect(out, STDOUT_FILENO);
        redirect(err, STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        close_range(3, ~0U, 0);
        if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(121);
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
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(124);
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int port_ = 0;
    ServerProcessOptions options_;
    std::filesystem::path console_;
    std::string out_path_, err_path_;
    std::string ready_path_;  // the lab's --ready-file ("": none)
};

#ifdef TCP9001_EXE
// The server of the tests on port 9001: tcp9001, or, with TCP9001_LAB_EXE set
// in the environment, that tcp9001-lab on the address tcp9001 binds.
inline std::vector<std::string> port_9001_server() {
    if (const char* lab = std::getenv("TCP9001_LAB_EXE"); lab != nullptr && *lab != '\0')
        return {lab, "--listen", "0.0.0.0:9001"};
    return {TCP9001_EXE};
}

// Options for that server working in `dir`: ready once it accepts on port 9001.
inline ServerProcessOptions options_in(const std::filesystem::path& dir) {
    ServerProcessOptions options;
    options.dir = dir;
    options.ready = ServerReady::accepts_on_9001;
    options.require_free_port = true;
    return options;
}
#endif
