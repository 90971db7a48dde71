// lab_clock: the scenario's clock and its text forms (see lab_clock.h).
#include "lab_clock.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace lab {

namespace {

constexpr int64_t MS_PER_SECOND = 1000;

struct duration_unit {
    std::string_view name;
    int64_t ms;
};
// "ms" before "m": the longer name is tried first.
constexpr std::array<duration_unit, 5> units = {{
    {"ms", 1}, {"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}}};

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the end of it. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe =
    // 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Floor division, so years before 0 fall in the era below rather than being rounded toward
    // zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads exactly `digits` ASCII digits with no sign. On failure `text` is left as it was, though
// `out` may hold a partial value.
bool read_fixed(std::string_view& text, int digits, int64_t& out) {
    if (text.size() < static_cast<std::size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    text.remove_prefix(static_cast<std::size_t>(digits));
    return true;
}

bool expect(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

}  // namespace

// A default clock is real, and its time 0 is the moment it was built.
scenario_clock::scenario_clock() : start_epoch_ms_(real_epoch_ms()) {}

void scenario_clock::make_virtual(scenario_clock& clock, int64_t start_epoch_ms) {
    clock.virtual_ = true;
    clock.start_epoch_ms_ = start_epoch_ms;
    clock.virtual_now_ = 0;
}

int64_t scenario_clock::now_ms() const {
    return virtual_ ? virtual_now_.load() : real_epoch_ms() - start_epoch_ms_;
}

// Returns false for a real clock. A virtual clock only moves forward: an earlier time leaves it
// where it is.
bool scenario_clock::advance_to(int64_t t_ms) {
    if (!virtual_) return false;
    if (t_ms > virtual_now_.load()) virtual_now_ = t_ms;
    return true;
}

int64_t real_epoch_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * MS_PER_SECOND + now.tv_nsec / 1'000'000;
}

std::optional<int64_t> parse_duration(std::string_view text, bool* too_long) {
    if (too_long != nullptr) *too_long = false;
    // A bare "0" is the only number accepted without a unit.
    if (text == "0") return 0;
    if (text.empty()) return std::nullopt;
    int64_t total = 0;
    bool overflow = false;
    while (!text.empty()) {
        int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // from_chars accepts a leading '-', so negative numbers are refused here.
        if (end == text.data() || number < 0) return std::nullopt;
        // An out-of-range number still moves `end` past its digits, so the rest of the text is
        // checked before too_long is reported.
        if (error == std::errc::result_out_of_range)
            overflow = true;
        else if (error != std::errc())
            return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        const duration_unit* unit = nullptr;
        // Units are tried in table order, so "5ms" matches "ms" and not "m" followed by a stray
        // "s".
        for (const duration_unit& u : units) {
            if (text.starts_with(u.name)) {
                unit = &u;
                break;
            }
        }
        if (unit == nullptr) return std::nullopt;
        text.remove_prefix(unit->name.size());
        // A year of milliseconds is 3.2e10: anything near the limit is a typo.
        if (overflow || number > INT64_MAX / unit->ms / 4 || total > INT64_MAX / 4) {
            overflow = true;
            continue;  // the rest must still be written right
        }
        total += number * unit->ms;
    }
    // too_long lets the caller tell a text that is too long apart from a malformed one; both
    // return nullopt.
    if (overflow) {
        if (too_long != nullptr) *too_long = true;
        return std::nullopt;
    }
    return total;
}

std::optional<int64_t> parse_utc(std::string_view text) {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_fixed(text, 4, year) || !expect(text, '-') || !read_fixed(text, 2, month) ||
        !expect(text, '-') || !read_fixed(text, 2, day) || !expect(text, 'T') ||
        !read_fixed(text, 2, hour) || !expect(text, ':') || !read_fixed(text, 2, minute))
        return std::nullopt;
    // The seconds are optional: "2024-01-01T00:00" is read as second 0.
    if (expect(text, ':') && !read_fixed(text, 2, second)) return std::nullopt;
    // The only suffix accepted is a single "Z": no offsets and no fractions.
    if (!text.empty() && !(text == "Z")) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const int64_t days = days_from_civil(year, month, day);
    return ((days * 24 + hour) * 60 + minute) * 60'000 + second * MS_PER_SECOND;
}

char* format_utc(int64_t epoch_ms, char (&out)[25]) {
    // Keeps the millisecond part in 0..999 for times before 1970. For −1: ms = 999 and seconds =
    // −1, giving 1969-12-31T23:59:59.999Z.
    const int64_t ms = ((epoch_ms % 1000) + 1000) % 1000;
    const std::time_t seconds = static_cast<std::time_t>((epoch_ms - ms) / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // Formatted with room to spare (the compiler cannot see the fields'
    // ranges), then cut to the 24 characters the form has.
    char wide[64];
    // The year is taken modulo 10000 so it always prints as four digits.
    std::snprintf(wide, sizeof wide, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", (utc.tm_year + 1900) % 10000,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    std::snprintf(out, sizeof out, "%.24s", wide);
    return out;
}

char* format_duration(int64_t ms, char (&out)[32]) {
    // Zero and negative durations both print as "0s".
    if (ms <= 0) {
        std::snprintf(out, sizeof out, "0s");
        return out;
    }
    int used = 0;
    // Goes from largest unit to smallest, skipping zero parts. 90,061,001 prints as "1d1h1m1s1ms".
    for (const duration_unit& u : {units[1], units[2], units[3], units[4], units[0]}) {
        const int64_t n = ms / u.ms;
        if (n == 0) continue;
        ms -= n * u.ms;
        const int wrote = std::snprintf(out + used, sizeof out - static_cast<std::size_t>(used),
                                        "%lld%.*s", static_cast<long long>(n),
                                        static_cast<int>(u.name.size()), u.name.data());
        // Stops at the first part that would not fit. Whatever was written before it stays
        // NUL-terminated.
        if (wrote < 0 || used + wrote >= static_cast<int>(sizeof out)) break;
        used += wrote;
    }
    return out;
}

}  // namespace lab
