// lab_scenario: reading a scenario file, evaluating its signals, listing its
// events (see lab_scenario.h).
//
// The file is read with yaml-cpp, which keeps each node's line, so every
// refusal names the line it is about. Reading checks everything a run could
// trip over later (names, times, rules), so that a scenario that loads runs
// to its end.
#include "lab_scenario.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "ether_parse.h"
#include "lab_clock.h"
#include "lab_faults.h"
#include "vfp_ifc.h"

namespace lab {

namespace {

// A refusal: thrown while reading, caught once in scenario_parse.
struct refusal {
    int line;
    std::string why;
};

// yaml-cpp counts a node's line from 0; adding 1 gives the line as an editor shows it, which is
// what every refusal reports.
int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

// Never returns: the readers below call it as the last step of a failed check and go on as if the
// value were good, so the throw is what stops them.
[[noreturn]] void refuse(const YAML::Node& node, std::string why) {
    throw refusal{line_of(node), std::move(why)};
}

// Anything that is not a YAML scalar (a map or a list, for example) is refused here, so callers
// can take the text as it stands.
std::string scalar(const YAML::Node& node, const char* what) {
    if (!node.IsScalar()) refuse(node, std::string(what) + " is a single value");
    return node.Scalar();
}

// strtod must use the whole text and set no error, and the result must be finite. So "12abc" is
// refused (end stops at 'a'), "1e400" is refused (ERANGE), and "nan" is refused by the isfinite
// test.
double number(const YAML::Node& node, const char* what) {
    const std::string text = scalar(node, what);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value))
        refuse(node, std::string(what) + " is a number, not \"" + text + "\"");
    return value;
}

// 3 and 3.0 pass, while 2.5 is refused. The range test comes before the cast, so a value beyond
// int32 is never converted.
int whole(const YAML::Node& node, const char* what) {
    const double value = number(node, what);
    if (value != std::floor(value) || value < INT32_MIN || value > INT32_MAX)
        refuse(node, std::string(what) + " is a whole 32-bit number");
    return static_cast<int>(value);
}

// Why a time past the clock's limit is refused, after what is too late.
std::string past_the_limit() {
    // CLOCK_LIMIT_TEXT is the clock's limit as text, so the message shows the same limit the
    // checks compare against.
    return "past the furthest a scenario's clock reaches (" + std::string(CLOCK_LIMIT_TEXT) + ")";
}

// A leading '-' is refused before parse_duration sees it. A time over the limit is reported as too
// late rather than as "no time", because that test comes first: an overflowing text sets too_long
// even when no value comes back.
int64_t duration(const YAML::Node& node, const char* what) {
    const std::string text = scalar(node, what);
    if (text.starts_with('-')) refuse(node, std::string(what) + " is a negative time: " + text);
    bool too_long = false;
    const auto ms = parse_duration(text, &too_long);
    if ((ms && *ms > CLOCK_LIMIT_MS) || too_long)
        refuse(node, std::string(what) + " " + text + " is " + past_the_limit());
    if (!ms)
        refuse(node, std::string(what) + " \"" + text +
                         "\" is no time (write it as 8h, 1h30m, 90s, 250ms or 2d)");
    return *ms;
}

// `a` plus `b` (each within the clock's limit, so the sum cannot wrap),
// refused at `node` when the sum is past the limit: `what` ends there.
int64_t time_sum(const YAML::Node& node, int64_t a, int64_t b, const std::string& what) {
    // With both operands at most CLOCK_LIMIT_MS, the sum is at most twice that and fits an int64;
    // only the limit itself needs checking.
    const int64_t sum = a + b;
    if (sum > CLOCK_LIMIT_MS) {
        char text[32];
        refuse(node, what + " at " + format_duration(sum, text) + ", " + past_the_limit());
    }
    return sum;
}

// Only these four spellings are accepted: "True", "on" or "1" are refused with the text shown
// back.
bool boolean(const YAML::Node& node, const char* what) {
    const std::string text = scalar(node, what);
    if (text == "true" || text == "yes") return true;
    if (text == "false" || text == "no") return false;
    refuse(node, std::string(what) + " is true or false, not \"" + text + "\"");
}

// The keys of a map met so far, to refuse one given twice: the parser keeps
// both, and which one was meant is a guess (a second `events:` would
// otherwise never happen). Used while reading a map's keys one by one, each
// map's keys bounded by what it may hold, so a map of a million keys is
// refused at its first repeat.
class keys_seen {
public:
    // A linear scan over the keys met so far; cheap because every map here holds few keys, and the
    // first repeat throws.
    void add(const YAML::Node& key, const std::string& where) {
        for (const auto& [text, line] : seen_)
            if (text == key.Scalar())
                refuse(key, "\"" + text + "\" is given twice in " + where + " (first on line " +
                                std::to_string(line) + ")");
        // The line is kept so a later repeat can point back to the first one.
        seen_.emplace_back(key.Scalar(), line_of(key));
    }

private:
    std::vector<std::pair<std::string, int>> seen_;
};

// Refuses any key of the map `node` that is not in `known`, or that is given
// twice.
void only_keys(const YAML::Node& node, std::initializer_list<std::string_view> known,
               const char* where) {
    // Each key is first checked against `known`, so an unknown key that is also repeated is
    // reported as unknown.
    if (!node.IsMap()) refuse(node, std::string(where) + " is a map of keys and values");
    keys_seen seen;
    for (const auto& item : node) {
        const std::string key = item.first.Scalar();
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            std::string list;
            // The list of known keys is built only when a refusal needs it.
            for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            refuse(item.first, "unknown key \"" + key + "\" in " + where + " (known: " + list + ")");
        }
        seen.add(item.first, where);
    }
}

// The position of a kind in this array becomes its signal_kind value through a cast, so this order
// has to match that enum's.
const std::string_view SIGNAL_KINDS[] = {"constant", "drift", "sine", "steps", "walk", "noise", "stuck"};

signal_shape read_signal(const YAML::Node& node, const std::string& name) {
    signal_shape shape;
    // A plain number is a constant.
    if (node.IsScalar()) {
        shape.value = number(node, name.c_str());
        return shape;
    }
    only_keys(node,
              {"kind", "value", "per_hour", "amplitude", "period", "offset", "every", "max_move",
               "low", "high", "steps", "per_controller"},
              name.c_str());
    // A signal written as a map must say which kind it is; the plain-number form is the only one
    // without a kind.
    if (!node["kind"]) refuse(node, name + " needs a kind: constant, drift, sine, steps, walk, noise or stuck");
    const std::string kind = scalar(node["kind"], "kind");
    const auto found = std::find(std::begin(SIGNAL_KINDS), std::end(SIGNAL_KINDS), kind);
    if (found == std::end(SIGNAL_KINDS))
        refuse(node["kind"], "unknown kind of signal \"" + kind +
                                 "\" (known: constant, drift, sine, steps, walk, noise, stuck)");
    // The index found in SIGNAL_KINDS is cast straight to the enum, e.g. "sine" at index 2 becomes
    // signal_kind value 2.
    shape.kind = static_cast<signal_kind>(found - std::begin(SIGNAL_KINDS));
    if (node["value"]) shape.value = number(node["value"], "value");
    if (node["per_hour"]) shape.per_hour = number(node["per_hour"], "per_hour");
    if (node["amplitude"]) shape.amplitude = number(node["amplitude"], "amplitude");
    if (node["period"]) shape.period_ms = duration(node["period"], "period");
    if (node["offset"]) shape.offset_ms = duration(node["offset"], "offset");
    if (node["every"]) shape.every_ms = duration(node["every"], "every");
    if (node["max_move"]) shape.max_move = number(node["max_move"], "max_move");
    if (node["low"]) shape.low = number(node["low"], "low");
    if (node["high"]) shape.high = number(node["high"], "high");
    // Compared after both optional keys are read, so one given bound is also checked against the
    // other's default.
    if (shape.low > shape.high) refuse(node, name + ": low is above high");
    // The spread values are added per controller place by scenario_for_controller; here they are
    // only read and checked.
    if (const YAML::Node spread = node["per_controller"]) {
        only_keys(spread, {"value", "per_hour", "amplitude", "offset"}, "per_controller");
        if (spread["value"]) shape.per_controller.value = number(spread["value"], "value");
        if (spread["per_hour"]) shape.per_controller.per_hour = number(spread["per_hour"], "per_hour");
        if (spread["amplitude"]) shape.per_controller.amplitude = number(spread["amplitude"], "amplitude");
        if (spread["offset"]) shape.per_controller.offset_ms = duration(spread["offset"], "offset");
    }
    // duration() refuses negatives, so what fails here is a zero period.
    if (shape.kind == signal_kind::sine && shape.period_ms <= 0)
        refuse(node, name + ": a sine needs a period longer than 0");
    // walk and noise draw a new step every `every`, so they need it above 0; other kinds ignore
    // this check.
    if ((shape.kind == signal_kind::walk || shape.kind == signal_kind::noise) && shape.every_ms <= 0)
        refuse(node, name + ": every is longer than 0");
    // steps given to any other kind is refused, and the kind steps without them is refused in the
    // branch below.
    if (node["steps"]) {
        if (shape.kind != signal_kind::steps) refuse(node["steps"], "steps belong to the kind steps");
        const YAML::Node steps = node["steps"];
        if (!steps.IsMap()) refuse(steps, "steps is a map of times and values (10m: 250)");
        keys_seen seen;
        for (const auto& step : steps) {
            // Checked before each step is stored, so exactly MAX_SIGNAL_STEPS fit into the fixed
            // array and the next one is refused.
            if (shape.step_count == MAX_SIGNAL_STEPS)
                refuse(step.first, "more than " + std::to_string(MAX_SIGNAL_STEPS) + " steps");
            // The repeat check runs before the order check, so a step time given twice is reported
            // as given twice, not as out of order.
            seen.add(step.first, "steps");
            const int64_t at = duration(step.first, "a step's time");
            // Times must rise strictly: steps at 10m then 5m, or 10m twice, are refused.
            if (shape.step_count > 0 && at <= shape.steps[shape.step_count - 1].at_ms)
                refuse(step.first, "steps are in order of time, each later than the one before");
            // step_count grows only after the value is read, so a refusal leaves no half-filled
            // step.
            shape.steps[shape.step_count++] = {at, number(step.second, "a step's value")};
        }
    } else if (shape.kind == signal_kind::steps) {
        // A steps signal with no steps key is refused.
        refuse(node, name + ": the kind steps needs steps (a map of times and values)");
    }
    return shape;
}

// `signals:`: colour1..colour6 with measurement keys, left and right with
// histogram fields.
void read_signals(const YAML::Node& node, signal_set& set) {
    // Group names are checked by hand rather than with only_keys, since each group name also picks
    // a colour or a side.
    if (!node.IsMap()) refuse(node, "signals is a map: colour1 to colour6, left, right");
    keys_seen groups;
    for (const auto& group : node) {
        const std::string name = group.first.Scalar();
        int colour = 0, side = -1;
        // "colour3" gives colour 3 and side stays -1; "left" gives side 0 and "right" side 1, with
        // colour 0. The colour or side chosen here picks which key list the group's entries are
        // looked up in.
        if (name.size() == 7 && name.starts_with("colour") && name[6] >= '1' && name[6] <= '6')
            colour = name[6] - '0';
        else if (name == "left" || name == "right")
            side = name == "left" ? 0 : 1;
        else
            refuse(group.first, "unknown signal group \"" + name + "\" (colour1 to colour6, left, right)");
        // A group given twice is refused, whatever signals its two copies hold.
        groups.add(group.first, "signals");
        if (!group.second.IsMap()) refuse(group.second, name + " is a map of signals");
        // A key not found in its list leaves slot at -1, which is refused just below with the list
        // of valid keys.
        for (const auto& item : group.second) {
            const std::string key = item.first.Scalar();
            int slot = -1;
            if (colour > 0) {
                const auto k = std::find(MEASUREMENT_KEYS.begin(), MEASUREMENT_KEYS.end(), key);
                if (k != MEASUREMENT_KEYS.end())
                    slot = measurement_slot(colour, static_cast<int>(k - MEASUREMENT_KEYS.begin()));
            } else {
                const auto f = std::find(HISTOGRAM_FIELDS.begin(), HISTOGRAM_FIELDS.end(), key);
                if (f != HISTOGRAM_FIELDS.end())
                    slot = histogram_slot(side, static_cast<int>(f - HISTOGRAM_FIELDS.begin()));
            }
            if (slot < 0)
                refuse(item.first, "unknown signal \"" + name + "." + key + "\" (" +
                                       (colour > 0 ? "to, tb1 to tb8, tbw, tw"
                                                   : "centre, width, height, summary, word1 to word4") +
                                       ")");
            // set.at holds a shape index per slot, -1 when free, so a taken slot means the same
            // signal was given twice; a copied group is refused at the group name first.
            if (set.at[slot] >= 0) refuse(item.first, "signal " + name + "." + key + " given twice");
            // The index is taken before the push, so it equals the position the new shape lands
            // at.
            set.at[slot] = static_cast<int16_t>(set.shapes.size());
            // The full name ("colour2.tw", say) goes into read_signal so its refusals name the
            // signal.
            set.shapes.push_back(read_signal(item.second, name + "." + key));
        }
    }
}

// A table entry with type 0 ends the table. A name field may fill its array without a NUL, so
// strnlen bounds it to sizeof r.name.
bool known_setting(std::span<const i4_entry> table, const std::string& name) {
    for (const i4_entry& r : table) {
        if (r.type == 0) break;
        if (name == std::string_view(r.name, strnlen(r.name, sizeof r.name))) return true;
    }
    return false;
}

// Exact comparison with each PUT command's name.
bool known_put(std::string_view name) {
    for (int i = 0; i < PUT_COMMAND_COUNT; ++i)
        if (name == put_commands[i].name) return true;
    return false;
}

// GET names in the table carry trailing spaces; they are trimmed before comparing, so
// "IFC_get_stat" matches an entry padded as "IFC_get_stat   ".
bool known_get(std::string_view name) {
    for (int i = 0; i < GET_COMMAND_COUNT; ++i) {
        std::string_view padded = get_commands[i].name;
        while (padded.ends_with(' ')) padded.remove_suffix(1);
        if (name == padded) return true;
    }
    return false;
}

// parse_fault_rule writes its reason into `why` on failure; that reason is passed on with the
// node's line.
std::string fault_rule_checked(const YAML::Node& node) {
    const std::string text = scalar(node, "a fault rule");
    fault_rule rule;
    char why[256];
    if (!parse_fault_rule(text, &rule, why, sizeof why)) refuse(node, std::string("fault rule: ") + why);
    const std::string_view match(rule.text, rule.match_length);
    // A match containing '*' is a pattern and is not checked against the command tables; any other
    // match must name a known GET or PUT.
    if (match.find('*') == std::string_view::npos && !known_get(match) && !known_put(match))
        refuse(node, "unknown command \"" + std::string(match) + "\" in the fault rule " + text);
    // The rule is kept as written; the parsed form only served the checks.
    return text;
}

// from_chars reads a signed long, so "-3" parses and is refused by the sign test; "3x", "" or an
// out-of-range number are refused too.
long place(const YAML::Node& node, std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        refuse(node, "controllers are places in the hall (0, 1, ...) or ranges FIRST-LAST, not \"" +
                         std::string(text) + "\"");
    return value;
}

// An event's `controllers:` a place, a range "FIRST-LAST", or a list of
// them.
void read_controllers(const YAML::Node& node, scenario_event& e) {
    // The dash is searched from position 1, so a leading '-' is not taken as the range's
    // separator. "2-5" gives (2, 5), "7" gives (7, 7) since substr with npos takes the whole text,
    // "5-2" is refused, and "-3" fails in place() as negative.
    const auto one = [&](const YAML::Node& item) {
        const std::string text = scalar(item, "controllers");
        const std::size_t dash = text.find('-', 1);
        const long first = place(item, std::string_view(text).substr(0, dash));
        const long last = dash == std::string::npos ? first : place(item, std::string_view(text).substr(dash + 1));
        if (last < first) refuse(item, "the range " + text + " ends before it begins");
        e.controllers.emplace_back(first, last);
        // The texts are joined for reports: a list of "0-3" and "7" becomes "0-3,7".
        e.controllers_text += (e.controllers_text.empty() ? "" : ",") + text;
    };
    if (node.IsSequence()) {
        // An empty list would name no controller, so it is refused rather than read as all of
        // them.
        if (node.size() == 0) refuse(node, "controllers names at least one place");
        for (const auto& item : node) one(item);
    } else {
        one(node);
    }
}

// One entry of `events:`; a restart or a busy spell adds its end too.
void read_event(const YAML::Node& node, std::vector<scenario_event>& out) {
    only_keys(node, {"at", "set", "put", "defaults", "restart", "busy", "fault", "controllers", "per_controller"},
              "an event");
    // An event needs its time.
    if (!node["at"]) refuse(node, "an event needs its time: at");
    scenario_event e;
    e.at_ms = duration(node["at"], "at");
    // Kept so refusals raised after reading, such as the phase and fault-rule checks, can still
    // name this event's line.
    e.line = line_of(node);
    int actions = 0;
    // only_keys has already refused unknown and repeated keys, so counting the other keys counts
    // the actions given; exactly one is allowed.
    for (const auto& item : node) {
        const std::string key = item.first.Scalar();
        actions += key != "at" && key != "controllers" && key != "per_controller";
    }
    if (actions != 1) refuse(node, "an event is one of set, put, defaults, restart, busy, fault");
    if (const YAML::Node which = node["controllers"]) {
        // A fault event is refused if it names controllers.
        if (node["fault"])
            refuse(which, "a fault rule acts on every controller of a hall: a fault event names no controllers");
        read_controllers(which, e);
    }
    if (const YAML::Node spread = node["per_controller"]) {
        if (node["fault"])
            refuse(spread, "a fault rule acts on every controller of a hall: a fault event is not spread");
        // An event's spread holds only offset, and offset is required once per_controller is
        // given.
        only_keys(spread, {"offset"}, "an event's per_controller");
        if (!spread["offset"]) refuse(spread, "an event's per_controller is {offset: TIME}");
        e.offset_ms = duration(spread["offset"], "offset");
    }
    // Shared by the restart and busy texts; format_duration writes into it.
    char span[32];
    if (const YAML::Node set = node["set"]) {
        only_keys(set, {"setting", "colour", "value"}, "set");
        if (!set["setting"] || !set["value"]) refuse(set, "set needs setting and value (and colour, 1 by default)");
        e.kind = event_kind::set;
        e.record = scalar(set["setting"], "setting");
        // The IFC table is searched first, so a name found in both tables is taken as an IFC
        // setting (valve false).
        if (known_setting(ifc_default_table(), e.record)) {
            e.valve = false;
        } else if (known_setting(vfp_default_table(), e.record)) {
            e.valve = true;
        } else {
            refuse(set["setting"], "unknown setting \"" + e.record + "\"");
        }
        // colour defaults to 1. The refusal below can only fire when colour was given, since the
        // default is in range.
        e.colour = set["colour"] ? whole(set["colour"], "colour") : 1;
        if (e.colour < 1 || e.colour > 6) refuse(set["colour"], "colour is 1 to 6");
        // value must be a whole 32-bit number; 250.5 is refused.
        e.value = whole(set["value"], "value");
        e.text = "set " + e.record + " colour " + std::to_string(e.colour) + " to " + std::to_string(e.value);
    } else if (const YAML::Node put = node["put"]) {
        only_keys(put, {"command", "payload"}, "put");
        if (!put["command"]) refuse(put, "put needs a command (and its payload)");
        e.kind = event_kind::put;
        e.command = scalar(put["command"], "command");
        if (!known_put(e.command)) refuse(put["command"], "unknown command \"" + e.command + "\"");
        e.payload = put["payload"] ? scalar(put["payload"], "payload") : "";
        // Counts one byte between command and payload: a 20-byte command with a 1004-byte payload
        // makes 1025 and is refused.
        if (e.command.size() + 1 + e.payload.size() > 1024)
            refuse(put, "a put's command and payload fit in 1024 bytes");
        e.text = "put " + e.command + " " + e.payload;
    } else if (const YAML::Node defaults = node["defaults"]) {
        e.kind = event_kind::defaults;
        const std::string which = scalar(defaults, "defaults");
        // "valve" turns off the IFC half and "ifc" turns off the valve half. "all" and "true"
        // leave both flags as scenario_event starts them; any other word is refused.
        if (which == "valve") e.defaults_ifc = false;
        else if (which == "ifc") e.defaults_valve = false;
        else if (which != "all" && which != "true")
            refuse(defaults, "defaults is ifc, valve or all, not \"" + which + "\"");
        // "true" is shown as "all", the same choice.
        e.text = "settings back to their defaults (" + std::string(which == "true" ? "all" : which) + ")";
    } else if (const YAML::Node restart = node["restart"]) {
        e.kind = event_kind::restart;
        // The restart's value is how long the controller stays closed.
        e.for_ms = duration(restart, "restart");
        e.text = std::string("restart, closed for ") + format_duration(e.for_ms, span);
        // The restart is stored here; the same event is then reused as the reopen at at + for,
        // which the last push stores. The reopen may fall past its phase's end; read_phases allows
        // that.
        out.push_back(e);
        e.kind = event_kind::reopen;
        // Refused when the end lies past the clock's limit, e.g. a restart at the limit minus 1m
        // lasting 5m.
        e.at_ms = time_sum(restart, e.at_ms, e.for_ms, "the restart ends");
        e.text = "restarted, listening again";
    } else if (const YAML::Node busy = node["busy"]) {
        only_keys(busy, {"for", "late", "refuse"}, "busy");
        if (!busy["for"]) refuse(busy, "busy needs for (and late or refuse: true)");
        e.kind = event_kind::busy;
        e.for_ms = duration(busy["for"], "for");
        if (busy["late"]) e.late_ms = duration(busy["late"], "late");
        if (busy["refuse"]) e.refuse = boolean(busy["refuse"], "refuse");
        // Exactly one of the two must be given: both, or neither, is refused. late: 0 counts as
        // not given, since only a late above 0 counts.
        if (e.refuse == (e.late_ms > 0)) refuse(busy, "busy is either late: TIME or refuse: true");
        char late[32];
        e.text = std::string("busy for ") + format_duration(e.for_ms, span) +
                 (e.refuse ? ", refusing connections" : std::string(", answering ") + format_duration(e.late_ms, late) + " late");
        out.push_back(e);
        e.kind = event_kind::idle;
        // The refusal points at `for`, the value that pushed the end past the limit.
        e.at_ms = time_sum(busy["for"], e.at_ms, e.for_ms, "the busy spell ends");
        e.text = "busy no more";
    } else {
        // The only action left: actions was exactly one and the others were tested above.
        const YAML::Node fault = node["fault"];
        only_keys(fault, {"add", "remove"}, "fault");
        // only_keys has limited the keys to add and remove, so a size of 2 means both were given
        // and 0 means neither.
        if (fault.size() != 1) refuse(fault, "fault is add: RULE or remove: RULE");
        // add is decided by whether the add key is present.
        const bool add = static_cast<bool>(fault["add"]);
        e.kind = add ? event_kind::fault_add : event_kind::fault_remove;
        e.rule = fault_rule_checked(add ? fault["add"] : fault["remove"]);
        e.text = std::string(add ? "fault rule added: " : "fault rule removed: ") + e.rule;
    }
    // Every branch ends here: set, put, defaults and fault push one event, while restart and busy
    // push their end after the start already pushed.
    out.push_back(e);
}

void read_events(const YAML::Node& node, std::vector<scenario_event>& out) {
    // Each entry may append one or two events, so `out` can grow by more than the list's length.
    if (!node.IsSequence()) refuse(node, "events is a list (each entry: - at: TIME ...)");
    for (const auto& item : node) read_event(item, out);
    // In order of time; the file's order among equal times.
    std::stable_sort(out.begin(), out.end(),
                     [](const scenario_event& a, const scenario_event& b) { return a.at_ms < b.at_ms; });
}

void read_phases(const YAML::Node& node, scenario_file& file) {
    if (!node.IsSequence()) refuse(node, "phases is a list (each entry: - name: NAME for: TIME ...)");
    // `end` is where the previous phase stopped; a phase without `at` starts there, and one with
    // `at` may leave a gap after it.
    int64_t end = 0;
    // Points to the phase pushed last, for the overlap message.
    const scenario_phase* last = nullptr;
    for (const auto& item : node) {
        only_keys(item, {"name", "at", "for", "signals", "events"}, "a phase");
        scenario_phase p;
        p.line = line_of(item);
        if (!item["name"] || !item["for"]) refuse(item, "a phase needs a name and its length: for");
        p.name = scalar(item["name"], "name");
        // Names must be unique across the file's phases; a linear check against those already
        // read.
        for (const scenario_phase& other : file.phases)
            if (other.name == p.name) refuse(item["name"], "two phases are named \"" + p.name + "\"");
        p.length_ms = duration(item["for"], "for");
        // A phase must last longer than 0.
        if (p.length_ms == 0) refuse(item["for"], "a phase lasts longer than 0");
        p.start_ms = item["at"] ? duration(item["at"], "at") : end;
        // Can only fire when `at` was given (the default equals end) and a phase came before (end
        // starts at 0), so both item["at"] and last are present here.
        if (p.start_ms < end) {
            char a[32], b[32];
            refuse(item["at"], "phase \"" + p.name + "\" at " + format_duration(p.start_ms, a) +
                                   " overlaps phase \"" + last->name + "\", which runs until " +
                                   format_duration(end, b));
        }
        if (item["signals"]) read_signals(item["signals"], p.signals);
        if (item["events"]) {
            read_events(item["events"], p.events);
            for (const scenario_event& e : p.events) {
                // An event at or after the phase's length is refused: for a phase of 10m an event
                // at 10m is refused. A restart at 9m for 5m still yields a reopen at 14m, which is
                // allowed.
                if (e.at_ms >= p.length_ms && e.kind != event_kind::reopen && e.kind != event_kind::idle) {
                    char a[32], b[32];
                    throw refusal{e.line, "an event at " + std::string(format_duration(e.at_ms, a)) +
                                              " lies past the end of phase \"" + p.name + "\" (" +
                                              format_duration(p.length_ms, b) + ")"};
                }
                // A restart's or a busy spell's end may reach past the phase.
                if (e.at_ms > CLOCK_LIMIT_MS - p.start_ms) {
                    char a[32];
                    throw refusal{e.line, std::string(e.kind == event_kind::reopen ? "the restart ends"
                                                      : e.kind == event_kind::idle ? "the busy spell ends"
                                                                                   : "the event happens") +
                                              " at " + format_duration(p.start_ms + e.at_ms, a) +
                                              " from the start, " + past_the_limit()};
                }
            }
        }
        // Refused when the phase would end past the clock's limit.
        end = time_sum(item["for"], p.start_ms, p.length_ms, "phase \"" + p.name + "\" ends");
        file.phases.push_back(std::move(p));
        // push_back may move the phases, so `last` is taken again after each push and only read
        // before the next one.
        last = &file.phases.back();
    }
    // A loop repeats every cycle_ms, which counts gaps between phases but nothing after the last
    // phase. Each phase lasts longer than 0, so with any phase cycle_ms is above 0.
    file.cycle_ms = end;
}

// True for a fault_add or fault_remove event.
bool is_fault(const scenario_event& e) {
    return e.kind == event_kind::fault_add || e.kind == event_kind::fault_remove;
}

// The lab holds at most MAX_FAULT_RULES fault rules at once. A file whose
// own adds and removes, in order of time, would hold more is refused at the
// add that would not fit. With a loop the first pass is followed (the
// file's events after it meet later passes, and --fault's and the API's
// rules count too: those the run reports as not added). A loop that adds a
// rule on every pass more often than it removes it fills the table, pass
// after pass: refused too.
void check_fault_rules(const scenario_file& file) {
    // An event's place in a single pass: the file's own events at their time, a phase's at its
    // start plus their time.
    struct step {
        int64_t at_ms;
        const scenario_event* event;
    };
    std::vector<step> steps;
    // With a loop, only the file's events within the first pass count; later ones meet later
    // passes.
    for (const scenario_event& e : file.events)
        if (is_fault(e) && (!file.loop || e.at_ms < file.cycle_ms)) steps.push_back({e.at_ms, &e});
    for (const scenario_phase& p : file.phases)
        for (const scenario_event& e : p.events)
            if (is_fault(e)) steps.push_back({p.start_ms + e.at_ms, &e});
    // The file's own first among equal times, as they are carried out.
    std::stable_sort(steps.begin(), steps.end(), [](const step& a, const step& b) { return a.at_ms < b.at_ms; });
    // The rules in place at each step, by text. A remove of a rule not held is skipped, and an add
    // of a text already held takes another place.
    std::vector<std::string_view> held;
    for (const step& s : steps) {
        const scenario_event& e = *s.event;
        if (e.kind == event_kind::fault_remove) {
            const auto found = std::find(held.begin(), held.end(), e.rule);
            if (found != held.end()) held.erase(found);
            continue;
        }
        // Full before this add: the add is refused, naming its time in the pass.
        if (held.size() == static_cast<std::size_t>(MAX_FAULT_RULES)) {
            char at[32];
            throw refusal{e.line, "a fault rule added at " + std::string(format_duration(s.at_ms, at)) +
                                      " would be rule " + std::to_string(MAX_FAULT_RULES + 1) +
                                      " in place: the lab holds at most " + std::to_string(MAX_FAULT_RULES)};
        }
        held.push_back(e.rule);
    }
    if (!file.loop) return;
    // Per rule: adds less removes in one pass, and its first add.
    std::map<std::string_view, std::pair<long, const scenario_event*>> balance;
    for (const scenario_phase& p : file.phases) {
        for (const scenario_event& e : p.events) {
            if (!is_fault(e)) continue;
            auto& [count, first_add] = balance[e.rule];
            // Adds count +1 and removes -1, e.g. add, add, remove of one rule leaves 1: one more
            // place taken on every pass.
            count += e.kind == event_kind::fault_add ? 1 : -1;
            if (first_add == nullptr && e.kind == event_kind::fault_add) first_add = &e;
        }
    }
    const scenario_event* growing = nullptr;
    for (const auto& [rule, entry] : balance)
        if (entry.first > 0 && (growing == nullptr || entry.second->line < growing->line)) growing = entry.second;
    if (growing != nullptr)
        throw refusal{growing->line, "with loop: true the fault rule " + growing->rule +
                                         " is added on every pass more often than it is removed: the lab, which "
                                         "holds at most " + std::to_string(MAX_FAULT_RULES) + " rules, would fill"};
}

void read_file(const YAML::Node& root, scenario_file& file) {
    // An empty document is a null root and keeps every default.
    if (root.IsNull()) return;  // an empty scenario: the built-in measurements
    only_keys(root, {"signals", "phases", "loop", "events", "histogram"}, "the scenario");
    if (root["signals"]) read_signals(root["signals"], file.signals);
    if (root["phases"]) read_phases(root["phases"], file);
    if (root["loop"]) {
        // loop is read after the phases, since it needs them; loop: false with no phases is
        // accepted.
        file.loop = boolean(root["loop"], "loop");
        if (file.loop && file.phases.empty()) refuse(root["loop"], "loop repeats the phases: there are none");
    }
    // File events are read after loop and the phases, and check_fault_rules needs loop, cycle_ms
    // and every event, so it runs after all three.
    if (root["events"]) read_events(root["events"], file.events);
    check_fault_rules(file);
    if (const YAML::Node h = root["histogram"]) {
        only_keys(h, {"rate", "samples"}, "histogram");
        if (h["rate"]) {
            file.histogram_rate = number(h["rate"], "rate");
            // rate must be above 0; 0 or a negative is refused.
            if (file.histogram_rate <= 0) refuse(h["rate"], "rate is above 0 (samples a second)");
        }
        if (h["samples"]) {
            file.histogram_samples = whole(h["samples"], "samples");
            // samples must be at least 1.
            if (file.histogram_samples < 1) refuse(h["samples"], "samples is 1 or more");
        }
    }
}

// Held by a stuck signal when nothing drives its slot before it and its own value is 0.
constexpr double HELD_WITHOUT_PAST = 0;  // a stuck signal with nothing before it and no value
// The most samples a histogram's read draws one by one; more are shared out
// by the bell's heights.
constexpr int64_t MOST_SAMPLES_DRAWN = 20000;

}  // namespace

// Measurement slots run colour by colour, MEASUREMENT_KEYS.size() to a colour: slot s is colour s
// / size + 1, key s % size. Past them come left's histogram fields, then right's.
std::string slot_name(int slot) {
    if (slot < MEASUREMENT_SLOTS) {
        const int colour = slot / static_cast<int>(MEASUREMENT_KEYS.size()) + 1;
        return "colour" + std::to_string(colour) + "." +
               std::string(MEASUREMENT_KEYS[slot % MEASUREMENT_KEYS.size()]);
    }
    const int rest = slot - MEASUREMENT_SLOTS;
    return std::string(rest < static_cast<int>(HISTOGRAM_FIELDS.size()) ? "left." : "right.") +
           std::string(HISTOGRAM_FIELDS[rest % HISTOGRAM_FIELDS.size()]);
}

// Every refusal and every yaml-cpp parse error turns into one "PATH:LINE: reason" line in *error
// with a null result. The file is built in full before it is returned.
std::unique_ptr<scenario_file> scenario_parse(std::string_view text, const std::string& path,
                                              std::string* error) {
    auto file = std::make_unique<scenario_file>();
    file->path = path;
    try {
        // read_file throws refusal at the first problem, so nothing after it is read.
        read_file(YAML::Load(std::string(text)), *file);
    } catch (const refusal& r) {
        *error = path + ":" + std::to_string(r.line) + ": " + r.why;
        return nullptr;
    } catch (const YAML::Exception& e) {
        *error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return nullptr;
    }
    return file;
}

std::unique_ptr<scenario_file> scenario_load(const std::string& path, std::string* error) {
    // Read in binary mode as a whole into a string, then parsed like any text.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return scenario_parse(text.str(), path, error);
}

// A copy for one controller: signals, loop, cycle and histogram settings, and phase bounds, but no
// events. Each shape's per_controller values are then added `place` times.
std::shared_ptr<const scenario_file> scenario_for_controller(const scenario_file& file, long place) {
    auto own = std::make_shared<scenario_file>();
    own->path = file.path;
    own->signals = file.signals;
    own->loop = file.loop;
    own->cycle_ms = file.cycle_ms;
    own->histogram_rate = file.histogram_rate;
    own->histogram_samples = file.histogram_samples;
    own->phases.reserve(file.phases.size());
    for (const scenario_phase& p : file.phases) {
        scenario_phase& mine = own->phases.emplace_back();
        mine.name = p.name;
        mine.start_ms = p.start_ms;
        mine.length_ms = p.length_ms;
        mine.line = p.line;
        mine.signals = p.signals;
    }
    // Example: value 20 with a per_controller value of 0.5 at place 4 becomes 22.
    const double n = static_cast<double>(place);
    const auto spread = [&](signal_set& set) {
        for (signal_shape& shape : set.shapes) {
            shape.value += n * shape.per_controller.value;
            shape.per_hour += n * shape.per_controller.per_hour;
            shape.amplitude += n * shape.per_controller.amplitude;
            // The offset counts only within the sine's turn: taken there, a
            // hall of any size cannot carry it past 64 bits.
            if (shape.period_ms > 0) {
                // Computed in 128 bits so place times the spread cannot overflow before the
                // remainder. Example: period 60s, offset 10s, spread 25s, place 3 gives 85s,
                // reduced to 25s. Every term is non-negative, so the remainder is too.
                const __int128 offset = static_cast<__int128>(shape.offset_ms) +
                                        static_cast<__int128>(place) * shape.per_controller.offset_ms;
                shape.offset_ms = static_cast<int64_t>(offset % shape.period_ms);
            }
        }
    };
    spread(own->signals);
    for (scenario_phase& p : own->phases) spread(p.signals);
    return own;
}

// True when any shape, in the file's signals or a phase's, has a non-zero per_controller value.
bool has_spread(const scenario_file& file) {
    const auto spread = [](const signal_set& set) {
        return std::any_of(set.shapes.begin(), set.shapes.end(), [](const signal_shape& s) {
            return s.per_controller.value != 0 || s.per_controller.per_hour != 0 || s.per_controller.amplitude != 0 ||
                   s.per_controller.offset_ms != 0;
        });
    };
    return spread(file.signals) ||
           std::any_of(file.phases.begin(), file.phases.end(), [&](const scenario_phase& p) { return spread(p.signals); });
}

// Returns the line of the first event that does not fit a hall of `count` controllers, with the
// reason in *why, or 0 when all fit. File events count from 0 and phase events from their phase's
// start.
int scenario_misfit(const scenario_file& file, long count, std::string* why) {
    const auto misfit = [&](const std::vector<scenario_event>& events, int64_t base) {
        for (const scenario_event& e : events) {
            // In a hall of 4 the places are 0 to 3, so an event whose last_place() is 4 or more is
            // refused.
            if (e.last_place() >= count) {
                *why = "controller " + std::to_string(e.last_place()) + " is not in this hall of " +
                       std::to_string(count) + " (0 to " + std::to_string(count - 1) + ")";
                return e.line;
            }
            // Without an offset, or with a single controller, no controller is shifted, so only
            // the place test applies.
            if (e.offset_ms <= 0 || count <= 1) continue;
            // The last place it reaches has it at base + at + last x offset.
            const long last = e.controllers.empty() ? count - 1 : e.last_place();
            const int64_t at = base + e.at_ms;  // within the limit: checked at load
            // Divided instead of multiplied so offset times last cannot overflow. With `at` at 1h
            // and last 3, the offset may be at most a third of the time left after 1h.
            if (last > 0 && e.offset_ms > (CLOCK_LIMIT_MS - at) / last) {
                char offset[32];
                *why = "per_controller offset " + std::string(format_duration(e.offset_ms, offset)) +
                       " takes controller " + std::to_string(last) + " of this hall of " + std::to_string(count) +
                       " " + past_the_limit();
                return e.line;
            }
        }
        return 0;
    };
    if (const int line = misfit(file.events, 0)) return line;
    for (const scenario_phase& p : file.phases)
        if (const int line = misfit(p.events, p.start_ms)) return line;
    return 0;
}

// ---- Evaluating ---------------------------------------------------------------------

phase_position phase_at(const scenario_file& file, int64_t t_ms) {
    // No phases, or a negative time, gives the default position, which callers read as outside
    // every phase.
    if (file.phases.empty() || t_ms < 0) return {};
    int64_t turn = 0;
    int64_t local = t_ms;
    if (file.loop) {
        // Example: cycle 90m, t 200m gives turn 2 and local 20m; a phase starting at 15m then
        // starts at 195m. Without a loop, a time after the last phase or in a gap matches no
        // phase.
        turn = t_ms / file.cycle_ms;
        local = t_ms % file.cycle_ms;
    }
    for (std::size_t i = 0; i < file.phases.size(); ++i) {
        const scenario_phase& p = file.phases[i];
        if (local >= p.start_ms && local < p.start_ms + p.length_ms)
            return {static_cast<int>(i), turn, turn * file.cycle_ms + p.start_ms};
    }
    return {};
}

// Cursors are laid out with the file's signals first, then each phase's in order. first_cursor_
// holds where each group begins: with 2 file shapes and phases of 3 and 1, it is {0, 2, 5} and
// cursors_ holds 6.
scenario_state::scenario_state(std::shared_ptr<const scenario_file> file, uint64_t seed)
    : file_(std::move(file)), seed_(seed) {
    // A cursor per signal, not per slot: a hall keeps one state per
    // controller, and most slots are driven by nothing.
    std::size_t signals = file_->signals.shapes.size();
    first_cursor_.reserve(file_->phases.size() + 1);
    first_cursor_.push_back(0);
    for (const scenario_phase& p : file_->phases) {
        first_cursor_.push_back(static_cast<uint32_t>(signals));
        signals += p.signals.shapes.size();
    }
    cursors_.resize(signals);
}

// Called only for a slot that the phase's signals (phase -1: the file's)
// drive.
walk_cursor& scenario_state::cursor(int phase, int slot) {
    // phase + 1 maps the file's signals (-1) to group 0. set.at[slot] is the shape's index within
    // that group.
    const signal_set& set = phase < 0 ? file_->signals : file_->phases[static_cast<std::size_t>(phase)].signals;
    return cursors_[first_cursor_[static_cast<std::size_t>(phase + 1)] + static_cast<std::size_t>(set.at[slot])];
}

// What a stuck signal beginning at `t_ms` holds: the slot's value just
// before, going back past earlier stuck phases; its own value when nothing
// drove the slot before it.
double scenario_state::held_before(int slot, int64_t t_ms, const signal_shape& stuck) {
    // Each stuck phase sends the search back before its own start, and phases are finite, so at
    // most phases + 1 hops are needed; the bound also ends the loop at time 0.
    const std::size_t limit = file_->phases.size() + 1;
    for (std::size_t hop = 0; hop <= limit && t_ms > 0; ++hop) {
        // The value at the millisecond just before the stuck stretch starts.
        const int64_t before = t_ms - 1;
        const phase_position at = phase_at(*file_, before);
        const signal_set* set = &file_->signals;
        int phase = -1;
        int64_t since = before;
        uint64_t stream = static_cast<uint64_t>(slot);
        if (at.phase >= 0 && file_->phases[at.phase].signals.at[slot] >= 0) {
            set = &file_->phases[at.phase].signals;
            phase = at.phase;
            since = before - at.start_ms;
            // The same stream and key that plan_at gives that phase's pass, so the held value
            // equals what was reported just before.
            stream = (static_cast<uint64_t>(at.turn) << 24) ^ (static_cast<uint64_t>(phase + 1) << 12) ^ stream;
        }
        const int index = set->at[slot];
        // Nothing drives the slot there, so the fallback below applies.
        if (index < 0) break;
        const signal_shape& shape = set->shapes[index];
        if (shape.kind != signal_kind::stuck)
            return signal_value(shape, since, signal_key(seed_, stream), 0, cursor(phase, slot));
        // A stuck file signal holds its own value from time 0, as plan_at gives it.
        if (phase < 0) return shape.value;  // stuck from the start
        // A stuck phase holds what came before it, so the search moves back to that phase's start.
        t_ms = at.start_ms;
    }
    return stuck.value != 0 ? stuck.value : HELD_WITHOUT_PAST;
}

// The plan is rebuilt only when time moves to another phase or another pass of the same phase.
// Slots outside every phase keep the file's signals, so those plans are shared across passes.
scenario_state::plan& scenario_state::plan_at(int64_t t_ms) {
    const phase_position at = phase_at(*file_, t_ms);
    plan& p = plan_;
    // Outside every phase the file's own signals apply, whatever the pass.
    if (p.made && at.phase == p.at.phase &&
        (at.phase < 0 || (at.turn == p.at.turn && at.start_ms == p.at.start_ms)))
        return p;
    p.made = true;
    p.at = at;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        slot_plan& s = p.slots[static_cast<std::size_t>(slot)];
        // Cleared first, so a slot no signal drives keeps a null shape and value_in reports it as
        // not driven.
        s = {};
        if (at.phase >= 0) {
            const signal_set& set = file_->phases[static_cast<std::size_t>(at.phase)].signals;
            if (const int index = set.at[slot]; index >= 0) {
                s.shape = &set.shapes[static_cast<std::size_t>(index)];
                // Each pass of the loop draws anew.
                const uint64_t stream = (static_cast<uint64_t>(at.turn) << 24) ^
                                        (static_cast<uint64_t>(at.phase + 1) << 12) ^
                                        static_cast<uint64_t>(slot);
                s.key = signal_key(seed_, stream);
                s.cursor = &cursor(at.phase, slot);
                // The phase's absolute start in this pass, so the signal's time counts from there.
                s.origin_ms = at.start_ms;
                // A stuck signal's hold is looked for at its first use.
                s.held_known = s.shape->kind != signal_kind::stuck;
                continue;
            }
        }
        const int index = file_->signals.at[slot];
        if (index < 0) continue;
        s.shape = &file_->signals.shapes[static_cast<std::size_t>(index)];
        // File signals use the slot alone as their stream, so they draw the same on every pass;
        // origin_ms stays 0 from the reset.
        s.key = signal_key(seed_, static_cast<uint64_t>(slot));
        s.cursor = &cursor(-1, slot);
        // A stuck file signal holds its own value.
        s.held = s.shape->value;
        s.held_known = true;
    }
    return p;
}

// Fills in, once per plan, what a stuck phase signal holds.
void scenario_state::find_held(slot_plan& s, int slot) {
    s.held = held_before(slot, s.origin_ms, *s.shape);
    s.held_known = true;
}

// Inline in the loops of a block: a call per value would cost more than
// most signals' arithmetic.
[[gnu::always_inline]] inline bool scenario_state::value_in(plan& p, int slot, int64_t t_ms, double* out) {
    slot_plan& s = p.slots[static_cast<std::size_t>(slot)];
    // For an undriven slot, false is returned and *out is left as it was; callers keep what they
    // had.
    if (s.shape == nullptr) return false;
    if (!s.held_known) [[unlikely]] find_held(s, slot);
    // The file's own signals begin at 0, and read 0 before it.
    *out = signal_value(*s.shape, t_ms < s.origin_ms ? 0 : t_ms - s.origin_ms, s.key, s.held, *s.cursor);
    return true;
}

// One row per slot that the file or any phase drives, with a value per time in `times`. A time
// where the slot is not driven, such as outside the only phase that drives it, stays NaN.
std::vector<std::pair<std::string, std::vector<double>>> scenario_state::chart(const std::vector<int64_t>& times) {
    std::vector<std::pair<std::string, std::vector<double>>> signals;
    const scenario_file& f = *file_;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        bool driven = f.signals.at[slot] >= 0;
        for (const scenario_phase& p : f.phases) driven = driven || p.signals.at[slot] >= 0;
        if (!driven) continue;
        std::vector<double> values;
        for (const int64_t t : times) {
            double value = std::nan("");
            // value() may rebuild the plan as the times cross phases.
            this->value(slot, t, &value);
            values.push_back(value);
        }
        signals.emplace_back(slot_name(slot), std::move(values));
    }
    return signals;
}

// The single-slot form; the block readers share one plan for all their slots.
bool scenario_state::value(int slot, int64_t t_ms, double* out) {
    return value_in(plan_at(t_ms), slot, t_ms, out);
}

int32_t reported(double value) {
    // The comparison is false for NaN, so NaN clamps to INT32_MIN with the low values.
    if (!(value > INT32_MIN)) return INT32_MIN;  // NaN too
    if (value >= INT32_MAX) return INT32_MAX;
    // Half away from zero, as llround rounds, without its library call: in
    // this range the truncation and the fraction left are exact.
    const auto whole = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(whole);
    // 2.5 gives 3, -2.5 gives -3, 2.49 gives 2.
    return static_cast<int32_t>(whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0));
}

void scenario_state::measure(int32_t* info_block, int64_t t_ms) {
    // Rows 0 to 8, then 18 (tbw) and 19 (tw): seven words a row.
    constexpr std::array<int, 11> rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 18, 19};
    // One plan for every slot of this read.
    plan& p = plan_at(t_ms);
    for (int colour = 1; colour <= COLOURS; ++colour) {
        for (std::size_t key = 0; key < rows.size(); ++key) {
            double v;
            if (value_in(p, measurement_slot(colour, static_cast<int>(key)), t_ms, &v))
                info_block[7 * rows[key] + colour - 1] = reported(v);
        }
    }
}

void scenario_state::histogram(int side, int64_t t_ms, histo_rec& h) {
    // Any side other than 0 is taken as the right side, 1.
    side = side == 0 ? 0 : 1;
    // Defaults for the bell's three parameters, used for those not driven when at least one is
    // driven. If none is driven, h.bins keep what they held.
    double centre = 23, width = 3, height = 300;
    bool shaped = false;
    double v;
    plan& p = plan_at(t_ms);
    if (value_in(p, histogram_slot(side, 0), t_ms, &v)) centre = v, shaped = true;
    if (value_in(p, histogram_slot(side, 1), t_ms, &v)) width = v, shaped = true;
    if (value_in(p, histogram_slot(side, 2), t_ms, &v)) height = v, shaped = true;
    if (shaped) {
        for (int i = 0; i < HISTO_BINS; ++i) {
            // Bin i gets height × exp(-z²/2) with z = (i - centre) / width. With centre 23, width
            // 3 and height 300, bin 26 has z 1 and gets 182. A width of 0 or less puts the whole
            // height in the bin nearest the centre and about 0 everywhere else.
            const double z = width > 0 ? (i - centre) / width : (i == std::lround(centre) ? 0 : 1e9);
            h.bins[i] = reported(height * std::exp(-0.5 * z * z));
        }
    }
    // summary takes the value as it is, without reported().
    if (value_in(p, histogram_slot(side, 3), t_ms, &v)) h.summary = v;
    int32_t* words[] = {&h.word1, &h.word2, &h.word3, &h.word4};
    for (int w = 0; w < 4; ++w)
        if (value_in(p, histogram_slot(side, 4 + w), t_ms, &v)) *words[w] = reported(v);

    // With a fill running, the bins sent are the samples counted since it began, drawn from the
    // bell just computed, not the bell itself.
    histogram_fill& f = fills_[side];
    if (!f.active) return;
    // Samples due by now, each drawn from the bell as it is: a bin chosen
    // with a chance in proportion to its height.
    const double elapsed_s = static_cast<double>(std::max<int64_t>(0, t_ms - f.start_ms)) / 1000.0;
    // Compared as a double first: a huge rate times a long wind is past
    // what an int64 holds.
    const double due_by_rate = elapsed_s * file_->histogram_rate;
    // Capped at the target: once due, the fill stops growing.
    const int64_t due = due_by_rate >= static_cast<double>(f.target) ? f.target : static_cast<int64_t>(due_by_rate);
    double total = 0;
    // Only positive bins carry weight; with a total of 0 nothing is drawn and f.drawn waits for a
    // bell with height.
    for (const int32_t bin : h.bins) total += bin > 0 ? bin : 0;
    // Past a few thousand samples at one read (a large fill wound through
    // days), all but the last of them are shared out by the bins' heights
    // in one pass, so that a read costs the same however far it is wound.
    if (const int64_t bulk = due - f.drawn - MOST_SAMPLES_DRAWN; bulk > 0 && total > 0) {
        // Shares out all but the last MOST_SAMPLES_DRAWN samples due by cumulative rounding, and
        // the last bin takes the rest, so the shares add up to bulk exactly. Example: heights 1
        // and 3, bulk 100: the first bin gets 25, the second 75.
        double before = 0;
        int64_t shared = 0;
        for (int bin = 0; bin < HISTO_BINS; ++bin) {
            before += h.bins[bin] > 0 ? h.bins[bin] : 0;
            const int64_t upto = bin == HISTO_BINS - 1 ? bulk : std::min(bulk, static_cast<int64_t>(static_cast<double>(bulk) * (before / total)));
            f.counts[bin] += static_cast<int32_t>(upto - shared);
            shared = upto;
        }
        f.drawn += bulk;
    }
    for (; f.drawn < due && total > 0; ++f.drawn) {
        // The draw plus 1, halved, is the fraction of total to walk. The draw is indexed by the
        // sample number, so each sample depends only on the key and its place in the fill.
        double pick = (signal_draw(f.key, f.drawn) + 1) / 2 * total;
        int bin = 0;
        // Heights are taken off until pick goes below 0; a pick that outlasts the rest lands in
        // the last bin.
        for (; bin < HISTO_BINS - 1; ++bin) {
            pick -= h.bins[bin] > 0 ? h.bins[bin] : 0;
            if (pick < 0) break;
        }
        ++f.counts[bin];
    }
    // The counts replace the bell's heights in the record sent.
    std::copy(f.counts.begin(), f.counts.end(), h.bins);
}

// Restarts the side's fill from nothing at t_ms, aiming at `target` samples.
void scenario_state::start_fill(int side, int64_t t_ms, int64_t target) {
    histogram_fill& f = fills_[side == 0 ? 0 : 1];
    f = {};
    f.active = true;
    f.start_ms = t_ms;
    f.target = target;
    // Each fill draws anew, the same for the same seed and time.
    f.key = signal_key(seed_, 0x48000000u + static_cast<uint64_t>(side) + (static_cast<uint64_t>(t_ms) << 1));
}

// Resets both fills, so histogram() stops counting and sends the bell again.
void scenario_state::stop_fills() { fills_ = {}; }

// ---- The timeline --------------------------------------------------------------------

namespace {

// The first event of `events` (in order of time) at `base` + at_ms after
// `after`, or -1: a binary search, so that a walk through N events costs
// N log N, not N squared.
int64_t first_after(const std::vector<scenario_event>& events, int64_t base, int64_t after) {
    // Relies on `events` being sorted by at_ms, as read_events leaves them. Returns an absolute
    // time, base + at.
    const auto later = std::upper_bound(events.begin(), events.end(), after,
                                        [base](int64_t a, const scenario_event& e) { return a < base + e.at_ms; });
    return later == events.end() ? -1 : base + later->at_ms;
}

// -1 means none: earlier(-1, 5) is 5, earlier(7, 5) is 5, and two -1s give -1.
int64_t earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// Adds the events of `events` at exactly `at_ms` (their own times), in the
// file's order.
void add_at(const std::vector<scenario_event>& events, int64_t at_ms, int64_t t_ms, int phase,
            std::vector<due_event>& out) {
    // The two searches bracket the run of events at exactly at_ms. A time before the first event
    // or after the last gives an empty run.
    const auto first = std::partition_point(events.begin(), events.end(),
                                            [at_ms](const scenario_event& e) { return e.at_ms < at_ms; });
    const auto last = std::partition_point(first, events.end(),
                                           [at_ms](const scenario_event& e) { return e.at_ms == at_ms; });
    for (auto e = first; e != last; ++e) out.push_back({t_ms, &*e, phase});
}

}  // namespace

int64_t next_due(const scenario_file& file, int64_t after_ms) {
    // The file's own events happen once, counted from time 0, loop or not.
    int64_t next = first_after(file.events, 0, after_ms);
    if (file.phases.empty()) return next;
    // The pass `after` falls in; before time 0, and without a loop, only pass 0.
    const int64_t first_turn = file.loop && after_ms > 0 ? after_ms / file.cycle_ms : 0;
    // A phase's events (a restart's end too) may reach into the next turn.
    const int64_t turns = file.loop ? 2 : 1;
    // With a loop, three passes are searched, from the current one; without a loop only pass 0.
    // Example: cycle 60m and after 130m search passes 2, 3 and 4, each phase at its start in that
    // pass.
    for (int64_t turn = first_turn; turn < first_turn + turns + 1 && (file.loop || turn == 0); ++turn)
        for (const scenario_phase& p : file.phases)
            next = earlier(next, first_after(p.events, turn * file.cycle_ms + p.start_ms, after_ms));
    return next;
}

void due_at(const scenario_file& file, int64_t t_ms, std::vector<due_event>& out) {
    // The list is rebuilt on each call.
    out.clear();
    // File events are matched by their own time, with phase -1.
    add_at(file.events, t_ms, t_ms, -1, out);
    if (file.phases.empty() || t_ms < 0) return;
    // Without a loop only pass 0 exists.
    const int64_t last_turn = file.loop ? t_ms / file.cycle_ms : 0;
    // Earlier turns first: a restart's end from the last turn comes before
    // what this turn begins with at the same time.
    for (int64_t turn = std::max<int64_t>(0, last_turn - 1); turn <= last_turn; ++turn)
        for (std::size_t i = 0; i < file.phases.size(); ++i)
            add_at(file.phases[i].events, t_ms - turn * file.cycle_ms - file.phases[i].start_ms, t_ms,
                   static_cast<int>(i), out);
}

}  // namespace lab
