// capture: a packet capture (pcap or pcapng, read with libpcap) turned into
// the lab's recording, JSON Lines of what each controller answered.
//
// Each TCP connection to the controller's port is put together per
// direction from its segments by their sequence numbers: retransmissions
// count once, segments out of order take their place, and bytes the capture
// lacks are a gap. The two directions are then read in step, exchange by
// exchange, as the protocol frames them. An exchange that touches a gap,
// or that the machine did not finish, is left out with a warning, never
// guessed; decoding goes on where the framing is still known, or from the
// client's next header (as it does for a capture begun within a connection).
#pragma once

#include <string>
#include <vector>

namespace ifcctl {

struct capture_request {
    std::string path;
    int port = 9001;         // the controllers' TCP port
    std::string controller;  // "ADDR:PORT": that controller's exchanges only; "" all
};

struct capture_result {
    std::string error;                  // one line when the file cannot be used; "" else
    std::vector<std::string> lines;     // the recording, in capture order, one JSON object each
    std::vector<std::string> warnings;  // one line per exchange left out, and why
    int connections = 0;                // to the port, seen in the capture
};

capture_result read_capture(const capture_request& request);

// A byte string as the recording writes it: printable ASCII as it is, every
// other byte \u00XX, quotes and backslashes escaped.
std::string recording_string(const std::string& bytes);

}  // namespace ifcctl
