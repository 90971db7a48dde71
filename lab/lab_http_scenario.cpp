// lab_http_scenario: the scenario's routes (see lab_http_scenario.h).
#include "lab_http_scenario.h"

#include <httplib.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lab_clock.h"
#include "lab_scenario.h"
#include "lab_scenario_run.h"

namespace {

using json = nlohmann::ordered_json;

// With no span or points given, GET /api/clock samples the last ten minutes (600000 ms) at 60
// points.
constexpr int64_t DEFAULT_SPAN_MS = 10 * 60 * 1000;
constexpr int DEFAULT_POINTS = 60;
// The events a wind's answer lists unless it asks for fewer ("events": N),
// and the most it may ask for: those past it are only counted
// (events_left_out), so that a wind through a million events stays small.
constexpr std::size_t DEFAULT_EVENTS_LISTED = 1000;
constexpr std::size_t MOST_EVENTS_LISTED = 10000;

void send_json(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(value.dump(-1, ' ', true, json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// Set by lab_http_add_scenario_routes before the routes are added; every handler reaches the
// scenario only through it, by way of running().
lab::scenario_control* (*find_running)() = nullptr;

// The running scenario, or null after answering 409.
lab::scenario_control* running(httplib::Response& res) {
    lab::scenario_control* run = find_running();
    if (run == nullptr) send_error(res, 409, "this lab runs no scenario: start it with --scenario FILE");
    return run;
}

std::string utc(int64_t epoch_ms) {
    char text[25];
    return lab::format_utc(epoch_ms, text);
}

std::string span(int64_t ms) {
    char text[32];
    return lab::format_duration(ms, text);
}

// Each event gives its offset from the scenario's start twice (as text and in ms) and its absolute
// time: with a start of 08:00:00Z and at_ms 90000, "at" is 08:01:30Z. "controllers" appears only
// when the event names some.
json events_json(const std::vector<lab::event_done>& events, int64_t start_epoch_ms) {
    json out = json::array();
    for (const lab::event_done& e : events) {
        json one{{"t", span(e.at_ms)}, {"t_ms", e.at_ms}, {"at", utc(start_epoch_ms + e.at_ms)}, {"text", e.text}};
        if (!e.controllers.empty()) one["controllers"] = e.controllers;
        out.push_back(std::move(one));
    }
    return out;
}

void get_clock(const httplib::Request& req, httplib::Response& res) {
    lab::scenario_control* run = running(res);
    if (run == nullptr) return;
    int64_t span_ms = DEFAULT_SPAN_MS;
    if (req.has_param("span")) {
        const auto parsed = lab::parse_duration(req.get_param_value("span"));
        if (!parsed || *parsed == 0) return send_error(res, 400, "span is a time such as 10m or 8h");
        span_ms = *parsed;
    }
    int points = DEFAULT_POINTS;
    if (req.has_param("points")) {
        const std::string text = req.get_param_value("points");
        // One to three decimal digits only, so stoi can neither throw nor overflow. Anything else
        // becomes 0, which the range check then refuses; "0500" is refused for its length,
        // although its value is 500.
        points = text.size() <= 3 && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                     ? std::stoi(text)
                     : 0;
        if (points < 2 || points > 500) return send_error(res, 400, "points is 2 to 500");
    }
    const lab::scenario_view v = run->look(span_ms, points);
    // The scenario's start as an epoch time: now 1000000 ms with 400000 ms elapsed gives 600000.
    // The events' "at" is built from it.
    const int64_t start = v.epoch_ms - v.t_ms;
    json signals = json::object();
    for (const auto& [name, values] : v.signals) {
        json list = json::array();
        // JSON has no NaN, so a missing sample is sent as null.
        for (const double value : values) list.push_back(std::isnan(value) ? json(nullptr) : json(value));
        signals[name] = std::move(list);
    }
    json times = json::array();
    for (const int64_t t : v.times) times.push_back(t);
    send_json(res, 200,
              json{{"clock", v.is_virtual ? "virtual" : "real"},
                   {"now", utc(v.epoch_ms)},
                   {"t", span(v.t_ms)},
                   {"t_ms", v.t_ms},
                   {"scenario", v.path},
                   {"phase", v.phase.empty() ? json(nullptr) : json(v.phase)},
                   {"turn", v.turn},
                   {"listening", v.listening},
                   {"late_ms", v.late_ms},
                   {"events", events_json(v.events, start)},
                   {"times", std::move(times)},
                   {"signals", std::move(signals)}});
}

void post_clock(const httplib::Request& req, httplib::Response& res) {
    lab::scenario_control* run = running(res);
    if (run == nullptr) return;
    // This is checked before the body is parsed, so a real clock answers 409 whatever was sent.
    if (!run->clock().is_virtual())
        return send_error(res, 409, "the clock is real: start the lab with --clock virtual to move it");
    // Parsing without exceptions: malformed JSON yields a discarded value, which is no object and
    // so ends in the 400 below.
    const json body = json::parse(req.body, nullptr, false);
    const bool listed = body.is_object() && body.contains("events");
    // "events" is left out of the count, so the body holds exactly one of "advance" or "to"
    // besides it; {"advance":"8h","events":5} counts 1.
    const std::size_t members = body.is_object() ? body.size() - (listed ? 1 : 0) : 0;
    const bool advance = members == 1 && body.contains("advance") && body["advance"].is_string();
    const bool to = members == 1 && body.contains("to") && body["to"].is_string();
    if (!advance && !to)
        return send_error(res, 400, "the body is {\"advance\": \"8h\"} or {\"to\": \"2026-01-01T08:00:00Z\"}");
    lab::wind_report report;
    report.cap = DEFAULT_EVENTS_LISTED;
    if (listed) {
        const json& cap = body["events"];
        // Negative numbers, fractions and strings are all refused; 0 is accepted and lists none of
        // the events, which are only counted.
        if (!cap.is_number_unsigned() || cap.get<uint64_t>() > MOST_EVENTS_LISTED)
            return send_error(res, 400, "events is how many events to list, 0 to " + std::to_string(MOST_EVENTS_LISTED));
        report.cap = cap.get<std::size_t>();
    }
    const std::string text = body[advance ? "advance" : "to"].get<std::string>();
    // The clock stops at its limit: every time the scenario works out from
    // it then fits in 64 bits.
    const auto beyond = [run] {
        return "the clock goes no further than " + std::string(lab::CLOCK_LIMIT_TEXT) + " from its start (it is at " +
               span(run->clock().now_ms()) + ")";
    };
    // The second field tells advance whether ms is relative to now or a position since the start.
    lab::clock_wind wind{0, advance};
    bool too_long = false;
    if (advance) {
        const auto ms = lab::parse_duration(text, &too_long);
        if (too_long) return send_error(res, 400, "advance " + text + " is too large a span: " + beyond());
        if (!ms) return send_error(res, 400, "advance is a time such as 8h, 1h30m or 250ms, not \"" + text + "\"");
        wind.ms = *ms;
    } else if (const auto epoch = lab::parse_utc(text)) {
        // A UTC time earlier than the start gives a negative position; run->advance judges it.
        wind.ms = *epoch - run->clock().start_epoch_ms();
    } else if (const auto ms = lab::parse_duration(text, &too_long)) {
        wind.ms = *ms;
    } else if (!too_long) {
        return send_error(res, 400, "to is a UTC time (2026-01-01T08:00:00Z) or a time since the start (8h), not \"" + text + "\"");
    }
    // For "to", a span too large to parse or a position past CLOCK_LIMIT_MS is refused here. For
    // "advance", only run->advance can tell, answering too_far.
    if (!advance && (too_long || wind.ms > lab::CLOCK_LIMIT_MS))
        return send_error(res, 400, "to " + text + " is too far: " + beyond());
    switch (run->advance(wind, &report)) {
        case lab::wind_result::wound: break;
        case lab::wind_result::real_clock:
            return send_error(res, 409, "the clock is real: start the lab with --clock virtual to move it");
        case lab::wind_result::backwards:
            return send_error(res, 409, "the clock is at " + utc(run->clock().epoch_ms()) + " and never goes back");
        case lab::wind_result::too_far:
            return send_error(res, 400, "advance " + text + " is too large a span: " + beyond());
    }
    // No span and no points are asked for, since this answer uses only the time and the phase.
    const lab::scenario_view v = run->look(0, 0);
    send_json(res, 200,
              json{{"now", utc(v.epoch_ms)},
                   {"t", span(v.t_ms)},
                   {"t_ms", v.t_ms},
                   {"phase", v.phase.empty() ? json(nullptr) : json(v.phase)},
                   {"events", events_json(report.events, v.epoch_ms - v.t_ms)},
                   {"events_left_out", report.left_out}});
}

void put_scenario(const httplib::Request& req, httplib::Response& res) {
    lab::scenario_control* run = running(res);
    if (run == nullptr) return;
    std::string error;
    // On a refusal, file is null and error holds the reason, which is sent back as the 400's
    // message.
    std::unique_ptr<lab::scenario_file> file = lab::scenario_parse(req.body, "scenario", &error);
    if (!file) return send_error(res, 400, error);
    // Ownership passes to a shared_ptr to const, so the scenario can be shared once it is in
    // place.
    if (!run->replace(std::shared_ptr<const lab::scenario_file>(file.release()), &error))
        return send_error(res, 400, error);
    send_json(res, 200, json{{"scenario", "replaced"}, {"t", span(run->clock().now_ms())}});
}

}  // namespace

// Parameters after ';' and trailing spaces are dropped, and letters compare without regard to
// case: "Application/YAML; charset=utf-8" matches.
bool is_yaml(const char* content_type) {
    std::string_view type = content_type;
    type = type.substr(0, type.find(';'));
    while (type.ends_with(' ')) type.remove_suffix(1);
    for (const std::string_view yaml : {"application/yaml", "application/x-yaml", "text/yaml"}) {
        if (type.size() != yaml.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < type.size(); ++i)
            same = same && (type[i] | 0x20) == (yaml[i] | 0x20);
        if (same) return true;
    }
    return false;
}

// One function for the whole server: a later call replaces the one every handler uses.
void lab_http_add_scenario_routes(httplib::Server& http, lab::scenario_control* (*running)()) {
    find_running = running;
    http.Get("/api/clock", get_clock);
    http.Post("/api/clock", post_clock);
    http.Put("/api/scenario", put_scenario);
}
