// hall_scenario: one scenario acted out by every controller of a hall.
//
// One runner for the whole hall: one clock (real, or virtual and moved
// through POST /api/clock), one walk of the events in order of time, each
// event carried out on every controller it names (an event's `controllers`,
// else all of them), in the order of their places. Each controller keeps
// only what must be its own: its signals (spread by its place, drawn from
// its seed, its histograms' fill) and its spells (a restart or busy spell in
// effect, how late it answers). What an event does to controller k:
//   - set, put, defaults: through k's stores under its member lock, as one
//     command at the machine; k's event stream shows it as the machine's and
//     the journal gets a record with the verb MACHINE and k's "controller";
//   - restart: k's new clients refused for its time, its open connection
//     dropped, its machine state back to its start values, its histograms
//     back to their bell;
//   - busy: k answers each GET and PUT late (late_ms, asked by the hall's
//     answer hooks), or refuses its new clients for the time;
//   - a fault rule added or removed: once, for the hall (the rules are the
//     hall's).
// A member's lock is taken for one controller's change at a time, so an
// event on a hall of 100,000 holds no controller's exchanges for longer
// than its own change takes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab_clock.h"
#include "lab_scenario.h"
#include "lab_scenario_run.h"

class controller;
class hall_loop;
struct hall_member;

namespace lab {

// What the runner needs of one controller of the hall.
struct hall_scenario_seat {
    const char* label;  // "ADDR:PORT", the journal's "controller"
    controller* c;
    hall_member* member;
};

class hall_scenario final : public scenario_control {
public:
    // Sets every seat's measurement source to its share of `file`. Controller
    // i draws from `seed` plus i (no seed: the clock's first second plus i).
    // With `virtual_start_ms` the clock is virtual and shows that wall time
    // at its start; else it is real from now.
    hall_scenario(std::shared_ptr<const scenario_file> file, std::optional<uint64_t> seed,
                  std::optional<int64_t> virtual_start_ms, std::vector<hall_scenario_seat> seats,
                  std::mutex& journal_lock);
    ~hall_scenario();
    hall_scenario(const hall_scenario&) = delete;
    hall_scenario& operator=(const hall_scenario&) = delete;

    // The loop that serves the seats' members: a restart and a refusing
    // spell close and open their doors there. Call before start.
    void set_loop(hall_loop* loop) { loop_ = loop; }
    // Carries out the events due at time 0 and, with the real clock, starts
    // the thread that carries out the rest.
    void start();

    // How late member answers now (0: on time). Any thread.
    int late_ms(std::size_t member) const {
        return spells_[member].late_ms.load(std::memory_order_relaxed);
    }
    // Counts the settings changes made at member's machine. Any thread.
    const std::atomic<uint32_t>& machine_writes(std::size_t member) const { return spells_[member].machine_writes; }

    // scenario_control
    const scenario_clock& clock() const override { return clock_; }
    wind_result advance(clock_wind wind, wind_report* done) override;
    // Refuses a file that does not fit the hall (scenario_misfit).
    bool replace(std::shared_ptr<const scenario_file> file, std::string* problem) override;
    // The signals charted are controller 0's.
    scenario_view look(int64_t span_ms, int points) override;

private:
    struct spell {
        std::atomic<int32_t> late_ms{0};
        std::atomic<uint32_t> machine_writes{0};
        // Written under run_mutex_; read by look() without it, so that the
        // page does not wait for a long walk.
        std::atomic<bool> restarting{false}, refusing{false};
    };

    // An event spread by place (its offset), under way: place k has it at
    // start_ms + k x offset.
    struct spreading {
        int64_t start_ms;
        const scenario_event* event;
        std::size_t next_place;  // the next place it names; past the last: done
        int64_t next_at() const {
            return start_ms + static_cast<int64_t>(next_place) * event->offset_ms;
        }
    };

    void share_signals(const std::shared_ptr<const scenario_file>& file, bool replacing);
    std::size_t next_named(const scenario_event& e, std::size_t from) const;
    int64_t next_time(const scenario_file& file) const;
    void step(spreading& s, int64_t t, wind_report* done);
    void happened(int64_t t, const std::string& text, std::string controllers, wind_report* done);
    void run_due(int64_t upto, wind_report* done);
    // Returns what happened, as the journal and the API tell it.
    std::string carry_out(const due_event& due);
    void carry_out_on(std::size_t place, const scenario_event& e, int64_t at_ms);
    void set_refusing(std::size_t place);
    // A MACHINE record; outcome err when the event `failed`.
    void journal(std::size_t place, int64_t at_ms, const std::string& text, bool failed = false);
    void real_clock_loop();

    scenario_clock clock_;
    uint64_t seed_;
    std::vector<hall_scenario_seat> seats_;
    std::mutex& journal_lock_;
    hall_loop* loop_ = nullptr;
    std::unique_ptr<spell[]> spells_;
    std::deque<scenario_signals> signals_;  // one per seat, never moved
    std::array<int16_t, SUB_VALVE_COUNT> start_locations_;

    std::mutex run_mutex_;  // one carrying out of events at a time
    int64_t done_until_ = -1;
    std::vector<spreading> spreading_;  // in the order they began
    std::vector<due_event> due_;        // the events due at one time
    std::condition_variable wake_;
    bool stopping_ = false;  // under run_mutex_

    std::mutex state_mutex_;  // the file, the chart and the recent events
    std::shared_ptr<const scenario_file> file_;
    std::unique_ptr<scenario_state> chart_;
    std::vector<event_done> recent_;

    std::thread clock_thread_;
};

}  // namespace lab
