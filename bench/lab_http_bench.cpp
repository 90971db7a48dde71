// lab_http_bench: what --http costs the lab's protocol clients.
//
// Two tcp9001-lab processes on ephemeral loopback ports, each in a scratch
// directory of its own, console off: one plain, one with --http and an
// event stream open (read on a thread here, as the page would). Each
// benchmark is one command; an iteration does one exchange with each lab,
// in alternating order, each timed on its own, so that both meet the same
// load on the machine. The benchmark's time is the --http lab's; the plain
// lab's time and the ratio of the medians are counters. A PUT is followed
// by an empty PUT, whose "FIN" comes once the PUT's work is done.
//
// Usage: lab_http_bench [Google Benchmark flags]; TCP9001_LAB_EXE at build
// time names the executable.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "alternate.h"
#include "bench_lab.h"
#include "wire.h"

namespace {

using namespace bench_lab;

lab_process plain_lab, http_lab;

// The event stream of the --http lab, read until the benchmark ends.
std::atomic<bool> stream_running{false};
std::atomic<long> stream_bytes{0};
std::thread stream_thread;

void open_event_stream(int port) {
    const int fd = wire::connect_loopback(port);
    const char request[] = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd < 0 || !wire::send_all(fd, request, sizeof request - 1)) {
        std::fprintf(stderr, "lab_http_bench: cannot open the event stream\n");
        std::exit(1);
    }
    stream_running = true;
    stream_thread = std::thread([fd] {
        char buffer[4096];
        while (stream_running) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            stream_bytes += n;
        }
        close(fd);
    });
}

void close_event_stream() {
    stream_running = false;
    if (stream_thread.joinable()) {
        // The stream thread waits in recv: the lab's end ends it.
        stream_thread.detach();
    }
}

void bm_command(benchmark::State& state, const exchange* e) {
    int fd[2] = {wire::connect_loopback(http_lab.port), wire::connect_loopback(plain_lab.port)};
    if (fd[0] < 0 || fd[1] < 0 || timed_exchange(fd[0], *e) < 0 || timed_exchange(fd[1], *e) < 0) {
        state.SkipWithError("warm-up exchange failed");
        return;
    }
    std::vector<double> samples[2];
    alternate::time_both(state, fd, [e](int f) { return timed_exchange(f, *e); }, samples);
    for (int f : fd) close(f);
    if (state.error_occurred()) return;
    state.counters["http_us"] = alternate::median(samples[0]) * 1e6;
    state.counters["plain_us"] = alternate::median(samples[1]) * 1e6;
    state.counters["ratio"] = alternate::median(samples[0]) / alternate::median(samples[1]);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    plain_lab = start_lab({});
    http_lab = start_lab({"--http", "127.0.0.1:0"}, true);
    open_event_stream(http_lab.http_port);

    std::string all_keys;
    {
        const exchange on_off = make_get("IFC_get_on_off_1");
        const int fd = wire::connect_loopback(plain_lab.port);
        const int length = wire::get(fd, on_off.header, reply, MAX_BODY);
        close(fd);
        all_keys.assign(reply, static_cast<std::size_t>(std::max(length, 0)));
        all_keys.erase(0, std::strlen("ATC_TO_DELAY:0 "));
    }
    static const std::vector<exchange> exchanges = {
        make_get("IFC_get_stat"),
        make_get("IFC_get_on_off_1"),
        make_put("PUT IFC_set_stat", "IFC_set_stat", "color:1 mode:0 totw_sw:0"),
        make_put("PUT IFC_set_on_off_1 (45 keys)", "IFC_set_on_off_1", all_keys),
    };
    for (const exchange& e : exchanges) {
        auto* b = benchmark::RegisterBenchmark(e.label.c_str(), bm_command, &e);
        b->UseManualTime()->Unit(benchmark::kMicrosecond);
        if (e.what == kind::put && e.body.size() > 100) b->Iterations(30);
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("event stream: %ld bytes read during the run\n", stream_bytes.load());
    close_event_stream();
    stop_lab(http_lab);
    stop_lab(plain_lab);
    benchmark::Shutdown();
}
