// hall_loop: many controllers in one process, driven by one epoll loop per
// core.
//
// Each member of a hall is a controller with a listening socket of its own,
// or, in a hall too big for a descriptor per listener, one of many members at
// consecutive addresses behind one shared listener on their port, a client's
// member told by the address it connected to. Like the single server, a
// member serves one client at a time: while it serves, its listener is not
// watched, so later clients wait in its listen queue (behind a shared
// listener: accepted, unread, in the member's own queue, first come first
// served), and when the connection ends the next one is served. Every
// connection runs the exchange machine (exchange.h) with the waits and limits
// of tcp9001, answered by the command tables on the member's controller.
//
// The members are shared out among the loop threads (member i to thread
// i % threads); a thread sleeps in epoll_wait until a socket is ready or the
// earliest wait of its connections ends, so an idle hall costs no CPU. The
// dispatch of a PUT (its handler and the save's flushes) runs on a save
// thread beside each loop thread, the connection parked meanwhile, so a slow
// disk holds up that one exchange and not the others of its loop. So does a
// controller's first GET, which creates its settings files when missing.
// When its connection is the only one open on its loop, such a command runs
// on the loop itself: it holds up no exchange under way, and a client that
// comes meanwhile waits no longer than the disk takes for that one save.
//
// Connection state (the 256001-byte transfer buffer and the machine) comes
// from a pool per loop thread that grows when every slot is busy and is kept
// for the life of the hall: nothing is allocated per exchange.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exchange.h"

class controller;

// One controller of a hall and its listener. The loop thread that owns it
// writes the counters; any thread may read them.
struct hall_member {
    controller* c = nullptr;
    int listener = -1;  // listening, non-blocking; -1 behind a shared listener
    std::atomic<uint32_t> exchanges{0};
    std::atomic<uint32_t> connections{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> last_failed{false};  // its latest exchange did not end well
    // Its first command has run: its settings files exist. Until then its
    // GETs run on the save thread too, as they may create them.
    std::atomic<bool> settled{false};
    // Held while a command's handler runs on it (on the loop or the save
    // thread), and by others that use its settings meanwhile (an HTTP side).
    std::mutex lock;
    // Its new clients are refused (hall_loop::set_refusing).
    std::atomic<bool> refusing{false};
    // Behind a shared listener: its clients accepted and waiting, first and
    // last (descriptors; -1: none). Its loop thread's own.
    int queue_first = -1;
    int queue_last = -1;
};

enum class hall_verb : uint8_t { get, put, ping, disconnect, other };
inline constexpr int HALL_VERBS = 5;
// ok: answered; unknown: a GET of no such name (or a PUT of none); err: a PUT
// length refused; timeout: a wait for the client ran out; closed: the client
// left or a send failed mid-exchange; bad_header: a short header or an
// unknown verb.
// fault: a fault rule acted on it (hall_exchange::fault says which).
enum class hall_outcome : uint8_t { ok, unknown, err, timeout, closed, bad_header, fault };
inline constexpr int HALL_OUTCOMES = 7;

inline constexpr std::array<std::string_view, HALL_VERBS> HALL_VERB_NAMES = {
    "GET", "PUT", "PING", "DISCONNECT", "other"};
inline constexpr std::array<std::string_view, HALL_OUTCOMES> HALL_OUTCOME_NAMES = {
    "ok", "unknown", "err", "timeout", "closed", "bad_header", "fault"};

// Upper bounds of the time histograms, in microseconds (the last bucket,
// +Inf, is implicit).
inline constexpr std::array<int64_t, 14> HALL_TIME_BOUNDS_US = {
    100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 1000000, 5000000, 10000000};
inline constexpr int HALL_TIME_BUCKETS = static_cast<int>(HALL_TIME_BOUNDS_US.size()) + 1;

// A time histogram: counts per bucket (not cumulative), the sum and count.
struct hall_histogram {
    std::array<uint64_t, HALL_TIME_BUCKETS> buckets{};
    uint64_t sum_us = 0;
    uint64_t count = 0;
};

// The hall's figures, summed over its loop threads.
struct hall_figures {
    std::array<std::array<uint64_t, HALL_OUTCOMES>, HALL_VERBS> exchanges{};
    uint64_t open_connections = 0;
    uint64_t accepted = 0;
    hall_histogram exchange_time;
    hall_histogram save_time;
};

// One exchange as it ended, for a journal. The texts point into the
// connection's buffers for the time of the call.
// How a GET or PUT is to be answered, when a program steers it.
enum class hall_fault : uint8_t {
    none,
    delay,    // wait delay_ms before the GET's length header or the PUT's "FIN"
    close,    // end the connection (a GET before its handler runs, a PUT instead of "FIN")
    unknown,  // a GET answered as an unknown name; a PUT given "FIN", not dispatched
    cut,      // a GET's length header and half its reply, then the close
    garble,   // "GARBLEDHEADER" in place of a GET's length header
};
inline constexpr int HALL_NO_REPLY = -2;
struct hall_answer {
    hall_fault fault = hall_fault::none;
    int delay_ms = 0;
    // A wait before anything of the answer (a controller too busy to answer
    // at once): not a fault, the exchange's outcome is what follows it.
    int late_ms = 0;
    // A GET's reply from elsewhere (a recording): its bytes and length, -1
    // for an unknown name; HALL_NO_REPLY: the controller's handler answers.
    const char* reply = nullptr;
    int reply_length = HALL_NO_REPLY;
};

struct hall_exchange {
    std::size_t member = 0;
    hall_fault fault = hall_fault::none;
    uint64_t connection = 0;  // the member's connections, 1 for its first
    hall_verb verb = hall_verb::other;
    std::string_view raw_verb;  // the header as sent, for other and short headers
    hall_outcome outcome = hall_outcome::ok;
    int64_t at_ms = 0;  // start, milliseconds since the Unix epoch
    int64_t us = 0;     // its duration
    std::string_view name;
    bool has_payload = false;
    std::string_view payload;
    bool has_reply = false;
    std::string_view reply;
};

// One listener for members at consecutive IPv4 addresses on one port: a
// client's member is the one at the address it connected to; a client of an
// address that is no member's is reset.
struct hall_shared_listener {
    int fd = -1;  // listening, bound to the port on every address it serves
    uint32_t first_address = 0;  // host byte order: member i at first_address + i
};

struct hall_options {
    int threads = 0;  // 0: one per core this process may run on
    hall_shared_listener shared;  // fd -1: every member has a listener of its own
    exchange_options exchange;
    // Called on the member's loop thread at the end of every exchange.
    void (*exchange_ended)(const hall_exchange& ended, void* context) = nullptr;
    // Asked on the loop thread for every GET (its trimmed name) and every
    // PUT with a name (the body's name); null: every command served.
    hall_answer (*answer_get)(std::size_t member, std::string_view name, void* context) = nullptr;
    hall_answer (*answer_put)(std::size_t member, std::string_view name, void* context) = nullptr;
    void* context = nullptr;
};

class hall_loop {
public:
    // The members must outlive the loop; their listeners are set to
    // non-blocking here.
    hall_loop(std::span<hall_member> members, hall_options options);
    ~hall_loop();  // stops the threads
    hall_loop(const hall_loop&) = delete;
    hall_loop& operator=(const hall_loop&) = delete;

    // Creates the loops, watches every listener and starts the threads.
    // False with a reason when the system refuses.
    bool start(std::string* problem);
    // Ends the threads; open connections are closed.
    void stop();

    // While `refusing`, the member's new clients are refused (as when nothing
    // listens at its address; behind a shared listener they are reset just
    // after they connect), and so are its clients waiting to be served. Its
    // open connection is left alone. Any thread.
    void set_refusing(std::size_t member, bool refusing);
    // Ends the member's open connection, if any, as a dropped connection
    // does: the client sees its end, the machine a closed socket. Any thread.
    void drop_connection(std::size_t member);
    // Returns once every loop thread has carried out what set_refusing and
    // drop_connection asked of it before this call.
    void settle();
    // Returns once every command answered before this call (a PUT's "FIN"
    // sent) has been carried out, on every loop and save thread: a wound
    // clock then never overtakes a command its client saw answered.
    void finish_answered();

    int threads() const { return static_cast<int>(shards_.size()); }
    hall_figures figures() const;

    struct shard;

private:
    std::span<hall_member> members_;
    hall_options options_;
    std::vector<std::unique_ptr<shard>> shards_;
    // Behind a shared listener, each descriptor's next in its member's
    // queue, indexed by descriptor (as many as the open-file limit).
    std::unique_ptr<int[]> next_in_queue_;
    std::size_t queue_links_ = 0;
};

// The threads a hall runs by default: the CPUs this process may run on.
int hall_default_threads();
