// lab_scenario_run: the lab's controller acting a scenario out (see
// lab_scenario_run.h).
//
// Locks, always taken in this order: run_mutex_ (one carrying out of events
// at a time), the store lock (a command's handler, an event that changes a
// file), state_mutex_ (the signals' state), listen_mutex_ (the listener and
// the connection being served). The commands take only the last three.
// owed_mutex_ (PUTs answered and not yet dispatched) is taken alone by the
// serving thread, and by a wind under run_mutex_ before anything else.
#include "lab_scenario_run.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ether_com.h"
#include "ether_parse.h"
#include "lab_faults.h"
#include "lab_journal.h"
#include "tcp9001.h"

namespace lab {

namespace {

constexpr std::size_t RECENT_EVENTS = 64;
constexpr int LISTEN_BACKLOG = 5;  // as ether_init
constexpr int ACCEPT_POLL_MS = 1000;
// A PUT body an event carries out: command, NUL, payload (checked at load).
constexpr std::size_t EVENT_BODY = 1100;
// The real clock's thread wakes at least this often: a wait for an event
// years away, in the clock's nanoseconds, would not fit in 64 bits.
constexpr int64_t LONGEST_WAIT_MS = 60 * 60 * 1000;

}  // namespace

scenario_run::scenario_run(controller& c, std::shared_ptr<const scenario_file> file, uint64_t seed,
                           scenario_clock& clock, int listener, std::mutex* store_lock)
    : controller_(c),
      clock_(clock),
      store_lock_(store_lock != nullptr ? store_lock : &own_store_lock_),
      state_(std::make_unique<scenario_state>(file, seed)),
      chart_state_(std::make_unique<scenario_state>(file, seed)),
      seed_(seed),
      listener_(listener),
      start_locations_(c.valve_locations) {
    socklen_t size = sizeof address_;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size);
    recent_.reserve(RECENT_EVENTS);
}

scenario_run::~scenario_run() {
    {
        std::lock_guard lock(run_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (clock_thread_.joinable()) clock_thread_.join();
}

void scenario_run::start() {
    {
        std::lock_guard lock(run_mutex_);
        run_due(0, nullptr);
    }
    if (!clock_.is_virtual()) clock_thread_ = std::thread([this] { real_clock_loop(); });
}

void scenario_run::share_serving(serving_watch& watch) {
    watch.store_lock = store_lock_;
    // A busy spell holds each GET and PUT back by its lateness.
    watch.before_answer = [](void* run) {
        if (const int64_t late = static_cast<scenario_run*>(run)->late_ms(); late > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(late));
    };
    // A PUT answered with "FIN" is owed to the machine until its dispatch:
    // a wind waits for it (advance).
    watch.dispatch_owed = [](void* context, bool owed) {
        auto* run = static_cast<scenario_run*>(context);
        {
            std::lock_guard lock(run->owed_mutex_);
            run->owed_ += owed ? 1 : -1;
        }
        if (!owed) run->owed_done_.notify_all();
    };
    watch.context = this;
}

// ---- Measurements ---------------------------------------------------------------------

void scenario_run::measure(int32_t* info_block) {
    std::lock_guard lock(state_mutex_);
    state_->measure(info_block, clock_.now_ms());
}

void scenario_run::histogram(int side, int, int, histo_rec& h) {
    std::lock_guard lock(state_mutex_);
    state_->histogram(side, clock_.now_ms(), h);
}

void scenario_run::histogram_cleared(int colour, int item) {
    // The sides that show this colour and item start again; the handler
    // runs with the store's command open, so these reads cost no load.
    int selection[4] = {};
    for (int column = 1; column <= 4; ++column) Ifc_SetRead("STAT_2", &selection[column - 1], column);
    std::lock_guard lock(state_mutex_);
    const int64_t now = clock_.now_ms();
    for (int side = 0; side < 2; ++side)
        if (selection[2 * side] == item && selection[2 * side + 1] == colour)
            state_->start_fill(side, now, state_->file().histogram_samples);
}

void scenario_run::histogram_set(int, int, int, int, int samples) {
    std::lock_guard lock(state_mutex_);
    const int64_t now = clock_.now_ms();
    const int64_t target = samples > 0 ? samples : state_->file().histogram_samples;
    for (int side = 0; side < 2; ++side) state_->start_fill(side, now, target);
}

int64_t scenario_run::seconds() { return clock_.epoch_ms() / 1000; }

// ---- Events ---------------------------------------------------------------------------

wind_result scenario_run::advance(clock_wind wind, wind_report* done) {
    std::lock_guard lock(run_mutex_);
    if (!clock_.is_virtual()) return wind_result::real_clock;
    {
        // What a client saw answered happens before the clock moves on.
        std::unique_lock owed(owed_mutex_);
        owed_done_.wait(owed, [this] { return owed_ == 0; });
    }
    // The clock is read only now, after any wind before this one.
    const int64_t now = clock_.now_ms();
    if (wind.by && wind.ms > CLOCK_LIMIT_MS - now) return wind_result::too_far;
    const int64_t t_ms = wind.by ? now + wind.ms : wind.ms;
    if (t_ms < now) return wind_result::backwards;
    run_due(t_ms, done);
    clock_.advance_to(t_ms);
    return wind_result::wound;
}

bool scenario_run::replace(std::shared_ptr<const scenario_file> file, std::string*) {
    {
        std::lock_guard run(run_mutex_);
        auto state = std::make_unique<scenario_state>(file, seed_);
        auto chart = std::make_unique<scenario_state>(file, seed_);
        {
            std::lock_guard lock(state_mutex_);
            state_ = std::move(state);
            chart_state_ = std::move(chart);
        }
        // The spells in effect end with the scenario that began them: the
        // new one's events (a restart's end among them) come from its file.
        late_ms_ = 0;
        bool closed = false;
        {
            std::lock_guard lock(listen_mutex_);
            closed = restarting_ || refusing_;
            restarting_ = refusing_ = false;
        }
        if (closed) open_listener();
    }
    wake_.notify_all();
    return true;
}

// Called with run_mutex_ held.
void scenario_run::run_due(int64_t upto, wind_report* done) {
    std::shared_ptr<const scenario_file> file;
    {
        std::lock_guard lock(state_mutex_);
        file = state_->file_ptr();
    }
    for (int64_t t; (t = next_due(*file, done_until_)) >= 0 && t <= upto;) {
        // Each event sees the clock at its own time.
        clock_.advance_to(t);
        due_at(*file, t, due_);
        for (const due_event& due : due_) {
            if (!due.event->selects(0)) continue;
            std::string happened = carry_out(due);
            if (done != nullptr) done->add({t, std::move(happened), {}});
        }
        done_until_ = t;
    }
    done_until_ = std::max(done_until_, upto);
}

std::string scenario_run::carry_out(const due_event& due) {
    const scenario_event& e = *due.event;
    bool files_changed = false;
    std::string happened = e.text;
    bool failed = false;
    switch (e.kind) {
        case event_kind::set: {
            std::lock_guard store(*store_lock_);
            const controller_scope scope(controller_);
            const settings_command command(controller_.session);
            (e.valve ? controller_.vfp : controller_.ifc).write(e.record.c_str(), e.value, e.colour);
            files_changed = true;
            break;
        }
        case event_kind::put: {
            char body[EVENT_BODY];
            const std::size_t length = e.command.size() + 1 + e.payload.size();
            std::memcpy(body, e.command.data(), e.command.size());
            body[e.command.size()] = '\0';
            std::memcpy(body + e.command.size() + 1, e.payload.data(), e.payload.size());
            std::lock_guard store(*store_lock_);
            const controller_scope scope(controller_);
            const settings_command command(controller_.session);
            ether_put_data(body, static_cast<int>(length));
            files_changed = true;
            break;
        }
        case event_kind::defaults: {
            std::lock_guard store(*store_lock_);
            for (settings_store* s : {e.defaults_ifc ? &controller_.ifc : nullptr,
                                      e.defaults_valve ? &controller_.vfp : nullptr}) {
                if (s == nullptr) continue;
                s->reset();
                settings_written(*s);  // outside a command: saved now
            }
            files_changed = true;
            break;
        }
        case event_kind::restart: {
            {
                std::lock_guard lock(listen_mutex_);
                restarting_ = true;
            }
            close_listener();
            drop_connection();
            {
                std::lock_guard store(*store_lock_);
                controller_.machine = {};
                controller_.valve_locations = start_locations_;
            }
            std::lock_guard lock(state_mutex_);
            state_->stop_fills();
            break;
        }
        case event_kind::reopen: {
            {
                std::lock_guard lock(listen_mutex_);
                restarting_ = false;
            }
            open_listener();
            break;
        }
        case event_kind::busy:
            if (e.refuse) {
                {
                    std::lock_guard lock(listen_mutex_);
                    refusing_ = true;
                }
                close_listener();
            } else {
                late_ms_ = e.late_ms;
            }
            break;
        case event_kind::idle:
            if (e.refuse) {
                {
                    std::lock_guard lock(listen_mutex_);
                    refusing_ = false;
                }
                open_listener();
            } else {
                late_ms_ = 0;
            }
            break;
        case event_kind::fault_add:
        case event_kind::fault_remove: {
            std::string path;
            {
                std::lock_guard lock(state_mutex_);
                path = state_->file().path;
            }
            happened = carry_out_fault(e, path, &failed);
            break;
        }
    }
    note(due.at_ms, happened, failed);
    if (files_changed && machine_changed != nullptr) machine_changed();
    return happened;
}

std::string carry_out_fault(const scenario_event& e, const std::string& path, bool* failed) {
    *failed = false;
    if (e.kind == event_kind::fault_add) {
        char why[256];
        if (fault_add(e.rule, why, sizeof why) >= 0) return e.text;
        // The file's own rules fit (checked at load); --fault's and the
        // API's may have filled the table meanwhile.
        *failed = true;
        const std::string text = "fault rule not added, the lab holds at most " + std::to_string(MAX_FAULT_RULES) +
                                 " rules: " + e.rule;
        std::fprintf(stderr, "tcp9001-lab: scenario: %s:%d: %s\n", path.c_str(), e.line, text.c_str());
        return text;
    }
    if (fault_remove_text(e.rule)) return e.text;
    *failed = true;
    return "fault rule not removed, none is in place: " + e.rule;
}

void scenario_run::note(int64_t at_ms, const std::string& text, bool failed) {
    exchange_record record;
    record.at_ms = clock_.start_epoch_ms() + at_ms;
    record.verb = "MACHINE";
    record.name = text;
    record.result = failed ? outcome::err : outcome::ok;
    journal_add(record);
    std::lock_guard lock(state_mutex_);
    if (recent_.size() == RECENT_EVENTS) recent_.erase(recent_.begin());
    recent_.push_back({at_ms, text, {}});
}

void scenario_run::real_clock_loop() {
    std::unique_lock lock(run_mutex_);
    while (!stopping_) {
        std::shared_ptr<const scenario_file> file;
        {
            std::lock_guard state(state_mutex_);
            file = state_->file_ptr();
        }
        const int64_t next = next_due(*file, done_until_);
        const int64_t now = clock_.now_ms();
        if (next >= 0 && next <= now) {
            run_due(now, nullptr);
            continue;
        }
        // Woken early by a replaced scenario or the end.
        if (next < 0)
            wake_.wait(lock);
        else
            wake_.wait_for(lock, std::chrono::milliseconds(std::min(next - now, LONGEST_WAIT_MS)));
    }
}

// ---- The listener and the connection --------------------------------------------------

void scenario_run::close_listener() {
    std::lock_guard lock(listen_mutex_);
    // Refuses new clients at once (the socket leaves the listening state and
    // wakes a waiting accept); the descriptor's number then holds a socket
    // that listens nowhere, so that nothing else takes the number meanwhile.
    shutdown(listener_, SHUT_RD);
    const int nowhere = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nowhere >= 0) {
        dup2(nowhere, listener_);
        close(nowhere);
    }
}

void scenario_run::open_listener() {
    std::lock_guard lock(listen_mutex_);
    if (restarting_ || refusing_) return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
        listen(s, LISTEN_BACKLOG) != 0) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &address_.sin_addr, address, sizeof address);
        std::fprintf(stderr, "tcp9001-lab: scenario: cannot listen on %s:%d again: %s\n", address,
                     ntohs(address_.sin_port), std::strerror(errno));
        if (s >= 0) close(s);
        return;
    }
    dup2(s, listener_);
    close(s);
    listen_changed_.notify_all();
}

void scenario_run::drop_connection() {
    std::lock_guard lock(listen_mutex_);
    // The loop then reads the end of the connection and closes it.
    if (served_ >= 0) shutdown(served_, SHUT_RDWR);
}

void scenario_run::serve() {
    tcp9001_accept_loop(
        controller_, listener_,
        {.serve = [](controller& c, std::span<char> transfer, int client,
                     void* run) { static_cast<scenario_run*>(run)->serve_client(c, transfer, client); },
         .accept = [](int, void* run) { return static_cast<scenario_run*>(run)->accept_client(); },
         .context = this});
}

// The next client, once the listener is open (not in a restart or a
// refusing busy spell).
int scenario_run::accept_client() {
    int client = -1;
    while (client < 0) {
        {
            std::unique_lock lock(listen_mutex_);
            listen_changed_.wait(lock, [this] { return !restarting_ && !refusing_; });
        }
        pollfd entry{listener_, POLLIN, 0};
        if (poll(&entry, 1, ACCEPT_POLL_MS) <= 0 || (entry.revents & POLLIN) == 0) continue;
        sockaddr_in peer;
        socklen_t peer_size = sizeof peer;
        client = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        // EINVAL: the listener was closed between the poll and here.
        if (client < 0 && errno != EINVAL && deb_tcp9001) std::perror("server: accept");
    }
    return client;
}

void scenario_run::serve_client(controller& c, std::span<char> transfer, int client) {
    {
        // A second descriptor of the connection, so that a restart can end
        // it while the loop serves it (the loop closes its own).
        std::lock_guard lock(listen_mutex_);
        served_ = dup(client);
    }
    serve_connection(c, transfer, client);
    std::lock_guard lock(listen_mutex_);
    if (served_ >= 0) close(served_);
    served_ = -1;
}

// ---- What the page shows ------------------------------------------------------------------

scenario_run::view scenario_run::look(int64_t span_ms, int points) {
    view v;
    v.t_ms = clock_.now_ms();
    v.epoch_ms = clock_.epoch_ms();
    v.is_virtual = clock_.is_virtual();
    v.late_ms = late_ms_.load();
    {
        std::lock_guard lock(listen_mutex_);
        v.listening = !restarting_ && !refusing_;
    }
    // No points: the clock alone (a wind's answer), no walk charted.
    const bool charted = points > 0;
    points = std::clamp(points, 2, 500);
    std::lock_guard lock(state_mutex_);
    const scenario_file& file = chart_state_->file();
    v.path = file.path;
    const phase_position at = phase_at(file, v.t_ms);
    v.phase = at.phase >= 0 ? file.phases[at.phase].name : "";
    v.turn = at.turn;
    v.events = recent_;
    if (!charted) return v;
    const int64_t from = std::max<int64_t>(0, v.t_ms - span_ms);
    for (int i = 0; i < points; ++i) v.times.push_back(from + (v.t_ms - from) * i / (points - 1));
    v.signals = chart_state_->chart(v.times);
    return v;
}

// ---- A hall's controller: the signals alone ---------------------------------------------

scenario_signals::scenario_signals(std::shared_ptr<const scenario_file> file, uint64_t seed,
                                   const scenario_clock& clock)
    : state_(std::make_unique<scenario_state>(std::move(file), seed)), seed_(seed), clock_(clock) {}

void scenario_signals::replace(std::shared_ptr<const scenario_file> file) {
    auto state = std::make_unique<scenario_state>(std::move(file), seed_);
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

void scenario_signals::stop_fills() {
    std::lock_guard lock(mutex_);
    state_->stop_fills();
}

void scenario_signals::measure(int32_t* info_block) {
    std::lock_guard lock(mutex_);
    state_->measure(info_block, clock_.now_ms());
}

void scenario_signals::histogram(int side, int, int, histo_rec& h) {
    std::lock_guard lock(mutex_);
    state_->histogram(side, clock_.now_ms(), h);
}

void scenario_signals::histogram_cleared(int colour, int item) {
    int selection[4] = {};
    for (int column = 1; column <= 4; ++column) Ifc_SetRead("STAT_2", &selection[column - 1], column);
    std::lock_guard lock(mutex_);
    const int64_t now = clock_.now_ms();
    for (int side = 0; side < 2; ++side)
        if (selection[2 * side] == item && selection[2 * side + 1] == colour)
            state_->start_fill(side, now, state_->file().histogram_samples);
}

void scenario_signals::histogram_set(int, int, int, int, int samples) {
    std::lock_guard lock(mutex_);
    const int64_t target = samples > 0 ? samples : state_->file().histogram_samples;
    for (int side = 0; side < 2; ++side) state_->start_fill(side, clock_.now_ms(), target);
}

int64_t scenario_signals::seconds() { return clock_.epoch_ms() / 1000; }

}  // namespace lab
