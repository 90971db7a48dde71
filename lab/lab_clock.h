// lab_clock: the time a scenario runs on.
//
// Real by default: the scenario's time is the real time since the lab
// started. A virtual clock (--clock virtual[=START]) stands still until it is
// told to move (advance_to), so that a test can wind a night forward in one
// call and see the same values on every run. Either way the clock shows a
// wall time too: the start's (the real start, or START) plus the scenario's
// time. Times are whole milliseconds.
//
// Also the text forms: durations as a scenario file and the API write them
// ("8h", "1h30m", "250ms", "90s", "2d"), and UTC times ("2026-01-01T06:00:00Z").
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lab {

class scenario_clock {
public:
    // A real clock whose time 0 is now.
    scenario_clock();
    // A virtual clock at time 0, showing `start_epoch_ms` as its wall time.
    static void make_virtual(scenario_clock& clock, int64_t start_epoch_ms);

    bool is_virtual() const { return virtual_; }
    // The scenario's time: milliseconds since the start.
    int64_t now_ms() const;
    // The wall time shown, milliseconds since the Unix epoch (UTC).
    int64_t epoch_ms() const { return start_epoch_ms_ + now_ms(); }
    int64_t start_epoch_ms() const { return start_epoch_ms_; }
    // Moves a virtual clock to `t_ms` (never backwards). False for a real one.
    bool advance_to(int64_t t_ms);

private:
    bool virtual_ = false;
    int64_t start_epoch_ms_ = 0;
    std::atomic<int64_t> virtual_now_{0};
};

// The real clock now, milliseconds since the Unix epoch.
int64_t real_epoch_ms();

// The furthest a scenario's clock goes from its start, and the latest time a
// scenario file may name or add up to: 10,000,000 days (about 27,000
// years). Every UTC time of the years 0 to 9999 lies within it of a start
// in those years, and sums of a few such times stay far inside 64 bits, so
// no time the lab works out can wrap.
inline constexpr int64_t CLOCK_LIMIT_MS = int64_t{10'000'000} * 86'400'000;
inline constexpr std::string_view CLOCK_LIMIT_TEXT = "10000000d";

// A duration: one or more number-unit pairs (d, h, m, s, ms), whole numbers,
// such as "8h", "1h30m", "250ms"; "0" alone is zero. Nothing for anything
// else (a negative sign, a unit missing or unknown, an overflow); for a
// duration written right but too long for 64 bits, *too_long is set too.
std::optional<int64_t> parse_duration(std::string_view text, bool* too_long = nullptr);

// A UTC time "YYYY-MM-DDTHH:MM:SSZ" (seconds and Z may be left out), as
// milliseconds since the Unix epoch. Nothing for anything else.
std::optional<int64_t> parse_utc(std::string_view text);

// Writes `epoch_ms` as "YYYY-MM-DDTHH:MM:SS.mmmZ" into `out` (25 bytes with
// the NUL). Returns `out`.
char* format_utc(int64_t epoch_ms, char (&out)[25]);

// Writes a duration the way parse_duration reads it back ("8h", "1h30m",
// "250ms", "0s") into `out`. Returns `out`.
char* format_duration(int64_t ms, char (&out)[32]);

}  // namespace lab
