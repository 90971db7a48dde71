// lab_http_events: the event state and the event streams.
#include "lab_http_events.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "lab_http_json.h"
#include "lab_http_server.h"
#include "lab_http_sources.h"

namespace lab_http {

namespace {

using namespace std::chrono_literals;

constexpr auto STREAM_WAIT = 1s;
// An event stream writes at most this often: a busy client's exchanges go
// out in batches, and the stream's thread stays off the loop's core.
constexpr auto STREAM_BATCH = 20ms;
constexpr auto KEEP_ALIVE_EVERY = 15s;
constexpr std::size_t SETTINGS_HISTORY = 4096;  // settings events kept for slow streams
// Each open event stream holds a connection's thread for as long as it is
// open: bounded well below the connection limit, so that requests always
// find a thread.
constexpr std::size_t MAX_EVENT_STREAMS = 96;
static_assert(MAX_EVENT_STREAMS + 64 < lab_http_limits::MAX_CONNECTIONS);

std::mutex events_mutex;
std::condition_variable events_changed;  // the event streams wait on it
// The watcher waits on a variable of its own, woken only when a file may
// have changed: a GET then wakes no thread that has nothing to do.
std::condition_variable watch_wanted;
bool stopping = false;                   // under events_mutex
uint64_t exchanges_ended = 0;            // under events_mutex
uint64_t puts_done = 0;                  // under events_mutex
uint64_t settings_seen_for = 0;          // PUTs the watcher has looked at
struct settings_event {
    uint64_t id;
    std::string json;
};
std::deque<settings_event> settings_events;  // under events_mutex
uint64_t next_settings_event = 1;            // under events_mutex
bool watch_now = false;                      // under events_mutex

std::atomic<std::size_t> open_streams{0};

// What one event stream has sent so far.
struct stream_position {
    uint64_t exchanges;
    uint64_t journal_id;
    uint64_t settings_id;
    std::chrono::steady_clock::time_point last_write;
};

bool write_text(httplib::DataSink& sink, const std::string& text) {
    return sink.write(text.data(), text.size());
}

// One turn of an event stream: waits a little for news, then writes every
// journal entry and settings change it has not sent yet. False ends it.
bool stream_turn(stream_position& at, httplib::DataSink& sink) {
    std::this_thread::sleep_for(STREAM_BATCH);
    std::vector<std::string> changes;
    {
        std::unique_lock lock(events_mutex);
        events_changed.wait_for(lock, STREAM_WAIT, [&] {
            return stopping || exchanges_ended != at.exchanges ||
                   (!settings_events.empty() && settings_events.back().id > at.settings_id);
        });
        if (stopping) return false;
        at.exchanges = exchanges_ended;
        for (const settings_event& e : settings_events) {
            if (e.id <= at.settings_id) continue;
            changes.push_back("event: settings\ndata: " + e.json + "\n\n");
            at.settings_id = e.id;
        }
    }
    std::string out;
    for (const std::string& entry : lab_journal_entries_after(at.journal_id, &at.journal_id))
        out += "event: exchange\ndata: " + entry + "\n\n";
    for (const std::string& change : changes) out += change;
    const auto now = std::chrono::steady_clock::now();
    if (out.empty() && now - at.last_write < KEEP_ALIVE_EVERY) return sink.is_writable();
    if (out.empty()) out = ": keep-alive\n\n";
    at.last_write = now;
    return write_text(sink, out);
}

}  // namespace

void events_start() {
    std::lock_guard lock(events_mutex);
    stopping = false;
}

void events_stop() {
    {
        std::lock_guard lock(events_mutex);
        stopping = true;
    }
    events_changed.notify_all();
    watch_wanted.notify_one();
}

void exchange_ended(bool changed_store) {
    {
        std::lock_guard lock(events_mutex);
        ++exchanges_ended;
        if (changed_store) ++puts_done;
    }
    events_changed.notify_all();
    if (changed_store) watch_wanted.notify_one();
}

void poke_watcher() {
    {
        std::lock_guard lock(events_mutex);
        watch_now = true;
    }
    watch_wanted.notify_one();
}

void publish_settings_event(std::string json) {
    std::lock_guard lock(events_mutex);
    settings_events.push_back({next_settings_event++, std::move(json)});
    if (settings_events.size() > SETTINGS_HISTORY) settings_events.pop_front();
}

void settings_events_published() { events_changed.notify_all(); }

watcher_news watcher_wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(events_mutex);
    watch_wanted.wait_until(lock, until, [] {
        return stopping || watch_now || puts_done != settings_seen_for;
    });
    const watcher_news news{.stopping = stopping,
                            .poked = watch_now,
                            .tables_changed = puts_done != settings_seen_for};
    watch_now = false;
    settings_seen_for = puts_done;
    return news;
}

void get_events(const httplib::Request&, httplib::Response& res) {
    if (open_streams.fetch_add(1) >= MAX_EVENT_STREAMS) {
        --open_streams;
        return send_error(res, 503,
                          "the lab has " + std::to_string(MAX_EVENT_STREAMS) +
                              " event streams open, as many as it serves; close one");
    }
    stream_position start{};
    {
        std::lock_guard lock(events_mutex);
        start.settings_id = settings_events.empty() ? 0 : settings_events.back().id;
        start.exchanges = exchanges_ended;
    }
    start.journal_id = lab_journal_last_id();  // only what comes next
    start.last_write = std::chrono::steady_clock::now();
    res.set_chunked_content_provider(
        "text/event-stream",
        [at = start](std::size_t, httplib::DataSink& sink) mutable {
            if (!stream_turn(at, sink)) {
                sink.done();
                return false;
            }
            return true;
        },
        [](bool) { --open_streams; });
}

}  // namespace lab_http
