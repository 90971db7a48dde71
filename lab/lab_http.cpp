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

// The token in `path`, or nothing after saying why on standard error.
std::optional<std::string> read_token(const std::string& path) {
    char text[1024];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text);  // a directory: EISDIR
    if (fd >= 0) close(fd);
    std::string error = "cannot read it";
    const std::optional<std::string> token =
        got < 0 ? std::nullopt
                : token_from_file_text(std::string_view(text, static_cast<std::size_t>(got)), &error);
    if (!token)
        std::fprintf(stderr, "tcp9001-lab: --http-token-file %s: %s\n", path.c_str(), error.c_str());
    return token;
}

// Where the page is opened from: the bound address, or for every address
// the first --http-host name (else loopback).
std::string page_address(const lab_http_config& config, int port) {
    if (config.address != "0.0.0.0") return config.address + ":" + std::to_string(port);
    if (config.hosts.empty()) return "127.0.0.1:" + std::to_string(port);
    const std::string& name = config.hosts.front();
    const bool has_port = name.find(':', name.starts_with('[') ? name.find(']') : 0) != std::string::npos;
    return has_port ? name : name + ":" + std::to_string(port);
}

}  // namespace

int lab_http_start(const lab_http_config& config) {
    if (running) return -1;
    for (const std::string& name : config.hosts) {
        if (const auto problem = host_name_problem(name)) {
            std::fprintf(stderr, "tcp9001-lab: %s\n", problem->c_str());
            return -1;
        }
    }
    std::string token;
    if (!config.token_file.empty()) {
        const auto read = read_token(config.token_file);
        if (!read) return -1;
        token = *read;
    }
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
    set_guard(http_guard{config.address, port, config.hosts, token});
    health_watch_listener(config.protocol_listener);
    server = http;
    events_start();
    running = true;
    watch_thread = std::thread(watch_settings);
    listen_thread = std::thread([http] { http->listen_after_bind(); });
    std::fprintf(stderr, "tcp9001-lab: http on %s:%d\n", address, port);
    if (!token.empty()) {
        std::fprintf(stderr, "tcp9001-lab: page at http://%s/?token=%s\n",
                     page_address(config, port).c_str(), token.c_str());
    } else if (!is_loopback_address(config.address)) {
        std::fprintf(stderr,
                     "tcp9001-lab: warning: http on %s:%d has no --http-token-file: whoever reaches "
                     "it can read and change this lab\n",
                     address, port);
    }
    std::fflush(stderr);
    return port;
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
