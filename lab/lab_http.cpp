// lab_http: the web view and HTTP API of the lab: start-up and stop.
//
// The HTTP side runs in the threads of the HTTP library (a pool that serves
// requests, one listening thread) and one watcher thread of its own; the
// protocol loop is never one of them. Its parts, each in a file of its own:
//   - lab_http_settings: the two settings files and the store lock `store_mutex`,
//     held by the loop while a command's handler runs and by the HTTP side
//     around each use of the store, so a command's snapshot of a settings
//     file never mixes with an API write;
//   - lab_http_events: the event state (a counter of ended exchanges and a
//     short history of settings changes) and the event streams following it;
//   - lab_http_watch: the watcher, which reloads both settings files after
//     every PUT, after every API write, and every so often otherwise, and
//     turns each value that differs from its last image into a settings event;
//   - lab_http_json: JSON in and out (nlohmann-json);
//   - lab_http_routes: the page, the routes and the guard (lab_http_guard)
//     every request passes before its route; lab_http_health: the probe;
//   - lab_http_loop: what the serving thread (lab_serve) shares with it.
// Every connection passes the limits of lab_http_server.
//
// This side may allocate; the protocol loop's side (lab_http_loop) only
// locks, counts and signals.
#include "lab_http.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lab_http_events.h"
#include "lab_http_guard.h"
#include "lab_http_health.h"
#include "lab_http_routes.h"
#include "lab_http_server.h"
#include "lab_http_settings.h"
#include "lab_http_watch.h"

using namespace lab_http;

namespace {

std::atomic<bool> running{false};
lab_http_server* server = nullptr;
std::thread listen_thread;
std::thread watch_thread;

lab_http_config started;  // as started, with the port bound

}  // namespace

int lab_http_start(const lab_http_config& config) {
    if (running) return -1;
    const char* address = config.address.c_str();
    int port = config.port;
    auto* http = new lab_http_server;
    add_routes(*http);
    const bool bound = port == 0 ? (port = http->bind_to_any_port(address)) > 0
                                 : http->bind_to_port(address, port);
    if (!bound) {
        std::fprintf(stderr, "tcp9001-lab: cannot serve http on %s:%d\n", address, port);
        delete http;
        return -1;
    }
    http->widen_backlog();
    set_guard(http_guard{config.address, port, config.hosts, config.token});
    health_watch_listener(config.protocol_listener);
    server = http;
    events_start();
    running = true;
    watch_thread = std::thread(watch_settings);
    listen_thread = std::thread([http] { http->listen_after_bind(); });
    started = config;
    started.port = port;
    return port;
}

void lab_http_announce() {
    if (!running) return;
    const char* address = started.address.c_str();
    std::fprintf(stderr, "tcp9001-lab: http on %s:%d\n", address, started.port);
    if (!started.token.empty()) {
        std::fprintf(stderr, "tcp9001-lab: page at %s\n",
                     page_url(started.address, started.port, started.hosts, started.token).c_str());
    } else if (!is_loopback_address(started.address)) {
        std::fprintf(stderr,
                     "tcp9001-lab: warning: http on %s:%d has no --http-token-file: whoever reaches "
                     "it can read and change this lab\n",
                     address, started.port);
    }
    std::fflush(stderr);
}

void lab_http_stop() {
    if (!running) return;
    events_stop();
    server->stop();
    server->drop_connections();
    listen_thread.join();
    watch_thread.join();
    delete server;
    server = nullptr;
    running = false;
}

std::mutex& lab_http_store_mutex() { return store_mutex; }

void lab_http_machine_changed() {
    machine_changed = true;
    exchange_ended();  // the journal's MACHINE record, to the event streams
    poke_watcher();
}
