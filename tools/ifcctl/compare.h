// compare: a recorded machine's replies set against the simulation's (or
// against another recording), by shape: keys, items, separators, value
// ranges and framing. Values that are only other measurements of the same
// thing are no difference.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ifcctl {

// One side's answer to a GET: its length header and reply bytes.
struct get_answer {
    std::string header;  // "LEN0000000025", "LEN-000000001"
    std::string reply;
};

// A recording's GETs, the first answer of each name, in the order of the
// recording. Returns "" or one line saying what is wrong ("PATH:LINE: ...").
std::string load_recorded_gets(const std::string& path,
                               std::vector<std::pair<std::string, get_answer>>& gets);

// Where `recorded` differs in shape from `simulated`, one phrase each,
// the second side called `second` ("simulated", or "other" for a second
// recording, whose values are then checked too).
std::vector<std::string> shape_differences(const std::string& name, const get_answer& recorded,
                                           const get_answer& simulated, const char* second = "simulated");

}  // namespace ifcctl
