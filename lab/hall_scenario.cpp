// hall_scenario: a hall's scenario runner (see hall_scenario.h).
//
// Locks, always taken in this order: run_mutex_ (one carrying out of events
// at a time), a member's lock (one controller's settings, briefly), the
// journal lock, state_mutex_ (the file, the chart, the recent events).
#include "hall_scenario.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "controller.h"
#include "ether_parse.h"
#include "hall_loop.h"
#include "lab_journal.h"
#include "sim_main.h"

namespace lab {

namespace {

constexpr std::size_t RECENT_EVENTS = 64;
// A PUT body an event carries out: command, NUL, payload (checked at load).
constexpr std::size_t EVENT_BODY = 1100;
// The real clock's thread wakes at least this often: a wait for an event
// years away, in the clock's nanoseconds, would not fit in 64 bits.
constexpr int64_t LONGEST_WAIT_MS = 60 * 60 * 1000;

}  // namespace

hall_scenario::hall_scenario(std::shared_ptr<const scenario_file> file, std::optional<uint64_t> seed,
                             std::optional<int64_t> virtual_start_ms, std::vector<hall_scenario_seat> seats,
                             std::mutex& journal_lock)
    : seats_(std::move(seats)),
      journal_lock_(journal_lock),
      spells_(new spell[seats_.size()]),
      start_locations_(seats_.front().c->valve_locations) {
    if (virtual_start_ms) scenario_clock::make_virtual(clock_, *virtual_start_ms);
    seed_ = seed ? *seed : static_cast<uint64_t>(clock_.start_epoch_ms() / 1000);
    recent_.reserve(RECENT_EVENTS);
    share_signals(file, false);
    for (std::size_t i = 0; i < seats_.size(); ++i) seats_[i].c->source = &signals_[i];
}

hall_scenario::~hall_scenario() {
    {
        std::lock_guard lock(run_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (clock_thread_.joinable()) clock_thread_.join();
}

// Each controller's signals: one copy of the file's for all when no signal
// is spread by place (a hall of 100,000 then holds one), else a copy each.
void hall_scenario::share_signals(const std::shared_ptr<const scenario_file>& file, bool replacing) {
    const bool spread = has_spread(*file);
    std::shared_ptr<const scenario_file> shared = spread ? nullptr : scenario_for_controller(*file, 0);
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        std::shared_ptr<const scenario_file> own = spread ? scenario_for_controller(*file, static_cast<long>(i)) : shared;
        if (replacing)
            signals_[i].replace(std::move(own));
        else
            signals_.emplace_back(std::move(own), seed_ + i, clock_);
    }
    auto chart = std::make_unique<scenario_state>(spread ? scenario_for_controller(*file, 0) : shared, seed_);
    std::lock_guard lock(state_mutex_);
    file_ = file;
    chart_ = std::move(chart);
}

void hall_scenario::start() {
    {
        std::lock_guard lock(run_mutex_);
        run_due(0, nullptr);
    }
    if (!clock_.is_virtual()) clock_thread_ = std::thread([this] { real_clock_loop(); });
}

wind_result hall_scenario::advance(clock_wind wind, wind_report* done) {
    std::lock_guard lock(run_mutex_);
    if (!clock_.is_virtual()) return wind_result::real_clock;
    // What a client saw answered happens before the clock moves on.
    if (loop_ != nullptr) loop_->finish_answered();
    // The clock is read only now, after any wind before this one.
    const int64_t now = clock_.now_ms();
    if (wind.by && wind.ms > CLOCK_LIMIT_MS - now) return wind_result::too_far;
    const int64_t t_ms = wind.by ? now + wind.ms : wind.ms;
    if (t_ms < now) return wind_result::backwards;
    run_due(t_ms, done);
    clock_.advance_to(t_ms);
    // The doors the events closed or opened have moved before the answer.
    if (loop_ != nullptr) loop_->settle();
    return wind_result::wound;
}

bool hall_scenario::replace(std::shared_ptr<const scenario_file> file, std::string* problem) {
    std::string why;
    if (const int line = scenario_misfit(*file, static_cast<long>(seats_.size()), &why)) {
        *problem = file->path + ":" + std::to_string(line) + ": " + why;
        return false;
    }
    {
        std::lock_guard run(run_mutex_);
        // The spells in effect end with the scenario that began them: the
        // new one's events from now on, on controllers that listen and
        // answer on time.
        for (std::size_t i = 0; i < seats_.size(); ++i) {
            spell& s = spells_[i];
            s.late_ms = 0;
            if (s.restarting || s.refusing) {
                s.restarting = false;
                s.refusing = false;
                set_refusing(i);
            }
        }
        spreading_.clear();  // the old file's events
        share_signals(file, true);
    }
    wake_.notify_all();
    if (loop_ != nullptr) loop_->settle();
    return true;
}

// The first place from `from` on that `e` names (past the last: none).
std::size_t hall_scenario::next_named(const scenario_event& e, std::size_t from) const {
    while (from < seats_.size() && !e.selects(static_cast<long>(from))) ++from;
    return from;
}

// The next time anything is due: the file's next event or the next place of
// a spread one. Called with run_mutex_ held.
int64_t hall_scenario::next_time(const scenario_file& file) const {
    int64_t next = next_due(file, done_until_);
    for (const spreading& s : spreading_)
        if (next < 0 || s.next_at() < next) next = s.next_at();
    return next;
}

void hall_scenario::happened(int64_t t, const std::string& text, std::string controllers, wind_report* done) {
    event_done one{t, text, std::move(controllers)};
    {
        std::lock_guard lock(state_mutex_);
        if (recent_.size() == RECENT_EVENTS) recent_.erase(recent_.begin());
        recent_.push_back(one);
    }
    if (done != nullptr) done->add(std::move(one));
}

// The places of a spread event due at `t` (one: its offset is above 0).
void hall_scenario::step(spreading& s, int64_t t, wind_report* done) {
    while (s.next_place < seats_.size() && s.next_at() == t) {
        carry_out_on(s.next_place, *s.event, t);
        happened(t, s.event->text, std::to_string(s.next_place), done);
        s.next_place = next_named(*s.event, s.next_place + 1);
    }
}

// Called with run_mutex_ held.
void hall_scenario::run_due(int64_t upto, wind_report* done) {
    std::shared_ptr<const scenario_file> file;
    {
        std::lock_guard lock(state_mutex_);
        file = file_;
    }
    for (int64_t t; (t = next_time(*file)) >= 0 && t <= upto;) {
        // Each event sees the clock at its own time.
        clock_.advance_to(t);
        // The spread events under way first, as they began earlier.
        for (spreading& s : spreading_) step(s, t, done);
        if (next_due(*file, done_until_) == t) {
            due_at(*file, t, due_);
            for (const due_event& due : due_) {
                const scenario_event& e = *due.event;
                const bool spread = e.offset_ms > 0 && e.kind != event_kind::fault_add &&
                                    e.kind != event_kind::fault_remove;
                if (spread) {
                    spreading_.push_back({t, &e, next_named(e, 0)});
                    step(spreading_.back(), t, done);
                    continue;
                }
                happened(t, carry_out(due), e.controllers.empty() ? "all" : e.controllers_text, done);
            }
        }
        std::erase_if(spreading_, [&](const spreading& s) { return s.next_place >= seats_.size(); });
        done_until_ = t;
    }
    done_until_ = std::max(done_until_, upto);
}

std::string hall_scenario::carry_out(const due_event& due) {
    const scenario_event& e = *due.event;
    switch (e.kind) {
        case event_kind::fault_add:
        case event_kind::fault_remove: {
            std::string path;
            {
                std::lock_guard lock(state_mutex_);
                path = file_->path;
            }
            bool failed = false;
            std::string text = carry_out_fault(e, path, &failed);
            journal(seats_.size(), due.at_ms, text, failed);
            return text;
        }
        default:
            for (std::size_t i = 0; i < seats_.size(); ++i)
                if (e.selects(static_cast<long>(i))) carry_out_on(i, e, due.at_ms);
            return e.text;
    }
}

void hall_scenario::carry_out_on(std::size_t place, const scenario_event& e, int64_t at_ms) {
    const hall_scenario_seat& seat = seats_[place];
    controller& c = *seat.c;
    spell& s = spells_[place];
    switch (e.kind) {
        case event_kind::set: {
            std::lock_guard member(seat.member->lock);
            const controller_scope scope(c);
            const settings_command command(c.session);
            (e.valve ? c.vfp : c.ifc).write(e.record.c_str(), e.value, e.colour);
            s.machine_writes.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case event_kind::put: {
            char body[EVENT_BODY];
            const std::size_t length = e.command.size() + 1 + e.payload.size();
            std::memcpy(body, e.command.data(), e.command.size());
            body[e.command.size()] = '\0';
            std::memcpy(body + e.command.size() + 1, e.payload.data(), e.payload.size());
            std::lock_guard member(seat.member->lock);
            const controller_scope scope(c);
            const settings_command command(c.session);
            ether_put_data(body, static_cast<int>(length));
            s.machine_writes.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case event_kind::defaults: {
            std::lock_guard member(seat.member->lock);
            const controller_scope scope(c);
            for (settings_store* store : {e.defaults_ifc ? &c.ifc : nullptr, e.defaults_valve ? &c.vfp : nullptr}) {
                if (store == nullptr) continue;
                store->reset();
                settings_written(*store);  // outside a command: saved now
            }
            s.machine_writes.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case event_kind::restart:
            s.restarting = true;
            set_refusing(place);
            if (loop_ != nullptr) loop_->drop_connection(place);
            {
                std::lock_guard member(seat.member->lock);
                c.machine = {};
                c.valve_locations = start_locations_;
            }
            signals_[place].stop_fills();
            break;
        case event_kind::reopen:
            s.restarting = false;
            set_refusing(place);
            break;
        case event_kind::busy:
            if (e.refuse) {
                s.refusing = true;
                set_refusing(place);
            } else {
                s.late_ms = static_cast<int32_t>(std::min<int64_t>(e.late_ms, INT32_MAX));
            }
            break;
        case event_kind::idle:
            if (e.refuse) {
                s.refusing = false;
                set_refusing(place);
            } else {
                s.late_ms = 0;
            }
            break;
        case event_kind::fault_add:
        case event_kind::fault_remove:
            break;
    }
    journal(place, at_ms, e.text);
}

void hall_scenario::set_refusing(std::size_t place) {
    const spell& s = spells_[place];
    if (loop_ != nullptr) loop_->set_refusing(place, s.restarting || s.refusing);
}

// A MACHINE record for controller `place` (the hall's own, without a
// controller, for a place past the last).
void hall_scenario::journal(std::size_t place, int64_t at_ms, const std::string& text, bool failed) {
    exchange_record record;
    record.at_ms = clock_.start_epoch_ms() + at_ms;
    if (place < seats_.size()) record.controller = seats_[place].label;
    record.verb = "MACHINE";
    record.name = text;
    record.result = failed ? outcome::err : outcome::ok;
    std::lock_guard lock(journal_lock_);
    journal_add(record);
}

void hall_scenario::real_clock_loop() {
    std::unique_lock lock(run_mutex_);
    while (!stopping_) {
        std::shared_ptr<const scenario_file> file;
        {
            std::lock_guard state(state_mutex_);
            file = file_;
        }
        const int64_t next = next_time(*file);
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

scenario_view hall_scenario::look(int64_t span_ms, int points) {
    scenario_view v;
    v.t_ms = clock_.now_ms();
    v.epoch_ms = clock_.epoch_ms();
    v.is_virtual = clock_.is_virtual();
    v.listening = true;
    v.late_ms = 0;
    for (std::size_t i = 0; i < seats_.size(); ++i) {
        const spell& s = spells_[i];
        v.listening = v.listening && !s.restarting.load(std::memory_order_relaxed) &&
                      !s.refusing.load(std::memory_order_relaxed);
        v.late_ms = std::max<int64_t>(v.late_ms, s.late_ms.load(std::memory_order_relaxed));
    }
    // No points: the clock alone (a wind's answer), no walk charted.
    const bool charted = points > 0;
    points = std::clamp(points, 2, 500);
    std::lock_guard lock(state_mutex_);
    const scenario_file& file = *file_;
    v.path = file.path;
    const phase_position at = phase_at(file, v.t_ms);
    v.phase = at.phase >= 0 ? file.phases[at.phase].name : "";
    v.turn = at.turn;
    v.events = recent_;
    if (!charted) return v;
    const int64_t from = std::max<int64_t>(0, v.t_ms - span_ms);
    for (int i = 0; i < points; ++i) v.times.push_back(from + (v.t_ms - from) * i / (points - 1));
    v.signals = chart_->chart(v.times);
    return v;
}

}  // namespace lab
