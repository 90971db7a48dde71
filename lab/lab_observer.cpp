// lab_observer: the loop's observer hooks for tcp9001-lab.
//
// The loop calls the hooks of one exchange in order: `header` when a header
// read ends, then for a GET `get` and `send_reply`, for a PUT `put_refused`
// or `put_body`. The exchange under way is kept here between the calls; its
// journal record is added when it ends: at once for PING, DISCONNECT and
// headers that end the connection, after the reply for a GET, before "FIN"
// for a PUT (so that a client holding "FIN" finds its record written).
//
// Fault actions: delay sleeps before the GET's length header or the PUT's
// "FIN"; close ends the connection (a GET before its handler runs, a PUT
// instead of "FIN"); unknown answers a GET with length -1 without running
// its handler, and gives a PUT "FIN" without dispatching it (printing the
// dispatcher's "not found"); cut sends the length header and half the
// reply, then closes; garble sends "GARBLEDHEADER" in place of the length
// header, then the reply's chunks as usual.
//
// A proxying lab (lab_proxy) passes GET and PUT commands to the controller
// instead: the loop is told to answer as for an unknown name, which skips
// its own handler, and the relay then does the answering. Its PUTs go
// upstream only with --proxy-writes; without, the lab gives "FIN" and
// carries nothing out. Fault rules do not act on proxied commands. A
// replaying lab (lab_recording) answers a recorded GET name with its
// recorded reply, through the same fault actions as a computed one.
#include "lab_observer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "ether_com.h"
#include "ether_parse.h"
#include "ifc_net.h"
#include "lab_faults.h"
#include "lab_journal.h"
#include "lab_proxy.h"
#include "lab_recording.h"
#include "tcp9001.h"

namespace lab {

namespace {

// A wait for the client ends after this long; a failed exchange that lasted
// as long ran out of time rather than being cut off.
constexpr int64_t WAIT_LIMIT_MS = 5000;
constexpr std::string_view GARBLED_HEADER = "GARBLEDHEADER";
static_assert(GARBLED_HEADER.size() == 13);

uint64_t connections = 0;
bool forward_writes = false;

// The exchange under way.
struct exchange {
    int64_t start_ms;  // steady clock
    exchange_record record;
    fault_decision fault;
    const replay_answer* replayed;  // a recorded answer to send instead
} current;

// The header of the command under way, as the client sent it, for the proxy.
char client_header[TCP9001_HEADER_SIZE];

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void begin(std::string_view verb) {
    current.start_ms = steady_ms();
    current.record = exchange_record{};
    current.record.at_ms = wall_ms();
    current.record.connection = connections;
    current.record.verb = verb;
    current.fault = {};
    current.replayed = nullptr;
}

void finish(outcome result, const char* upstream_reason = "") {
    current.record.result = result;
    current.record.upstream_reason = upstream_reason;
    if (current.fault.action != fault_action::none) {
        current.record.result = outcome::fault;
        current.record.fault = current.fault.action;
    }
    current.record.ms = steady_ms() - current.start_ms;
    journal_add(current.record);
}

// Why a transfer with the client failed: the client closed or reset the
// connection, or it is still there and a wait ran out.
outcome failure(int client) {
    char byte;
    const ssize_t n = recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (gone) return outcome::closed;
    return steady_ms() - current.start_ms >= WAIT_LIMIT_MS ? outcome::timeout : outcome::closed;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool has_verb(std::string_view header, std::string_view verb) {
    return header.substr(0, verb.size()) == verb;
}

// ---- The hooks ----------------------------------------------------------------

// A proxying lab opens the controller's connection with the client's. When
// it cannot, each GET or PUT passed on fails with the reason, and the
// client is closed there, as it would have been by a controller gone.
void accepted(int client) {
    ++connections;
    if (!proxying()) return;
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    proxy_open();
}

// The proxy's share of a header: the copy for a GET or PUT, PING and
// DISCONNECT passed on, and the upstream connection closed with the
// client's.
void pass_header(std::string_view bytes) {
    if (bytes.size() == TCP9001_HEADER_SIZE) std::memcpy(client_header, bytes.data(), bytes.size());
    const bool passes = bytes.size() == TCP9001_HEADER_SIZE &&
                        (has_verb(bytes, "PING") || has_verb(bytes, "DISCONNECT"));
    if (passes) proxy_pass_header(bytes.data());
    const bool goes_on = bytes.size() == TCP9001_HEADER_SIZE &&
                         (has_verb(bytes, "GET") || has_verb(bytes, "PUT") || has_verb(bytes, "PING"));
    if (!goes_on) proxy_close();
}

void header(int client, const char* header_bytes, int count) {
    if (proxying()) pass_header(std::string_view(header_bytes, count > 0 ? count : 0));
    if (count == 0) return;  // the client ended the connection between exchanges
    if (count < 0) {
        begin("");
        char byte;
        const ssize_t n = recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        finish(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? outcome::timeout
                                                                   : outcome::closed);
        return;
    }
    const std::string_view bytes(header_bytes, static_cast<std::size_t>(count));
    if (count < TCP9001_HEADER_SIZE) {
        begin(bytes);
        finish(outcome::closed);
    } else if (has_verb(bytes, "GET")) {
        begin("GET");
    } else if (has_verb(bytes, "PUT")) {
        begin("PUT");
    } else if (has_verb(bytes, "PING")) {
        begin("PING");
        finish(outcome::ok);
    } else if (has_verb(bytes, "DISCONNECT")) {
        begin("DISCONNECT");
        finish(outcome::ok);
    } else {
        begin(bytes);
        finish(outcome::bad_header);
    }
}

tcp9001_verdict get(int /*client*/, const char* name) {
    std::string_view shown(name);
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    current.record.name = shown;
    if (proxying()) return tcp9001_verdict::unknown;  // send_reply relays
    current.fault = fault_for(shown, true);
    switch (current.fault.action) {
        case fault_action::close:
            finish(outcome::closed);
            return tcp9001_verdict::close;
        case fault_action::unknown: return tcp9001_verdict::unknown;
        default: break;
    }
    // A recorded reply is sent by send_reply: the loop's handler is skipped.
    current.replayed = replay_next(shown);
    return current.replayed != nullptr ? tcp9001_verdict::unknown : tcp9001_verdict::serve;
}

// A GET through the proxy; the loop, told "unknown", expects -1 to go on.
int relay_reply(int client) {
    const upstream_result result = proxy_get(client, client_header);
    if (!result.reply.empty()) current.record.reply = result.reply;
    finish(result.result, result.reason);
    if (result.result == outcome::ok || result.result == outcome::unknown)
        recording_add({"GET", current.record.name, std::nullopt, result.header, result.reply});
    if (result.result == outcome::ok) return -1;
    proxy_close();
    return 0;
}

int send_reply(int client, const char* reply, int length, int limit_seconds) {
    if (proxying()) return relay_reply(client);
    // The loop, told "unknown" for a replayed reply, expects -1 to go on.
    const int loop_expects = length;
    if (current.replayed != nullptr && !current.replayed->unknown) {
        reply = current.replayed->reply.data();
        length = static_cast<int>(current.replayed->reply.size());
    }
    if (length > 0) current.record.reply = std::string_view(reply, static_cast<std::size_t>(length));
    const std::time_t deadline = std::time(nullptr) + limit_seconds;
    int sent = 0;
    switch (current.fault.action) {
        case fault_action::delay:
            sleep_ms(current.fault.delay_ms);
            sent = ether_send_all_data(client, reply, length, limit_seconds);
            break;
        case fault_action::cut:
            // The whole length announced, half the reply sent, then the close.
            if (ether_send_length(client, length) == 0 && length > 0)
                ether_send_chunks(client, reply, length / 2, deadline);
            sent = -1;
            break;
        case fault_action::garble:
            sent = send(client, GARBLED_HEADER.data(), GARBLED_HEADER.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(GARBLED_HEADER.size())
                       ? ether_send_chunks(client, reply, length, deadline)
                       : -1;
            // An unknown name still ends the connection.
            if (length < 0) sent = 0;
            break;
        default: sent = ether_send_all_data(client, reply, length, limit_seconds); break;
    }
    if (length < 0) {
        finish(outcome::unknown);
    } else {
        finish(sent == length ? outcome::ok : failure(client));
    }
    if (loop_expects != length) return sent == length ? loop_expects : 0;
    return sent;
}

void put_refused(int /*client*/) { finish(outcome::err); }

bool known_put_name(const char* body) {
    for (const auto* row = put_commands; row->name != nullptr; ++row)
        if (std::strncmp(row->name, body, 20) == 0) return true;
    return false;
}

// A PUT through the proxy: passed on with --proxy-writes, else answered
// here; either way the lab's own store is left alone.
tcp9001_verdict relay_put(const char* body, int length) {
    if (!forward_writes) {
        finish(outcome::not_forwarded);
        return tcp9001_verdict::unknown;
    }
    const upstream_result result = proxy_put(client_header, body, length);
    finish(result.result, result.reason);
    if (result.result != outcome::ok) {
        proxy_close();
        return tcp9001_verdict::close;
    }
    recording_add({"PUT", current.record.name, current.record.payload, std::nullopt, "FIN"});
    return tcp9001_verdict::unknown;
}

tcp9001_verdict put_body(int client, const char* body, int length) {
    if (length < 0) {
        finish(failure(client));
        if (proxying()) proxy_close();
        return tcp9001_verdict::close;
    }
    const std::string_view bytes(body, static_cast<std::size_t>(length));
    if (proxying()) {
        const std::size_t name_end = bytes.find('\0');
        if (name_end == std::string_view::npos) {
            if (length > 0) current.record.payload = bytes;
        } else {
            current.record.name = bytes.substr(0, name_end);
            current.record.payload = bytes.substr(name_end + 1);
        }
        return relay_put(body, length);
    }
    const std::size_t name_end = bytes.find('\0');
    if (name_end == std::string_view::npos) {
        // No name: what came is shown as the payload.
        if (length > 0) current.record.payload = bytes;
        finish(length > 0 ? outcome::unknown : outcome::ok);
        return tcp9001_verdict::serve;
    }
    current.record.name = bytes.substr(0, name_end);
    current.record.payload = bytes.substr(name_end + 1);
    current.fault = fault_for(*current.record.name, false);
    switch (current.fault.action) {
        case fault_action::close:
            finish(outcome::closed);
            return tcp9001_verdict::close;
        case fault_action::unknown:
            finish(outcome::unknown);
            if (deb_ether_parse) std::puts("not found");
            return tcp9001_verdict::unknown;
        case fault_action::delay: sleep_ms(current.fault.delay_ms); break;
        default: break;
    }
    finish(known_put_name(body) ? outcome::ok : outcome::unknown);
    return tcp9001_verdict::serve;
}

void put_done(int /*client*/) {}

constexpr tcp9001_observer_hooks hooks = {accepted,    header,   get,      send_reply,
                                          put_refused, put_body, put_done};

}  // namespace

void observe_loop() { tcp9001_observer = &hooks; }

void proxy_writes(bool forward) { forward_writes = forward; }

void use_seed(controller& c, uint64_t seed) {
    c.use_seed(seed);
    fault_seed(seed);
}

}  // namespace lab
