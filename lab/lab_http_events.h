// lab_http_events: the event state the HTTP side shares between its threads,
// and the event streams that follow it.
//
// Under one mutex: a counter of ended exchanges and of PUTs, a short history
// of settings changes, and the wish for the watcher to look at the files.
// The protocol loop only counts and signals here (exchange_ended), never
// waits on a reader: nobody holds the mutex for long.
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace lab_http {

// Readies the state for a start (after a stop).
void events_start();
// Ends every event stream and the watcher's wait.
void events_stop();

// An exchange ended (`changed_store`: a PUT that changed a settings table).
// Wakes the event streams, and after such a PUT the watcher.
void exchange_ended(bool changed_store = false);

// Wakes the watcher.
void poke_watcher();

// What woke the watcher: the HTTP side stopping, a poke (look at the
// files), a PUT that changed a table since it last looked (its copy is in
// the serving thread's snapshot), or none of these when the time came.
struct watcher_news {
    bool stopping;
    bool poked;
    bool tables_changed;
};
// The watcher's wait: until one of the above, or `until`.
watcher_news watcher_wait(std::chrono::steady_clock::time_point until);

// Adds one settings change (a JSON object) to the history the streams send.
void publish_settings_event(std::string json);
// Wakes the event streams after publish_settings_event.
void settings_events_published();

// GET /api/events: a stream of Server-Sent Events, one per exchange and one
// per settings change, from now on.
void get_events(const httplib::Request& req, httplib::Response& res);

}  // namespace lab_http
