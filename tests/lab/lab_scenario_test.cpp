// Scenarios without a socket: the signals at fixed times, the clock's text
// forms, the refusals of bad files, and the order of the events due.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "lab_clock.h"
#include "lab_scenario.h"
#include "lab_signals.h"

namespace {

using lab::signal_kind;
using lab::signal_shape;

constexpr int64_t S = 1000;
constexpr int64_t M = 60 * S;
constexpr int64_t H = 60 * M;

std::unique_ptr<lab::scenario_file> parse_ok(const std::string& text) {
    std::string error;
    auto file = lab::scenario_parse(text, "s.yaml", &error);
    EXPECT_TRUE(file) << error;
    return file;
}

// A scenario's value of one slot at `t`, as a command reports it.
int32_t reported_at(lab::scenario_state& state, int slot, int64_t t) {
    double v = 0;
    EXPECT_TRUE(state.value(slot, t, &v)) << lab::slot_name(slot) << " at " << t;
    return lab::reported(v);
}

TEST(ScenarioSignals, EachKindAtFixedTimes) {
    auto file = parse_ok(R"(
signals:
  colour1:
    to: 92
    tw: {kind: drift, value: 242, per_hour: 3}
    tbw: {kind: sine, value: 100, amplitude: 10, period: 1h}
    tb1: {kind: steps, value: 5, steps: {10m: 7, 20m: 9}}
    tb2: {kind: drift, value: 0, per_hour: 100, low: -5, high: 50}
    tb3: {kind: stuck, value: 77}
    tb4: {kind: sine, value: 0, amplitude: 8, period: 4s, offset: 1s}
)");
    ASSERT_TRUE(file);
    lab::scenario_state state(std::shared_ptr<const lab::scenario_file>(file.release()), 1);
    struct sample {
        const char* key;
        int64_t t;
        int32_t expected;
    };
    const std::array<sample, 20> table = {{
        {"to", 5 * H, 92},
        {"tw", 0, 242},
        {"tw", 20 * M, 243},
        {"tw", 8 * H, 266},
        {"tw", 8 * H + 9 * M, 266},   // 266.45
        {"tw", 8 * H + 10 * M, 267},  // 266.5 rounds away from zero
        {"tbw", 0, 100},
        {"tbw", 15 * M, 110},
        {"tbw", 30 * M, 100},
        {"tbw", 45 * M, 90},
        {"tbw", 1 * H + 15 * M, 110},
        {"tb1", 10 * M - 1, 5},
        {"tb1", 10 * M, 7},
        {"tb1", 25 * M, 9},
        {"tb2", 18 * M, 30},
        {"tb2", 2 * H, 50},  // held at high
        {"tb3", 3 * H, 77},
        {"tb4", 0, 8},       // a quarter turn in at the start
        {"tb4", 1 * S, 0},
        {"tb4", 2 * S, -8},
    }};
    for (const sample& s : table) {
        const auto k = std::find(lab::MEASUREMENT_KEYS.begin(), lab::MEASUREMENT_KEYS.end(), s.key);
        const int slot = lab::measurement_slot(1, static_cast<int>(k - lab::MEASUREMENT_KEYS.begin()));
        EXPECT_EQ(reported_at(state, slot, s.t), s.expected) << s.key << " at " << s.t << " ms";
    }
}

TEST(ScenarioSignals, WalkAndNoiseAreTheSeedsAndStayInBounds) {
    signal_shape walk;
    walk.kind = signal_kind::walk;
    walk.value = 50;
    walk.max_move = 5;
    walk.every_ms = 1000;
    walk.low = 48;
    walk.high = 53;
    signal_shape noise;
    noise.kind = signal_kind::noise;
    noise.value = 200;
    noise.amplitude = 4;
    noise.every_ms = 1000;

    const uint64_t key = lab::signal_key(7, 3);
    std::vector<int32_t> walked, noisy;
    lab::walk_cursor cursor;
    for (int64_t t = 0; t < 8 * S; t += S) {
        walked.push_back(lab::reported(lab::signal_value(walk, t, key, 0, cursor)));
        noisy.push_back(lab::reported(lab::signal_value(noise, t, key, 0, cursor)));
    }
    // Pinned: the same seed gives these on every machine.
    EXPECT_EQ(walked, (std::vector<int32_t>{50, 53, 53, 51, 50, 53, 53, 53}));
    EXPECT_EQ(noisy, (std::vector<int32_t>{198, 203, 202, 199, 199, 203, 203, 202}));

    // Read again out of order, with a fresh cursor and with a used one: the
    // same values.
    lab::walk_cursor fresh;
    EXPECT_EQ(lab::reported(lab::signal_value(walk, 5 * S, key, 0, fresh)), 53);
    EXPECT_EQ(lab::reported(lab::signal_value(walk, 4 * S, key, 0, fresh)), 50);
    // Another seed, another walk.
    lab::walk_cursor other;
    std::vector<int32_t> elsewhere;
    for (int64_t t = 0; t < 8 * S; t += S)
        elsewhere.push_back(lab::reported(lab::signal_value(walk, t, lab::signal_key(8, 3), 0, other)));
    EXPECT_NE(elsewhere, walked);
    // A long walk never leaves its bounds.
    lab::walk_cursor far;
    for (int64_t t = 0; t < 4 * H; t += 7 * S) {
        const double v = lab::signal_value(walk, t, key, 0, far);
        ASSERT_GE(v, 48);
        ASSERT_LE(v, 53);
    }
}

// Past its first 2^20 moves a walk is laid out from the top down, so that a
// read far on costs no more than one near: read far on, in any order, with
// fresh cursors or used ones, it gives the same values; it stays within
// its bounds; a millisecond's move is at most a move or so (the tilt of a
// bridge adds a little); and it goes on from the moves made one by one
// without a jump.
TEST(ScenarioSignals, AWalkWoundFarOnCostsLittleAndKeepsItsShape) {
    signal_shape walk;
    walk.kind = signal_kind::walk;
    walk.value = 250;
    walk.max_move = 0.0005;  // about 15 either way in 30 days: within the bounds mostly
    walk.every_ms = 1;
    walk.low = 200;
    walk.high = 300;
    const uint64_t key = lab::signal_key(7, 3);
    constexpr int64_t D = 24 * H;
    const std::array<int64_t, 6> times = {30 * D, 400 * D, 1'000'000 * D, (int64_t{1} << 20) + 1, 5 * D, 30 * D + 1};
    std::vector<double> first, again;
    lab::walk_cursor used;
    for (const int64_t t : times) first.push_back(lab::signal_value(walk, t, key, 0, used));
    for (auto t = times.rbegin(); t != times.rend(); ++t) {
        lab::walk_cursor fresh;
        again.insert(again.begin(), lab::signal_value(walk, *t, key, 0, fresh));
    }
    EXPECT_EQ(first, again);
    for (const double v : first) {
        EXPECT_GE(v, 200);
        EXPECT_LE(v, 300);
    }
    // Pinned: the same seed gives this on every machine.
    EXPECT_EQ(lab::reported(first[0]), 246);
    lab::walk_cursor near;
    double last = lab::signal_value(walk, (int64_t{1} << 20) - 50, key, 0, near);
    for (int64_t t = (int64_t{1} << 20) - 49; t <= (int64_t{1} << 20) + 50; ++t) {
        const double v = lab::signal_value(walk, t, key, 0, near);
        EXPECT_LE(std::abs(v - last), 0.000525) << t;
        last = v;
    }
    last = first[0];
    for (int64_t t = 30 * D + 1; t <= 30 * D + 2000; ++t) {
        const double v = lab::signal_value(walk, t, key, 0, near);
        ASSERT_LE(std::abs(v - last), 0.000525) << t;
        last = v;
    }
}

// A histogram that fills for days from a fill of 2e9 samples reads in one
// pass, not a draw per sample: every sample due is in its bins, most in the
// bell's middle.
TEST(ScenarioSignals, AHistogramFilledForDaysHoldsEverySampleDue) {
    auto file = parse_ok("histogram:\n  rate: 1000\n");
    lab::scenario_state state(std::shared_ptr<const lab::scenario_file>(std::move(file)), 7);
    state.start_fill(0, 0, 2'000'000'000);
    histo_rec h{};
    for (int i = 0; i < HISTO_BINS; ++i) h.bins[i] = 1000 - 40 * std::abs(i - 23);
    histo_rec read = h;
    state.histogram(0, 10 * 24 * H, read);  // 1000 a second for 10 days
    int64_t total = 0;
    for (const int32_t bin : read.bins) total += bin;
    EXPECT_EQ(total, 864'000'000);
    EXPECT_GT(read.bins[23], read.bins[3]);
    read = h;
    state.histogram(0, 100 * 24 * H, read);  // past the 2e9 asked for
    total = 0;
    for (const int32_t bin : read.bins) total += bin;
    EXPECT_EQ(total, 2'000'000'000);
}

// A rate so high that rate times the time wound is past any int64: every
// sample asked for is due at once, none more.
TEST(ScenarioSignals, AHistogramAtAHugeRateHoldsTheSamplesAskedFor) {
    auto file = parse_ok("histogram:\n  rate: 1e300\n");
    lab::scenario_state state(std::shared_ptr<const lab::scenario_file>(std::move(file)), 7);
    state.start_fill(0, 0, 1'000'000);
    histo_rec read{};
    for (int i = 0; i < HISTO_BINS; ++i) read.bins[i] = 1000 - 40 * std::abs(i - 23);
    state.histogram(0, 24 * H, read);
    int64_t total = 0;
    for (const int32_t bin : read.bins) total += bin;
    EXPECT_EQ(total, 1'000'000);
}

// A signal keeps its last division by its period between reads: whatever
// the clock does between two reads (moves less than a period, onto the next
// multiple, past it by a whole period, far on, back, below 0 with an
// offset), each read gives the value the time alone gives.
TEST(ScenarioSignals, ReadsInAnyOrderOfTimeGiveTheValuesOfTheTime) {
    signal_shape noise;
    noise.kind = signal_kind::noise;
    noise.value = 200;
    noise.amplitude = 100;
    noise.every_ms = 1000;
    signal_shape sine;
    sine.kind = signal_kind::sine;
    sine.amplitude = 1000;
    sine.period_ms = 4000;
    sine.offset_ms = 1000;
    signal_shape before_zero = sine;  // its turn begins 3 s before the scenario
    before_zero.offset_ms = -3000;

    struct read {
        int64_t t;
        int32_t noise, sine;
    };
    const std::array<read, 10> reads = {{
        {0, 157, 1000},
        {400, 157, 809},
        {1000, 285, 0},     // onto the next multiple
        {3000, 166, 0},     // two periods on from a multiple
        {3999, 166, 1000},
        {4000, 178, 1000},  // one millisecond on, into the next
        {9000, 243, 0},     // far on
        {2000, 252, -1000},  // back
        {2500, 252, -707},
        {6500, 283, -707},  // a whole period and more on
    }};
    const uint64_t key = lab::signal_key(7, 3);
    lab::walk_cursor noise_cursor, sine_cursor;
    for (const read& r : reads) {
        EXPECT_EQ(lab::reported(lab::signal_value(noise, r.t, key, 0, noise_cursor)), r.noise) << r.t;
        EXPECT_EQ(lab::reported(lab::signal_value(sine, r.t, key, 0, sine_cursor)), r.sine) << r.t;
    }
    std::vector<int32_t> early;
    lab::walk_cursor early_cursor;
    for (const int64_t t : {0, 500, 2000, 3000, 3500, 7999})
        early.push_back(lab::reported(lab::signal_value(before_zero, t, key, 0, early_cursor)));
    EXPECT_EQ(early, (std::vector<int32_t>{1000, 707, -1000, 0, 707, 1000}));
    // More than a turn below 0, the turn's remainder keeps the sign of the
    // time, as C++ divides: the angle, and the value to its last bit, are
    // those of the time alone (glibc's sine).
    signal_shape far_before = sine;
    far_before.offset_ms = -9000;
    std::vector<double> far;
    lab::walk_cursor far_cursor;
    for (const int64_t t : {0, 2500, 4500}) far.push_back(lab::signal_value(far_before, t, key, 0, far_cursor));
    EXPECT_EQ(far, (std::vector<double>{-1000, 707.10678118654744, -707.10678118654744}));
}

TEST(ScenarioPhases, PhasesLoopAndAStuckSignalHoldsWhatCameBefore) {
    auto file = parse_ok(R"(
loop: true
phases:
  - name: warm up
    for: 10m
    signals:
      colour2: {tw: {kind: drift, value: 200, per_hour: 300}}
  - name: run
    for: 8h
    signals:
      colour2: {tw: {kind: drift, value: 250, per_hour: -2}}
  - name: fail
    for: 5m
    signals:
      colour2: {tw: {kind: stuck}}
  - name: recover
    for: 10m
signals:
  colour2: {tw: 252}
)");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->cycle_ms, 8 * H + 25 * M);
    lab::scenario_state state(std::shared_ptr<const lab::scenario_file>(file.release()), 1);
    const int tw2 = lab::measurement_slot(2, 10);
    struct sample {
        int64_t t;
        const char* phase;
        int32_t tw;
    };
    const int64_t cycle = 8 * H + 25 * M;
    const std::array<sample, 8> table = {{
        {0, "warm up", 200},
        {6 * M, "warm up", 230},
        {10 * M, "run", 250},
        {10 * M + 4 * H, "run", 242},
        {8 * H + 10 * M, "fail", 234},       // the run's last value, 250 - 2 * 8
        {8 * H + 14 * M, "fail", 234},
        {8 * H + 16 * M, "recover", 252},    // the file's own signal
        {cycle + 6 * M, "warm up", 230},     // the second turn
    }};
    for (const sample& s : table) {
        const lab::phase_position at = lab::phase_at(state.file(), s.t);
        ASSERT_GE(at.phase, 0) << s.t;
        EXPECT_EQ(state.file().phases[at.phase].name, s.phase) << s.t;
        EXPECT_EQ(reported_at(state, tw2, s.t), s.tw) << s.t;
    }
}

TEST(ScenarioEvents, DueInOrderOfTimeThenOfTheFileAcrossTurns) {
    auto file = parse_ok(R"(
loop: true
phases:
  - name: a
    for: 1h
    events:
      - at: 0s
        fault: {remove: "IFC_get_stat:close"}
      - at: 30m
        restart: 90s
  - name: b
    for: 1h
    events:
      - at: 0s
        busy: {for: 1m, late: 2s}
      - at: 59m
        fault: {add: "IFC_get_stat:close"}
events:
  - at: 1h
    set: {setting: Tot, colour: 2, value: 250}
  - at: 0s
    defaults: all
)");
    ASSERT_TRUE(file);
    std::vector<std::string> seen;
    int64_t t = -1;
    while ((t = lab::next_due(*file, t)) >= 0 && t <= 4 * H) {
        std::vector<lab::due_event> due;
        lab::due_at(*file, t, due);
        ASSERT_FALSE(due.empty()) << t;
        char at[32];
        for (const lab::due_event& d : due) seen.push_back(std::string(lab::format_duration(t, at)) + " " + d.event->text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "0s settings back to their defaults (all)",
                        "0s fault rule removed: IFC_get_stat:close",
                        "30m restart, closed for 1m30s",
                        "31m30s restarted, listening again",
                        "1h set Tot colour 2 to 250",
                        "1h busy for 1m, answering 2s late",
                        "1h1m busy no more",
                        "1h59m fault rule added: IFC_get_stat:close",
                        "2h fault rule removed: IFC_get_stat:close",
                        "2h30m restart, closed for 1m30s",
                        "2h31m30s restarted, listening again",
                        "3h busy for 1m, answering 2s late",
                        "3h1m busy no more",
                        "3h59m fault rule added: IFC_get_stat:close",
                        "4h fault rule removed: IFC_get_stat:close",
                    }));
}

// However many events share one instant, each is due, in the file's order,
// the file's own before a phase's.
TEST(ScenarioEvents, EveryEventAtOneInstantIsDueInTheFilesOrder) {
    std::string text = "phases:\n  - name: a\n    for: 1h\n    events:\n      - at: 1m\n        restart: 30s\n"
                       "events:\n";
    for (int i = 1; i <= 100; ++i)
        text += "  - at: 1m\n    set: {setting: Tot, colour: 1, value: " + std::to_string(i) + "}\n";
    auto file = parse_ok(text);
    ASSERT_TRUE(file);
    EXPECT_EQ(lab::next_due(*file, -1), 1 * M);
    std::vector<lab::due_event> due;
    lab::due_at(*file, 1 * M, due);
    ASSERT_EQ(due.size(), 101u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(due[i].event->text, "set Tot colour 1 to " + std::to_string(i + 1));
    EXPECT_EQ(due[100].event->text, "restart, closed for 30s");
    EXPECT_EQ(lab::next_due(*file, 1 * M), 1 * M + 30 * S);
}

TEST(ScenarioFile, EachRefusalNamesItsLine) {
    struct bad {
        const char* text;
        const char* error;
    };
    const std::vector<bad> table = {{
        {"signals:\n  colour1: {tw: [1, 2\n", "s.yaml:3: end of sequence flow not found"},
        {"signals:\n  colour1:\n    tx: 5\n", "s.yaml:3: unknown signal \"colour1.tx\" (to, tb1 to tb8, tbw, tw)"},
        {"signals:\n  colour7: {tw: 5}\n",
         "s.yaml:2: unknown signal group \"colour7\" (colour1 to colour6, left, right)"},
        {"signals:\n  left: {tilt: 5}\n",
         "s.yaml:2: unknown signal \"left.tilt\" (centre, width, height, summary, word1 to word4)"},
        {"signals:\n  colour1:\n    tw: {kind: wobble}\n",
         "s.yaml:3: unknown kind of signal \"wobble\" (known: constant, drift, sine, steps, walk, noise, stuck)"},
        {"events:\n  - at: 1h\n    set: {setting: Tox, value: 3}\n", "s.yaml:3: unknown setting \"Tox\""},
        {"events:\n  - at: 1h\n    put: {command: IFC_set_nothing, payload: x}\n",
         "s.yaml:3: unknown command \"IFC_set_nothing\""},
        {"events:\n  - at: 1h\n    fault: {add: \"IFC_get_nothing:close\"}\n",
         "s.yaml:3: unknown command \"IFC_get_nothing\" in the fault rule IFC_get_nothing:close"},
        {"events:\n  - at: -5m\n    restart: 1m\n", "s.yaml:2: at is a negative time: -5m"},
        {"phases:\n  - name: a\n    for: -1h\n", "s.yaml:3: for is a negative time: -1h"},
        {"phases:\n  - name: a\n    for: 1h\n  - name: b\n    at: 30m\n    for: 1h\n",
         "s.yaml:5: phase \"b\" at 30m overlaps phase \"a\", which runs until 1h"},
        {"events:\n  - at: soon\n    restart: 1m\n",
         "s.yaml:2: at \"soon\" is no time (write it as 8h, 1h30m, 90s, 250ms or 2d)"},
        {"clock: virtual\n",
         "s.yaml:1: unknown key \"clock\" in the scenario (known: signals, phases, loop, events, histogram)"},
        {"phases:\n  - name: a\n    for: 1h\n    events:\n      - at: 2h\n        restart: 1m\n",
         "s.yaml:5: an event at 2h lies past the end of phase \"a\" (1h)"},
    }};
    for (const bad& b : table) {
        std::string error;
        EXPECT_FALSE(lab::scenario_parse(b.text, "s.yaml", &error)) << b.text;
        EXPECT_EQ(error, b.error) << b.text;
    }
}

// `count` fault rules added one after the other, a minute apart, none removed.
std::string fault_adds(int count) {
    std::string text = "events:\n";
    for (int i = 0; i < count; ++i)
        text += "  - {at: " + std::to_string(i + 1) + "m, fault: {add: \"IFC_get_To_Tw_" + std::to_string(i % 6 + 1) +
                ":delay=" + std::to_string(i + 1) + "\"}}\n";
    return text;
}

// Files a careless or hostile hand writes: times whose sums wrap 64 bits
// (the first loaded once and its GET divided by a cycle of 0), keys given
// twice (one copy was dropped without a word), more fault rules than the
// lab holds (the 33rd was reported as added). Each is refused, naming its
// line.
TEST(ScenarioFile, HostileFilesAreRefusedNamingTheLine) {
    struct hostile {
        const char* what;
        std::string text;
        const char* error;
    };
    const std::vector<hostile> table = {
        {"a loop of five phases whose cycle wraps to 0",
         "phases:\n  - {name: a, for: 4611686018427387902ms}\n  - {name: b, for: 4611686018427387902ms}\n"
         "  - {name: c, for: 4611686018427387902ms}\n  - {name: d, for: 4611686018427387902ms}\n"
         "  - {name: e, for: 8ms}\nloop: true\n",
         "s.yaml:2: for 4611686018427387902ms is past the furthest a scenario's clock reaches (10000000d)"},
        {"phases that each fit but end past the limit",
         "phases:\n  - {name: a, for: 6000000d}\n  - {name: b, for: 4000000d1ms}\nloop: true\n",
         "s.yaml:3: phase \"b\" ends at 10000000d1ms, past the furthest a scenario's clock reaches (10000000d)"},
        {"a phase placed at the limit", "phases:\n  - name: a\n    at: 10000000d\n    for: 1ms\n",
         "s.yaml:4: phase \"a\" ends at 10000000d1ms, past the furthest a scenario's clock reaches (10000000d)"},
        {"a time too long for 64 bits", "events:\n  - at: 99999999999999999999d\n    restart: 1m\n",
         "s.yaml:2: at 99999999999999999999d is past the furthest a scenario's clock reaches (10000000d)"},
        {"a restart that ends past the limit", "events:\n  - at: 9999999d\n    restart: 2d\n",
         "s.yaml:3: the restart ends at 10000001d, past the furthest a scenario's clock reaches (10000000d)"},
        {"a phase's busy spell that ends past the limit",
         "phases:\n  - name: a\n    at: 9999999d\n    for: 1d\n    events:\n      - {at: 1h, busy: {for: 1d, late: 1s}}\n",
         "s.yaml:6: the busy spell ends at 10000000d1h from the start, past the furthest a scenario's clock reaches "
         "(10000000d)"},
        {"a sine's period past the limit", "signals:\n  colour1:\n    tw: {kind: sine, period: 10000001d}\n",
         "s.yaml:3: period 10000001d is past the furthest a scenario's clock reaches (10000000d)"},
        {"events: twice", "events:\n  - {at: 1m, restart: 1s}\nevents:\n  - {at: 2m, restart: 1s}\n",
         "s.yaml:3: \"events\" is given twice in the scenario (first on line 1)"},
        {"at twice in an event", "events:\n  - at: 1m\n    at: 2m\n    restart: 1s\n",
         "s.yaml:3: \"at\" is given twice in an event (first on line 2)"},
        {"for twice in a phase", "phases:\n  - name: a\n    for: 1h\n    for: 2h\n",
         "s.yaml:4: \"for\" is given twice in a phase (first on line 3)"},
        {"for twice in a busy spell", "events:\n  - at: 1m\n    busy: {for: 1m, for: 2m, late: 1s}\n",
         "s.yaml:3: \"for\" is given twice in busy (first on line 3)"},
        {"kind twice in a signal", "signals:\n  colour1:\n    tw:\n      kind: sine\n      period: 1m\n      kind: walk\n",
         "s.yaml:6: \"kind\" is given twice in colour1.tw (first on line 4)"},
        {"a signal group twice", "signals:\n  colour1: {tw: 250}\n  left: {centre: 20}\n  colour1: {to: 90}\n",
         "s.yaml:4: \"colour1\" is given twice in signals (first on line 2)"},
        {"a step's time twice", "signals:\n  colour1:\n    tw: {kind: steps, steps: {10m: 1, 10m: 2}}\n",
         "s.yaml:3: \"10m\" is given twice in steps (first on line 3)"},
        {"loop twice", "phases:\n  - {name: a, for: 1h}\nloop: true\nloop: false\n",
         "s.yaml:4: \"loop\" is given twice in the scenario (first on line 3)"},
        {"a 33rd fault rule", fault_adds(33),
         "s.yaml:34: a fault rule added at 33m would be rule 33 in place: the lab holds at most 32"},
        {"a loop that adds a rule on every pass",
         "loop: true\nphases:\n  - name: a\n    for: 1m\n    events:\n      - {at: 0s, fault: {add: \"IFC_get_stat:close\"}}\n"
         "      - {at: 30s, fault: {remove: \"IFC_get_stat:close\"}}\n      - {at: 40s, fault: {add: \"IFC_get_stat:close\"}}\n",
         "s.yaml:6: with loop: true the fault rule IFC_get_stat:close is added on every pass more often than it is "
         "removed: the lab, which holds at most 32 rules, would fill"},
    };
    for (const hostile& h : table) {
        SCOPED_TRACE(h.what);
        std::string error;
        EXPECT_FALSE(lab::scenario_parse(h.text, "s.yaml", &error)) << h.text;
        EXPECT_EQ(error, h.error) << h.text;
    }

    // Right at the limits, a file loads: a loop whose cycle is the whole
    // limit, a restart that ends on it, 32 rules in place and 40 in turn.
    auto edge = parse_ok("phases:\n  - {name: a, for: 6000000d}\n  - {name: b, for: 4000000d}\nloop: true\n"
                         "events:\n  - {at: 9999999d, restart: 1d}\n");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->cycle_ms, int64_t{10'000'000} * 24 * H);
    EXPECT_EQ(lab::phase_at(*edge, int64_t{10'000'000} * 24 * H - 1).phase, 1);
    EXPECT_TRUE(parse_ok(fault_adds(32)));
    std::string in_turn = "events:\n";
    for (int i = 0; i < 40; ++i) {
        const std::string rule = "\"IFC_get_To_Tw_1:delay=" + std::to_string(i + 1) + "\"";
        in_turn += "  - {at: " + std::to_string(2 * i + 1) + "m, fault: {add: " + rule + "}}\n";
        in_turn += "  - {at: " + std::to_string(2 * i + 2) + "m, fault: {remove: " + rule + "}}\n";
    }
    EXPECT_TRUE(parse_ok(in_turn));
}

// In a hall, a spread by place must keep every place within the clock's
// limit: an event's offset that would carry the last place past it is
// refused (its time used to wrap, and the hall's runner stopped for good);
// a sine's offset counts only within its turn, whatever the hall's size.
TEST(ScenarioFile, ASpreadByPlaceStaysWithinTheClock) {
    auto file = parse_ok("events:\n  - at: 1h\n    restart: 1m\n    per_controller: {offset: 4000000d}\n");
    ASSERT_TRUE(file);
    std::string why;
    EXPECT_EQ(lab::scenario_misfit(*file, 3, &why), 0) << why;  // place 2 at 8000000d1h
    EXPECT_EQ(lab::scenario_misfit(*file, 4, &why), 2);
    EXPECT_EQ(why, "per_controller offset 4000000d takes controller 3 of this hall of 4 past the furthest a "
                   "scenario's clock reaches (10000000d)");
    // Named places: the last one named counts, not the hall's last.
    file = parse_ok("phases:\n  - name: a\n    at: 1d\n    for: 1h\n    events:\n"
                    "      - {at: 1m, restart: 1m, controllers: [0, 3], per_controller: {offset: 4000000d}}\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(lab::scenario_misfit(*file, 100000, &why), 6);
    EXPECT_EQ(why, "per_controller offset 4000000d takes controller 3 of this hall of 100000 past the furthest a "
                   "scenario's clock reaches (10000000d)");
    EXPECT_EQ(lab::scenario_misfit(*file, 3, &why), 6);
    EXPECT_EQ(why, "controller 3 is not in this hall of 3 (0 to 2)");

    // A sine of period 4m, each place a quarter turn (and a long way) on.
    file = parse_ok("signals:\n  colour1:\n    tw: {kind: sine, value: 0, amplitude: 10, period: 4m,"
                    " per_controller: {offset: 9999999d1m}}\n");
    ASSERT_TRUE(file);
    const int slot = lab::measurement_slot(1, 10);
    for (const auto& [place, want] : std::vector<std::pair<long, int32_t>>{
             {0, 0}, {1, 10}, {2, 0}, {3, -10}, {1'000'000'000'000, 0}, {1'000'000'000'001, 10}}) {
        lab::scenario_state state(lab::scenario_for_controller(*file, place), 7);
        EXPECT_EQ(reported_at(state, slot, 0), want) << "place " << place;
    }
}

TEST(ScenarioClock, TextFormsAndAVirtualClockThatMovesOnlyWhenTold) {
    EXPECT_EQ(lab::parse_duration("8h"), 8 * H);
    EXPECT_EQ(lab::parse_duration("1h30m"), 90 * M);
    EXPECT_EQ(lab::parse_duration("250ms"), 250);
    EXPECT_EQ(lab::parse_duration("2d"), 48 * H);
    EXPECT_EQ(lab::parse_duration("0"), 0);
    for (const char* bad : {"", "-1h", "8", "8x", "h", "1h-5m", "99999999999999999999d"})
        EXPECT_FALSE(lab::parse_duration(bad)) << bad;
    EXPECT_EQ(lab::parse_utc("2026-01-01T06:00:00Z"), int64_t{1767247200000});
    EXPECT_EQ(lab::parse_utc("1970-01-01T00:01"), int64_t{60000});
    for (const char* bad : {"2026-13-01T00:00:00Z", "2026-01-01 00:00:00", "2026-01-01T00:00:00+01"})
        EXPECT_FALSE(lab::parse_utc(bad)) << bad;
    char text[25];
    EXPECT_STREQ(lab::format_utc(1767247200123, text), "2026-01-01T06:00:00.123Z");
    char span[32];
    EXPECT_STREQ(lab::format_duration(8 * H + 30 * S + 5, span), "8h30s5ms");

    lab::scenario_clock clock;
    lab::scenario_clock::make_virtual(clock, 1767247200000);
    EXPECT_EQ(clock.now_ms(), 0);
    EXPECT_TRUE(clock.advance_to(8 * H));
    EXPECT_EQ(clock.now_ms(), 8 * H);
    EXPECT_TRUE(clock.advance_to(1 * H));  // never backwards
    EXPECT_EQ(clock.epoch_ms(), 1767247200000 + 8 * H);
    lab::scenario_clock real;
    EXPECT_FALSE(real.advance_to(8 * H));
    EXPECT_LT(real.now_ms(), 8 * H);
}

}  // namespace
