// lab_http_scenario: the HTTP side of a scenario (tcp9001-lab --scenario).
//
//   GET  /api/clock     the clock, the phase, the latest events and the
//                       signals' recent values (?span=10m&points=60)
//   POST /api/clock     {"advance": "8h"} or {"to": "2026-01-01T08:00:00Z"}
//                       ("to" also takes a time since the start, "8h"):
//                       answers once every event due up to then happened,
//                       with those events in order
//   PUT  /api/scenario  a scenario file as the body (Content-Type
//                       application/yaml): checked as at start; a refused
//                       one leaves the running one in place
// The routes find the scenario with the function they are given (a lab's
// is its controller's measurement source, a hall's its runner); without
// one they answer 409. In a hall each event lists the controllers it
// happened to ("controllers": "all", "0,2-4").
#pragma once

namespace httplib {
class Server;
}
namespace lab {
class scenario_control;
}

// Adds the routes above to `http`; `running` finds the scenario (null:
// none). The lab's guard runs before them.
void lab_http_add_scenario_routes(httplib::Server& http, lab::scenario_control* (*running)());

// True for a Content-Type of application/yaml (or application/x-yaml,
// text/yaml), parameters allowed: the body of PUT /api/scenario.
bool is_yaml(const char* content_type);
