// LoopServer: runs tcp9001_serve in a forked child on an ephemeral port.
#include "loop_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "file_bytes.h"
#include "loopback.h"
#include "server_process.h"
#include "controller.h"
#include "tcp9001.h"

namespace {

// The child: working directory, console files, then the loop for ever.
[[noreturn]] void run_child(int listener, const std::filesystem::path& dir,
                            const std::filesystem::path& console_dir,
                            const std::function<void()>& setup) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open((console_dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((console_dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Keep only the listener: inherited client sockets of the test would
    // keep connections half-open after the test closes them.
    constexpr int fd = LoopServer::CHILD_LISTENER_FD;
    if (listener != fd) dup2(listener, fd);
    close_range(fd + 1, ~0U, 0);
    // Default signal handling, whatever the test process set up: a SIGPIPE
    // the loop fails to avoid must kill the child.
    for (int sig : {SIGPIPE, SIGXFSZ}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup) setup();
    // The test program's controller (cwd_controller.cpp), which `setup` may
    // have changed (a seed), in the working directory chosen above.
    tcp9001_serve(current_controller(), fd);
}

}  // namespace

bool LoopServer::start(const std::filesystem::path& dir, const std::function<void()>& setup) {
    stop();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/tcp9001-console-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return false;
    }
    console_dir_ = pattern;

    // The same tests against tcp9001-lab without faults: its replies,
    // console and files must be the loop's.
    if (const char* lab = std::getenv("TCP9001_LAB_EXE"); lab != nullptr && *lab != '\0') {
        if (setup) {
            ADD_FAILURE() << "a setup function cannot run inside tcp9001-lab";
            return false;
        }
        ServerProcessOptions options;
        options.stdout_path = (console_dir_ / "stdout").string();
        options.stderr_path = (console_dir_ / "stderr").string();
        lab_ = std::make_unique<ServerProcess>();
        if (!lab_->start({lab, "--listen", "127.0.0.1:0", "--dir", dir.string()}, options))
            return false;
        port_ = lab_->port();
        return true;
    }

    LoopbackListener listening;
    if (!listening.open()) {
        ADD_FAILURE() << "cannot make a loopback listener";
        return false;
    }
    port_ = listening.port();
    const int listener = listening.release();

    // Unflushed test output would otherwise be written twice.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) run_child(listener, dir, console_dir_, setup);
    close(listener);
    if (pid_ < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    return true;
}

LoopServer::LoopServer() = default;
LoopServer::~LoopServer() { stop(); }

pid_t LoopServer::pid() const { return lab_ ? lab_->pid() : pid_; }

void LoopServer::stop() {
    if (lab_) {
        wait_status_ = lab_->kill();
        lab_.reset();
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
    }
    pid_ = -1;
    if (!console_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(console_dir_, ignored);
        console_dir_.clear();
    }
}

bool LoopServer::running() {
    if (lab_) {
        const bool up = lab_->running();
        wait_status_ = lab_->status();
        return up;
    }
    if (pid_ <= 0) return false;
    if (waitpid(pid_, &wait_status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

ifc::Connection LoopServer::connect(int timeout_ms) const {
    ifc::Connection connection;
    const ifc::Result result = ifc::connect_to(connection, "127.0.0.1", port_, timeout_ms);
    EXPECT_EQ(result, ifc::Result::ok) << "connect to the loop on port " << port_;
    return connection;
}

std::string LoopServer::out() const { return read_file(console_dir_ / "stdout"); }
// Without the lab's announcement of its port: the rest is the loop's.
std::string LoopServer::err() const {
    std::string text = read_file(console_dir_ / "stderr");
    if (text.starts_with(LAB_ANNOUNCEMENT)) text.erase(0, text.find('\n') + 1);
    return text;
}

std::string LoopServer::wait_for_out(std::string_view text, int timeout_ms) const {
    return wait_for("stdout", text, timeout_ms);
}

std::string LoopServer::wait_for_err(std::string_view text, int timeout_ms) const {
    return wait_for("stderr", text, timeout_ms);
}

std::string LoopServer::wait_for(const char* file, std::string_view text, int timeout_ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string now = read_file(console_dir_ / file);
    while (now.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = read_file(console_dir_ / file);
    }
    return now;
}
