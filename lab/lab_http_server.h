// lab_http_server: the HTTP library's server, with connections handled so
// that no client can take the lab's web side away from the others.
//
// The library reads each connection on a thread of a fixed pool, for as
// long as the client keeps it open: a few event streams or clients that
// send half a request would hold every thread. Here instead:
//   - every connection gets a thread of its own, up to MAX_CONNECTIONS at
//     once and MAX_CONNECTIONS_PER_CLIENT from one address, so that no one
//     address can take every slot;
//   - a connection past either bound gets one of HEALTH_SLOTS more (at most
//     HEALTH_SLOTS_PER_CLIENT from one address), where only GET /api/health
//     is answered and the request must arrive within HEALTH_TIME_LIMIT: a
//     probe is answered even when the slots are full; past those too, a
//     connection is answered 503 at once and closed;
//   - a request must arrive whole within REQUEST_TIME_LIMIT of the
//     connection being ready for it (its opening, or the end of the previous
//     answer), or the connection is dropped: idle and slow clients let go of
//     their threads;
//   - what a request may hold is bounded as it is read, never after: the
//     request line and headers MAX_HEADER_BLOCK bytes (past it 431, or 414
//     while still in the request line), the body MAX_REQUEST_BODY bytes as
//     sent, chunk framing included (past it 413); the connection is then
//     answered and closed;
//   - writes to a client that reads nothing give up after WRITE_TIME_LIMIT.
// The event streams are bounded apart (lab_http_events.cpp), well below the
// connection limit, so that they never crowd the requests out.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lab_http_limits {
inline constexpr std::size_t MAX_CONNECTIONS = 192;
inline constexpr std::size_t MAX_CONNECTIONS_PER_CLIENT = 32;
inline constexpr std::size_t HEALTH_SLOTS = 8;
inline constexpr std::size_t HEALTH_SLOTS_PER_CLIENT = 2;
inline constexpr auto HEALTH_TIME_LIMIT = std::chrono::seconds(1);
inline constexpr std::size_t MAX_HEADER_BLOCK = 16 * 1024;
inline constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;
inline constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(5);
inline constexpr auto WRITE_TIME_LIMIT = std::chrono::seconds(5);
inline constexpr std::size_t REQUESTS_PER_CONNECTION = 100;
inline constexpr int LISTEN_BACKLOG = 256;
}  // namespace lab_http_limits

// The web side gives way to the protocol it watches: lowers the calling
// thread's priority (nice 10, about a tenth of the serving thread's weight),
// so that on a machine whose cores are all busy a client's exchange does not
// wait for a turn behind it. Per thread on Linux; where it is not allowed,
// the thread keeps the process's priority.
void lab_http_give_way();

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
    // From a handler: why this connection may ask for GET /api/health only
    // (it came past the connection bounds), or nothing on a full slot.
    static std::optional<std::string_view> health_only();

private:
    // Runs on the listening thread: gives the connection a slot and a
    // thread, or answers it 503 at once. Never waits.
    bool process_and_close_socket(socket_t sock) override;
    void serve(int sock, std::size_t requests, std::chrono::milliseconds time_limit);

    class connection_threads* threads_ = nullptr;  // the library's task queue
};
