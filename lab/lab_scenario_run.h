// lab_scenario_run: a scenario acted out by the lab's controller.
//
// The lab with --scenario FILE makes one scenario_run for its controller and
// sets it as the controller's measurement source: the measurement and
// histogram commands then report the scenario's signals at the clock's
// time. The run carries the events out as the clock reaches them, in order:
// on a thread of its own with the real clock, within advance() with a
// virtual one (POST /api/clock). What the events touch:
//   - the settings stores, through the store lock the lab's HTTP side shares
//     (or one of the run's own without --http), as one command of the
//     machine's: the page, the API and the event stream see it, and the
//     journal gets a record with the verb MACHINE;
//   - the listener: a restart or a refusing busy spell closes it (new
//     clients are refused) and opens it again at the same address; a
//     restart also drops the open connection and puts the machine state
//     back to its start values;
//   - the answers: a busy spell may hold each GET and PUT back;
//   - the fault rules.
// The lab's accept loop (serve) is tcp9001's, with the listener that the run
// may close. Nothing here allocates while a command is served.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "lab_clock.h"
#include "lab_scenario.h"
#include "lab_serve.h"

namespace lab {

// An event carried out, as the API and the page show it.
struct event_done {
    int64_t at_ms;  // scenario time
    std::string text;
    std::string controllers;  // in a hall, the places it happened to ("all", "0,2-4"); "" in a lab of one
};

// Where a wind of the virtual clock goes: to a time, or by a span from
// wherever the clock is once the wind's turn comes (winds run one at a
// time, so each moves the clock by its own span).
struct clock_wind {
    int64_t ms;
    bool by;
};

// The events a wind carried out: listed up to `cap`, the rest counted, so
// that a wind through a million events answers in a few kilobytes.
struct wind_report {
    std::size_t cap = 0;
    std::vector<event_done> events;
    int64_t left_out = 0;
    void add(event_done e) {
        if (events.size() < cap)
            events.push_back(std::move(e));
        else
            ++left_out;
    }
};

enum class wind_result {
    wound,
    real_clock,  // a real clock is never wound
    backwards,   // the time is before the clock's
    too_far,     // the span takes the clock past its limit (CLOCK_LIMIT_MS)
};

// What the page and GET /api/clock show: the clock, the phase, the latest
// events, and the driven signals' values at `times` over a recent span.
struct scenario_view {
    int64_t t_ms, epoch_ms;
    bool is_virtual;
    std::string path, phase;
    int64_t turn;
    bool listening;  // in a hall: every controller
    int64_t late_ms;  // in a hall: the latest any controller answers
    std::vector<event_done> events;
    std::vector<std::pair<std::string, std::vector<double>>> signals;
    std::vector<int64_t> times;
};

// A running scenario as its HTTP routes (lab_http_scenario) see it: a lab's
// or a hall's.
class scenario_control {
public:
    virtual const scenario_clock& clock() const = 0;
    // Moves a virtual clock as `wind` says, once every command already
    // answered has been carried out, carrying out every event due up to the
    // new time, in order, and reporting them into `done` (may be null).
    // Nothing is done unless it returns wound.
    virtual wind_result advance(clock_wind wind, wind_report* done) = 0;
    // Replaces the scenario (its signals and the events still to come); the
    // clock goes on. False with one line, the running one left in place,
    // when the file does not fit where it runs.
    virtual bool replace(std::shared_ptr<const scenario_file> file, std::string* problem) = 0;
    // The view over the last `span_ms`, signals at `points` times (none
    // with 0 points).
    virtual scenario_view look(int64_t span_ms, int points) = 0;

protected:
    ~scenario_control() = default;
};

class scenario_run final : public measurement_source, public scenario_control {
public:
    // `listener` is the protocol's listening socket, bound and listening.
    // `store_lock` is the lock the commands' handlers run under (null: the
    // run's own; see share_serving).
    scenario_run(controller& c, std::shared_ptr<const scenario_file> file, uint64_t seed,
                 scenario_clock& clock, int listener, std::mutex* store_lock);
    ~scenario_run();
    scenario_run(const scenario_run&) = delete;
    scenario_run& operator=(const scenario_run&) = delete;

    // Carries out the events due at time 0 and, with the real clock, starts
    // the thread that carries out the rest.
    void start();
    // Fills in what the lab's serving thread shares with the run: busy
    // spells hold answers back, and the handlers run under the store lock
    // (the run's own when none was shared). Call before serving.
    void share_serving(serving_watch& watch);
    // The accept loop (tcp9001's, with the lab's connections and a listener
    // the run may close).
    [[noreturn]] void serve();

    // scenario_control. A lab of one is place 0 of a hall: events that name
    // other controllers pass it by.
    wind_result advance(clock_wind wind, wind_report* done) override;
    bool replace(std::shared_ptr<const scenario_file> file, std::string* problem) override;
    const scenario_clock& clock() const override { return clock_; }
    using view = scenario_view;
    view look(int64_t span_ms, int points) override;

    // measurement_source
    void measure(int32_t* info_block) override;
    void histogram(int side, int colour, int item, histo_rec& h) override;
    void histogram_cleared(int colour, int item) override;
    void histogram_set(int lcolour, int litem, int rcolour, int ritem, int samples) override;
    int64_t seconds() override;

    // The spell's lateness now (0: none).
    int64_t late_ms() const { return late_ms_.load(); }
    // The store lock the handlers run under.
    std::mutex& store_lock() { return *store_lock_; }
    // True when no store lock was shared: the handlers run under the run's own.
    bool uses_own_lock() const { return store_lock_ == &own_store_lock_; }
    // Called after an event changed a settings file (the HTTP side's
    // watcher, so that the change is published as the machine's).
    void (*machine_changed)() = nullptr;

private:
    void run_due(int64_t upto, wind_report* done);
    // Returns what happened, as the journal and the API tell it.
    std::string carry_out(const due_event& due);
    void close_listener();
    void open_listener();
    // serve's waits for a client and its connections.
    int accept_client();
    void serve_client(controller& c, std::span<char> transfer, int client);
    void drop_connection();
    // Journals what happened (outcome err when it `failed`) and keeps it
    // among the recent events.
    void note(int64_t at_ms, const std::string& text, bool failed);
    void real_clock_loop();

    controller& controller_;
    scenario_clock& clock_;
    std::mutex* store_lock_;
    std::mutex own_store_lock_;

    std::mutex state_mutex_;  // the state below; taken by the commands too
    std::unique_ptr<scenario_state> state_;
    std::unique_ptr<scenario_state> chart_state_;  // the page's reads, apart from the commands'
    uint64_t seed_;

    std::mutex run_mutex_;  // one carrying out of events at a time
    int64_t done_until_ = -1;
    std::vector<event_done> recent_;  // under state_mutex_
    std::vector<due_event> due_;      // under run_mutex_: the events due at one time

    // PUTs answered with "FIN" and not yet carried out: a wind waits for
    // them.
    std::mutex owed_mutex_;
    std::condition_variable owed_done_;
    int owed_ = 0;  // under owed_mutex_

    // The listener and the connection being served.
    int listener_;
    sockaddr_in address_{};  // where the listener is bound, to bind again
    std::mutex listen_mutex_;
    std::condition_variable listen_changed_;
    bool restarting_ = false, refusing_ = false;  // under listen_mutex_
    int served_ = -1;                             // a duplicate of the client's descriptor
    std::atomic<int64_t> late_ms_{0};
    std::array<int16_t, SUB_VALVE_COUNT> start_locations_;

    std::thread clock_thread_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under run_mutex_
};

// Carries a fault event (fault_add, fault_remove) out on the lab's fault
// rules. Returns what happened, as the journal and the API tell it: the
// event's text, or, with *failed set, that the rule was not added (the
// table was full) or not removed (none was in place). A rule not added is
// also one line on standard error, naming `path` and the event's line.
std::string carry_out_fault(const scenario_event& e, const std::string& path, bool* failed);

// A scenario's signals alone, for one controller of a hall: the
// measurements and histograms on the hall's clock (its events are the
// hall's runner's, hall_scenario). Thread-safe.
class scenario_signals final : public measurement_source {
public:
    scenario_signals(std::shared_ptr<const scenario_file> file, uint64_t seed, const scenario_clock& clock);

    // Another scenario's signals from now on, from the same seed.
    void replace(std::shared_ptr<const scenario_file> file);
    // Both histogram sides show their bell again (a restart).
    void stop_fills();

    void measure(int32_t* info_block) override;
    void histogram(int side, int colour, int item, histo_rec& h) override;
    void histogram_cleared(int colour, int item) override;
    void histogram_set(int lcolour, int litem, int rcolour, int ritem, int samples) override;
    int64_t seconds() override;

private:
    std::mutex mutex_;
    std::unique_ptr<scenario_state> state_;
    uint64_t seed_;
    const scenario_clock& clock_;
};

}  // namespace lab
