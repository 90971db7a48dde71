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
// with an empty reply), `reply` the whole reply after it. A GET's name is as
// the lab matches it, the spaces after it taken off (an all-space name is
// ""); a PUT's is the body up to its first NUL, of any length, or null for
// a body without a NUL. Strings carry bytes: each character is one byte,
// printable ASCII as it is and every other byte written \u00XX, so any reply
// round-trips exactly; no line is longer than RECORDING_LINE_LIMIT. A
// recording made from a packet capture (ifcctl capture) also names the
// machine of each line, "controller":"ADDR:PORT"; a replayed recording
// names one machine at most.
//
// Each line is formatted whole in a fixed buffer and written with one
// write(2): a SIGINT or SIGTERM waits for it to end, and a line cut all the
// same (a full disk, SIGKILL in a long write) is ended with a line feed
// before the next line, or by the next run that appends to the file.
// Loading (at start-up) reads line by line and keeps, per recorded GET
// name, the list of its replies in order, in a hash table; replay_next()
// then hands them out without allocating. A line cut short is left out
// with a warning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tcp9001.h"

namespace lab {

// The longest line a recording holds: a reply (or a PUT's name and payload)
// of TCP9001_MAX_BODY bytes, each written as up to six characters, and the
// rest of the line. A longer line is refused when loading.
inline constexpr std::size_t RECORDING_LINE_LIMIT = 1'600'000;
static_assert(RECORDING_LINE_LIMIT >= 6 * static_cast<std::size_t>(TCP9001_MAX_BODY) + 256);

struct recorded_exchange {
    std::string_view command;  // GET or PUT
    std::optional<std::string_view> name;  // null: a PUT body without a NUL
    std::optional<std::string_view> payload;
    std::optional<std::string_view> header;
    std::string_view reply;
};

// Opens the recording at `path` to be appended to, creating it: a regular
// file, never waited for (a FIFO, a device or a directory is refused).
// Returns the descriptor, or -1 with one line in *error.
int recording_file_open(const std::string& path, std::string* error);

// Appends recorded exchanges to descriptor `fd` from now on; a file that
// ends in a cut line (when `fd` can be read) first gets its line feed.
void recording_open(int fd);
// Writes `exchange` as one line, when a recording is open.
void recording_add(const recorded_exchange& exchange);

// Loads the recording at `path` (a regular file) for replay; with `loop` the
// replies of a name cycle, else the last one repeats. Returns false with one
// line in *error ("PATH:LINE: reason") when the recording is not valid.
// Lines cut short (their JSON ends with the line) are left out, with a
// warning in *warning.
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
