// alternate: one exchange timed on two connections in turn, the order
// swapped every round, so that both sides meet the same load on the machine.
// Shared by the benchmarks that set a peer beside its yardstick.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace alternate {

// Runs the state's iterations: each times `timed(fd[0])` and `timed(fd[1])`
// in alternating order and appends both times (seconds) to `samples`; side
// 0's time is the iteration's. `timed` returns a negative time on failure,
// which ends the run with the state's error set.
template <class Timed>
void time_both(benchmark::State& state, const int (&fd)[2], Timed timed,
               std::vector<double> (&samples)[2]) {
    int first = 0;
    for (auto _ : state) {
        double seconds[2];
        for (int k = 0; k < 2; ++k) {
            const int which = first ^ k;
            seconds[which] = timed(fd[which]);
        }
        if (seconds[0] < 0 || seconds[1] < 0) {
            state.SkipWithError("exchange failed");
            break;
        }
        state.SetIterationTime(seconds[0]);
        samples[0].push_back(seconds[0]);
        samples[1].push_back(seconds[1]);
        first ^= 1;
    }
}

// The median (the mean of the two middle values for an even count; 0 when
// empty). An exchange that the scheduler held up moves the mean, hardly this.
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace alternate
