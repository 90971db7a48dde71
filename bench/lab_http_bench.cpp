// lab_http_bench: what --http costs the lab's protocol clients.
//
// Two tcp9001-lab processes on ephemeral loopback ports, each in a scratch
// directory of its own, console off: one plain, one with --http and an
// event stream open (read on a thread here, as the page would). Each
// benchmark is one command; an iteration does one exchange with each lab,
// in alternating order, each timed on its own, so that both meet the same
// load on the machine. The benchmark's time is the --http lab's; the plain
// lab's time and the ratio of the medians are counters. A PUT is followed
// by an empty PUT, whose "FIN" comes once the PUT's work is done. The PUTs
// of the tables set the values they read, changing nothing; one more sets
// a value to 100 and to 90 in turn, so that the --http lab tells its page of
// each change.
//
// Then the HTTP side itself: the time to answer GET /api/settings (both
// tables, as the page loads them) on a third lab, with no event stream
// open and with 64 open, which must not slow the answer.
//
// Last, a protocol GET on a fourth lab whose journal ring is full, alone
// and with 16 clients reading GET /api/journal?since=0 over and over: the
// readers must not hold the exchanges up (ratio against the idle lab).
//
// Usage: lab_http_bench [Google Benchmark flags]; TCP9001_LAB_EXE at build
// time names the executable.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

lab_process plain_lab, http_lab, settings_lab, journal_lab;

// An event stream request for the lab on `port`, its Host as a browser's.
std::string stream_request(int port) {
    return "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The event stream of the --http lab, read until the benchmark ends.
std::atomic<bool> stream_running{false};
std::atomic<long> stream_bytes{0};
std::thread stream_thread;

void open_event_stream(int port) {
    const int fd = wire::connect_loopback(port);
    const std::string request = stream_request(port);
    if (fd < 0 || !wire::send_all(fd, request.data(), request.size())) {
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
    double seconds[2];
    if (!time_two_labs(state, {http_lab.port, plain_lab.port}, *e, seconds)) return;
    state.counters["http_us"] = seconds[0] * 1e6;
    state.counters["plain_us"] = seconds[1] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
}

// A PUT that changes a value each time: main_on of colour 1 set to 100 and
// to 90 in turn, each lab on its own. The --http lab's page hears of each.
void bm_changing_put(benchmark::State& state) {
    static const exchange up = make_put("", "IFC_set_on_off_1", "main_on:100");
    static const exchange down = make_put("", "IFC_set_on_off_1", "main_on:90");
    bool high[2] = {false, false};
    const auto next = [&](int side) -> const exchange& {
        high[side] = !high[side];
        return high[side] ? up : down;
    };
    double seconds[2];
    if (!time_two_labs_with(state, {http_lab.port, plain_lab.port}, next, seconds)) return;
    state.counters["http_us"] = seconds[0] * 1e6;
    state.counters["plain_us"] = seconds[1] * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
}

// ---- GET /api/settings --------------------------------------------------------

// Event streams held open on the settings lab (the lab writes to them only
// a keep-alive now and then: nothing changes meanwhile).
std::vector<int> held_streams;

// The lab admits 32 connections from one address, so the streams come from
// addresses of their own, 16 from each of 127.0.0.2, 127.0.0.3, ... (as
// panels on other machines would).
int connect_from_own_address(int port, std::size_t index) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(index / 16));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool hold_streams(std::size_t count) {
    const std::string request = stream_request(settings_lab.http_port);
    while (held_streams.size() < count) {
        const int fd = connect_from_own_address(settings_lab.http_port, held_streams.size());
        char answer[12];
        if (fd < 0 || !wire::send_all(fd, request.data(), request.size()) ||
            !wire::recv_exact(fd, answer, sizeof answer) ||
            std::memcmp(answer, "HTTP/1.1 200", sizeof answer) != 0)
            return false;
        held_streams.push_back(fd);
    }
    return true;
}

// One request on a kept-alive connection to `port` (opened anew when the
// lab closes it); false when the answer is not a whole 200.
bool http_exchange(int& fd, int port, const std::string& request, std::string& answer) {
    if (fd < 0) fd = wire::connect_loopback(port);
    if (fd < 0 || !wire::send_all(fd, request.data(), request.size())) return false;
    answer.clear();
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    char buffer[16384];
    while (header_end == std::string::npos || answer.size() < header_end + 4 + length) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos && (header_end = answer.find("\r\n\r\n")) != std::string::npos) {
            const std::size_t at = answer.find("Content-Length: ");
            if (at == std::string::npos || at > header_end) return false;
            length = std::strtoul(answer.c_str() + at + 16, nullptr, 10);
        }
    }
    if (answer.find("Connection: close") < header_end) {
        close(fd);
        fd = -1;
    }
    return answer.compare(0, 12, "HTTP/1.1 200") == 0;
}

// One GET /api/settings on a kept-alive connection; seconds, or -1 when the
// answer is not a whole 200.
double timed_settings(int& fd) {
    static const std::string request = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(settings_lab.http_port) + "\r\n\r\n";
    static std::string answer;
    const auto start = clock_type::now();
    if (!http_exchange(fd, settings_lab.http_port, request, answer)) return -1;
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void bm_settings(benchmark::State& state) {
    const auto streams = static_cast<std::size_t>(state.range(0));
    if (!hold_streams(streams)) {
        state.SkipWithError("cannot open the event streams");
        return;
    }
    int fd = -1;
    std::vector<double> samples;
    for (auto _ : state) {
        const double seconds = timed_settings(fd);
        if (seconds < 0) {
            state.SkipWithError("GET /api/settings failed");
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    if (fd >= 0) close(fd);
    state.counters["median_us"] = alternate::median(samples) * 1e6;
    state.counters["streams"] = static_cast<double>(streams);
}

// ---- Journal readers ----------------------------------------------------------

// Threads that ask the journal lab for its whole journal over and over, as
// many pages or scripts polling it would.
std::atomic<bool> readers_running{false};
std::atomic<long> journal_reads{0};
std::vector<std::thread> readers;

void start_readers(std::size_t count) {
    readers_running = true;
    for (std::size_t i = 0; i < count; ++i) {
        readers.emplace_back([] {
            // The load, not what is measured: it gives way as the lab's own
            // HTTP threads do, so that on two cores the time measured is
            // the lab's and not this process's reading.
            if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10) != 0) std::perror("setpriority");
            const std::string request = "GET /api/journal?since=0 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(journal_lab.http_port) + "\r\n\r\n";
            std::string answer;
            int fd = -1;
            while (readers_running) {
                if (http_exchange(fd, journal_lab.http_port, request, answer)) {
                    ++journal_reads;
                } else if (fd >= 0) {
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
}

void stop_readers() {
    readers_running = false;
    for (std::thread& t : readers) t.join();
    readers.clear();
}

// A protocol GET on the journal lab, its ring full, with `readers` journal
// readers at work; the ratio is against the run without readers (run
// first).
void bm_get_with_journal_readers(benchmark::State& state) {
    static double idle_median = 0;
    const auto count = static_cast<std::size_t>(state.range(0));
    const exchange e = make_get("IFC_get_stat");
    const int fd = wire::connect_loopback(journal_lab.port);
    if (fd < 0 || timed_exchange(fd, e) < 0) {
        state.SkipWithError("warm-up exchange failed");
        if (fd >= 0) close(fd);
        return;
    }
    journal_reads = 0;
    start_readers(count);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all at work
    const long reads_before = journal_reads;
    const auto started = clock_type::now();
    std::vector<double> samples;
    for (auto _ : state) {
        const double seconds = timed_exchange(fd, e);
        if (seconds < 0) {
            state.SkipWithError("GET failed");
            break;
        }
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    const long reads = journal_reads - reads_before;
    stop_readers();
    close(fd);
    const double median = alternate::median(samples);
    if (count == 0) idle_median = median;
    state.counters["median_us"] = median * 1e6;
    state.counters["readers"] = static_cast<double>(count);
    state.counters["journal_reads_per_s"] = static_cast<double>(reads) / elapsed;
    if (idle_median > 0) state.counters["ratio"] = median / idle_median;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    plain_lab = start_lab({});
    http_lab = start_lab({"--http", "127.0.0.1:0"}, true);
    settings_lab = start_lab({"--http", "127.0.0.1:0"}, true);
    open_event_stream(http_lab.http_port);
    journal_lab = start_lab({"--http", "127.0.0.1:0"}, true);

    std::string all_keys;
    {
        const exchange on_off = make_get("IFC_get_on_off_1");
        const int fd = wire::connect_loopback(plain_lab.port);
        const int length = wire::get(fd, on_off.header, reply, MAX_BODY);
        close(fd);
        all_keys.assign(reply, static_cast<std::size_t>(std::max(length, 0)));
        all_keys.erase(0, std::strlen("ATC_TO_DELAY:0 "));
    }
    {
        // The journal lab's ring filled with long replies.
        const exchange on_off = make_get("IFC_get_on_off_1");
        const int fd = wire::connect_loopback(journal_lab.port);
        for (int i = 0; i < 600; ++i) timed_exchange(fd, on_off);
        close(fd);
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
    benchmark::RegisterBenchmark("PUT IFC_set_on_off_1 main_on, a value changed each time", bm_changing_put)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // 0 streams first: the streams, once open, stay.
    benchmark::RegisterBenchmark("GET /api/settings", bm_settings)
        ->Arg(0)
        ->Arg(64)
        ->ArgName("streams")
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // 0 readers first: the ratio is against it.
    benchmark::RegisterBenchmark("GET IFC_get_stat, journal readers", bm_get_with_journal_readers)
        ->Arg(0)
        ->Arg(16)
        ->ArgName("readers")
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("event stream: %ld bytes read during the run\n", stream_bytes.load());
    close_event_stream();
    for (const int fd : held_streams) close(fd);
    stop_lab(journal_lab);
    stop_lab(settings_lab);
    stop_lab(http_lab);
    stop_lab(plain_lab);
    benchmark::Shutdown();
}
