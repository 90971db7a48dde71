// tcp9001: the blocking driver of the command server.
//
// Serves one controller on a listening socket: accepts one client at a time
// and drives the exchange machine (exchange.h) for its connection with
// blocking waits, until it ends. GET is answered by the command tables,
// PUT received and dispatched, PING ignored, DISCONNECT and anything else
// end the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol.h"

class controller;
class exchange;

inline constexpr int TCP9001_PORT = 9001;
inline constexpr int TCP9001_HEADER_SIZE = protocol::HEADER_SIZE;
inline constexpr int TCP9001_MAX_BODY = protocol::MAX_BODY;
// The transfer buffer a connection needs: one spare byte behind the 256000
// lets a PUT handler terminate the payload of a full-size body.
inline constexpr int TCP9001_TRANSFER_SIZE = TCP9001_MAX_BODY + 1;

// Exit status of the program when the listener cannot be created.
inline constexpr int TCP9001_EXIT_NO_LISTENER = 1;

// Non-zero: the loop prints its console lines on standard output.
extern int16_t deb_tcp9001;
// Non-zero: every connection is closed right after its first header read.
extern int32_t tcp9001_break;

// The accept loop: serves the clients of the listening socket `listener` one
// after another, for ever, as controller `c` (current on this thread while
// it serves). Never returns; the listener is never closed.
[[noreturn]] void tcp9001_serve(controller& c, int listener);

// What a driver of its own (the lab's) gives the same accept loop: the
// connection's driver, and how the next client is waited for.
struct tcp9001_connection_driver {
    // Drives one accepted connection of `c` (current) through `transfer`
    // (TCP9001_TRANSFER_SIZE bytes, kept from one connection to the next)
    // and closes `client` before returning.
    void (*serve)(controller& c, std::span<char> transfer, int client, void* context) = nullptr;
    // The next client, or -1 after a failure it has reported (the loop then
    // says "waiting... " again). Null: one blocking accept on the listener.
    int (*accept)(int listener, void* context) = nullptr;
    void* context = nullptr;
};

// tcp9001_serve's loop, each connection served by `driver`: its console
// lines and flushes, its transfer buffer, its accepts unless the driver has
// its own.
[[noreturn]] void tcp9001_accept_loop(controller& c, int listener,
                                      const tcp9001_connection_driver& driver);

// The server's case: one controller whose settings folder is the working
// directory (opened once, now), its console standard output.
[[noreturn]] void tcp9001_serve(int listener);

// One accepted connection of controller `c` (which must be current):
// switches `client` to non-blocking mode, drives the exchange until the
// connection ends through `transfer` (TCP9001_TRANSFER_SIZE bytes), and
// closes `client` before returning.
void tcp9001_serve_connection(controller& c, std::span<char> transfer, int client);

// ---- The blocking steps -------------------------------------------------------
//
// The driver's waits and sends, for another blocking driver of the same
// machine (the lab's): what they do on the wire is tcp9001's.

// The system's real-time clock in milliseconds, the machine's time.
int64_t tcp9001_now_ms();

// One read step: waits for the rest of the machine's wait, then receives at
// most what it asked for into it.
void tcp9001_read_step(exchange& x, int client);

// One send step: the machine's bytes in one send.
void tcp9001_send_step(exchange& x, int client);
