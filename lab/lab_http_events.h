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

// The watcher's wait: until it is woken, a PUT changed a table since it last
// looked, or `period` passed. False when the HTTP side is stopping.
bool watcher_wait(std::chrono::milliseconds period);

// Adds one settings change (a JSON object) to the history the streams send.
void publish_settings_event(std::string json);
// Wakes the event streams after publish_settings_event.
void settings_events_published();

// GET /api/events: a stream of Server-Sent Events, one per exchange and one
// per settings change, from now on.
void get_events(const httplib::Request& req, httplib::Response& res);

}  // namespace lab_http
