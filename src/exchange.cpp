// exchange: the command exchange of one connection, without sockets or
// clocks.
//
// The machine is a small state table. A read ("unit" for a header, with the
// 5 s wait for each piece; "transfer" inside a body or reply, which also
// checks the transfer's deadline before each wait) places the peer's bytes
// straight into the transfer buffer or the token, as the receive calls of
// the server always did, so every byte lands where it did and the console
// shows what it showed: a short header is echoed with the bytes an earlier
// exchange left behind it. The steps the driver takes part in (header, get,
// put, dispatch, refused) are where a driver answers or steers a command
// (the lab's driver: a recorded or proxied reply, a fault).
//
// Console lines and flushes: standard output is flushed on the failure paths
// of a header (failed read, short header, unknown verb, PUT length too
// large) and on some failures of a reply; nowhere else.
#include "exchange.h"

#include <cstring>

#include "controller.h"

namespace {

constexpr int64_t MS_PER_SECOND = 1000;

int64_t seconds_of(int64_t ms) { return ms / MS_PER_SECOND; }

}  // namespace

exchange::exchange(std::span<char> transfer, console& out, exchange_options options)
    : transfer_(transfer), out_(out), options_(options) {}

void exchange::start(int64_t now_ms) { begin_header(now_ms); }

// ---- Reads -------------------------------------------------------------------

void exchange::begin_header(int64_t now_ms) {
    begin_read(doing::header, transfer_.data(), protocol::HEADER_SIZE, read_kind::unit, now_ms);
}

void exchange::begin_read(doing what, char* dst, int count, read_kind kind, int64_t now_ms) {
    doing_ = what;
    read_kind_ = kind;
    read_dst_ = dst;
    read_got_ = 0;
    read_need_ = count;
    wait(now_ms);
}

// Before every wait for the peer: a transfer whose deadline has passed ends
// here (the time may equal the deadline).
void exchange::wait(int64_t now_ms) {
    if (read_kind_ == read_kind::transfer && seconds_of(now_ms) > deadline_s_) {
        read_done(DEADLINE_PASSED, now_ms);
        return;
    }
    step_ = exchange_step::read;
    into_ = std::span<char>(read_dst_ + read_got_, static_cast<std::size_t>(read_need_ - read_got_));
    wait_until_ = now_ms + protocol::PIECE_WAIT_SECONDS * MS_PER_SECOND;
}

void exchange::received(int count, int64_t now_ms) {
    if (count < 0) {
        read_done(-1, now_ms);
    } else if (count == 0) {
        read_done(read_got_, now_ms);  // the peer closed first
    } else {
        read_got_ += count;
        if (read_got_ >= read_need_) {
            read_done(read_need_, now_ms);
        } else {
            wait(now_ms);
        }
    }
}

void exchange::waited_out(int64_t now_ms) {
    framing_line("\nether_recv_unit_data(): select() timeout");
    read_done(-1, now_ms);
}

void exchange::read_done(int result, int64_t now_ms) {
    switch (doing_) {
        case doing::header: header_done(result); return;
        case doing::chunk:
            if (result == DEADLINE_PASSED) {
                framing_line("ether_recv_all_data(): time_out");
                body_done(-1);
            } else if (result != read_need_) {
                body_done(-1);
            } else {
                done_ += read_need_;
                next_body_chunk(now_ms);
            }
            return;
        case doing::token:
            if (result == DEADLINE_PASSED) {
                framing_line("ether_send_all_data(): time_out");
                to_closed();
            } else if (result < 0) {
                framing_line("ether_send_all_data(): ether_recv_unit_data() error");
                out_.flush();
                to_closed();
            } else if (result < protocol::TOKEN_SIZE) {
                out_.flush();
                to_closed();
            } else if (std::string_view(token_, sizeof token_) != protocol::NEXT) {
                framing_line("ether_send_all_data(): can't found \"NEXT\"");
                out_.flush();
                to_closed();
            } else {
                const int chunk = length_ - done_ < protocol::CHUNK_SIZE ? length_ - done_
                                                                          : protocol::CHUNK_SIZE;
                begin_send(doing::reply_chunk,
                           std::span<const char>(transfer_.data() + done_, static_cast<std::size_t>(chunk)));
            }
            return;
        default: return;
    }
}

// ---- Headers -------------------------------------------------------------------

void exchange::header_done(int count) {
    if (options_.close_after_header) {
        to_closed();
        return;
    }
    header_count_ = count;
    step_ = exchange_step::header;
}

void exchange::proceed(int64_t now_ms) {
    switch (step_) {
        case exchange_step::header: after_header(now_ms); return;
        case exchange_step::refused:
            fail_line("error: TOO BIG DATA");
            begin_header(now_ms);
            return;
        case exchange_step::dispatch: begin_header(now_ms); return;
        default: return;
    }
}

void exchange::after_header(int64_t now_ms) {
    if (header_count_ < 0) {
        fail_line("main(): ether_recv_unit_data");
        to_closed();
        return;
    }
    char* header = transfer_.data();
    header[protocol::HEADER_SIZE] = '\0';
    if (options_.loop_lines) out_.line(header);
    if (header_count_ != protocol::HEADER_SIZE) {
        fail_line("error: command len");
        to_closed();
        return;
    }
    const std::string_view verb(header, protocol::HEADER_SIZE);
    if (protocol::has_verb(verb, protocol::GET)) {
        // The reply overwrites the header: the name is a copy. The copy
        // stops at a NUL and the rest of the name stays NUL.
        std::memset(name_, 0, sizeof name_);
        const char* field = header + protocol::VERB_SIZE;
        std::memcpy(name_, field, strnlen(field, protocol::NAME_FIELD));
        step_ = exchange_step::get;
    } else if (protocol::has_verb(verb, protocol::PUT)) {
        int length = 0;
        if (!protocol::parse_put_length(header + protocol::VERB_SIZE, &length)) {
            begin_send(doing::err, protocol::ERR);
            return;
        }
        length_ = length;
        done_ = 0;
        deadline_s_ = seconds_of(now_ms) + protocol::TRANSFER_LIMIT_SECONDS;
        next_body_chunk(now_ms);
    } else if (protocol::has_verb(verb, protocol::PING)) {
        begin_header(now_ms);
    } else if (protocol::has_verb(verb, protocol::DISCONNECT)) {
        to_closed();
    } else {
        fail_line("error: UNKNOWN COMMAND");
        to_closed();
    }
}

// ---- PUT body ------------------------------------------------------------------

void exchange::next_body_chunk(int64_t now_ms) {
    if (done_ >= length_) {
        body_done(length_);
        return;
    }
    if (seconds_of(now_ms) > deadline_s_) {
        framing_line("ether_recv_all_data(): time_out");
        body_done(-1);
        return;
    }
    begin_send(doing::next, protocol::NEXT);
}

void exchange::body_done(int result) {
    length_ = result;
    step_ = exchange_step::put;
}

void exchange::accept_put(bool dispatch, int64_t /*now_ms*/) {
    if (length_ < 0) {
        to_closed();
        return;
    }
    dispatch_ = dispatch && length_ > 0;
    begin_send(doing::fin, protocol::FIN);
}

// ---- GET reply -----------------------------------------------------------------

void exchange::answer(int length, int64_t now_ms) {
    length_ = length;
    done_ = 0;
    deadline_s_ = seconds_of(now_ms) + protocol::TRANSFER_LIMIT_SECONDS;
    const int size = protocol::format_length(length_header_, length);
    begin_send(doing::length_header,
               std::span<const char>(length_header_, static_cast<std::size_t>(size)));
}

void exchange::answered_elsewhere(bool go_on, int64_t now_ms) {
    if (go_on) {
        begin_header(now_ms);
    } else {
        to_closed();
    }
}

void exchange::next_reply_chunk(int64_t now_ms) {
    if (done_ >= length_) {
        // A length of 0 goes on; an unknown name (-1) ends the connection.
        if (done_ == length_) {
            begin_header(now_ms);
        } else {
            to_closed();
        }
        return;
    }
    if (seconds_of(now_ms) > deadline_s_) {
        framing_line("ether_send_all_data(): time_out");
        to_closed();
        return;
    }
    begin_read(doing::token, token_, protocol::TOKEN_SIZE, read_kind::transfer, now_ms);
}

// ---- Sends -----------------------------------------------------------------------

void exchange::begin_send(doing what, std::span<const char> bytes) {
    doing_ = what;
    out_bytes_ = bytes;
    step_ = exchange_step::send;
}

void exchange::sent(bool whole, int64_t now_ms) {
    switch (doing_) {
        case doing::length_header:
            if (!whole) {
                framing_line("ether_send_all_data(): send() error");
                to_closed();
                return;
            }
            next_reply_chunk(now_ms);
            return;
        case doing::reply_chunk:
            if (!whole) {
                framing_line("ether_send_all_data(): data send error");
                to_closed();
                return;
            }
            done_ += static_cast<int>(out_bytes_.size());
            next_reply_chunk(now_ms);
            return;
        case doing::next: {
            if (!whole) {
                framing_line("send() error");
                body_done(-1);
                return;
            }
            const int chunk = length_ - done_ < protocol::CHUNK_SIZE ? length_ - done_
                                                                      : protocol::CHUNK_SIZE;
            begin_read(doing::chunk, transfer_.data() + done_, chunk, read_kind::transfer, now_ms);
            return;
        }
        case doing::fin: step_ = exchange_step::dispatch; return;  // a failed "FIN" is ignored
        case doing::err: step_ = exchange_step::refused; return;   // so is a failed "ERR!"
        default: return;
    }
}

// ---- Console and the end ---------------------------------------------------------

// The failure paths of a header flush the console whether or not a line was
// printed.
void exchange::fail_line(const char* message) {
    if (options_.loop_lines) out_.line(message);
    out_.flush();
}

void exchange::framing_line(const char* message) {
    if (options_.framing_lines) out_.line(message);
}

void exchange::to_closed() { step_ = exchange_step::closed; }
