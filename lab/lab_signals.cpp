// lab_signals: the value of a signal at a time (see lab_signals.h).
#include "lab_signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lab {

namespace {

// splitmix64's finaliser: every bit of the input reaches every bit of the
// output, so neighbouring draw numbers give unrelated draws.
uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

constexpr int64_t MS_PER_HOUR = 3'600'000;

double clamp(const signal_shape& shape, double value) {
    return std::min(shape.high, std::max(shape.low, value));
}

double walk_value(const signal_shape& shape, int64_t t_ms, uint64_t key, walk_cursor& cursor) {
    const int64_t every = shape.every_ms > 0 ? shape.every_ms : 1;
    const int64_t moves = t_ms / every;
    if (cursor.key != key || cursor.moves < 0 || cursor.moves > moves) {
        cursor = {key, 0, clamp(shape, shape.value)};
    }
    // Each move is one draw, numbered from 1; the walk is kept within its
    // bounds after every move, so it leans on a bound instead of passing it.
    for (int64_t n = cursor.moves + 1; n <= moves; ++n)
        cursor.value = clamp(shape, cursor.value + shape.max_move * signal_draw(key, n));
    cursor.moves = moves;
    return cursor.value;
}

}  // namespace

const char* signal_kind_name(signal_kind kind) {
    switch (kind) {
        case signal_kind::constant: return "constant";
        case signal_kind::drift: return "drift";
        case signal_kind::sine: return "sine";
        case signal_kind::steps: return "steps";
        case signal_kind::walk: return "walk";
        case signal_kind::noise: return "noise";
        case signal_kind::stuck: return "stuck";
    }
    return "?";
}

uint64_t signal_key(uint64_t seed, uint64_t stream) {
    return mix(mix(seed + 0x9E3779B97F4A7C15u) ^ (stream * 0xD1B54A32D192ED03u));
}

double signal_draw(uint64_t key, int64_t number) {
    const uint64_t bits = mix(key + static_cast<uint64_t>(number) * 0x9E3779B97F4A7C15u);
    // The top 53 bits as a fraction in [0, 1), then stretched to [-1, 1).
    return static_cast<double>(bits >> 11) * 0x1.0p-52 - 1.0;
}

double signal_value(const signal_shape& shape, int64_t t_ms, uint64_t key, double held,
                    walk_cursor& cursor) {
    switch (shape.kind) {
        case signal_kind::constant: return clamp(shape, shape.value);
        case signal_kind::drift:
            return clamp(shape, shape.value + shape.per_hour * static_cast<double>(t_ms) / MS_PER_HOUR);
        case signal_kind::sine: {
            if (shape.period_ms <= 0) return clamp(shape, shape.value);
            // The turn is taken in whole milliseconds first, so that a
            // quarter turn is exactly pi/2 and not a rounding away from it.
            const int64_t in_turn = (t_ms + shape.offset_ms) % shape.period_ms;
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
        case signal_kind::walk: return walk_value(shape, t_ms, key, cursor);
        case signal_kind::noise: {
            const int64_t every = shape.every_ms > 0 ? shape.every_ms : 1;
            return clamp(shape, shape.value + shape.amplitude * signal_draw(key, t_ms / every));
        }
        case signal_kind::stuck: return held;
    }
    return shape.value;
}

}  // namespace lab
