// scenario_bench: what a scenario's signals cost a measurement GET.
//
// A GET's handler fills one measurement block and, with a scenario, asks it
// for every value it drives. Measured here in one process, no socket: the
// handler of IFC_get_histo_ave_1 on a controller with no source (the
// built-in block), and with a scenario driving every one of the 66
// measurement values with each kind of signal, at a clock that moves by one
// second per GET; and the histogram reply while a side fills. The wanted
// figure: the scenario adds well under 1 µs to a GET.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "controller.h"
#include "ifc_net.h"
#include "lab_scenario.h"

namespace {

// Every colour's eleven values, each kind of signal in turn.
std::string every_value_driven() {
    const char* kinds[] = {
        "{kind: drift, value: 242, per_hour: 2}",
        "{kind: sine, value: 100, amplitude: 10, period: 1h}",
        "{kind: steps, value: 5, steps: {10m: 7, 20m: 9, 1h: 12}}",
        "{kind: walk, value: 50, max_move: 2, every: 1s, low: 40, high: 60}",
        "{kind: noise, value: 180, amplitude: 20, every: 1s}",
        "92",
    };
    std::string text = "signals:\n";
    int n = 0;
    for (int colour = 1; colour <= 6; ++colour) {
        text += "  colour" + std::to_string(colour) + ":\n";
        for (const std::string_view key : lab::MEASUREMENT_KEYS)
            text += "    " + std::string(key) + ": " + kinds[n++ % 6] + "\n";
    }
    return text + "  left: {centre: {kind: sine, value: 23, amplitude: 4, period: 10m}}\nhistogram: {rate: 1000, samples: 100000}\n";
}

// A measurement source over a scenario_state, with a clock that moves one
// second per measurement.
class stepping_source final : public measurement_source {
public:
    explicit stepping_source(lab::scenario_state& state) : state_(state) {}
    void measure(int32_t* block) override { state_.measure(block, t_ms_ += 1000); }
    void histogram(int side, int, int, histo_rec& h) override { state_.histogram(side, t_ms_ += 1000, h); }
    void histogram_cleared(int, int) override {}
    void histogram_set(int, int, int, int, int) override {}
    int64_t seconds() override { return t_ms_ / 1000; }

private:
    lab::scenario_state& state_;
    int64_t t_ms_ = 0;
};

struct null_console final : console {
    int vprint(const char*, std::va_list) override { return 0; }
    void flush() override {}
};

void run_get(benchmark::State& state, int (*handler)(char*), bool with_scenario, bool filling) {
    null_console out;
    // The histogram reply reads the selection from the settings: a scratch
    // folder of its own.
    static char folder[] = "/tmp/scenario_bench.XXXXXX";
    static const bool made = mkdtemp(folder) != nullptr;
    if (!made) return state.SkipWithError("no scratch folder");
    controller c(folder, out);
    c.use_seed(7);
    std::string error;
    auto file = lab::scenario_parse(every_value_driven(), "bench", &error);
    if (!file) {
        state.SkipWithError(error.c_str());
        return;
    }
    lab::scenario_state scenario(std::shared_ptr<const lab::scenario_file>(file.release()), 7);
    stepping_source source(scenario);
    if (with_scenario) c.source = &source;
    if (filling) scenario.start_fill(0, 0, 100000);
    const controller_scope scope(c);
    static char reply[256001];
    for (auto _ : state) benchmark::DoNotOptimize(handler(reply));
}

void BM_HistoAveBuiltIn(benchmark::State& s) { run_get(s, IFC_get_histo_ave_1, false, false); }
void BM_HistoAveScenario(benchmark::State& s) { run_get(s, IFC_get_histo_ave_1, true, false); }
void BM_HistogramBuiltIn(benchmark::State& s) { run_get(s, IFC_get_hist_cntdatL, false, false); }
void BM_HistogramScenarioFilling(benchmark::State& s) { run_get(s, IFC_get_hist_cntdatL, true, true); }

BENCHMARK(BM_HistoAveBuiltIn);
BENCHMARK(BM_HistoAveScenario);
BENCHMARK(BM_HistogramBuiltIn);
BENCHMARK(BM_HistogramScenarioFilling);

}  // namespace

BENCHMARK_MAIN();
