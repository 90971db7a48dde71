// lab_http_watch: the watcher of the two settings files.
//
// Turns each value that differs from its last image into a settings event,
// whoever changed it. A client's PUT reaches it as the serving thread's copy
// of the tables the PUT changed (serving_tables), with no file read; the
// files themselves are read when it is poked (an API write, a scenario's
// event) and every WATCH_PERIOD, for changes made by other programs.
#pragma once

#include <atomic>

#include "lab_serve.h"

namespace lab_http {

// Where the serving thread copies the tables a client's PUT changed.
extern lab::tables_snapshot serving_tables;

// A scenario's event changed a settings file: the watcher's next
// differences are the machine's ("by": "machine").
extern std::atomic<bool> machine_changed;

// The watcher thread's body: returns when the HTTP side stops.
void watch_settings();

}  // namespace lab_http
