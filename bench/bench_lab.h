// bench_lab: tcp9001-lab processes for the benchmarks, and one timed
// exchange with a lab. TCP9001_LAB_EXE names the executable.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "alternate.h"
#include "wire.h"

namespace bench_lab {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int MAX_BODY = 256000;

struct lab_process {
    pid_t pid = -1;
    int port = 0;
    int http_port = 0;
    fs::path dir;
};

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The port after `announcement` in the lab's standard error, waiting up to
// five seconds; exits the benchmark when it does not come.
inline int announced(const fs::path& err, const char* announcement) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = slurp(err);
        const std::size_t at = text.find(announcement);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            const std::size_t colon = text.rfind(':', text.find('\n', at));
            return std::atoi(text.c_str() + colon + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the lab did not start: %s\n", slurp(err).c_str());
    std::exit(1);
}

// A quiet lab in a scratch directory of its own, with `options` after
// --listen, --dir and --quiet.
inline lab_process start_lab(const std::vector<std::string>& options, bool http = false) {
    lab_process lab;
    char pattern[] = "/tmp/tcp9001-lab-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::exit(1);
    lab.dir = pattern;
    const std::string err = (lab.dir / "stderr").string();
    std::fflush(nullptr);
    lab.pid = fork();
    if (lab.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open("/dev/null", O_WRONLY);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        std::vector<std::string> args = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir",
                                         (lab.dir / "settings").string(), "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    lab.port = announced(err, "tcp9001-lab: listening on ");
    if (http) lab.http_port = announced(err, "tcp9001-lab: http on ");
    return lab;
}

inline void stop_lab(lab_process& lab) {
    if (lab.pid > 0) {
        kill(lab.pid, SIGKILL);
        waitpid(lab.pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(lab.dir, ignored);
    lab.pid = -1;
}

enum class kind { get, put };

struct exchange {
    std::string label;
    kind what;
    char header[wire::HEADER_SIZE];
    std::string body;  // PUT: name, NUL, payload
};

inline char reply[MAX_BODY];

inline exchange make_get(const char* name) {
    exchange e{std::string("GET ") + name, kind::get, {}, {}};
    wire::make_header(e.header, "GET", name, ' ');
    return e;
}

inline exchange make_put(const std::string& label, const char* name, const std::string& payload) {
    exchange e{label, kind::put, {}, std::string(name) + '\0' + payload};
    wire::make_header(e.header, "PUT", std::to_string(e.body.size()).c_str(), '\0');
    return e;
}

inline double timed_exchange(int fd, const exchange& e) {
    const auto start = clock_type::now();
    if (e.what == kind::get) {
        if (wire::get(fd, e.header, reply, MAX_BODY) < 0) return -1;
    } else if (!wire::put(fd, e.header, e.body.data(), static_cast<int>(e.body.size())) ||
               !wire::put_empty(fd)) {
        return -1;
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Times an exchange with the lab on `port[0]` against the lab on `port[1]`
// in turn (alternate::time_both), after one warm-up exchange with each:
// `next(side)` is the exchange to send next to side 0 or 1. Fills the median
// times (seconds), or returns false with the state's error set.
template <class Next>
bool time_two_labs_with(benchmark::State& state, const int (&port)[2], Next next, double (&medians)[2]) {
    int fd[2] = {wire::connect_loopback(port[0]), wire::connect_loopback(port[1])};
    const auto timed = [&](int f) { return timed_exchange(f, next(f == fd[0] ? 0 : 1)); };
    bool warm = fd[0] >= 0 && fd[1] >= 0 && timed(fd[0]) >= 0 && timed(fd[1]) >= 0;
    std::vector<double> samples[2];
    if (warm) alternate::time_both(state, fd, timed, samples);
    for (int f : fd)
        if (f >= 0) close(f);
    if (!warm) state.SkipWithError("warm-up exchange failed");
    if (state.error_occurred()) return false;
    medians[0] = alternate::median(samples[0]);
    medians[1] = alternate::median(samples[1]);
    return true;
}

// The same exchange every time.
inline bool time_two_labs(benchmark::State& state, const int (&port)[2], const exchange& e,
                          double (&medians)[2]) {
    return time_two_labs_with(state, port, [&e](int) -> const exchange& { return e; }, medians);
}

}  // namespace bench_lab
