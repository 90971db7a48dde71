// lab_http_watch: the watcher of the two settings files.
//
// Reloads both files when woken (after a PUT, after an API write) and every
// WATCH_PERIOD otherwise, and turns each value that differs from its last
// image into a settings event, whoever changed it: a client, the API, or
// another program writing the files.
#pragma once

#include <atomic>

namespace lab_http {

// A scenario's event changed a settings file: the watcher's next
// differences are the machine's ("by": "machine").
extern std::atomic<bool> machine_changed;

// The watcher thread's body: returns when the HTTP side stops.
void watch_settings();

}  // namespace lab_http
