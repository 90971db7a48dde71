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

// The server's case: one controller whose settings folder is the working
// directory (opened once, now), its console standard output.
[[noreturn]] void tcp9001_serve(int listener);

// One accepted connection of controller `c` (which must be current):
// switches `client` to non-blocking mode, drives the exchange until the
// connection ends through `transfer` (TCP9001_TRANSFER_SIZE bytes), and
// closes `client` before returning.
void tcp9001_serve_connection(controller& c, std::span<char> transfer, int client);

// ---- Observer seam -----------------------------------------------------------
//
// A program built on this loop (a test rig) watches every exchange and may
// steer its answer through one observer. With none set, the server's case,
// each hook point costs the loop one test of a null pointer and nothing else.

// How the loop goes on with a GET or PUT command after asking the observer.
enum class tcp9001_verdict {
    serve,    // as without an observer
    close,    // close the connection without answering (a PUT: no "FIN")
    unknown,  // as for an unknown name: a GET gets length -1 and the close,
              // a PUT gets "FIN" and is not dispatched
};

// The hooks; when an observer is set, every one of them must be set.
struct tcp9001_observer_hooks {
    // A client connection was accepted.
    void (*accepted)(int client);
    // A header read ended with `count` bytes at `bytes`, the start of the
    // transfer buffer (-1: a wait ran out or the receive failed). Called
    // before the loop looks at it.
    void (*header)(int client, const char* bytes, int count);
    // A GET of `name` (the 21-byte name copy) is next: serve it, close, or
    // answer as for an unknown name.
    tcp9001_verdict (*get)(int client, const char* name);
    // Sends the reply of a GET in place of ether_send_all_data, with its
    // contract; `length` is -1 for an unknown name.
    int (*send_reply)(int client, const char* reply, int length, int limit_seconds);
    // The length of a PUT was refused with "ERR!".
    void (*put_refused)(int client);
    // A PUT body of `length` bytes is in `body` (-1: its receive failed and
    // the connection ends whatever the verdict); "FIN" and the dispatch are
    // next.
    tcp9001_verdict (*put_body)(int client, const char* body, int length);
    // The PUT whose put_body was served has been dispatched (or, by the
    // verdict, not): its handler has returned. Not called when the
    // connection ended at put_body.
    void (*put_done)(int client);
};

// The observer, or null.
extern const tcp9001_observer_hooks* tcp9001_observer;
