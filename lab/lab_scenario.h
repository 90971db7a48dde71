// lab_scenario: a situation the lab's controller acts out over time.
//
// A scenario file (YAML, written by hand) holds:
//   - signals for what the measurement commands report: per colour (colour1
//     to colour6) the keys to, tb1 to tb8, tbw, tw; per histogram side (left,
//     right) the bell's centre, width and height, its summary value and the
//     summary words word1 to word4;
//   - phases with names and lengths, each with signals of its own (in place
//     of the file's for that phase) and events at times from its start; with
//     `loop: true` the phases repeat;
//   - events at times from the start: a setting changed at the machine, a
//     PUT command carried out at the machine, settings back to their
//     defaults, a restart, a busy spell, a fault rule added or removed;
//   - the histogram's rate: after IFC_hst_clear or IFC_hst_set the selected
//     side starts empty and fills at this many samples a second.
// This module reads the file into plain data (scenario_load), evaluates the
// signals at a scenario time, and lists the events due; carrying the events
// out is lab_scenario_run's job. Loading allocates; evaluating does not.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ifc_net.h"
#include "lab_signals.h"

namespace lab {

// ---- What the signals drive ---------------------------------------------------

// The measurement keys, in the order of the histogram item numbers (0 to
// 10): a key's index is its item number.
inline constexpr std::array<std::string_view, 11> MEASUREMENT_KEYS = {
    "to", "tb1", "tb2", "tb3", "tb4", "tb5", "tb6", "tb7", "tb8", "tbw", "tw"};
// A histogram side's fields.
inline constexpr std::array<std::string_view, 8> HISTOGRAM_FIELDS = {
    "centre", "width", "height", "summary", "word1", "word2", "word3", "word4"};
inline constexpr int COLOURS = 6;
inline constexpr int MEASUREMENT_SLOTS = COLOURS * static_cast<int>(MEASUREMENT_KEYS.size());
inline constexpr int SLOT_COUNT = MEASUREMENT_SLOTS + 2 * static_cast<int>(HISTOGRAM_FIELDS.size());

// The slot of colour `colour` (1 to 6) and key index `key`.
constexpr int measurement_slot(int colour, int key) {
    return (colour - 1) * static_cast<int>(MEASUREMENT_KEYS.size()) + key;
}
// The slot of histogram side `side` (0 left, 1 right) and field index `field`.
constexpr int histogram_slot(int side, int field) {
    return MEASUREMENT_SLOTS + side * static_cast<int>(HISTOGRAM_FIELDS.size()) + field;
}
// The slot's name as the file and the API write it: "colour1.tw", "left.centre".
std::string slot_name(int slot);

// ---- The file's content ---------------------------------------------------------

// Which signal drives each slot (-1: none) and the signals.
struct signal_set {
    std::array<int16_t, SLOT_COUNT> at;
    std::vector<signal_shape> shapes;
    signal_set() { at.fill(-1); }
};

enum class event_kind { set, put, defaults, restart, reopen, busy, idle, fault_add, fault_remove };

struct scenario_event {
    int64_t at_ms = 0;  // from the start, or in a phase from the phase's start
    event_kind kind = event_kind::set;
    int line = 0;       // where the file says it
    // set: record `record` of file `valve` (else the interface file), colour, value
    bool valve = false;
    std::string record;
    int colour = 1;
    int value = 0;
    // put: the command and its payload
    std::string command, payload;
    // defaults: which files
    bool defaults_ifc = true, defaults_valve = true;
    // restart, busy: how long; busy: answers late by `late_ms`, or refuses connections
    int64_t for_ms = 0;
    int64_t late_ms = 0;
    bool refuse = false;
    // fault_add, fault_remove: the rule's text
    std::string rule;
    std::string text;   // one line saying what happens, for the journal and the page
    // In a hall, the controllers it happens to: ranges of places, both ends
    // in; none: every controller. A lab of one is place 0.
    std::vector<std::pair<long, long>> controllers;
    std::string controllers_text;  // as written back: "0,2-4" ("" for every one)
    // In a hall, how much later each place has it than the one before
    // (controller k at at_ms + k x offset_ms), so that a fleet does not
    // restart in lock step. A lab of one, place 0, has it at at_ms.
    int64_t offset_ms = 0;
    bool selects(long place) const {
        if (controllers.empty()) return true;
        for (const auto& [first, last] : controllers)
            if (place >= first && place <= last) return true;
        return false;
    }
    // The highest place it names (-1: none named).
    long last_place() const {
        long last = -1;
        for (const auto& range : controllers) last = std::max(last, range.second);
        return last;
    }
};

struct scenario_phase {
    std::string name;
    int64_t start_ms = 0;
    int64_t length_ms = 0;
    int line = 0;
    signal_set signals;
    std::vector<scenario_event> events;  // at_ms from the phase's start, in order of time
};

struct scenario_file {
    std::string path;
    signal_set signals;
    std::vector<scenario_phase> phases;  // in order of time, none overlapping
    bool loop = false;
    int64_t cycle_ms = 0;                 // the end of the last phase
    std::vector<scenario_event> events;   // at_ms from the start, in order of time
    double histogram_rate = 10;           // samples a second while a side fills
    int histogram_samples = 1000;         // samples an IFC_hst_clear fills up to
};

// Reads the scenario in `text` (named `path` in errors). Returns it, or null
// with *error set to one line "PATH:LINE: why": the file does not parse, or
// names an unknown signal, setting, command or key, has a negative or
// unreadable time, or phases that overlap.
std::unique_ptr<scenario_file> scenario_parse(std::string_view text, const std::string& path,
                                              std::string* error);
// The same for the file at `path` (a file that cannot be read: "PATH: why").
std::unique_ptr<scenario_file> scenario_load(const std::string& path, std::string* error);

// The signals of the scenario as controller `place` of a hall (0, 1, ...)
// acts them out: each signal's per_controller spread applied `place` times.
// The copy holds no events (the hall carries them out once for all).
std::shared_ptr<const scenario_file> scenario_for_controller(const scenario_file& file, long place);
// True when some signal has a per_controller spread: without one, every
// controller of a hall can share one copy.
bool has_spread(const scenario_file& file);
// Why `file` cannot run on a hall of `count` controllers: an event names a
// place past the last, or its per_controller offset takes the last place it
// reaches past the clock's limit (for a loop's phase, in its first pass;
// later passes are the clock's to refuse). Returns that event's line with
// *why set (one line, without the file and line), or 0 when it fits.
int scenario_misfit(const scenario_file& file, long count, std::string* why);

// ---- Evaluating --------------------------------------------------------------------

// Where the scenario is at a time.
struct phase_position {
    int phase = -1;        // index into phases; -1: none (no phases, a gap, or past the end)
    int64_t turn = 0;      // which pass of the loop (0 without a loop)
    int64_t start_ms = 0;  // the phase's start in scenario time
};
phase_position phase_at(const scenario_file& file, int64_t t_ms);

// A histogram side that fills after IFC_hst_clear or IFC_hst_set.
struct histogram_fill {
    bool active = false;
    int64_t start_ms = 0;
    int64_t target = 0;  // samples it stops at
    int64_t drawn = 0;
    uint64_t key = 0;
    std::array<int32_t, HISTO_BINS> counts{};
};

// A scenario with the state its evaluation keeps: the walks' progress and
// the histograms' fill. Not thread-safe: its user locks.
class scenario_state {
public:
    scenario_state(std::shared_ptr<const scenario_file> file, uint64_t seed);
    // Its plan points into its own walks' progress.
    scenario_state(const scenario_state&) = delete;
    scenario_state& operator=(const scenario_state&) = delete;

    const scenario_file& file() const { return *file_; }
    std::shared_ptr<const scenario_file> file_ptr() const { return file_; }
    uint64_t seed() const { return seed_; }

    // The value of `slot` at `t_ms`; false when no signal drives it then.
    bool value(int slot, int64_t t_ms, double* out);
    // Each slot the file drives (in any phase), named, with its values at
    // `times` (NaN where nothing drives it then): what the page charts.
    std::vector<std::pair<std::string, std::vector<double>>> chart(const std::vector<int64_t>& times);
    // Overwrites the driven rows of a filled measurement block.
    void measure(int32_t* info_block, int64_t t_ms);
    // Overwrites the driven parts of the histogram of `side`, and while it
    // fills, its bins with the samples drawn so far.
    void histogram(int side, int64_t t_ms, histo_rec& h);
    // Side `side` starts empty at `t_ms` and fills up to `target` samples.
    void start_fill(int side, int64_t t_ms, int64_t target);
    // Both sides stop filling (a restart): they show the bell again.
    void stop_fills();
    const histogram_fill& fill(int side) const { return fills_[side]; }

private:
    // What evaluating a slot takes in the phase (and pass of the loop) the
    // scenario is in: worked out once when it enters the phase, not again
    // for every value.
    struct slot_plan {
        const signal_shape* shape = nullptr;  // null: no signal drives the slot
        uint64_t key = 0;                     // its draws' key
        walk_cursor* cursor = nullptr;
        int64_t origin_ms = 0;                // when the signal began
        double held = 0;                      // what a stuck signal holds, once known
        bool held_known = false;
    };
    struct plan {
        bool made = false;
        phase_position at;
        std::array<slot_plan, SLOT_COUNT> slots;
    };

    double held_before(int slot, int64_t t_ms, const signal_shape& stuck);
    walk_cursor& cursor(int phase, int slot);
    // The plan for time `t_ms`, made anew when the phase or the pass changed.
    plan& plan_at(int64_t t_ms);
    bool value_in(plan& p, int slot, int64_t t_ms, double* out);
    void find_held(slot_plan& s, int slot);

    std::shared_ptr<const scenario_file> file_;
    uint64_t seed_;
    std::vector<walk_cursor> cursors_;       // one per signal: the file's, then each phase's
    std::vector<uint32_t> first_cursor_;     // where the file's (0) and each phase's begin
    std::array<histogram_fill, 2> fills_{};
    plan plan_;
};

// The measurement as a command reports it: the value rounded to the nearest
// whole number, kept within 32 bits.
int32_t reported(double value);

// ---- The timeline ------------------------------------------------------------------

struct due_event {
    int64_t at_ms;                 // scenario time
    const scenario_event* event;
    int phase;                     // -1: one of the file's own events
};

// The earliest time after `after_ms` at which an event is due, or -1 when
// none ever is. Events at time 0 are due after -1.
int64_t next_due(const scenario_file& file, int64_t after_ms);

// The events due at exactly `t_ms`, however many, in the order the file
// gives them (the file's own first, then the phase's), in place of what
// `out` held.
void due_at(const scenario_file& file, int64_t t_ms, std::vector<due_event>& out);

}  // namespace lab
