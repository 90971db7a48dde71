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
#include <chrono>
#include <cstring>

#include "protocol.h"
#include "tcp9001.h"

namespace lab {

namespace {

constexpr int HEADER_SIZE = protocol::HEADER_SIZE;
constexpr int LENGTH_HEADER_SIZE = protocol::LENGTH_HEADER_SIZE;
constexpr int CHUNK = protocol::CHUNK_SIZE;
constexpr int CLIENT_SEND_WAIT_MS = 5000;
constexpr std::string_view NEXT = "NEXT";

// The journal's reasons for a wait or an exchange that ran out.
constexpr const char* NO_ANSWER = "no answer within 10 s";
constexpr const char* PAST_DEADLINE = "not done within 20 s";
constexpr const char* NO_CONNECT = "no answer to the connect";
static_assert(UPSTREAM_WAIT_MS == 10000 && EXCHANGE_DEADLINE_MS == 20000,
              "the reasons above name the limits");

sockaddr_in upstream_address{};
bool enabled = false;
int upstream = -1;
bool connecting = false;               // upstream's connect is still under way
int64_t connect_deadline_ms = 0;       // when a connect under way has failed
const char* not_connected = "closed";  // why upstream is -1

char length_header[LENGTH_HEADER_SIZE];
char reply_buffer[TCP9001_MAX_BODY];  // past a broken length header: kept in part
char relay_buffer[16 * 1024];

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A poll's timeout: `wait_ms`, but not past `deadline_ms`.
int wait_until(int64_t deadline_ms, int wait_ms) {
    return static_cast<int>(std::clamp<int64_t>(deadline_ms - now_ms(), 0, wait_ms));
}

// Sends all of `data` to the non-blocking socket `fd`; false when it fails,
// stays full for `wait_ms` or `deadline_ms` passes.
bool send_all(int fd, const char* data, std::size_t size, int wait_ms, int64_t deadline_ms) {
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
            const int timeout = wait_until(deadline_ms, wait_ms);
            if (timeout == 0 || poll(&entry, 1, timeout) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads exactly `size` bytes from upstream. Returns null, or why not.
const char* recv_upstream(char* into, std::size_t size, int64_t deadline_ms) {
    std::size_t got = 0;
    while (got < size) {
        const int timeout = wait_until(deadline_ms, UPSTREAM_WAIT_MS);
        if (timeout == 0) return PAST_DEADLINE;
        pollfd entry{upstream, POLLIN, 0};
        const int ready = poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return now_ms() >= deadline_ms ? PAST_DEADLINE : NO_ANSWER;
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
    int length = 0;
    return protocol::parse_length(header, &length) == protocol::length_header::length ? length : -1;
}

const char* connect_reason(int error) {
    switch (error) {
        case ECONNREFUSED: return "connection refused";
        case ETIMEDOUT: return NO_CONNECT;
        case EHOSTUNREACH:
        case ENETUNREACH: return "unreachable";
        default: return "cannot connect";
    }
}

void connect_failed(int error) {
    proxy_close();
    not_connected = connect_reason(error);
}

// Settles a connect under way: waits for it up to `wait_ms` (0: only looks).
// True once the controller is connected.
bool connected(int wait_ms) {
    if (upstream < 0) return false;
    if (!connecting) return true;
    pollfd entry{upstream, POLLOUT, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(upstream, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        connect_failed(error);
        return false;
    }
    connecting = false;
    return true;
}

// A GET's or PUT's wait for the connect, up to UPSTREAM_WAIT_MS after it
// began (with the client's accept: always before the exchange's deadline).
// Null once connected, else why not.
const char* connect_for_exchange() {
    while (upstream >= 0 && !connected(wait_until(connect_deadline_ms, UPSTREAM_WAIT_MS))) {
        if (upstream >= 0 && now_ms() >= connect_deadline_ms) connect_failed(ETIMEDOUT);
    }
    return upstream < 0 ? not_connected : nullptr;
}

// The client's side of a GET relay: its bytes taken a token at a time, and
// only what cannot change the controller passed on.
struct client_tokens {
    char pending[HEADER_SIZE];
    std::size_t got = 0;
    bool done = false;  // a DISCONNECT went upstream: nothing more is read

    // How many bytes to read for the token under way: four, and past a
    // broken framing, when they are no "NEXT", a whole header.
    std::size_t wanted(bool broken) const {
        const std::size_t common = std::min(got, NEXT.size());
        const bool may_be_next = std::string_view(pending, common) == NEXT.substr(0, common);
        return (may_be_next || !broken ? NEXT.size() : static_cast<std::size_t>(HEADER_SIZE)) - got;
    }
};

enum class token_verdict { more, passed, refused };

// Judges the token `tokens` holds once it is whole: "NEXT" always passes,
// a PING or DISCONNECT header only once the framing broke (`broken`).
token_verdict judge(client_tokens& tokens, bool broken, int64_t deadline_ms) {
    if (tokens.wanted(broken) > 0) return token_verdict::more;
    const std::string_view token(tokens.pending, tokens.got);
    tokens.got = 0;
    const bool header = token.size() == HEADER_SIZE;
    const bool passes = token == NEXT || (broken && header && (token.starts_with("PING") ||
                                                               token.starts_with("DISCONNECT")));
    if (!passes) return token_verdict::refused;
    if (token.starts_with("DISCONNECT")) tokens.done = true;
    return send_all(upstream, token.data(), token.size(), UPSTREAM_WAIT_MS, deadline_ms)
               ? token_verdict::passed
               : token_verdict::refused;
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
    connecting = false;
    not_connected = "closed";
}

void proxy_open() {
    proxy_close();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        not_connected = "cannot connect";
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    upstream = fd;
    connect_deadline_ms = now_ms() + UPSTREAM_WAIT_MS;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&upstream_address), sizeof upstream_address) ==
        0)
        return;
    if (errno == EINPROGRESS) {
        connecting = true;
    } else {
        connect_failed(errno);
    }
}

void proxy_pass_header(const char* header) {
    // Nothing waits here: a header that does not fit at once is dropped.
    if (connected(0)) send_all(upstream, header, HEADER_SIZE, 0, now_ms());
}

upstream_result proxy_get(int client, const char* header) {
    const int64_t deadline = now_ms() + EXCHANGE_DEADLINE_MS;
    if (const char* reason = connect_for_exchange()) return failed(reason);
    if (!send_all(upstream, header, HEADER_SIZE, UPSTREAM_WAIT_MS, deadline)) return failed("closed");

    // Relay until the reply is complete. `expected` counts the bytes still
    // due from upstream (-1: the framing broke, relay until a side closes);
    // `nexts_due` the "NEXT"s the client may still send.
    std::size_t header_got = 0, reply_got = 0;
    long long expected = LENGTH_HEADER_SIZE;
    long long nexts_due = 0;
    const char* broke = nullptr;
    client_tokens tokens;
    upstream_result result;
    for (;;) {
        if (expected == 0) break;
        const int timeout = wait_until(deadline, UPSTREAM_WAIT_MS);
        if (timeout == 0) {
            result = failed(PAST_DEADLINE);
            break;
        }
        const bool reads_client = !tokens.done && (broke != nullptr || nexts_due > 0);
        pollfd entries[2] = {{upstream, POLLIN, 0},
                             {client, static_cast<short>((reads_client ? POLLIN : 0) | POLLRDHUP), 0}};
        const int ready = poll(entries, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result = failed(broke != nullptr           ? broke
                            : now_ms() >= deadline     ? PAST_DEADLINE
                                                       : NO_ANSWER);
            break;
        }
        if (entries[1].revents != 0) {
            const ssize_t n = reads_client ? recv(client, tokens.pending + tokens.got, tokens.wanted(broke != nullptr), 0) : 0;
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                // The client went; a relay that broke is still the controller's fault.
                result.result = outcome::closed;
                if (broke != nullptr) result = failed(broke);
                break;
            }
            tokens.got += static_cast<std::size_t>(n);
            const token_verdict verdict = judge(tokens, broke != nullptr, deadline);
            if (verdict == token_verdict::refused) {
                // Four bytes that are no "NEXT" end a reply, as they would at
                // the controller; past a broken framing, so does any command.
                if (broke != nullptr) {
                    result = failed(broke);
                } else {
                    result.result = outcome::closed;
                }
                break;
            }
            if (verdict == token_verdict::passed && broke == nullptr) --nexts_due;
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
        if (!send_all(client, relay_buffer, static_cast<std::size_t>(n), CLIENT_SEND_WAIT_MS, deadline)) {
            result.result = outcome::closed;
            if (broke != nullptr) result = failed(broke);
            break;
        }
        const std::size_t size = static_cast<std::size_t>(n);
        if (expected > 0) expected -= n;
        if (header_got < LENGTH_HEADER_SIZE) {
            std::memcpy(length_header + header_got, relay_buffer, size);
            header_got += size;
            if (header_got < LENGTH_HEADER_SIZE) continue;
            const std::string_view text(length_header, LENGTH_HEADER_SIZE);
            if (text == protocol::UNKNOWN_NAME) {
                result.result = outcome::unknown;
                break;
            }
            const long long length = parse_length(text);
            if (length >= 0) {
                expected = length;
                nexts_due = (length + CHUNK - 1) / CHUNK;
            } else {
                // What the controller sent is no length: relay, and keep it.
                broke = "bad length header";
                expected = -1;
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
    const int64_t deadline = now_ms() + EXCHANGE_DEADLINE_MS;
    if (const char* reason = connect_for_exchange()) return failed(reason);
    if (!send_all(upstream, header, HEADER_SIZE, UPSTREAM_WAIT_MS, deadline)) return failed("closed");
    int sent = 0;
    for (;;) {
        char token[4];
        if (const char* reason = recv_upstream(token, 3, deadline)) return failed(reason);
        if (std::string_view(token, 3) == "FIN") return {};
        if (const char* reason = recv_upstream(token + 3, 1, deadline)) return failed(reason);
        const std::string_view answer(token, 4);
        if (answer == "ERR!") return failed("refused the length (ERR!)");
        if (answer != NEXT || sent == length) return failed("bad answer to a PUT");
        const int chunk = std::min(CHUNK, length - sent);
        if (!send_all(upstream, body + sent, static_cast<std::size_t>(chunk), UPSTREAM_WAIT_MS, deadline))
            return failed(now_ms() >= deadline ? PAST_DEADLINE : "closed");
        sent += chunk;
    }
}

}  // namespace lab
