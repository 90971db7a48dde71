// lab_proxy: passes the exchanges of the lab's client on to a real
// controller (tcp9001-lab --proxy ADDR:PORT).
//
// One upstream connection per client connection, opened when the client is
// accepted. A GET's header goes upstream as the client sent it, and the
// controller's answer comes back byte for byte at the client's pace: each
// piece of the length header and of every chunk is relayed as it arrives,
// and each "NEXT" of the client is passed on. A length header that breaks
// the framing is relayed too, and from then on the lab only relays, both
// ways, until one side closes: the client sees what that controller sent. A
// PUT's body, taken from the client by the loop, goes upstream chunk by
// chunk as the controller asks for it, up to its "FIN".
//
// Any wait for the controller ends after UPSTREAM_WAIT_MS. Nothing here
// allocates: the reply is kept in a static buffer until the next exchange.
#pragma once

#include <cstdint>
#include <string_view>

#include "lab_journal.h"

namespace lab {

inline constexpr int UPSTREAM_WAIT_MS = 10000;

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

// Opens the upstream connection for a newly accepted client, closing any
// left from the last one. Returns null, or the reason it failed; the GETs
// and PUTs of this client then fail with that reason.
const char* proxy_open();
void proxy_close();

// Passes a header that gets no answer (PING, DISCONNECT) on.
void proxy_pass_header(const char* header);

// A GET: sends the 23-byte `header` upstream and relays the answer to
// `client`.
upstream_result proxy_get(int client, const char* header);

// A PUT of `length` body bytes: sends the 23-byte `header` and the body as
// the controller asks for it, until its "FIN".
upstream_result proxy_put(const char* header, const char* body, int length);

}  // namespace lab
