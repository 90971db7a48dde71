// ifcctl: the command-line client of the settings server, as a library.
//
// The executable (ifcctl.cpp) is a thin main() over run(); the tests call
// the same functions. The pieces: the command-line front end (cli.cpp), the
// command descriptions behind `ifcctl list` (command_docs.cpp), the terminal
// views of `histo` and `watch` (views.cpp) and the JSON of `list`
// (json_out.cpp). The settings-file decoder and reply parsing are the decode
// library's (decode/), which the lab reads too.
// This is a tool, not the server: it may use std::string and the heap.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib_data2.h"
#include "reply_text.h"
#include "settings_table.h"

namespace ifcctl {

// ---- Exit codes ---------------------------------------------------------------

// The documented exit codes of the tool (see --help and docs/protocol.md).
enum exit_code : int {
    EXIT_OK = 0,
    EXIT_USAGE = 1,            // bad arguments, unknown subcommand, payload too big
    EXIT_CONNECT = 2,          // cannot connect to the server
    EXIT_UNKNOWN_COMMAND = 3,  // the server answered the -1 length header
    EXIT_CLOSED = 4,           // the server closed the connection
    EXIT_TIMEOUT = 5,          // a wait for the server ran out
    EXIT_MALFORMED = 6,        // the server sent bytes outside the protocol
    EXIT_BAD_FILE = 7,         // `file`: unreadable, short, long or damaged image
};

// ---- Front end ------------------------------------------------------------------

// Where the tool reads and writes; `colour` switches ANSI colours on.
struct streams {
    FILE* in;
    FILE* out;
    FILE* err;
    bool colour;
};

// Runs one command line (argv[0] is the program name) and returns its exit
// code. Everything goes through `io`; nothing touches the process's streams.
int run(int argc, char** argv, const streams& io);

// The lines of `ifcctl --version`: "ifcctl 1.0.0 (commit 0123456789ab)\n", the
// commit left out when the build did not know it, then the licence's line.
std::string version_line();

// ---- Settings files and replies ---------------------------------------------------
//
// The decoders are a library of their own below the tool (decode/), which
// the lab's HTTP side reads too; the tool knows them by these names.

using decode::RECORD_SIZE;
using decode::table_kind;
using decode::interface_table;
using decode::valve_table;
using decode::decoded_record;
using decode::settings_report;
using decode::not_a_settings_table;
using decode::decode_settings;
using decode::settings_text;
using decode::settings_json;

using decode::reply_item;
using decode::split_reply;
using decode::reply_json;
using decode::is_decimal_number;
using decode::json_string;

using decode::HISTOGRAM_BINS;
using decode::HISTOGRAM_SUMMARY_LABELS;
using decode::histogram;
using decode::parse_histogram;
using decode::histogram_json;

// ---- Command descriptions -----------------------------------------------------------

// Description of one command, or of a per-colour family whose key ends in
// "_#" and stands for the names ending in _1 to _6.
struct command_doc {
    std::string_view key;
    std::string_view form;     // reply form (GET) or payload form (PUT)
    std::string_view example;  // a reply with the defaults, or a payload
    std::string_view about;
    // Families whose example differs by colour: the example of colours 1 to 6
    // (an empty one falls back to `example`).
    std::string_view colour_examples[6] = {};
};

// The description of a GET or PUT command name; nullptr when none fits.
const command_doc* find_command_doc(std::string_view name);
// A family's text for one command name: '#' becomes its colour digit.
std::string for_colour(std::string_view text, std::string_view name);
// The example of one command name: the colour's own for a family.
std::string command_example(const command_doc& doc, std::string_view name);
// Every description, for the check that none is stale.
std::vector<const command_doc*> all_command_docs();
// The server's command names, GET names without their padding, table order.
std::vector<std::string> server_get_names();
std::vector<std::string> server_put_names();
bool is_get_command(std::string_view name);
bool is_put_command(std::string_view name);
// The text and JSON forms of `ifcctl list`.
std::string list_text();
std::string list_json();

// ---- Histogram view --------------------------------------------------------------------

struct chart_options {
    bool vertical = false;
    int size = 50;        // bar length (horizontal) or height (vertical)
    bool colour = false;  // ANSI colour of the histogram's colour index
    bool ascii = false;   // '#' instead of the block character
};
std::string histogram_chart(const histogram& h, const char* side_name,
                            const chart_options& options);

// ---- Watch view --------------------------------------------------------------------------

// One poll of `watch`: the items of `current`, one per line, those that
// differ from `previous` (same key or same position) marked with '*'.
// `previous` null: the first poll, nothing is marked.
std::string watch_frame(const std::vector<reply_item>& current,
                        const std::vector<reply_item>* previous, bool colour);

}  // namespace ifcctl
