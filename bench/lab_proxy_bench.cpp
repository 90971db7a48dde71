// lab_proxy_bench: what a proxying tcp9001-lab adds to an exchange.
//
// Three tcp9001-lab processes on ephemeral loopback ports, console off: two
// alike as controllers, and a lab with --proxy (and --proxy-writes) to the
// second. A lab serves one client at a time, so the direct connection goes
// to the first controller. Each benchmark is one command; an iteration does
// it once directly and once through the proxy, in alternating order, each
// timed on its own. The benchmark's time is the proxied exchange's; the direct time,
// the median time the proxy adds and the ratio are counters.
//
// Usage: lab_proxy_bench [Google Benchmark flags]; TCP9001_LAB_EXE at build
// time names the executable.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_lab.h"
#include "wire.h"

namespace {

using namespace bench_lab;

lab_process direct, controller, proxy;

void bm_command(benchmark::State& state, const exchange* e) {
    double seconds[2];
    if (!time_two_labs(state, {proxy.port, direct.port}, *e, seconds)) return;
    const double proxied = seconds[0], plain = seconds[1];
    state.counters["direct_us"] = plain * 1e6;
    state.counters["added_us"] = (proxied - plain) * 1e6;
    state.counters["ratio"] = proxied / plain;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    direct = start_lab({});
    controller = start_lab({});
    proxy = start_lab({"--proxy", "127.0.0.1:" + std::to_string(controller.port), "--proxy-writes"});

    static const std::vector<exchange> exchanges = {
        make_get("IFC_get_stat"),
        make_get("IFC_get_on_off_1"),
        make_put("PUT IFC_set_stat", "IFC_set_stat", "color:1 mode:0 totw_sw:0"),
    };
    for (const exchange& e : exchanges) {
        benchmark::RegisterBenchmark(e.label.c_str(), bm_command, &e)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    stop_lab(proxy);
    stop_lab(controller);
    stop_lab(direct);
    benchmark::Shutdown();
}
