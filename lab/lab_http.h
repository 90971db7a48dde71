// lab_http: the lab's web view and HTTP API (`tcp9001-lab --http ADDR:PORT`).
//
// Serves, from threads of its own, one page at "/" (HTML, CSS and script
// built into the executable) and a JSON API under "/api/": the two settings
// tables, the measurements, the journal, the fault rules, and a stream of
// Server-Sent Events for every exchange and every settings change.
//
// The protocol side stays one thread. The two meet at the store lock: the
// serving thread holds it while a command's handler runs (lab_serve, through
// lab_http_share_serving), the API around each access to the store, so that
// neither sees the other's command half done. Without --http nothing here
// runs and nothing is locked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lab_serve.h"

struct lab_http_config {
    std::string address;             // IPv4; 0.0.0.0 for every address
    int port = 0;                    // 0: a free one
    std::vector<std::string> hosts;  // more names to answer to (--http-host)
    std::string token;               // empty: none (read from --http-token-file)
    int protocol_listener = -1;      // the protocol's listening socket, for /api/health
};

// Starts the HTTP server and the watcher of the settings files. Returns the
// port, or -1 after writing the reason to standard error. The host names
// and the token were checked before (host_name_problem, read_token_file).
int lab_http_start(const lab_http_config& config);

// Once the lab announces itself: "tcp9001-lab: http on ADDR:PORT" on
// standard error, then, with a token, the page's URL with it
// ("tcp9001-lab: page at http://ADDR:PORT/?token=..."), or, bound beyond
// loopback without one, a warning line.
void lab_http_announce();

// Stops the server and its threads (open event streams end). Does nothing
// when it was never started.
void lab_http_stop();

// What the lab's serving thread (lab_serve) shares with the HTTP side: the
// store lock, held while a command's handler runs, and the signal at the end
// of each exchange, which the event streams and the watcher follow. Fills
// them in; call after lab_http_start and before the lab serves.
void lab_http_share_serving(lab::serving_watch& watch);

// The lock the commands' handlers run under while the HTTP side is started:
// whoever else changes the controller's settings (a scenario's events)
// takes it too.
std::mutex& lab_http_store_mutex();

// A scenario's event has changed a settings file: the watcher looks now and
// publishes the values changed as the machine's ("by": "machine").
void lab_http_machine_changed();
