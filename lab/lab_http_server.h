// lab_http_server: the HTTP library's server, with connections handled so
// that no client can take the lab's web side away from the others.
//
// The library reads each connection on a thread of a fixed pool, for as
// long as the client keeps it open: a few event streams or clients that
// send half a request would hold every thread. Here instead:
//   - every connection gets a thread of its own, up to MAX_CONNECTIONS at
//     once; a connection past that is answered 503 at once and closed;
//   - a request must arrive whole within REQUEST_TIME_LIMIT of the
//     connection being ready for it (its opening, or the end of the previous
//     answer), or the connection is dropped: idle and slow clients let go of
//     their threads;
//   - writes to a client that reads nothing give up after WRITE_TIME_LIMIT.
// The event streams are bounded apart (lab_http.cpp), well below the
// connection limit, so that they never crowd the requests out.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace lab_http_limits {
inline constexpr std::size_t MAX_CONNECTIONS = 192;
inline constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(5);
inline constexpr auto WRITE_TIME_LIMIT = std::chrono::seconds(5);
inline constexpr std::size_t REQUESTS_PER_CONNECTION = 100;
inline constexpr int LISTEN_BACKLOG = 256;
}  // namespace lab_http_limits

class lab_http_server : public httplib::Server {
public:
    lab_http_server();
    // After binding: a listen backlog for bursts of connections (the
    // library's is 5, and a connection beyond it waits a second to retry).
    void widen_backlog();
    // Ends every open connection's wait (for stop()).
    void drop_connections();

    // From a handler: the connection closes after this answer (a refused
    // request's body is never read, so nothing after it can be trusted).
    static void close_after_answer();

private:
    bool process_and_close_socket(socket_t sock) override;
};
