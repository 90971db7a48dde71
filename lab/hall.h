// hall: tcp9001-lab --controllers N, many controllers in one process.
//
// Where each controller listens (the next IPv4 address each on one port, or
// one address on a range of ports), its folder under the settings directory
// (named by its address and port), its seed (the lab's seed plus its
// index), the open-file limit the hall needs, and the start of the event
// loop (hall_loop) that serves them all.
#pragma once

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

struct scenario_file;

// Where the controllers of a hall listen: `count` addresses from `first`
// (host byte order) on one port, or `count` ports from `port` on one
// address.
struct hall_places {
    uint32_t first_address = 0;
    int port = 0;
    bool port_range = false;
    long count = 0;
    uint32_t address(long index) const {
        return port_range ? first_address : first_address + static_cast<uint32_t>(index);
    }
    int port_of(long index) const { return port_range ? port + static_cast<int>(index) : port; }
};

// Reads --listen for a hall of `count`: ADDR:PORT (the next address for each
// controller) or ADDR:FIRST-LAST (one address, a port each). A count that
// does not fit is refused with a reason: addresses past 255.255.255.255 or
// out of 127.0.0.0/8 when the first is in it, more controllers than ports,
// the wildcard address for more than one, port 0 in a range.
std::optional<hall_places> hall_places_for(std::string_view listen, long count, std::string* problem);

// The open files a hall of `count` needs: a listener and a connection each,
// a few for the rest of the lab, and with an HTTP side its connections (its
// 192 slots and 8 for the health probe).
long hall_files_needed(long count, bool http);

// Raises the soft limit of open files to `needed` when it is lower and the
// hard limit allows. False with one line saying the limit, the number
// needed and how to raise it, when it cannot.
// `http`: the number counts an HTTP side's connections too (said so).
bool hall_raise_file_limit(long needed, bool http, std::string* problem);

// The folder of a controller under the settings directory: "ADDR_PORT".
void hall_folder_name(uint32_t address, int port, char (&out)[24]);

struct hall_config {
    std::string listen;  // as given to --listen
    long count = 0;
    bool seeded = false;
    uint64_t seed = 0;
    bool quiet = false;
    bool journal = false;  // lab::journal_open was called
    bool steered = false;  // fault rules or a recording to answer from
    int threads = 0;       // 0: one per core
    // The HTTP side (empty address: none).
    std::string http_address;
    int http_port = 0;
    std::vector<std::string> http_hosts;
    std::string http_token;  // empty: none (read from --http-token-file)
    // One scenario for every controller (null: none): its signals, each
    // controller's spread by its place, and its events (hall_scenario).
    std::shared_ptr<const scenario_file> scenario;
    // The scenario's clock is virtual from this wall time (-1: real).
    int64_t virtual_clock_start_ms = -1;
    // Written once the hall and its HTTP side listen (lab_ready; empty: none).
    std::string ready_file;
};

// Runs a hall in the working directory (the settings directory): sets every
// controller up, listens, announces, and serves for ever. Ends the process
// with status 1 and a line on standard error when it cannot start.
[[noreturn]] void hall_run(const hall_config& config);

}  // namespace lab
