// lab_recording: a recording of what a controller answered through the
// proxy (--record FILE), and its replay (--replay FILE).
//
// A recording is JSON Lines, one object per exchange the controller
// answered, with exactly these fields:
//
//   {"command":"GET","name":"IFC_get_stat","payload":null,"header":"LEN0000000025","reply":"color:1 mode:0 totw_sw:0 "}
//   {"command":"PUT","name":"IFC_set_to_tw_1","payload":"to:100 tw:250","header":null,"reply":"FIN"}
//
// `header` is a GET's length header ("LEN-000000001" for an unknown name,
// with an empty reply), `reply` the whole reply after it. Strings carry
// bytes: each character is one byte, printable ASCII as it is and every
// other byte written \u00XX, so any reply round-trips exactly.
//
// Writing goes through a fixed buffer and write(2), as the journal does.
// Loading (at start-up) builds, per recorded GET name, the list of its
// replies in order; replay_next() then hands them out without allocating.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lab {

struct recorded_exchange {
    std::string_view command;  // GET or PUT
    std::string_view name;
    std::optional<std::string_view> payload;
    std::optional<std::string_view> header;
    std::string_view reply;
};

// Appends recorded exchanges to descriptor `fd` from now on.
void recording_open(int fd);
// Writes `exchange` as one line, when a recording is open.
void recording_add(const recorded_exchange& exchange);

// Loads the recording at `path` for replay; with `loop` the replies of a
// name cycle, else the last one repeats. Returns false with one line in
// *error ("PATH:LINE: reason") when the recording is not valid. A last line
// cut short (no line feed, not JSON) is left out, with a warning in
// *warning.
bool replay_load(const std::string& path, bool loop, std::string* error, std::string* warning);

// The answer of a recorded GET.
struct replay_answer {
    bool unknown = false;  // recorded as "LEN-000000001"
    std::string_view reply;
};

// The next recorded answer to a GET of `name`, or null when `name` was
// never recorded (or no recording is loaded).
const replay_answer* replay_next(std::string_view name);

}  // namespace lab
