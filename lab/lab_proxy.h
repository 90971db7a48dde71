// lab_proxy: passes the exchanges of the lab's client on to a real
// controller (tcp9001-lab --proxy ADDR:PORT).
//
// One upstream connection per client connection, its connect started when
// the client is accepted and waited for only by the first GET or PUT: a
// PING costs nothing while the controller cannot be reached. A GET's header
// goes upstream as the client sent it, and the controller's answer comes
// back byte for byte at the client's pace: each piece of the length header
// and of every chunk is relayed as it arrives, and each "NEXT" of the client
// is passed on. Nothing but "NEXT" goes upstream while a reply is under way:
// four other bytes end the exchange and the connection.
//
// A length header that breaks the framing is relayed too, with what the
// controller sends after it, so the client sees what that controller sent;
// from then on the client's "NEXT"s and its PING and DISCONNECT headers are
// passed on, and its first other command (a GET, a PUT, bytes that are no
// header) ends the connection on both sides instead: past a broken framing
// the lab cannot tell a PUT's body from anything else, and a PUT never
// reaches the controller unless the lab passes it on itself. A PUT's body,
// taken from the client by the loop, goes upstream chunk by chunk as the
// controller asks for it, up to its "FIN".
//
// Any wait for the controller ends after UPSTREAM_WAIT_MS, and every
// exchange, from its header to the reply's last byte or the "FIN", after
// EXCHANGE_DEADLINE_MS: a controller that trickles its reply or asks for a
// PUT's chunks slowly holds the lab no longer. Nothing here allocates: the
// reply is kept in a static buffer until the next exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "lab_journal.h"

namespace lab {

inline constexpr int UPSTREAM_WAIT_MS = 10000;
// A controller's own limits let a whole transfer take 15 s (10 s, tested
// before each chunk, and a wait of 5 s under way); 5 s more for its answer
// to start.
inline constexpr int EXCHANGE_DEADLINE_MS = 20000;

// What became of an exchange with the controller.
struct upstream_result {
    // ok; unknown (a GET answered "LEN-000000001"); upstream (the controller
    // failed it, `reason` says how); closed or timeout (the client did).
    outcome result = outcome::ok;
    const char* reason = "";
    std::string_view header;  // GET: the length header as it came
    std::string_view reply;   // GET: the bytes after it (all bytes once the framing broke)
};

// The controller to pass exchanges to (network byte order); called once at
// start-up. From then on proxying() is true.
void proxy_to(uint32_t address, uint16_t port);
bool proxying();

// Starts the upstream connection for a newly accepted client, closing any
// left from the last one, and returns at once. When it fails (now, or while
// the first GET or PUT waits for it) the GETs and PUTs of this client fail
// with the reason.
void proxy_open();
void proxy_close();

// Passes a header that gets no answer (PING, DISCONNECT) on, when the
// controller is connected; it is never waited for.
void proxy_pass_header(const char* header);

// A GET: sends the 23-byte `header` upstream and relays the answer to
// `client`.
upstream_result proxy_get(int client, const char* header);

// A PUT of `length` body bytes: sends the 23-byte `header` and the body as
// the controller asks for it, until its "FIN".
upstream_result proxy_put(const char* header, const char* body, int length);

}  // namespace lab
