// exchange: one connection's command exchange as a machine of its own.
//
// The machine knows the protocol and nothing of sockets or clocks: a driver
// asks it for its next step, does it (a read, a send, a GET to answer, a PUT
// body to dispatch), and reports the outcome with the current time. It
// covers the whole connection: 23-byte headers with their 5 s wait for each
// piece, GET's length header and one chunk per "NEXT" within the 10 s
// transfer limit, PUT's "NEXT"s, body and "FIN", the "ERR!" of a length
// above 256000, PING, DISCONNECT, an unknown verb, a short header, and the
// console lines with their flush points. The blocking driver of tcp9001 and
// any event loop drive it alike; its tests feed it bytes and times.
//
// Times are milliseconds of the system's real-time clock. The transfer limit
// counts whole seconds of it (a transfer that started in second s may wait
// while the clock reads s + 10); each wait for the peer ends 5000 ms after it
// began. The machine checks the transfer limit each time it begins a wait.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol.h"

class console;

// What the machine waits for.
enum class exchange_step : uint8_t {
    read,      // bytes from the peer into read_into(), by wait_until()
    send,      // to_send() to the peer, in one send
    header,    // a header read ended (header_count()); the driver may look
    get,       // a GET of get_name(): answer it
    put,       // a PUT body (body(), body_length() -1 when its receive failed)
    dispatch,  // "FIN" is sent: dispatch the body now when dispatch_wanted()
    refused,   // "ERR!" is sent for a PUT length above 256000
    closed,    // the connection is over: close it
};

struct exchange_options {
    bool loop_lines = true;           // the header echo and the loop's failure lines
    bool framing_lines = true;        // the transfer's failure lines
    bool close_after_header = false;  // end every connection after its first header read
};

class exchange {
public:
    // `transfer` holds every header, body and reply: at least 256001 bytes
    // (a PUT handler may terminate a full body behind it). Lines go to `out`.
    exchange(std::span<char> transfer, console& out, exchange_options options = {});

    // A new connection: waits for its first header.
    void start(int64_t now_ms);

    exchange_step step() const { return step_; }
    // True at a read step that waits for the first byte of a next header:
    // the command before it (if any) has ended.
    bool between_commands() const {
        return step_ == exchange_step::read && doing_ == doing::header && read_got_ == 0;
    }

    // True while the machine waits for a command's header: the exchange
    // before it is over (a GET's last chunk sent, "FIN" sent and the body
    // dispatched, a PING read).
    bool awaiting_header() const { return step_ == exchange_step::read && doing_ == doing::header; }

    // ---- read: place up to read_into().size() bytes there, then received() -
    std::span<char> read_into() const { return into_; }
    // When the wait ends with nothing read: then waited_out().
    int64_t wait_until() const { return wait_until_; }
    // `count` bytes were placed (above 0), the peer closed (0), or the
    // receive failed (-1).
    void received(int count, int64_t now_ms);
    // The wait ended without bytes (also a failed wait).
    void waited_out(int64_t now_ms);

    // ---- send: send to_send() whole, then sent() -------------------------------
    std::span<const char> to_send() const { return out_bytes_; }
    void sent(bool whole, int64_t now_ms);

    // ---- header, refused, dispatch: the driver's turn, then proceed() --------
    // The bytes a header read ended with (-1: a wait ran out or the receive
    // failed); they start the transfer buffer.
    int header_count() const { return header_count_; }
    void proceed(int64_t now_ms);

    // ---- get: the 20-byte name field (NUL-terminated, space-padded) ---------
    const char* get_name() const { return name_; }
    // The reply of `length` bytes is at the start of the transfer buffer
    // (-1: no such command: "LEN-000000001" and the close).
    void answer(int length, int64_t now_ms);
    // The driver sent the reply itself (a proxied or a faulted one): go on
    // with the next header, or close.
    void answered_elsewhere(bool go_on, int64_t now_ms);

    // ---- put ----------------------------------------------------------------
    char* body() const { return transfer_.data(); }
    int body_length() const { return length_; }
    // Sends "FIN" and then asks for the dispatch, which `dispatch` allows
    // (with a body of 1 byte or more). A body that failed always closes.
    void accept_put(bool dispatch, int64_t now_ms);
    // True at the dispatch step when the body is to be dispatched.
    bool dispatch_wanted() const { return dispatch_; }

    // Any step: end the connection now, without a word.
    void close() { to_closed(); }

private:
    enum class doing : uint8_t {
        header, token, chunk,                       // reads
        length_header, reply_chunk, next, fin, err  // sends
    };
    enum class read_kind : uint8_t { unit, transfer };
    static constexpr int DEADLINE_PASSED = -2;

    void begin_header(int64_t now_ms);
    void begin_read(doing what, char* dst, int count, read_kind kind, int64_t now_ms);
    void wait(int64_t now_ms);
    void read_done(int result, int64_t now_ms);
    void header_done(int count);
    void after_header(int64_t now_ms);
    void begin_send(doing what, std::span<const char> bytes);
    void next_reply_chunk(int64_t now_ms);
    void next_body_chunk(int64_t now_ms);
    void body_done(int result);
    void fail_line(const char* message);
    void framing_line(const char* message);
    void to_closed();

    std::span<char> transfer_;
    console& out_;
    exchange_options options_;

    exchange_step step_ = exchange_step::closed;
    doing doing_ = doing::header;
    read_kind read_kind_ = read_kind::unit;
    std::span<char> into_;
    std::span<const char> out_bytes_;
    int64_t wait_until_ = 0;
    int64_t deadline_s_ = 0;  // the transfer's last allowed second
    char* read_dst_ = nullptr;
    int read_got_ = 0;
    int read_need_ = 0;
    int header_count_ = 0;
    int length_ = 0;          // the reply's or body's length
    int done_ = 0;            // bytes of it sent or received
    bool dispatch_ = false;
    char name_[protocol::NAME_FIELD + 1] = {};
    char token_[protocol::TOKEN_SIZE] = {};
    char length_header_[16] = {};
};
