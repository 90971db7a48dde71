// lab_journal: formatting, writing and keeping the exchange records.
#include "lab_journal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace lab {

namespace {

// The line buffer journal_add formats into. A line longer than 64 KiB leaves in several write
// calls, one for each time the buffer fills.
constexpr std::size_t FILE_BUFFER = 64 * 1024;

char file_buffer[FILE_BUFFER];
int journal_fd = -1;

std::mutex ring_lock;
// Record id N lives in slot N % RING_RECORDS. With 512 slots, id 513 overwrites id 1, so the ring
// holds only the latest 512.
kept_record ring[RING_RECORDS];
// Starts at 0, so the first journal_add hands out id 1. Zero stays free to mean "none yet".
uint64_t last_id = 0;

// Both flags are volatile sig_atomic_t so that the stop-signal handler may read and set them while
// the main code is between line_write_begins and line_write_ends.
volatile std::sig_atomic_t writing_line = 0;
volatile std::sig_atomic_t exit_pending = 0;

// The fault and upstream names end in ':' or ': ' because format_record appends the action or the
// reason inside the same JSON string. The return after the switch covers a value outside the enum.
const char* outcome_name(outcome result) {
    switch (result) {
        case outcome::ok: return "ok";
        case outcome::unknown: return "unknown";
        case outcome::err: return "err";
        case outcome::timeout: return "timeout";
        case outcome::closed: return "closed";
        case outcome::bad_header: return "bad-header";
        case outcome::fault: return "fault:";
        case outcome::upstream: return "upstream: ";
        case outcome::not_forwarded: return "not-forwarded";
    }
    return "ok";
}

// The sink spills before writing when it is full, so a spill function must leave used below
// capacity (both here set it to 0), or the store runs past the buffer.
void put(line_sink& sink, char c) {
    if (sink.used == sink.capacity) sink.spill(sink);
    sink.buffer[sink.used++] = c;
}

void put(line_sink& sink, std::string_view text) {
    for (const char c : text) put(sink, c);
}

// A JSON string of `text`; printable ASCII as it is, the rest as \u00XX.
void put_string(line_sink& sink, std::string_view text) {
    put(sink, '"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            put(sink, '\\');
            put(sink, c);
        } else if (byte >= 0x20 && byte <= 0x7E) {
            put(sink, c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            put(sink, escaped);
        }
    }
    put(sink, '"');
}

void put_optional(line_sink& sink, const std::optional<std::string_view>& text) {
    if (text) {
        put_string(sink, *text);
    } else {
        put(sink, "null");
    }
}

void put_number(line_sink& sink, int64_t value) {
    // 24 bytes hold any int64_t in decimal, 20 characters for the most negative, plus the NUL.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    put(sink, std::string_view(digits, static_cast<std::size_t>(length)));
}

// ISO-8601 UTC with milliseconds: 2026-01-31T12:00:00.000Z. Computed from
// the calendar of <chrono>: gmtime_r would read the time-zone files (and
// allocate) on its first call.
void put_time(line_sink& sink, int64_t at_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(at_ms)};
    // floor, not a cast, so a time before the epoch still lands on the right day. For example,
    // at_ms 86400500 gives day 1970-01-02 and time 00:00:00.500.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[40];
    const int length = std::snprintf(
        text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\"", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    put(sink, std::string_view(text, static_cast<std::size_t>(length)));
}

// Only the first RING_TEXT bytes are copied, while full_length keeps the real size. A 2000-byte
// payload keeps 512 bytes and full_length 2000. An absent text leaves present false and both
// lengths at 0.
void keep(kept_text& kept, const std::optional<std::string_view>& text) {
    kept.present = text.has_value();
    kept.full_length = text ? static_cast<uint32_t>(text->size()) : 0;
    kept.kept = text ? static_cast<uint16_t>(std::min(text->size(), RING_TEXT)) : 0;
    if (kept.kept > 0) std::memcpy(kept.bytes, text->data(), kept.kept);
}

void keep(const exchange_record& record, uint64_t id) {
    // Runs under ring_lock from journal_add and overwrites whatever older record shared the slot.
    kept_record& kept = ring[id % RING_RECORDS];
    kept.id = id;
    kept.at_ms = record.at_ms;
    kept.connection = record.connection;
    // Controller and verb are cut to their 24-byte arrays; the length byte records how much was
    // kept.
    kept.controller_length = static_cast<uint8_t>(std::min(record.controller.size(), sizeof kept.controller));
    // A lone lab's records name no controller: an empty view may hold no
    // pointer at all, which memcpy must not be given.
    if (kept.controller_length > 0) std::memcpy(kept.controller, record.controller.data(), kept.controller_length);
    kept.verb_length = static_cast<uint8_t>(std::min(record.verb.size(), sizeof kept.verb));
    if (kept.verb_length > 0) std::memcpy(kept.verb, record.verb.data(), kept.verb_length);
    keep(kept.name, record.name);
    keep(kept.payload, record.payload);
    keep(kept.reply, record.reply);
    kept.result = record.result;
    kept.fault = record.fault;
    // Only the pointer is stored, so it must stay valid as long as the slot does; exchange_record
    // asks for a literal.
    kept.upstream_reason = record.upstream_reason;
    kept.ms = record.ms;
}

}  // namespace

std::optional<std::string_view> kept_text::view() const {
    if (!present) return std::nullopt;
    return std::string_view(bytes, kept);
}

exchange_record kept_record::view() const {
    exchange_record record;
    record.at_ms = at_ms;
    record.connection = connection;
    record.controller = std::string_view(controller, controller_length);
    record.verb = std::string_view(verb, verb_length);
    record.name = name.view();
    record.payload = payload.view();
    record.reply = reply.view();
    record.result = result;
    record.fault = fault;
    // Maps the ring's null back to the empty reason that exchange_record uses.
    record.upstream_reason = upstream_reason != nullptr ? upstream_reason : "";
    record.ms = ms;
    return record;
}

// Ends with an explicit spill, so the whole line has reached the sink's destination when this
// returns, even when it fits in the buffer.
void format_record(const exchange_record& record, std::optional<uint64_t> id, line_sink& sink) {
    put(sink, '{');
    if (id) {
        put(sink, "\"id\":");
        put_number(sink, static_cast<int64_t>(*id));
        put(sink, ',');
    }
    put(sink, "\"at\":");
    put_time(sink, record.at_ms);
    if (!record.controller.empty()) {
        put(sink, ",\"controller\":");
        put_string(sink, record.controller);
    }
    put(sink, ",\"connection\":");
    put_number(sink, static_cast<int64_t>(record.connection));
    put(sink, ",\"verb\":");
    put_string(sink, record.verb);
    put(sink, ",\"name\":");
    put_optional(sink, record.name);
    put(sink, ",\"payload\":");
    put_optional(sink, record.payload);
    put(sink, ",\"reply\":");
    put_optional(sink, record.reply);
    put(sink, ",\"outcome\":\"");
    put(sink, outcome_name(record.result));
    if (record.result == outcome::fault) put(sink, fault_action_name(record.fault));
    if (record.result == outcome::upstream) put(sink, record.upstream_reason);
    put(sink, "\",\"ms\":");
    put_number(sink, record.ms);
    put(sink, "}\n");
    sink.spill(sink);
}

void format_string(std::string_view text, line_sink& sink) { put_string(sink, text); }

void format_raw(std::string_view text, line_sink& sink) { put(sink, text); }

// Retries after EINTR and carries on after a partial write. A zero write or any other error ends
// the loop. The buffer is emptied either way, so the unwritten rest of the line is dropped.
void spill_to_fd(line_sink& sink) {
    const int fd = *static_cast<const int*>(sink.context);
    std::size_t done = 0;
    while (done < sink.used) {
        const ssize_t n = write(fd, sink.buffer + done, sink.used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    sink.used = 0;
}

void journal_open(int fd) { journal_fd = fd; }

// The id and the ring copy are made under the lock. The file write happens outside it, bracketed
// by line_write_begins/ends, so a stop signal waits for the line to be complete.
uint64_t journal_add(const exchange_record& record) {
    uint64_t id = 0;
    {
        const std::lock_guard guard(ring_lock);
        id = ++last_id;
        keep(record, id);
    }
    if (journal_fd >= 0) {
        line_write_begins();
        line_sink sink{file_buffer, sizeof file_buffer, 0, spill_to_fd, &journal_fd};
        format_record(record, std::nullopt, sink);
        line_write_ends();
    }
    return id;
}

void journal_since(uint64_t after, void (*visit)(const kept_record& record, void* context),
                   void* context) {
    // A few records are copied at a time under the lock, and visited (a
    // reader formats them) outside it: journal_add, on the loop's thread,
    // never waits for more than one batch's copy.
    constexpr std::size_t BATCH = 8;
    static_assert(std::is_trivially_copyable_v<kept_record>);
    kept_record batch[BATCH];
    uint64_t until = 0;
    for (bool first = true;; first = false) {
        std::size_t taken = 0;
        {
            const std::lock_guard guard(ring_lock);
            if (first) until = last_id;  // what comes meanwhile waits for the next call
            // Recomputed on every batch because records added meanwhile push old ones out. With
            // last_id 600, oldest is 89; a reader asking after 0 starts there and never sees ids
            // 1–88.
            const uint64_t oldest = last_id > RING_RECORDS ? last_id - RING_RECORDS + 1 : 1;
            for (uint64_t id = std::max(after + 1, oldest); id <= until && taken < BATCH; ++id)
                batch[taken++] = ring[id % RING_RECORDS];
        }
        for (std::size_t i = 0; i < taken; ++i) visit(batch[i], context);
        // A short batch means nothing is left up to until. A full batch of 8 loops again from its
        // last id, and that pass may take none.
        if (taken < BATCH) return;
        after = batch[BATCH - 1].id;
    }
}

uint64_t journal_last_id() {
    const std::lock_guard guard(ring_lock);
    return last_id;
}

void line_write_begins() {
    writing_line = 1;
    // The fence stops the compiler from moving the flag store past the line's writes, so the
    // handler sees the flag before any byte is written.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void line_write_ends() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    writing_line = 0;
    // A stop signal that arrived during the line was deferred by journal_exit_when_complete and is
    // carried out here, once the line is whole.
    if (exit_pending) _exit(0);
}

void journal_exit_when_complete() {
    // Mid-line, the exit is only recorded, and line_write_ends performs it; otherwise the process
    // ends with status 0 at once.
    if (writing_line) {
        exit_pending = 1;
        return;
    }
    _exit(0);
}

}  // namespace lab
