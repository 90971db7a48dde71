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

#include <array>
#include <cstdint>
#include <limits>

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

// Where a walk got to: after `moves` moves, at `value`, in the run keyed by
// `key`. A cursor whose key differs (another seed, another loop) starts over.
struct walk_cursor {
    uint64_t key = 0;
    int64_t moves = -1;  // -1: nothing computed yet
    double value = 0;
};

// One draw from the seed's generator, uniform in [-1, 1): the same for the
// same key and number on every machine.
double signal_draw(uint64_t key, int64_t number);

// A key for draws: the lab's seed and a stream number (the signal's place,
// a loop's turn) mixed into one.
uint64_t signal_key(uint64_t seed, uint64_t stream);

// The value of `shape` `t_ms` after it began (t_ms >= 0), its random draws
// keyed by `key`. `held` is the value a stuck signal holds. `cursor` keeps a
// walk's progress between calls (ignored by the other kinds).
double signal_value(const signal_shape& shape, int64_t t_ms, uint64_t key, double held,
                    walk_cursor& cursor);

}  // namespace lab
