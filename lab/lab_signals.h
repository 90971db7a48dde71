// lab_signals: how one simulated measurement moves over time.
//
// A signal is a kind and a few numbers: constant, linear drift, sine, steps
// at times, a bounded random walk, noise, or stuck (holding the value it had
// when it began). Its value is a function of the time since it began and of
// the lab's seed, so the same seed and times give the same values on every
// run and machine. Random kinds draw from a counter-based generator keyed by
// the seed, the signal's stream and the draw's number: no state is needed to
// draw, except by the walk, which keeps where it got to (walk_cursor) so that
// reading it later costs only the moves made since.
//
// Plain data and free functions; nothing here allocates.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace lab {

enum class signal_kind { constant, drift, sine, steps, walk, noise, stuck };

// The kind's name in a scenario file ("constant", "drift", ...).
const char* signal_kind_name(signal_kind kind);

struct signal_step {
    int64_t at_ms = 0;  // since the signal began
    double value = 0;
};

inline constexpr int MAX_SIGNAL_STEPS = 32;

struct signal_shape {
    signal_kind kind = signal_kind::constant;
    double value = 0;      // constant; the start of drift and walk; the middle of sine and noise;
                           // steps before the first; stuck when nothing came before it
    double per_hour = 0;   // drift: change per hour
    double amplitude = 0;  // sine, noise: the largest distance from `value`
    int64_t period_ms = 0;  // sine: one full turn
    int64_t offset_ms = 0;  // sine: where in its turn it begins
    int64_t every_ms = 1000;  // walk: one move each; noise: one draw each
    double max_move = 0;   // walk: the largest single move
    double low = -std::numeric_limits<double>::infinity();   // every kind is kept within
    double high = std::numeric_limits<double>::infinity();   // [low, high]
    std::array<signal_step, MAX_SIGNAL_STEPS> steps{};        // steps: in order of time
    int step_count = 0;
    // In a hall, what each controller adds per place in the hall (0, 1, 2,
    // ...) to `value`, `per_hour`, `amplitude` and `offset_ms`, so that a
    // fleet does not move in lock step. Applied once, when a controller's
    // scenario is made (scenario_for_controller).
    struct spread {
        double value = 0, per_hour = 0, amplitude = 0;
        int64_t offset_ms = 0;
    } per_controller;
};

// The last division a signal made of its time by its period (a walk's or a
// noise's `every`, a sine's turn), so that a clock that moved on by less
// than a period costs a subtraction or two instead of a division.
struct division_memo {
    int64_t divisor = 0;  // 0: none yet
    int64_t dividend = 0;
    int64_t quotient = 0;
    int64_t remainder = 0;
};

// What a signal keeps between calls. A walk: where it got to, after `moves`
// moves, at `value`, in the run keyed by `key` (a cursor whose key differs,
// another seed or another loop, starts over). Every kind with a period: its
// last division.
struct walk_cursor {
    uint64_t key = 0;
    int64_t moves = -1;  // -1: nothing computed yet
    double value = 0;
    division_memo division;
    // Where the walk stands after its moves made one by one (see
    // walk_value), in the run keyed by `anchor_key`; once known.
    uint64_t anchor_key = 0;
    bool anchor_known = false;
    double anchor = 0;
};

// The draws and the values below are inline: a measurement block asks for
// up to 66 values at each GET, and a call per value would cost more than
// most kinds' arithmetic.

namespace signals_detail {

// splitmix64's finaliser: every bit of the input reaches every bit of the
// output, so neighbouring draw numbers give unrelated draws.
constexpr uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

inline constexpr int64_t MS_PER_HOUR = 3'600'000;

inline double clamp(const signal_shape& shape, double value) {
    return std::min(shape.high, std::max(shape.low, value));
}

}  // namespace signals_detail

// One draw from the seed's generator, uniform in [-1, 1): the same for the
// same key and number on every machine.
inline double signal_draw(uint64_t key, int64_t number) {
    const uint64_t bits = signals_detail::mix(key + static_cast<uint64_t>(number) * 0x9E3779B97F4A7C15u);
    // The top 53 bits as a fraction in [0, 1), then stretched to [-1, 1).
    return static_cast<double>(bits >> 11) * 0x1.0p-52 - 1.0;
}

// A key for draws: the lab's seed and a stream number (the signal's place,
// a loop's turn) mixed into one.
inline uint64_t signal_key(uint64_t seed, uint64_t stream) {
    using signals_detail::mix;
    return mix(mix(seed + 0x9E3779B97F4A7C15u) ^ (stream * 0xD1B54A32D192ED03u));
}

namespace signals_detail {

// `n` divided by `d` (d > 0) as C++ divides, quotient and remainder, from
// the memo's last division when `n` is at most a period past it.
inline const division_memo& divide(int64_t n, int64_t d, division_memo& m) {
    // Only upwards from a dividend of 0 or more: below 0, C++ rounds the
    // quotient towards 0 and the remainder takes the dividend's sign.
    if (m.divisor == d && m.dividend >= 0 && n >= m.dividend) {
        const int64_t delta = n - m.dividend;
        const int64_t room = d - m.remainder;  // to the next multiple of d
        if (delta < room) {
            m.dividend = n;
            m.remainder += delta;
            return m;
        }
        if (delta - room < d) {
            m.dividend = n;
            m.quotient += 1;
            m.remainder = delta - room;
            return m;
        }
    }
    m = {d, n, n / d, n % d};
    return m;
}

// A walk's first WALK_EXACT_MOVES moves are made one by one. Past them,
// so that a value costs the same however far the clock is wound, the walk
// is laid out from the top down: a coarse walk of steps of WALK_BLOCK^6
// moves, each of its steps split into WALK_BLOCK finer steps by a bridge
// (a walk of the finer steps, tilted to end where the coarser step ends),
// and so on down to single moves (each one a draw, as before). A step of
// n moves is drawn as a spread of max_move x sqrt(n/3), the spread of n
// single moves; every point is kept within the bounds. A value then costs
// about 6 x WALK_BLOCK x 3 draws, read in any order.
inline constexpr int64_t WALK_EXACT_MOVES = int64_t{1} << 20;
inline constexpr int WALK_BLOCK_BITS = 10;
inline constexpr int64_t WALK_BLOCK = int64_t{1} << WALK_BLOCK_BITS;
inline constexpr int WALK_LEVELS = 6;  // WALK_BLOCK^6 = 2^60: at most 8 top steps in 2^63 moves

struct walk_pair {
    double at, next;  // the walk at a point of a level and at the level's next point
};

// A draw spread as the sum of three (mean 0, spread 1), for a coarse step.
inline double walk_spread_draw(uint64_t key, uint64_t number) {
    const uint64_t first = number * 3u;
    return signal_draw(key, static_cast<int64_t>(first)) + signal_draw(key, static_cast<int64_t>(first + 1)) +
           signal_draw(key, static_cast<int64_t>(first + 2));
}

// The walk `anchor` onwards at point `p` of level `level` (a point every
// WALK_BLOCK^level moves past the anchor) and at point p + 1.
inline walk_pair walk_level(const signal_shape& shape, uint64_t key, double anchor, int level, uint64_t p) {
    const double spread =
        shape.max_move * std::sqrt(std::ldexp(1.0, WALK_BLOCK_BITS * level) / 3.0);
    const uint64_t level_key = mix(key ^ (0xA5A5A5A5u + static_cast<uint64_t>(level)));
    if (level == WALK_LEVELS) {
        double at = anchor;
        for (uint64_t k = 0; k < p; ++k) at = clamp(shape, at + spread * walk_spread_draw(level_key, k));
        return {at, clamp(shape, at + spread * walk_spread_draw(level_key, p))};
    }
    const uint64_t parent = p >> WALK_BLOCK_BITS;
    const uint64_t i = p & static_cast<uint64_t>(WALK_BLOCK - 1);
    const walk_pair ends = walk_level(shape, key, anchor, level + 1, parent);
    // The finer steps from the parent's point to the next, their sums at i,
    // at i + 1 and over all of them.
    double sum_i = 0, sum_next = 0, sum = 0;
    for (uint64_t j = 0; j < static_cast<uint64_t>(WALK_BLOCK); ++j) {
        if (j == i) sum_i = sum;
        const uint64_t step = (parent << WALK_BLOCK_BITS) + j;
        sum += level == 0 ? shape.max_move * signal_draw(key, WALK_EXACT_MOVES + 1 + static_cast<int64_t>(step))
                          : spread * walk_spread_draw(level_key, step);
        if (j == i) sum_next = sum;
    }
    const double tilt = (ends.next - ends.at - sum) / static_cast<double>(WALK_BLOCK);
    const double at = clamp(shape, ends.at + sum_i + tilt * static_cast<double>(i));
    const double next = i + 1 == static_cast<uint64_t>(WALK_BLOCK)
                            ? ends.next
                            : clamp(shape, ends.at + sum_next + tilt * static_cast<double>(i + 1));
    return {at, next};
}

inline double walk_value(const signal_shape& shape, int64_t t_ms, uint64_t key, walk_cursor& cursor) {
    const int64_t every = shape.every_ms > 0 ? shape.every_ms : 1;
    const int64_t moves = divide(t_ms, every, cursor.division).quotient;
    if (moves > WALK_EXACT_MOVES) {
        if (!cursor.anchor_known || cursor.anchor_key != key) {
            // The moves one by one, once (a few milliseconds).
            cursor.anchor = walk_value(shape, WALK_EXACT_MOVES * every, key, cursor);
            cursor.anchor_key = key;
            cursor.anchor_known = true;
        }
        return walk_level(shape, key, cursor.anchor, 0, static_cast<uint64_t>(moves - WALK_EXACT_MOVES)).at;
    }
    if (cursor.key != key || cursor.moves < 0 || cursor.moves > moves) {
        cursor.key = key;
        cursor.moves = 0;
        cursor.value = clamp(shape, shape.value);
    }
    // Each move is one draw, numbered from 1; the walk is kept within its
    // bounds after every move, so it leans on a bound instead of passing it.
    for (int64_t n = cursor.moves + 1; n <= moves; ++n)
        cursor.value = clamp(shape, cursor.value + shape.max_move * signal_draw(key, n));
    cursor.moves = moves;
    return cursor.value;
}

}  // namespace signals_detail

// The value of `shape` `t_ms` after it began (t_ms >= 0), its random draws
// keyed by `key`. `held` is the value a stuck signal holds. `cursor` keeps a
// walk's progress and a period's last division between calls.
inline double signal_value(const signal_shape& shape, int64_t t_ms, uint64_t key, double held,
                           walk_cursor& cursor) {
    using signals_detail::clamp;
    switch (shape.kind) {
        case signal_kind::constant: return clamp(shape, shape.value);
        case signal_kind::drift:
            return clamp(shape, shape.value + shape.per_hour * static_cast<double>(t_ms) /
                                                  signals_detail::MS_PER_HOUR);
        case signal_kind::sine: {
            if (shape.period_ms <= 0) return clamp(shape, shape.value);
            // The turn is taken in whole milliseconds first, so that a
            // quarter turn is exactly pi/2 and not a rounding away from it.
            const int64_t in_turn =
                signals_detail::divide(t_ms + shape.offset_ms, shape.period_ms, cursor.division).remainder;
            const double angle =
                2 * std::numbers::pi * static_cast<double>(in_turn) / static_cast<double>(shape.period_ms);
            return clamp(shape, shape.value + shape.amplitude * std::sin(angle));
        }
        case signal_kind::steps: {
            double value = shape.value;
            for (int i = 0; i < shape.step_count && shape.steps[i].at_ms <= t_ms; ++i)
                value = shape.steps[i].value;
            return clamp(shape, value);
        }
        case signal_kind::walk: return signals_detail::walk_value(shape, t_ms, key, cursor);
        case signal_kind::noise: {
            const int64_t every = shape.every_ms > 0 ? shape.every_ms : 1;
            const int64_t draw = signals_detail::divide(t_ms, every, cursor.division).quotient;
            return clamp(shape, shape.value + shape.amplitude * signal_draw(key, draw));
        }
        case signal_kind::stuck: return held;
    }
    return shape.value;
}

}  // namespace lab
