// lab_serve: the lab's driver of the exchange machine.
//
// The machine (exchange.h) frames every command; this driver does its reads
// and sends with tcp9001's blocking steps and answers its command steps:
//   - header: a header read ended. PING, DISCONNECT and headers that end
//     the connection are whole exchanges and are journaled here; a proxying
//     lab keeps a copy of the header for the controller and passes PING and
//     DISCONNECT on.
//   - get: the first of these answers: the controller upstream (proxy), a
//     fault rule (close; unknown; cut and garble, sent here and not by the
//     machine), the recording (replay), the command tables under the store
//     lock. A delay rule sleeps before the length header. The machine sends
//     what the handler or the recording answered; the exchange ends, and is
//     journaled, when the last chunk is sent (or the connection closes).
//   - put: the body is in. Its record is journaled before "FIN", so that a
//     client holding "FIN" finds it written; a fault closes, answers as for
//     an unknown name, or delays "FIN"; a proxying lab passes the PUT on
//     with --proxy-writes and never dispatches it to its own store.
//   - dispatch: the body goes to the command tables under the store lock,
//     one scope for the command.
// The exchange under way is this connection's, on the driver's stack.
//
// Nothing here allocates while serving: the records point into the transfer
// buffer and the machine's name copy until they are written.
#include "lab_serve.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "ether_com.h"
#include "ether_parse.h"
#include "exchange.h"
#include "lab_faults.h"
#include "lab_journal.h"
#include "lab_proxy.h"
#include "lab_recording.h"
#include "protocol.h"
#include "tcp9001.h"

namespace lab {

namespace {

// A wait for the client ends after this long; a failed exchange that lasted
// as long ran out of time rather than being cut off.
constexpr int64_t WAIT_LIMIT_MS = 5000;
constexpr std::string_view GARBLED_HEADER = "GARBLEDHEADER";
static_assert(GARBLED_HEADER.size() == protocol::LENGTH_HEADER_SIZE);

uint64_t connections = 0;
bool forward_writes = false;
serving_watch watch;

// The store lock for one command's handler, when the HTTP side shares the
// controller.
class store_scope {
public:
    store_scope() {
        if (watch.store_lock != nullptr) watch.store_lock->lock();
    }
    ~store_scope() {
        if (watch.store_lock != nullptr) watch.store_lock->unlock();
    }
    store_scope(const store_scope&) = delete;
    store_scope& operator=(const store_scope&) = delete;
};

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

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Copies `table` over `copy` when they differ; true when it did.
template <std::size_t N>
bool copy_if_changed(std::span<const i4_entry> table, std::array<i4_entry, N>& copy) {
    if (std::memcmp(table.data(), copy.data(), sizeof copy) == 0) return false;
    std::memcpy(copy.data(), table.data(), sizeof copy);
    return true;
}

// After a PUT's command that wrote `wrote_ifc` and `wrote_vfp` (each loaded
// from its file in this command into this thread's working tables, so the
// copy is the file as it is saved):
// the written tables that changed, into the snapshot. True when one did.
bool snapshot_written(const controller& c, bool wrote_ifc, bool wrote_vfp, tables_snapshot& s) {
    const std::lock_guard lock(s.lock);
    const bool ifc_changed = wrote_ifc && copy_if_changed(c.ifc.table(), s.ifc);
    const bool vfp_changed = wrote_vfp && copy_if_changed(c.vfp.table(), s.vfp);
    s.ifc_new = s.ifc_new || ifc_changed;
    s.vfp_new = s.vfp_new || vfp_changed;
    return ifc_changed || vfp_changed;
}

bool known_put_name(const char* body) {
    for (const auto* row = put_commands; row->name != nullptr; ++row)
        if (std::strncmp(row->name, body, protocol::NAME_FIELD) == 0) return true;
    return false;
}

// One client connection of the lab.
class connection {
public:
    connection(controller& c, std::span<char> transfer, int client)
        : c_(c),
          transfer_(transfer),
          client_(client),
          x_(transfer, c.out,
             {.loop_lines = deb_tcp9001 != 0,
              .framing_lines = deb_ether_com != 0,
              .close_after_header = tcp9001_break != 0}) {}

    void serve();

private:
    void begin(std::string_view verb);
    void finish(outcome result, const char* upstream_reason = "");
    void ended(bool changed_store = false);
    void owe_dispatch(bool owed);
    outcome failure() const;

    void on_header();
    void pass_header(std::string_view bytes);
    void on_get();
    bool relay_get();
    void send_faulted(const char* reply, int length);
    void after_send_or_read();
    void on_put();
    void relay_put(int length);
    void on_dispatch();
    void on_closed();

    controller& c_;
    std::span<char> transfer_;
    int client_;
    exchange x_;

    int64_t start_ms_ = 0;  // steady clock
    exchange_record record_;
    fault_decision fault_;
    bool get_pending_ = false;  // a GET reply the machine is sending
    bool dispatch_owed_ = false;  // "FIN" about to go or gone, the body not yet dispatched
    int get_length_ = 0;
    // The header of the command under way, as the client sent it, for the
    // proxy.
    char client_header_[protocol::HEADER_SIZE] = {};
};

void connection::begin(std::string_view verb) {
    start_ms_ = steady_ms();
    record_ = exchange_record{};
    record_.at_ms = wall_ms();
    record_.connection = connections;
    record_.verb = verb;
    fault_ = {};
}

// The exchange's record, to the journal, once.
void connection::finish(outcome result, const char* upstream_reason) {
    record_.result = result;
    record_.upstream_reason = upstream_reason;
    if (fault_.action != fault_action::none) {
        record_.result = outcome::fault;
        record_.fault = fault_.action;
    }
    record_.ms = steady_ms() - start_ms_;
    journal_add(record_);
}

void connection::ended(bool changed_store) {
    if (watch.exchange_ended != nullptr) watch.exchange_ended(changed_store);
}

// Why a transfer with the client failed: the client closed or reset the
// connection, or it is still there and a wait ran out.
outcome connection::failure() const {
    char byte;
    const ssize_t n = recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    if (gone) return outcome::closed;
    return steady_ms() - start_ms_ >= WAIT_LIMIT_MS ? outcome::timeout : outcome::closed;
}

void connection::serve() {
    int non_blocking = 1;
    ioctl(client_, FIONBIO, &non_blocking);
    ++connections;
    // A proxying lab opens the controller's connection with the client's.
    // When it cannot, each GET or PUT passed on fails with the reason, and
    // the client is closed there, as it would have been by a controller gone.
    if (proxying()) {
        const int on = 1;
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        proxy_open();
    }
    x_.start(tcp9001_now_ms());
    for (;;) {
        switch (x_.step()) {
            case exchange_step::read:
                tcp9001_read_step(x_, client_);
                after_send_or_read();
                break;
            case exchange_step::send:
                tcp9001_send_step(x_, client_);
                after_send_or_read();
                break;
            case exchange_step::header: on_header(); break;
            case exchange_step::get: on_get(); break;
            case exchange_step::put: on_put(); break;
            case exchange_step::dispatch: on_dispatch(); break;
            case exchange_step::refused:
                finish(outcome::err);
                ended();
                x_.proceed(tcp9001_now_ms());
                break;
            case exchange_step::closed: on_closed(); return;
        }
    }
}

// ---- Headers ---------------------------------------------------------------------

// The proxy's share of a header: the copy for a GET or PUT, PING and
// DISCONNECT passed on, and the upstream connection closed with the
// client's.
void connection::pass_header(std::string_view bytes) {
    const bool whole = bytes.size() == protocol::HEADER_SIZE;
    if (whole) std::memcpy(client_header_, bytes.data(), bytes.size());
    if (whole && (protocol::has_verb(bytes, protocol::PING) ||
                  protocol::has_verb(bytes, protocol::DISCONNECT)))
        proxy_pass_header(bytes.data());
    const bool goes_on = whole && (protocol::has_verb(bytes, protocol::GET) ||
                                   protocol::has_verb(bytes, protocol::PUT) ||
                                   protocol::has_verb(bytes, protocol::PING));
    if (!goes_on) proxy_close();
}

void connection::on_header() {
    const int count = x_.header_count();
    const std::string_view bytes(transfer_.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
    if (proxying()) pass_header(bytes);
    if (count < 0) {
        begin("");
        char byte;
        const ssize_t n = recv(client_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        finish(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? outcome::timeout
                                                                   : outcome::closed);
        ended();
    } else if (count == 0) {
        // The client ended the connection between exchanges: no exchange.
    } else if (count < protocol::HEADER_SIZE) {
        begin(bytes);
        finish(outcome::closed);
        ended();
    } else if (protocol::has_verb(bytes, protocol::GET)) {
        begin(protocol::GET);
    } else if (protocol::has_verb(bytes, protocol::PUT)) {
        begin(protocol::PUT);
    } else if (protocol::has_verb(bytes, protocol::PING)) {
        begin(protocol::PING);
        finish(outcome::ok);
        ended();
    } else if (protocol::has_verb(bytes, protocol::DISCONNECT)) {
        begin(protocol::DISCONNECT);
        finish(outcome::ok);
        ended();
    } else {
        begin(bytes);
        finish(outcome::bad_header);
        ended();
    }
    x_.proceed(tcp9001_now_ms());
}

// ---- GET ---------------------------------------------------------------------------

void connection::on_get() {
    if (watch.before_answer != nullptr) watch.before_answer(watch.context);
    std::string_view shown(x_.get_name());
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    record_.name = shown;
    if (proxying()) {
        const bool go_on = relay_get();
        ended();
        x_.answered_elsewhere(go_on, tcp9001_now_ms());
        return;
    }
    fault_ = fault_for(shown, true);
    if (fault_.action == fault_action::close) {
        finish(outcome::closed);
        ended();
        x_.close();
        return;
    }
    // The reply: none for a name answered as unknown, else the recorded one,
    // else the handler's.
    const char* reply = transfer_.data();
    int length = -1;
    const replay_answer* replayed =
        fault_.action == fault_action::unknown ? nullptr : replay_next(shown);
    if (fault_.action == fault_action::unknown) {
        length = -1;
    } else if (replayed != nullptr) {
        length = replayed->unknown ? -1 : static_cast<int>(replayed->reply.size());
        reply = replayed->reply.data();
    } else {
        const store_scope store;
        length = ether_get_data(x_.get_name(), transfer_.data());
    }
    if (length > 0) record_.reply = std::string_view(reply, static_cast<std::size_t>(length));
    if (fault_.action == fault_action::delay) sleep_ms(fault_.delay_ms);
    const bool too_large_to_hold = length > protocol::MAX_BODY;
    if (fault_.action == fault_action::cut || fault_.action == fault_action::garble ||
        too_large_to_hold) {
        send_faulted(reply, length);
        return;
    }
    if (reply != transfer_.data() && length > 0)
        std::memcpy(transfer_.data(), reply, static_cast<std::size_t>(length));
    get_pending_ = true;
    get_length_ = length;
    x_.answer(length, tcp9001_now_ms());
}

// A GET through the proxy: the relay answers the client itself. True when
// the connection goes on.
bool connection::relay_get() {
    const upstream_result result = proxy_get(client_, client_header_);
    if (!result.reply.empty()) record_.reply = result.reply;
    finish(result.result, result.reason);
    if (result.result == outcome::ok || result.result == outcome::unknown)
        recording_add({protocol::GET, record_.name, std::nullopt, result.header, result.reply});
    if (result.result == outcome::ok) return true;
    proxy_close();
    return false;
}

// The replies the machine does not send: a cut one (the whole length
// announced, half the reply sent, then the close), a garbled one
// ("GARBLEDHEADER" in place of the length header, then the chunks as
// usual), and a recorded one too large for the transfer buffer.
void connection::send_faulted(const char* reply, int length) {
    const std::time_t deadline = std::time(nullptr) + protocol::TRANSFER_LIMIT_SECONDS;
    int sent = 0;
    switch (fault_.action) {
        case fault_action::cut:
            if (ether_send_length(client_, length) == 0 && length > 0)
                ether_send_chunks(client_, reply, length / 2, deadline);
            sent = -1;
            break;
        case fault_action::garble:
            sent = send(client_, GARBLED_HEADER.data(), GARBLED_HEADER.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(GARBLED_HEADER.size())
                       ? ether_send_chunks(client_, reply, length, deadline)
                       : -1;
            break;
        default:
            sent = ether_send_all_data(client_, reply, length, protocol::TRANSFER_LIMIT_SECONDS);
            break;
    }
    if (length < 0) {
        finish(outcome::unknown);
    } else {
        finish(sent == length ? outcome::ok : failure());
    }
    ended();
    // An unknown name still ends the connection.
    x_.answered_elsewhere(length >= 0 && sent == length, tcp9001_now_ms());
}

// A GET reply the machine sends ends when the machine waits for the next
// header, or when the connection closes (on_closed).
void connection::after_send_or_read() {
    if (!get_pending_ || !x_.awaiting_header()) return;
    get_pending_ = false;
    finish(outcome::ok);
    ended();
}

// ---- PUT ---------------------------------------------------------------------------

void connection::on_put() {
    if (watch.before_answer != nullptr) watch.before_answer(watch.context);
    const int length = x_.body_length();
    if (length < 0) {
        finish(failure());
        if (proxying()) proxy_close();
        ended();
        x_.close();
        return;
    }
    const std::string_view bytes(x_.body(), static_cast<std::size_t>(length));
    const std::size_t name_end = bytes.find('\0');
    if (name_end == std::string_view::npos) {
        // No name: what came is shown as the payload.
        if (length > 0) record_.payload = bytes;
    } else {
        record_.name = bytes.substr(0, name_end);
        record_.payload = bytes.substr(name_end + 1);
    }
    if (proxying()) {
        relay_put(length);
        return;
    }
    if (name_end == std::string_view::npos) {
        finish(length > 0 ? outcome::unknown : outcome::ok);
        owe_dispatch(true);
        x_.accept_put(true, tcp9001_now_ms());
        return;
    }
    fault_ = fault_for(*record_.name, false);
    switch (fault_.action) {
        case fault_action::close:
            finish(outcome::closed);
            ended();
            x_.close();
            return;
        case fault_action::unknown:
            // "FIN" without the dispatch, with the dispatcher's line.
            finish(outcome::unknown);
            if (deb_ether_parse) c_.out.line("not found");
            x_.accept_put(false, tcp9001_now_ms());
            return;
        case fault_action::delay: sleep_ms(fault_.delay_ms); break;
        default: break;
    }
    finish(known_put_name(x_.body()) ? outcome::ok : outcome::unknown);
    owe_dispatch(true);
    x_.accept_put(true, tcp9001_now_ms());
}

// A PUT through the proxy: passed on with --proxy-writes, else answered
// here; either way the lab's own store is left alone.
void connection::relay_put(int length) {
    if (!forward_writes) {
        finish(outcome::not_forwarded);
        x_.accept_put(false, tcp9001_now_ms());
        return;
    }
    const upstream_result result = proxy_put(client_header_, x_.body(), length);
    finish(result.result, result.reason);
    if (result.result != outcome::ok) {
        proxy_close();
        ended();
        x_.close();
        return;
    }
    recording_add({protocol::PUT, record_.name, record_.payload, std::nullopt, protocol::FIN});
    x_.accept_put(false, tcp9001_now_ms());
}

// "FIN" is sent: the body goes to the command tables, when it is to be
// dispatched, and the exchange is over.
void connection::on_dispatch() {
    bool changed = false;
    if (x_.dispatch_wanted()) {
        const store_scope store;
        if (watch.tables == nullptr) {
            ether_put_data(x_.body(), x_.body_length());
        } else {
            // The command opened here, around the handler's own, so that
            // which tables it wrote is still known at the end: only those
            // can have changed, and only they are compared and copied.
            bool wrote_ifc = false;
            bool wrote_vfp = false;
            {
                const settings_command command(c_.session);
                ether_put_data(x_.body(), x_.body_length());
                wrote_ifc = c_.ifc.written;
                wrote_vfp = c_.vfp.written;
            }
            changed = snapshot_written(c_, wrote_ifc, wrote_vfp, *watch.tables);
        }
    }
    owe_dispatch(false);
    ended(changed);
    x_.proceed(tcp9001_now_ms());
}

void connection::owe_dispatch(bool owed) {
    if (owed == dispatch_owed_) return;
    dispatch_owed_ = owed;
    if (watch.dispatch_owed != nullptr) watch.dispatch_owed(watch.context, owed);
}

void connection::on_closed() {
    owe_dispatch(false);
    if (get_pending_) {
        get_pending_ = false;
        finish(get_length_ < 0 ? outcome::unknown : failure());
        ended();
    }
    close(client_);
}

}  // namespace

void watch_serving(const serving_watch& w) { watch = w; }

void proxy_writes(bool forward) { forward_writes = forward; }

void use_seed(controller& c, uint64_t seed) {
    c.use_seed(seed);
    fault_seed(seed);
}

void serve(controller& c, int listener) {
    tcp9001_accept_loop(c, listener,
                        {.serve = [](controller& served, std::span<char> transfer, int client,
                                     void*) { serve_connection(served, transfer, client); }});
}

void serve_connection(controller& c, std::span<char> transfer, int client) {
    connection(c, transfer, client).serve();
}

}  // namespace lab
