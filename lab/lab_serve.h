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

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "controller.h"

namespace lab {

// The settings tables as the lab's own commands left them, for the HTTP
// side's watcher, so that a client's change reaches the page without a read
// of the files. Preallocated by its owner; everything under `lock`.
struct tables_snapshot {
    std::mutex lock;
    // The last copy of each table: what the serving thread copied after a
    // PUT, or what the watcher last found in the file.
    std::array<i4_entry, IFC_TABLE_RECORDS> ifc{};
    std::array<i4_entry, VFP_TABLE_RECORDS> vfp{};
    // Copied by the serving thread and not yet taken by the watcher.
    bool ifc_new = false;
    bool vfp_new = false;
};

// What another part of the lab (its HTTP side) shares with the serving
// thread. Every field is optional; set before serving.
struct serving_watch {
    // The store lock: held while a command's handler runs, taken and
    // released in one scope per command.
    std::mutex* store_lock = nullptr;
    // Told once at the end of each exchange, on the serving thread; it must
    // only count and signal. `changed_store` is true after a PUT whose
    // command wrote a table that now differs from its copy in `tables`
    // (and was copied there).
    void (*exchange_ended)(bool changed_store) = nullptr;
    // Where a PUT's changed tables are copied, under the store lock and the
    // snapshot's own lock.
    tables_snapshot* tables = nullptr;
    // Called before a GET or PUT is answered, with `context` (a scenario's
    // busy spell holds the answers back here).
    void (*before_answer)(void* context) = nullptr;
    // Told with true, with `context`, just before a PUT's "FIN" when its
    // body is then dispatched, and with false once it has been (or the
    // connection ended first): a scenario's clock waits for what a client
    // saw answered.
    void (*dispatch_owed)(void* context, bool owed) = nullptr;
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
// an accept loop of tcp9001's with a wait of its own (a scenario's, whose
// listener may close):
// drives its exchanges through `transfer` (TCP9001_TRANSFER_SIZE bytes) and
// closes `client` before returning.
void serve_connection(controller& c, std::span<char> transfer, int client);

}  // namespace lab
