// lab_journal: the exchange journal of tcp9001-lab.
//
// One record per exchange. Each record gets an id (1, 2, ...), is written
// as one JSON Lines object to the journal file when one is open, and is kept
// in a bounded in-memory ring of the latest records (their texts shortened
// to a fixed excerpt), where a reader in another thread can find the records
// after a given id.
//
// Nothing here allocates: a line is formatted through a fixed buffer that is
// written out with write(2) whenever it fills and at the end of the line, so
// a payload of any size passes in pieces; the ring is a static array.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lab_faults.h"

namespace lab {

// upstream: the controller behind a proxying lab failed the exchange (the
// record's reason says how); not_forwarded: a PUT the proxy answered itself.
enum class outcome { ok, unknown, err, timeout, closed, bad_header, fault, upstream, not_forwarded };

// One exchange, as the lab served it. The texts point into the caller's
// buffers for the time of the call; an absent text is written as null.
struct exchange_record {
    int64_t at_ms = 0;        // start, milliseconds since the Unix epoch (UTC)
    std::string_view controller;  // a hall's controller, "ADDR:PORT"; empty in a lab of one
    uint64_t connection = 0;  // 1 for the first connection accepted
    std::string_view verb;    // GET, PUT, PING, DISCONNECT or the raw header
    std::optional<std::string_view> name;
    std::optional<std::string_view> payload;
    std::optional<std::string_view> reply;
    outcome result = outcome::ok;
    fault_action fault = fault_action::none;  // with outcome::fault
    const char* upstream_reason = "";         // with outcome::upstream: a literal
    int64_t ms = 0;
};

// Where formatted text goes: a buffer that `spill` empties when it is full
// and at the end of each line.
struct line_sink {
    char* buffer;
    std::size_t capacity;
    std::size_t used;
    void (*spill)(line_sink& sink);
    void* context;
};

// Writes `record` as one JSON object and a line feed: the fields at,
// controller (a hall's only), connection, verb, name, payload, reply, outcome and ms, with "id" first
// when `id` is given. Bytes of texts that are not printable ASCII are
// escaped (\u00XX), as are `"` and `\`.
void format_record(const exchange_record& record, std::optional<uint64_t> id, line_sink& sink);

// Writes `text` as a JSON string: printable ASCII as it is, every other byte
// as \u00XX, so that each character stands for one byte.
void format_string(std::string_view text, line_sink& sink);

// Writes `text` as it is (JSON punctuation and keys).
void format_raw(std::string_view text, line_sink& sink);

// A `spill` for a sink whose `context` points at a file descriptor: writes
// what the buffer holds and empties it. A line the descriptor cannot take is
// lost; the lab goes on.
void spill_to_fd(line_sink& sink);

// Writes the journal to descriptor `fd` from now on (-1: no file).
void journal_open(int fd);

// Gives `record` the next id, writes it to the journal file and keeps it in
// the ring. Returns the id.
uint64_t journal_add(const exchange_record& record);

// The ring: the latest RING_RECORDS records, texts cut to RING_TEXT bytes.
inline constexpr int RING_RECORDS = 512;
inline constexpr std::size_t RING_TEXT = 512;

struct kept_text {
    bool present = false;
    uint32_t full_length = 0;  // before the cut
    uint16_t kept = 0;
    char bytes[RING_TEXT] = {};
    std::optional<std::string_view> view() const;
};

struct kept_record {
    uint64_t id = 0;
    int64_t at_ms = 0;
    uint64_t connection = 0;
    char controller[24] = {};
    uint8_t controller_length = 0;
    char verb[24] = {};
    uint8_t verb_length = 0;
    kept_text name, payload, reply;
    outcome result = outcome::ok;
    fault_action fault = fault_action::none;
    // Null for none: with no initialiser but zeros the ring stays in .bss.
    // A pointer there would be relocated at every start, writing each of
    // the ring's pages: 0.8 MB more of every lab's memory.
    const char* upstream_reason = nullptr;
    int64_t ms = 0;
    // The record again, its texts pointing into this one.
    exchange_record view() const;
};

// Calls `visit` for every kept record with an id above `after` and up to
// the latest at the call, oldest first. Each is a copy, valid for the visit
// only; the ring's lock is not held during a visit.
void journal_since(uint64_t after, void (*visit)(const kept_record& record, void* context),
                   void* context);

// The id of the latest record, 0 before the first.
uint64_t journal_last_id();

// For a SIGINT or SIGTERM handler (async-signal-safe): ends the process
// with status 0 at once, or, while a line of the journal or the recording
// is being written, as soon as it is complete.
void journal_exit_when_complete();

// Marks the writing of one line of a file the lab keeps (the recording):
// a stop signal in between waits for line_write_ends(), which carries it out.
void line_write_begins();
void line_write_ends();

}  // namespace lab
