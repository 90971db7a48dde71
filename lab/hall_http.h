// hall_http: the HTTP side of a hall (tcp9001-lab --controllers N --http).
//
// The page shows the hall at a glance (which controllers are connected,
// which failed their last exchange) and lets you pick one. The API:
//   GET /api/controllers[?from=I&count=N]   address, port, folder, connected,
//                                           exchanges so far, last exchange failed
//   GET /api/controllers/{id}               one of them ({id}: index or ADDR:PORT)
//   GET /api/controllers/{id}/settings      its two settings tables, decoded
//   PUT /api/controllers/{id}/settings/{file}/{record}/{colour}   {"value": N}
//   GET /api/controllers/{id}/measurements  what its measurement GETs answer
//   GET /api/controllers/{id}/journal       its exchanges among the latest kept
//   GET /api/controllers/{id}/events        server-sent events: each change of its
//                                           settings, by its clients or this side
//   GET, POST /api/faults, DELETE /api/faults/{id}   the fault rules, the
//                                           hall's: they act on every controller
//   GET /metrics                            the hall in the Prometheus text format
//   GET /api/health
//   GET, POST /api/clock, PUT /api/scenario  the scenario's clock and file, as a
//                                           lab of one has them (lab_http_scenario)
// Every request passes the lab's guard (lab_http_guard) first: the Host,
// the Origin of a write, the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class controller;
class hall_loop;
struct hall_member;

namespace lab {

struct hall_http_controller {
    const char* label;   // "ADDR:PORT"
    const char* folder;  // "ADDR_PORT"
    controller* c;
    hall_member* member;
    // The changes a scenario made at its machine (null: no scenario): its
    // event stream marks them "by": "machine".
    const std::atomic<uint32_t>* machine_writes = nullptr;
};

class scenario_control;

struct hall_http_config {
    std::string address;
    int port = 0;
    std::vector<std::string> hosts;
    std::string token;  // empty: none (read from --http-token-file)
    scenario_control* scenario = nullptr;  // the hall's scenario (null: none)
};

// Starts the HTTP side on threads of its own. Returns the port, or -1 after
// saying why on standard error. The host names and the token were checked
// before (host_name_problem, read_token_file).
int hall_http_start(const hall_http_config& config, std::vector<hall_http_controller> controllers,
                    const hall_loop* loop);

// Once the hall announces itself: "tcp9001-lab: http on ADDR:PORT" on
// standard error, then the page's URL with the token, or, bound beyond
// loopback without a token, a warning line.
void hall_http_announce();

}  // namespace lab
