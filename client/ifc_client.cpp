// ifc_client: the protocol client shared by the tests and `ifcctl`.
//
// Blocking socket calls, each bounded: receives wait with poll, sends carry
// SO_SNDTIMEO and MSG_NOSIGNAL (a vanished server gives an error, never
// SIGPIPE). See ifc_client.h for the protocol summary.
#include "ifc_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol.h"

namespace ifc {

namespace {

// Waits for `fd` to become readable within `timeout_ms`.
Result wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&entry, 1, timeout_ms);
        if (ready > 0) return Result::ok;
        if (ready == 0) return Result::timed_out;
        // A signal restarts the wait with the full timeout_ms again, so interruptions can stretch
        // the total wait. Any other poll error becomes io_error.
        if (errno != EINTR) return Result::io_error;
    }
}

// Receives exactly `count` bytes into `out`. closed_by_server when the peer
// closed first (a reset counts as a close).
Result receive(int fd, int timeout_ms, std::size_t count, std::string& out) {
    // out is emptied first, so after a failure it holds only the bytes that arrived during this
    // call.
    out.clear();
    char buffer[4096];
    while (out.size() < count) {
        if (const Result waited = wait_readable(fd, timeout_ms); waited != Result::ok) {
            return waited;
        }
        // Never asks for more than is still missing, so bytes that belong to the next reply stay
        // in the socket. For example, count 13 gives one recv of at most 13 bytes; if that recv
        // returns 5, the next pass asks for the remaining 8.
        const std::size_t want = std::min(sizeof buffer, count - out.size());
        const ssize_t got = recv(fd, buffer, want, 0);
        // A zero return is an orderly close by the peer, and a reset is reported the same way.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return Result::closed_by_server;
        if (got < 0) {
            // An EAGAIN after poll reported the socket readable goes back through another bounded
            // wait rather than failing.
            if (errno == EINTR || errno == EAGAIN) continue;
            return Result::io_error;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return Result::ok;
}

// Loops because send may take only part of the bytes, and each pass drops what went out. With
// SO_SNDTIMEO set, a send that stays blocked past the limit fails with EAGAIN or EWOULDBLOCK,
// which becomes timed_out.
Result send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::timed_out;
            // EPIPE and ECONNRESET both mean the server side is gone, so they are reported like a
            // close seen by receive.
            if (errno == EPIPE || errno == ECONNRESET) return Result::closed_by_server;
            return Result::io_error;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return Result::ok;
}

// Connects `fd` to `address` within `timeout_ms`, leaving it blocking.
bool connect_within(int fd, const sockaddr* address, socklen_t size, int timeout_ms) {
    // The socket is non-blocking only for the connect, so that poll can bound it. The original
    // flags are put back at the end whether or not the connect worked.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool connected = ::connect(fd, address, size) == 0;
    // Any immediate error other than EINPROGRESS fails at once. On a pending connect, writability
    // only means the attempt finished; SO_ERROR tells success from failure. A poll time-out or
    // poll error leaves connected false.
    if (!connected && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        if (poll(&entry, 1, timeout_ms) > 0) {
            int error = 0;
            socklen_t error_size = sizeof error;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size) == 0 &&
                        error == 0;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return connected;
}

// The 13-byte reply header "LEN" + ten characters: a length of 0..256000,
// or -1 for an unknown name. Anything else is malformed.
Result parse_length(const std::string& text, long* length) {
    // A -1 header becomes unknown_command and anything unparsable becomes malformed_reply. Only a
    // real length reaches *length.
    int value = 0;
    switch (protocol::parse_length(text, &value)) {
        case protocol::length_header::unknown_name: return Result::unknown_command;
        case protocol::length_header::malformed: return Result::malformed_reply;
        case protocol::length_header::length: break;
    }
    *length = value;
    return Result::ok;
}

// Ends the connection on results after which the server no longer serves it.
Result finish(Connection& connection, Result result) {
    // Only these two results mean the server has let go of the connection. timed_out, io_error and
    // malformed_reply leave the socket open for the caller to decide.
    if (result == Result::closed_by_server || result == Result::unknown_command) {
        connection.close();
    }
    return result;
}

}  // namespace

const char* result_text(Result result) {
    switch (result) {
        case Result::ok: return "ok";
        case Result::connect_failed: return "connect failed";
        case Result::not_connected: return "not connected";
        case Result::invalid_argument: return "invalid argument";
        case Result::unknown_command: return "unknown command";
        case Result::rejected: return "rejected by server (ERR!)";
        case Result::closed_by_server: return "closed by server";
        case Result::timed_out: return "timed out";
        case Result::malformed_reply: return "malformed reply";
        case Result::io_error: return "i/o error";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "?";
}

// The source's fd_ becomes -1, so its destructor closes nothing and the socket has a single owner.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_ms_(other.timeout_ms_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Any socket this object held is closed before it takes over the other's. The self-move
        // check keeps the socket from being closed under itself.
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ms_ = other.timeout_ms_;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::set_timeout_ms(int timeout_ms) {
    timeout_ms_ = timeout_ms;
    if (fd_ >= 0) {
        // Splits milliseconds into seconds and microseconds: 2500 gives {2, 500000}. Only sends
        // get SO_SNDTIMEO; receives read timeout_ms_ at each poll. Without an open socket only the
        // stored value changes.
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
}

void Connection::close() {
    // A second call, or the destructor after close, does nothing, because -1 marks the socket as
    // closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result connect_to(Connection& connection, const std::string& host, int port, int timeout_ms) {
    // Any earlier socket is dropped first. The time-out is stored even if the connect then fails.
    connection.close();
    connection.timeout_ms_ = timeout_ms;
    addrinfo hints{};
    // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses; they are tried in the order
    // it gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // On a resolver failure nothing was allocated, so there is nothing to free.
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        return Result::connect_failed;
    }
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        const int fd = socket(each->ai_family, each->ai_socktype, each->ai_protocol);
        if (fd < 0) continue;
        // The first address that connects wins. Each failed socket is closed before the next try,
        // so the time-out bounds each address, not the whole loop.
        if (connect_within(fd, each->ai_addr, each->ai_addrlen, timeout_ms)) {
            connection.fd_ = fd;
            // Called after fd_ is set, so that SO_SNDTIMEO lands on the new socket.
            connection.set_timeout_ms(timeout_ms);
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return connection.is_open() ? Result::ok : Result::connect_failed;
}

std::string header(std::string_view verb, std::string_view rest, char fill) {
    std::string bytes;
    bytes.append(verb).append(rest);
    // resize both pads and cuts. header("GET", "temp", ' ') is "GETtemp" plus 16 spaces, 23 bytes
    // in all, and a 20-byte name fills the field exactly.
    bytes.resize(HEADER_SIZE, fill);
    return bytes;
}

Result get(Connection& connection, std::string_view name, std::string& reply) {
    // Cleared before any check, so every early return leaves reply empty.
    reply.clear();
    if (!connection.is_open()) return Result::not_connected;
    // A longer name would be cut by header, so it is refused before anything is sent.
    if (name.size() > NAME_FIELD) return Result::invalid_argument;
    const int fd = connection.fd();
    const int timeout = connection.timeout_ms();

    if (Result r = send_all(fd, header("GET", name, ' ')); r != Result::ok) {
        return finish(connection, r);
    }
    std::string length_header;
    if (Result r = receive(fd, timeout, 13, length_header); r != Result::ok) {
        return finish(connection, r);
    }
    long length = 0;
    if (Result r = parse_length(length_header, &length); r != Result::ok) {
        return finish(connection, r);
    }
    std::string chunk;
    // One NEXT per chunk: a length of 2500 takes chunks of 1024, 1024 and 452 after three NEXTs. A
    // length of 0 sends no NEXT and returns ok with an empty reply.
    while (reply.size() < static_cast<std::size_t>(length)) {
        if (Result r = send_all(fd, "NEXT"); r != Result::ok) return finish(connection, r);
        const std::size_t want =
            std::min<std::size_t>(CHUNK_SIZE, static_cast<std::size_t>(length) - reply.size());
        const Result r = receive(fd, timeout, want, chunk);
        // Appended before the result is checked, so that after a failure reply also keeps the
        // partial chunk.
        reply += chunk;
        if (r != Result::ok) return finish(connection, r);
    }
    return Result::ok;
}

Result put(Connection& connection, std::string_view name, std::string_view payload) {
    if (!connection.is_open()) return Result::not_connected;
    const int fd = connection.fd();
    const int timeout = connection.timeout_ms();

    std::string body;
    // The NUL separates name from payload and makes the body at least one byte long. For example,
    // name "x" with payload "ab" is 4 bytes, sent under the header "PUT4" plus 19 NULs.
    body.append(name).push_back('\0');
    body.append(payload);
    if (Result r = send_all(fd, header("PUT", std::to_string(body.size()))); r != Result::ok) {
        return finish(connection, r);
    }
    // The body is never empty, so the first answer is "NEXT" or "ERR!".
    std::string token;
    for (std::size_t sent = 0; sent < body.size();) {
        // Each chunk, the first included, is sent only after a 4-byte token from the server.
        if (Result r = receive(fd, timeout, 4, token); r != Result::ok) {
            return finish(connection, r);
        }
        // ERR! is accepted only before the first chunk; later it counts as malformed. rejected
        // skips finish, so the connection stays open.
        if (token == "ERR!" && sent == 0) return Result::rejected;
        if (token != "NEXT") return Result::malformed_reply;
        const std::size_t chunk = std::min<std::size_t>(CHUNK_SIZE, body.size() - sent);
        if (Result r = send_all(fd, std::string_view(body).substr(sent, chunk));
            r != Result::ok) {
            return finish(connection, r);
        }
        sent += chunk;
    }
    if (Result r = receive(fd, timeout, 3, token); r != Result::ok) return finish(connection, r);
    // After the last chunk the server must send the 3-byte FIN. Any other 3 bytes give
    // malformed_reply, and the socket stays open.
    return token == "FIN" ? Result::ok : Result::malformed_reply;
}

Result ping(Connection& connection) {
    if (!connection.is_open()) return Result::not_connected;
    // PING expects no answer, so only the send result matters. finish still closes the socket on
    // closed_by_server.
    return finish(connection, send_all(connection.fd(), header("PING")));
}

Result disconnect(Connection& connection) {
    if (!connection.is_open()) return Result::not_connected;
    // The socket is closed whatever the send returned, and that send result is what the caller
    // gets.
    const Result r = send_all(connection.fd(), header("DISCONNECT"));
    connection.close();
    return r;
}

Result send_raw(Connection& connection, std::string_view bytes) {
    if (!connection.is_open()) return Result::not_connected;
    // Unlike the protocol calls, the raw helpers never call finish, so closed_by_server leaves the
    // socket open.
    return send_all(connection.fd(), bytes);
}

Result recv_exact(Connection& connection, std::size_t count, std::string& out) {
    out.clear();
    if (!connection.is_open()) return Result::not_connected;
    return receive(connection.fd(), connection.timeout_ms(), count, out);
}

Result recv_until_closed(Connection& connection, std::string& out) {
    out.clear();
    if (!connection.is_open()) return Result::not_connected;
    char buffer[4096];
    for (;;) {
        if (const Result waited = wait_readable(connection.fd(), connection.timeout_ms());
            waited != Result::ok) {
            return waited;
        }
        const ssize_t got = recv(connection.fd(), buffer, sizeof buffer, 0);
        // Here the close, or a reset, is the success case. On timed_out or io_error, out keeps
        // whatever came before.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return Result::ok;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Result::io_error;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace ifc
