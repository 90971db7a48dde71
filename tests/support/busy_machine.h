// What the tests of a wind racing an answered command share: a machine kept
// busy, and the sum of a histogram reply's bins.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Threads that spin on every core while it lives: the machine kept busy, so
// that a thread that should have finished first is often still waiting for
// a core.
class busy_machine {
public:
    busy_machine() {
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < 2 * cores; ++i)
            spinners_.emplace_back([this] {
                volatile uint64_t n = 0;
                while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
            });
    }
    ~busy_machine() {
        stop_ = true;
        for (std::thread& t : spinners_) t.join();
    }
    busy_machine(const busy_machine&) = delete;
    busy_machine& operator=(const busy_machine&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> spinners_;
};

// The sum of a histogram reply's 46 bins (after its five summary values).
inline long bins_total(const std::string& reply) {
    std::istringstream in(reply);
    std::string field;
    long total = 0;
    for (int i = 0; in >> field; ++i)
        if (i >= 5) total += std::stol(field);
    return total;
}
