// lab_serve: tcp9001-lab's driver of the exchange machine.
//
// Serves one controller on a listening socket, one client at a time, with
// tcp9001's blocking waits and sends (tcp9001.h) and its console lines. What
// the lab adds are steps of answering a command, not hooks around another
// loop: a GET is answered by the command tables, by the recording (--replay)
// or by the controller upstream (--proxy); a fault rule delays, closes, cuts
// or garbles; each exchange is written to the journal once, and a proxied
// one to the recording, when it ends. Without fault rules, recording or
// proxy, its bytes, waits, console lines and settings files are tcp9001's.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "controller.h"

namespace lab {

// What another part of the lab (its HTTP side) shares with the serving
// thread. Both are optional; set before serving.
struct serving_watch {
    // The store lock: held while a command's handler runs, taken and
    // released in one scope per command.
    std::mutex* store_lock = nullptr;
    // Told once at the end of each exchange, on the serving thread; it must
    // only count and signal. `changed_store` is true after a PUT whose
    // handler changed a settings table (compared in memory).
    void (*exchange_ended)(bool changed_store) = nullptr;
    // Called before a GET or PUT is answered, with `context` (a scenario's
    // busy spell holds the answers back here).
    void (*before_answer)(void* context) = nullptr;
    void* context = nullptr;
};
void watch_serving(const serving_watch& watch);

// A proxying lab passes PUT commands to the controller (--proxy-writes);
// without this call it answers them itself and carries nothing out.
void proxy_writes(bool forward);

// Every measurement block is drawn from a generator seeded by `seed` instead
// of the clock's second, and so are the p= fault rules.
void use_seed(controller& c, uint64_t seed);

// Serves the clients of `listener` for ever as controller `c` (current on
// this thread while it serves).
[[noreturn]] void serve(controller& c, int listener);

// One accepted connection of controller `c` (current on this thread), for
// an accept loop of another's (a scenario's, whose listener may close):
// drives its exchanges through `transfer` (TCP9001_TRANSFER_SIZE bytes) and
// closes `client` before returning.
void serve_connection(controller& c, std::span<char> transfer, int client);

}  // namespace lab
