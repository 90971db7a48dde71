// lab_proxy: the upstream connection and the relay of each exchange.
#include "lab_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tcp9001.h"

namespace lab {

namespace {

constexpr int HEADER_SIZE = TCP9001_HEADER_SIZE;
constexpr int LENGTH_HEADER_SIZE = 13;  // "LEN" and ten digits
constexpr int CHUNK = 1024;
constexpr int CLIENT_SEND_WAIT_MS = 5000;
constexpr std::string_view UNKNOWN_NAME = "LEN-000000001";

sockaddr_in upstream_address{};
bool enabled = false;
int upstream = -1;
const char* not_connected = "closed";  // why upstream is -1

char length_header[LENGTH_HEADER_SIZE];
char reply_buffer[TCP9001_MAX_BODY];  // past a broken length header: kept in part
char relay_buffer[16 * 1024];

// Sends all of `data` to the non-blocking socket `fd`; false when it fails
// or stays full for `wait_ms`.
bool send_all(int fd, const char* data, std::size_t size, int wait_ms) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, wait_ms) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads exactly `size` bytes from upstream. Returns null, or why not.
const char* recv_upstream(char* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        pollfd entry{upstream, POLLIN, 0};
        const int ready = poll(&entry, 1, UPSTREAM_WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return "no answer within 10 s";
        const ssize_t n = recv(upstream, into + got, size - got, 0);
        if (n == 0) return "closed";
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return "connection reset";
        }
        got += static_cast<std::size_t>(n);
    }
    return nullptr;
}

upstream_result failed(const char* reason) {
    upstream_result result;
    result.result = outcome::upstream;
    result.reason = reason;
    return result;
}

// "LEN" and ten digits: the length, or -1 when the header is anything else
// (the unknown name's "LEN-000000001" is told apart before) or promises more
// than a controller's transfer buffer holds.
long long parse_length(std::string_view header) {
    if (header.size() != LENGTH_HEADER_SIZE || header.substr(0, 3) != "LEN") return -1;
    long long value = 0;
    for (const char c : header.substr(3)) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= TCP9001_MAX_BODY ? value : -1;
}

const char* connect_reason(int error) {
    switch (error) {
        case ECONNREFUSED: return "connection refused";
        case ETIMEDOUT: return "no answer to the connect";
        case EHOSTUNREACH:
        case ENETUNREACH: return "unreachable";
        default: return "cannot connect";
    }
}

}  // namespace

void proxy_to(uint32_t address, uint16_t port) {
    upstream_address.sin_family = AF_INET;
    upstream_address.sin_addr.s_addr = address;
    upstream_address.sin_port = port;
    enabled = true;
}

bool proxying() { return enabled; }

void proxy_close() {
    if (upstream >= 0) close(upstream);
    upstream = -1;
    not_connected = "closed";
}

const char* proxy_open() {
    proxy_close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "cannot connect";
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&upstream_address), sizeof upstream_address) !=
        0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd entry{fd, POLLOUT, 0};
            if (poll(&entry, 1, UPSTREAM_WAIT_MS) <= 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t size = sizeof error;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            }
        }
    }
    if (error != 0) {
        close(fd);
        not_connected = connect_reason(error);
        return not_connected;
    }
    upstream = fd;
    return nullptr;
}

void proxy_pass_header(const char* header) {
    if (upstream >= 0) send_all(upstream, header, HEADER_SIZE, UPSTREAM_WAIT_MS);
}

upstream_result proxy_get(int client, const char* header) {
    if (upstream < 0) return failed(not_connected);
    if (!send_all(upstream, header, HEADER_SIZE, UPSTREAM_WAIT_MS)) return failed("closed");

    // Relay until the reply is complete. `expected` counts the bytes still
    // due from upstream (-1: the framing broke, relay until a side closes);
    // `client_due` the bytes the client may still send (its "NEXT"s).
    std::size_t header_got = 0, reply_got = 0;
    long long expected = LENGTH_HEADER_SIZE;
    long long client_due = 0;
    const char* broke = nullptr;
    upstream_result result;
    for (;;) {
        if (expected == 0) break;
        pollfd entries[2] = {{upstream, POLLIN, 0},
                             {client, static_cast<short>((client_due != 0 ? POLLIN : 0) | POLLRDHUP), 0}};
        const int ready = poll(entries, 2, UPSTREAM_WAIT_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result = failed(broke != nullptr ? broke : "no answer within 10 s");
            break;
        }
        if (entries[1].revents != 0) {
            const std::size_t room =
                client_due < 0 ? sizeof relay_buffer
                               : std::min<std::size_t>(sizeof relay_buffer, static_cast<std::size_t>(client_due));
            const ssize_t n = client_due != 0 ? recv(client, relay_buffer, room, 0) : 0;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                result.result = outcome::closed;
                if (broke != nullptr) result = failed(broke);
                break;
            }
            if (client_due > 0) client_due -= n;
            if (!send_all(upstream, relay_buffer, static_cast<std::size_t>(n), UPSTREAM_WAIT_MS)) {
                result = failed(broke != nullptr ? broke : "closed");
                break;
            }
        }
        if (entries[0].revents == 0) continue;
        std::size_t want = sizeof relay_buffer;
        if (header_got < LENGTH_HEADER_SIZE) {
            want = LENGTH_HEADER_SIZE - header_got;
        } else if (expected > 0) {
            want = std::min<std::size_t>(want, static_cast<std::size_t>(expected));
        }
        const ssize_t n = recv(upstream, relay_buffer, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            result = failed(broke != nullptr                       ? broke
                            : header_got == 0                      ? "closed"
                            : header_got < LENGTH_HEADER_SIZE      ? "closed within the length header"
                            : n == 0                               ? "closed within the reply"
                                                                   : "connection reset");
            break;
        }
        if (!send_all(client, relay_buffer, static_cast<std::size_t>(n), CLIENT_SEND_WAIT_MS)) {
            result.result = outcome::closed;
            break;
        }
        const std::size_t size = static_cast<std::size_t>(n);
        if (expected > 0) expected -= n;
        if (header_got < LENGTH_HEADER_SIZE) {
            std::memcpy(length_header + header_got, relay_buffer, size);
            header_got += size;
            if (header_got < LENGTH_HEADER_SIZE) continue;
            const std::string_view text(length_header, LENGTH_HEADER_SIZE);
            if (text == UNKNOWN_NAME) {
                result.result = outcome::unknown;
                break;
            }
            const long long length = parse_length(text);
            if (length >= 0) {
                expected = length;
                client_due = 4 * ((length + CHUNK - 1) / CHUNK);
            } else {
                // What the controller sent is no length: relay, and keep it.
                broke = "bad length header";
                expected = -1;
                client_due = -1;
                std::memcpy(reply_buffer, length_header, LENGTH_HEADER_SIZE);
                reply_got = LENGTH_HEADER_SIZE;
            }
            continue;
        }
        const std::size_t kept = std::min(size, sizeof reply_buffer - reply_got);
        std::memcpy(reply_buffer + reply_got, relay_buffer, kept);
        reply_got += kept;
    }
    result.header = std::string_view(length_header, std::min<std::size_t>(header_got, LENGTH_HEADER_SIZE));
    result.reply = std::string_view(reply_buffer, reply_got);
    if (broke != nullptr) result.header = {};
    return result;
}

upstream_result proxy_put(const char* header, const char* body, int length) {
    if (upstream < 0) return failed(not_connected);
    if (!send_all(upstream, header, HEADER_SIZE, UPSTREAM_WAIT_MS)) return failed("closed");
    int sent = 0;
    for (;;) {
        char token[4];
        if (const char* reason = recv_upstream(token, 3)) return failed(reason);
        if (std::string_view(token, 3) == "FIN") return {};
        if (const char* reason = recv_upstream(token + 3, 1)) return failed(reason);
        const std::string_view answer(token, 4);
        if (answer == "ERR!") return failed("refused the length (ERR!)");
        if (answer != "NEXT" || sent == length) return failed("bad answer to a PUT");
        const int chunk = std::min(CHUNK, length - sent);
        if (!send_all(upstream, body + sent, static_cast<std::size_t>(chunk), UPSTREAM_WAIT_MS))
            return failed("closed");
        sent += chunk;
    }
}

}  // namespace lab
