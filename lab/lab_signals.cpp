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

double clamp(const signal_spec& spec, double value) {
    return std::min(spec.high, std::max(spec.low, value));
}

double walk_value(const signal_spec& spec, int64_t t_ms, uint64_t key, walk_cursor& cursor) {
    const int64_t every = spec.every_ms > 0 ? spec.every_ms : 1;
    const int64_t moves = t_ms / every;
    if (cursor.key != key || cursor.moves < 0 || cursor.moves > moves) {
        cursor = {key, 0, clamp(spec, spec.value)};
    }
    // Each move is one draw, numbered from 1; the walk is kept within its
    // bounds after every move, so it leans on a bound instead of passing it.
    for (int64_t n = cursor.moves + 1; n <= moves; ++n)
        cursor.value = clamp(spec, cursor.value + spec.max_move * signal_draw(key, n));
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

double signal_value(const signal_spec& spec, int64_t t_ms, uint64_t key, double held,
                    walk_cursor& cursor) {
    switch (spec.kind) {
        case signal_kind::constant: return clamp(spec, spec.value);
        case signal_kind::drift:
            return clamp(spec, spec.value + spec.per_hour * static_cast<double>(t_ms) / MS_PER_HOUR);
        case signal_kind::sine: {
            if (spec.period_ms <= 0) return clamp(spec, spec.value);
            // The turn is taken in whole milliseconds first, so that a
            // quarter turn is exactly pi/2 and not a rounding away from it.
            const int64_t in_turn = (t_ms + spec.offset_ms) % spec.period_ms;
            const double angle =
                2 * std::numbers::pi * static_cast<double>(in_turn) / static_cast<double>(spec.period_ms);
            return clamp(spec, spec.value + spec.amplitude * std::sin(angle));
        }
        case signal_kind::steps: {
            double value = spec.value;
            for (int i = 0; i < spec.step_count && spec.steps[i].at_ms <= t_ms; ++i)
                value = spec.steps[i].value;
            return clamp(spec, value);
        }
        case signal_kind::walk: return walk_value(spec, t_ms, key, cursor);
        case signal_kind::noise: {
            const int64_t every = spec.every_ms > 0 ? spec.every_ms : 1;
            return clamp(spec, spec.value + spec.amplitude * signal_draw(key, t_ms / every));
        }
        case signal_kind::stuck: return held;
    }
    return spec.value;
}

}  // namespace lab
