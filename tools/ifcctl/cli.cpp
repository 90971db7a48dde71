// ifcctl cli: the command line of the tool and its subcommands.
//
// Parses the arguments (getopt_long), runs one subcommand over the protocol
// client module (client/ifc_client.h) or offline, and maps every failure to
// a documented exit code with a message a person can act on. Called by
// main() in ifcctl.cpp and, in-process, by the tests.
#include <getopt.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "compare.h"
#include "ifc_client.h"
#include "ifc_net.h"
#include "ifcctl.h"
#include "text_table.h"
#include "vfp_ifc.h"

namespace ifcctl {

using decode::strprintf;
using decode::text_table;

namespace {

// ---- Help texts ------------------------------------------------------------------

constexpr const char* TOOL_HELP =
    "usage: ifcctl [--host H] [--port P] [--timeout S] COMMAND [ARGS] [OPTIONS]\n"
    "\n"
    "Talks to the settings server (TCP, one client at a time) and decodes its\n"
    "settings files.\n"
    "\n"
    "commands:\n"
    "  get NAME [--json]         read a data item and print the reply\n"
    "  put NAME PAYLOAD|-        change something (- reads the payload from stdin)\n"
    "  ping [--wait S]           check that the server serves a connection\n"
    "  list [--json]             every command the server knows, with examples\n"
    "  histo left|right          draw a histogram as a bar chart\n"
    "  watch NAME                poll a GET and show what changed\n"
    "  file PATH [--json]        decode ifc_set.set or valve_fp.set offline\n"
    "  capture FILE.pcap         a packet capture as a recording (JSON Lines)\n"
    "  compare RECORDING [OTHER] a recorded machine against the simulation\n"
    "  help [COMMAND]            this text, or the help of one command\n"
    "\n"
    "connection options (get, put, ping, histo, watch):\n"
    "  --host H        server name or address (default 127.0.0.1)\n"
    "  --port P        TCP port (default 9001)\n"
    "  --timeout S     seconds to wait for connecting and for each answer\n"
    "                  (default 5; decimals allowed, e.g. 0.5)\n"
    "\n"
    "  --color WHEN    histo, watch: auto (default: when standard output is a\n"
    "                  terminal), always or never\n"
    "\n"
    "Options may stand before or after the command; put -- before a payload\n"
    "that begins with '-'. `ifcctl COMMAND --help` explains one command;\n"
    "`ifcctl --version` prints the version (and the commit it was built from).\n"
    "\n"
    "exit codes:\n"
    "  0  success\n"
    "  1  usage error: bad arguments, a name the tool will not send, or a body\n"
    "     above the server's 256000-byte limit\n"
    "  2  cannot connect (the address and the system's reason are printed)\n"
    "  3  unknown command: the server answered the -1 length header\n"
    "     (LEN-000000001) and closed the connection\n"
    "  4  the server closed the connection during an exchange\n"
    "  5  time-out: no answer within --timeout\n"
    "  6  malformed reply: bytes outside the protocol, or a reply of another shape\n"
    "  7  file: the settings file is unreadable, short, long or damaged, or no\n"
    "     settings file at all; capture: not a capture, a damaged one, or one\n"
    "     without an exchange of the protocol\n";

// Each help text is printed whole by run() for `COMMAND --help` and `help COMMAND`, and to
// standard error when a command gets the wrong number of operands, so its usage line should match
// the subcommand's row in subcommands().
constexpr const char* GET_HELP =
    "usage: ifcctl get NAME [--json] [--host H] [--port P] [--timeout S]\n"
    "\n"
    "Sends GET NAME (the tool pads the name with spaces to 20 bytes) and prints\n"
    "the reply text as the server sent it, followed by a line feed.\n"
    "\n"
    "  --json   print the reply as JSON instead: replies of key:value items\n"
    "           become an object (keys in reply order, numbers as numbers),\n"
    "           replies of plain values an array (4.65 stays a number, words\n"
    "           such as tw become strings); an empty reply is []\n"
    "\n"
    "`ifcctl list` shows every GET name. An unknown name exits with 3.\n"
    "example: ifcctl get IFC_get_stat --json   ->  {\"color\":1,\"mode\":0,\"totw_sw\":0}\n";

// The "-" form is handled in cmd_put, which swaps the operand for all of standard input before the
// body size is checked.
constexpr const char* PUT_HELP =
    "usage: ifcctl put NAME PAYLOAD [--force] [--host H] [--port P] [--timeout S]\n"
    "       ifcctl put NAME - < FILE\n"
    "\n"
    "Sends PUT with the body NAME, a NUL byte and PAYLOAD, in the chunks the\n"
    "server asks for. PAYLOAD - reads standard input whole, byte for byte, so\n"
    "payloads with spaces, line feeds or NUL bytes can be sent.\n"
    "\n"
    "The server never reports whether a change was applied: \"FIN\" only means\n"
    "the body arrived. Read the value back with `ifcctl get` to check it.\n"
    "\n"
    "  --force  send NAME even when it is not a PUT command of the server\n"
    "           (the server then ignores the body); without it, exit 1\n"
    "\n"
    "On success one line on standard output tells how many bytes went.\n"
    "example: ifcctl put IFC_set_to_tw_1 'to:100 tw:250'\n";

// The exit 5 described here comes from cmd_ping, when recv_until_closed times out waiting for the
// server to close.
constexpr const char* PING_HELP =
    "usage: ifcctl ping [--wait S] [--host H] [--port P] [--timeout S]\n"
    "\n"
    "Connects, sends PING (which the server never answers), then DISCONNECT,\n"
    "and waits for the server to close the connection. That close proves the\n"
    "server is serving this connection, not merely holding it in its backlog\n"
    "while another client is served (then the wait runs out: exit 5).\n"
    "\n"
    "  --wait S    try again (every 0.1 s) until the server answers or S seconds\n"
    "              have passed; then the last try's reason and exit code. For a\n"
    "              script that has just started a server:\n"
    "                ifcctl ping --wait 10 && ifcctl get IFC_get_select_item\n";

constexpr const char* LIST_HELP =
    "usage: ifcctl list [--json]\n"
    "\n"
    "Prints every GET and PUT command of the server, in the server's own\n"
    "table order, with its reply or payload form and an example. The names\n"
    "come from the server's command tables, so the list always matches the\n"
    "server the tool was built with. Needs no server.\n";

constexpr const char* HISTO_HELP =
    "usage: ifcctl histo left|right [--vertical] [--size N] [--ascii] [--json]\n"
    "                   [--color WHEN] [--host H] [--port P] [--timeout S]\n"
    "\n"
    "Reads the histogram selection (IFC_get_hst_select) and the 46 bins of\n"
    "one side (IFC_get_hist_cntdatL or IFC_get_hist_cntdatR) and draws them:\n"
    "one bar per bin, scaled so that the peak fills --size cells, in the\n"
    "terminal colour of the selected colour index (1 red, 2 green, 3 yellow,\n"
    "4 blue, 5 magenta, 6 cyan), with the item key and the five summary\n"
    "values as the server sent them, labelled by the fields of the server's\n"
    "histogram record: word2, word1, value (two decimals), word4, word3.\n"
    "\n"
    "  --vertical  columns instead of rows (one column per bin)\n"
    "  --size N    longest bar: cells across (default 50) or rows high\n"
    "              (default 15 with --vertical)\n"
    "  --ascii     draw with '#' instead of the block character\n"
    "  --json      {\"side\",\"colour\",\"item\",\"summary\":{\"word2\",...},\"bins\"}\n"
    "              instead of a chart\n";

constexpr const char* WATCH_HELP =
    "usage: ifcctl watch NAME [--interval S] [--count N] [--color WHEN]\n"
    "                   [--host H] [--port P] [--timeout S]\n"
    "\n"
    "Polls GET NAME every --interval seconds (default 1) and shows the reply\n"
    "one item per line. Items whose value changed since the previous poll are\n"
    "marked with '*' and show the old value; on a terminal the screen is\n"
    "redrawn and changed lines are bold. Stops after --count polls (default:\n"
    "until interrupted) or at the first failure, with its exit code.\n"
    "\n"
    "Each poll is its own connection (connect, GET, DISCONNECT), so other\n"
    "clients are served between polls.\n";

constexpr const char* FILE_HELP =
    "usage: ifcctl file PATH [--json] [--table ifc|valve]\n"
    "\n"
    "Decodes a settings file without a server: \"ifc_set.set\" (10 records,\n"
    "800 bytes) or \"valve_fp.set\" (112 records, 8960 bytes). The table is\n"
    "told by the file's name, else by its size; --table decides instead.\n"
    "\n"
    "Each record: index, name, type, the six values of colours 1 to 6, min,\n"
    "max and group, up to the end record (the first of type 0). Marks:\n"
    "  *   value outside [min, max] (the server stores it all the same); the\n"
    "      histogram item numbers in STAT_2 columns 1 and 3 outside 0 to 11\n"
    "  !   type the server refuses (not 1 to 5): reads and writes fail\n"
    "Problems are stated in plain words: a short file (the server would replace\n"
    "it with its defaults), a long one (the rest is ignored), a missing end\n"
    "record, a name without its NUL. A file of another name that does not begin\n"
    "with a record (a text file, say) is refused in one line. Exit 7 when there\n"
    "is any problem or the file cannot be read or is refused, else 0.\n";

// --port is the only connection option capture accepts; subcommands() gives it no --host or
// --timeout, since no server is contacted.
constexpr const char* CAPTURE_HELP =
    "usage: ifcctl capture FILE [--port P] [--controller ADDR:PORT]\n"
    "\n"
    "Reads a packet capture (pcap or pcapng, as tcpdump -w or Wireshark write\n"
    "it) and prints what each controller answered as a recording: JSON Lines\n"
    "in the form of tcp9001-lab --record, each line naming its\n"
    "\"controller\":\"ADDR:PORT\". tcp9001-lab --replay answers from it.\n"
    "\n"
    "Each TCP connection is put together from its segments: retransmissions\n"
    "count once, segments out of order take their place. An exchange whose\n"
    "bytes the capture lacks, or that the machine did not finish, is left out\n"
    "with a warning on standard error, never guessed. A capture that begins\n"
    "within a connection is read from the client's first header on.\n"
    "\n"
    "  --port P                the controllers' TCP port (default 9001)\n"
    "  --controller ADDR:PORT  that controller's exchanges only (a lab replays\n"
    "                          one controller's)\n"
    "\n"
    "Exit 7, with one line, for a file that is no capture, a damaged or cut\n"
    "one, or one without an exchange of the protocol.\n"
    "example: sudo tcpdump -i eth0 -w plant.pcap tcp port 9001   (then)\n"
    "         ifcctl capture plant.pcap > plant.jsonl\n";

// The exit codes listed here map to cmd_compare's returns: EXIT_USAGE for a shape difference,
// EXIT_BAD_FILE for an unreadable recording, EXIT_CONNECT when no lab can be found or started.
constexpr const char* COMPARE_HELP =
    "usage: ifcctl compare RECORDING [OTHER] [--seed N] [--lab PATH] [--json]\n"
    "       ifcctl compare RECORDING --host H [--port P] [--json]\n"
    "\n"
    "Sends each GET name of RECORDING (a recording of tcp9001-lab --record or\n"
    "ifcctl capture; the first reply of each name) to the simulation and sets\n"
    "the recorded machine's reply against the simulation's by shape:\n"
    "  - keys missing, extra or in another order; the number of items; the\n"
    "    separators and the trailing space; key:value items or plain values;\n"
    "  - a value outside its settings record's bounds (to, tw, the valve\n"
    "    times), or outside what the simulation draws (angles 0 to 359,\n"
    "    colours 1 to 6, switches 0 or 1), or not a whole number;\n"
    "  - framing: the length header, LEN-000000001 where one side knows the name.\n"
    "Values that are only other measurements are no difference.\n"
    "\n"
    "The simulation is a tcp9001-lab that compare starts in a temporary folder\n"
    "on a free port, with --seed N (default 1), found beside ifcctl or on the\n"
    "PATH (--lab names it); --host/--port ask a running server instead. OTHER:\n"
    "a second recording in place of the simulation (the same machine before\n"
    "and after a firmware change).\n"
    "\n"
    "  --json   {\"compared\",\"differing\",\"commands\":[{\"name\",\"recorded\",\n"
    "           \"simulated\",\"differences\"}]} instead of the table\n"
    "\n"
    "Exit 0 when every shape agrees, 1 when one differs; 7 for a recording that\n"
    "cannot be read; 2 to 6 as for get when the simulation cannot be asked.\n";

// Shown for `help --help` and when help gets more than one operand.
constexpr const char* HELP_HELP = "usage: ifcctl help [COMMAND]\n";

// ---- Options ---------------------------------------------------------------------

enum option_id : int {
    // The short option string "h" makes getopt_long return 'h' for -h, so -h and --help share this
    // id.
    OPT_HELP = 'h',
    // Long-only ids start at 256, above any single-byte value getopt_long can return, so they
    // never collide with 'h', '?' or ':'.
    OPT_HOST = 256,
    OPT_PORT,
    OPT_TIMEOUT,
    OPT_JSON,
    OPT_INTERVAL,
    OPT_COUNT,
    OPT_VERTICAL,
    OPT_SIZE,
    OPT_ASCII,
    OPT_COLOR,
    OPT_TABLE,
    OPT_FORCE,
    OPT_VERSION,
    OPT_WAIT,
    OPT_CONTROLLER,
    OPT_SEED,
    OPT_LAB,
};

// The table getopt_long reads, closed by the all-null entry it requires. "color" and "colour"
// share OPT_COLOR; option_name returns the first name with a given id, so messages say --color.
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"host", required_argument, nullptr, OPT_HOST},
    {"port", required_argument, nullptr, OPT_PORT},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"json", no_argument, nullptr, OPT_JSON},
    {"interval", required_argument, nullptr, OPT_INTERVAL},
    {"count", required_argument, nullptr, OPT_COUNT},
    {"vertical", no_argument, nullptr, OPT_VERTICAL},
    {"size", required_argument, nullptr, OPT_SIZE},
    {"ascii", no_argument, nullptr, OPT_ASCII},
    {"color", required_argument, nullptr, OPT_COLOR},
    {"colour", required_argument, nullptr, OPT_COLOR},
    {"table", required_argument, nullptr, OPT_TABLE},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"wait", required_argument, nullptr, OPT_WAIT},
    {"controller", required_argument, nullptr, OPT_CONTROLLER},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"lab", required_argument, nullptr, OPT_LAB},
    {nullptr, 0, nullptr, 0},
};

// Filled by parse_options; a member keeps its default when its option is absent, and the checks in
// run() decide which options a subcommand may have used.
struct options {
    std::string host = "127.0.0.1";
    int port = ifc::DEFAULT_PORT;
    double timeout = 5.0;
    bool help = false;
    bool version = false;
    bool json = false;
    double interval = 1.0;
    long count = 0;   // 0: until interrupted
    bool vertical = false;
    int size = 0;     // 0: the view's default
    bool ascii = false;
    std::string colour = "auto";
    // Null when --table was not given; passed unchanged to not_a_settings_table and
    // decode_settings.
    const table_kind* table = nullptr;
    bool force = false;
    double wait = 0;  // ping: seconds to keep trying (0: one try)
    std::string controller;  // capture: ADDR:PORT
    long seed = 1;           // compare: the lab's --seed
    std::string lab;         // compare: the lab's executable
    // One entry per occurrence, repeats included, so `--json --json` counts twice; run() uses the
    // count to insist that --version stands alone.
    std::vector<int> given;         // option ids, for the per-command check
    // args[0] is the command name; operands follow in the order they appeared.
    std::vector<std::string> args;  // command and its operands
};

// One row of the dispatch table: run() looks the command up here, checks the given options against
// allowed and the operand count against the two bounds, then dispatches by name.
struct subcommand {
    const char* name;
    const char* help;
    // --help is never checked against this list, because run() answers it before the per-command
    // check.
    std::vector<int> allowed;   // options besides --help
    int min_args;               // operands after the command name
    int max_args;
};

// The vectors are function-local statics, built once on the first call and shared afterwards, so
// find_subcommand can hand out pointers into them.
const std::vector<subcommand>& subcommands() {
    static const std::vector<int> net{OPT_HOST, OPT_PORT, OPT_TIMEOUT};
    // Appends the connection options to a subcommand's own ones; list, file and capture are built
    // without it because they need no server.
    auto with = [](std::vector<int> extra) {
        extra.insert(extra.end(), net.begin(), net.end());
        return extra;
    };
    // Names are unique, so the order only affects how soon find_subcommand's linear search stops.
    static const std::vector<subcommand> table{
        {"get", GET_HELP, with({OPT_JSON}), 1, 1},
        {"put", PUT_HELP, with({OPT_FORCE}), 2, 2},
        {"ping", PING_HELP, with({OPT_WAIT}), 0, 0},
        {"list", LIST_HELP, {OPT_JSON}, 0, 0},
        {"histo", HISTO_HELP,
         with({OPT_VERTICAL, OPT_SIZE, OPT_ASCII, OPT_JSON, OPT_COLOR}), 1, 1},
        {"watch", WATCH_HELP, with({OPT_INTERVAL, OPT_COUNT, OPT_COLOR}), 1, 1},
        {"file", FILE_HELP, {OPT_JSON, OPT_TABLE}, 1, 1},
        {"capture", CAPTURE_HELP, {OPT_PORT, OPT_CONTROLLER}, 1, 1},
        {"compare", COMPARE_HELP, with({OPT_JSON, OPT_SEED, OPT_LAB}), 1, 2},
        {"help", HELP_HELP, {}, 0, 1},
    };
    return table;
}

// Exact, case-sensitive match on the whole word; no prefixes or abbreviations are accepted.
const subcommand* find_subcommand(std::string_view name) {
    for (const auto& sub : subcommands()) {
        if (name == sub.name) return &sub;
    }
    return nullptr;
}

// Writes the bytes as they are, embedded NULs included, and adds no line feed; callers add their
// own.
void write(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

// Returns EXIT_USAGE so that every caller can `return usage_error(...)` in one step.
int usage_error(const streams& io, const std::string& message) {
    write(io.err, "ifcctl: " + message + "\n(see ifcctl --help)\n");
    return EXIT_USAGE;
}

// The whole text must be a number: "0.5" gives 0.5 and true, while "5s", "", "1e999" (ERANGE) and
// "inf" or "nan" (not finite) give false. value is written even on failure, but every caller then
// returns a usage error.
bool parse_double(const char* text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(value);
}

// Base 10 only, so "0x10" stops at the x and fails; a trailing character or an overflow (ERANGE)
// also gives false.
bool parse_long(const char* text, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Returns EXIT_OK, or the usage error already reported.
int parse_options(int argc, char** argv, const streams& io, options& opts) {
    // getopt_long by default moves operands behind the options in the array it is given, which is
    // what lets options stand after the command; working on a null-terminated copy leaves the
    // caller's argv in its order.
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    optind = 0;   // full re-initialisation: run() may be called many times
    opterr = 0;   // messages go to io.err, not to the process's stderr
    for (;;) {
        // Neither '+' nor ':' leads the short option string, so operands are permuted and an
        // option missing its value comes back as '?'; ':' is checked as well.
        const int id = getopt_long(argc, args.data(), "h", LONG_OPTIONS, nullptr);
        if (id == -1) break;
        const char* arg = optarg;
        if (id == '?' || id == ':') {
            // optind has moved past the word that failed, so the word before it names the culprit;
            // "?" covers an optind outside the array.
            const char* word = (optind > 0 && optind <= argc) ? args[optind - 1] : "?";
            return usage_error(io, std::string("unknown option or missing value: ") + word);
        }
        // Recorded before the value is checked; a bad value returns at once anyway, so only
        // accepted options reach run()'s checks.
        opts.given.push_back(id);
        // Scratch for integer options whose range is checked as a long before narrowing to int.
        long number = 0;
        switch (id) {
            case OPT_HELP: opts.help = true; break;
            case OPT_VERSION: opts.version = true; break;
            case OPT_HOST: opts.host = arg; break;
            case OPT_PORT:
                // Checked as a long first, so "70000" is refused instead of wrapping when narrowed
                // to int.
                if (!parse_long(arg, number) || number < 1 || number > 65535) {
                    return usage_error(io, std::string("--port needs 1 to 65535, not ") + arg);
                }
                opts.port = static_cast<int>(number);
                break;
            case OPT_TIMEOUT:
                // Bounded to above 0 and at most one day; that upper bound keeps
                // target::timeout_ms() well inside an int (86400 s is 86,400,000 ms).
                if (!parse_double(arg, opts.timeout) || opts.timeout <= 0 ||
                    opts.timeout > 86400) {
                    return usage_error(io, std::string("--timeout needs seconds above 0, not ") +
                                               arg);
                }
                break;
            case OPT_JSON: opts.json = true; break;
            case OPT_INTERVAL:
                // Unlike --timeout, 0 is accepted here: polls then follow each other with no
                // pause.
                if (!parse_double(arg, opts.interval) || opts.interval < 0 ||
                    opts.interval > 86400) {
                    return usage_error(io, std::string("--interval needs seconds, not ") + arg);
                }
                break;
            case OPT_COUNT:
                // At least 1; the member's 0, meaning "until interrupted", can only be had by
                // leaving --count out.
                if (!parse_long(arg, opts.count) || opts.count < 1) {
                    return usage_error(io, std::string("--count needs a number above 0, not ") +
                                               arg);
                }
                break;
            case OPT_VERTICAL: opts.vertical = true; break;
            case OPT_SIZE:
                if (!parse_long(arg, number) || number < 1 || number > 1000) {
                    return usage_error(io, std::string("--size needs 1 to 1000, not ") + arg);
                }
                opts.size = static_cast<int>(number);
                break;
            case OPT_ASCII: opts.ascii = true; break;
            case OPT_COLOR:
                // Assigned before the check, which is harmless because a bad word returns a usage
                // error straight away.
                opts.colour = arg;
                if (opts.colour != "auto" && opts.colour != "always" && opts.colour != "never") {
                    return usage_error(io, std::string("--color needs auto, always or never, "
                                                       "not ") + arg);
                }
                break;
            case OPT_TABLE:
                // Accepts either the short word or the settings file's own name, so `--table
                // valve_fp.set` works too.
                if (std::strcmp(arg, "ifc") == 0 || std::strcmp(arg, IFC_SET_FILE) == 0) {
                    opts.table = &interface_table();
                } else if (std::strcmp(arg, "valve") == 0 ||
                           std::strcmp(arg, VFP_SET_FILE) == 0) {
                    opts.table = &valve_table();
                } else {
                    return usage_error(io, std::string("--table needs ifc or valve, not ") + arg);
                }
                break;
            case OPT_FORCE: opts.force = true; break;
            case OPT_WAIT:
                if (!parse_double(arg, opts.wait) || opts.wait <= 0 || opts.wait > 86400) {
                    return usage_error(io, std::string("--wait needs seconds above 0, not ") + arg);
                }
                break;
            // Not checked here; the text goes unchanged into the capture request for read_capture
            // to match.
            case OPT_CONTROLLER: opts.controller = arg; break;
            case OPT_SEED:
                // 0 is allowed; only negative seeds are refused.
                if (!parse_long(arg, opts.seed) || opts.seed < 0) {
                    return usage_error(io, std::string("--seed needs a number from 0, not ") + arg);
                }
                break;
            case OPT_LAB: opts.lab = arg; break;
            // Not reached for any id in LONG_OPTIONS, since each has its own case.
            default: return usage_error(io, "unexpected option");
        }
    }
    // After permutation the operands are left from optind on, the command name first.
    for (int i = optind; i < argc; ++i) opts.args.emplace_back(args[i]);
    return EXIT_OK;
}

// Reverse lookup from id to long name for run()'s "takes no --NAME" message.
const char* option_name(int id) {
    for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o) {
        if (o->val == id) return o->name;
    }
    return "?";
}

// ---- Talking to the server ---------------------------------------------------------

struct target {
    // Built once in run() from the connection options; cmd_compare copies it and redirects it to a
    // lab it starts itself.
    std::string host;
    int port;
    double timeout;
    std::string address() const {
        // IPv6 literals in brackets so that the port stays readable.
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    }
    // Rounded up and at least 1 ms, so a tiny timeout never becomes poll's 0 (return at once): 0.5
    // s gives 500, 0.0004 s gives 1.
    int timeout_ms() const {
        return static_cast<int>(std::max(1.0, std::ceil(timeout * 1000.0)));
    }
};

// Why connecting failed, in the system's words. The client module reports
// only that it failed, so the connection is tried once more here, by hand,
// to learn the reason.
std::string connect_reason(const target& t) {
    // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses; each is tried in turn.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(t.port);
    // EAI_SYSTEM means the resolver's reason is in errno rather than in its own code.
    if (const int rc = getaddrinfo(t.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    }
    // Kept only if getaddrinfo returns an empty list.
    std::string reason = "no address to connect to";
    for (const addrinfo* each = found; each != nullptr; each = each->ai_next) {
        // Non-blocking so that a connect which hangs can be bounded by poll with the same timeout
        // as the real attempt.
        const int fd = socket(each->ai_family, each->ai_socktype | SOCK_NONBLOCK,
                              each->ai_protocol);
        if (fd < 0) {
            reason = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, each->ai_addr, each->ai_addrlen) != 0) {
            error = errno;
            // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is read from
            // SO_ERROR once the socket becomes writable.
            if (error == EINPROGRESS) {
                pollfd entry{fd, POLLOUT, 0};
                if (poll(&entry, 1, t.timeout_ms()) > 0) {
                    socklen_t size = sizeof error;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                } else {
                    // A poll that ran out of time, or that failed, is reported as a time-out.
                    error = ETIMEDOUT;
                }
            }
        }
        ::close(fd);
        // The first attempt failed but this one got through, so the message says so instead of
        // inventing a reason, and the search stops.
        if (error == 0) {
            reason = "the connection failed, then succeeded when tried again";
            break;
        }
        // Overwritten per address, so with several addresses the message gives the last one's
        // reason.
        reason = std::strerror(error);
    }
    freeaddrinfo(found);
    return reason;
}

// The message and exit code of a failed exchange; `what` names it
// ("GET IFC_get_stat").
int exchange_failed(const streams& io, const target& t, const std::string& what,
                    ifc::Result result) {
    // Starts as EXIT_MALFORMED; each case sets its own message and code, and Result::ok returns
    // EXIT_OK without printing.
    std::string message;
    int code = EXIT_MALFORMED;
    switch (result) {
        case ifc::Result::unknown_command:
            message = "the server at " + t.address() + " does not know " + what +
                      ": it answered the length header -1 (LEN-000000001) and closed the "
                      "connection; `ifcctl list` shows the known commands";
            code = EXIT_UNKNOWN_COMMAND;
            break;
        // Three results share exit 4 and the same message; only io_error adds a note.
        case ifc::Result::closed_by_server:
        case ifc::Result::not_connected:
        case ifc::Result::io_error:
            message = "the server at " + t.address() + " closed the connection during " + what +
                      (result == ifc::Result::io_error ? " (i/o error)" : "");
            code = EXIT_CLOSED;
            break;
        case ifc::Result::timed_out:
            message = strprintf("no answer from %s within %g s during %s", t.address().c_str(),
                                t.timeout, what.c_str());
            code = EXIT_TIMEOUT;
            break;
        case ifc::Result::malformed_reply:
            message = "malformed reply from " + t.address() + " to " + what +
                      ": bytes that are not the protocol's length header or token";
            code = EXIT_MALFORMED;
            break;
        // Exit 1, as for a body the tool refuses itself, so both ways of being too large end
        // alike.
        case ifc::Result::rejected:
            message = "the server refused " + what + " with ERR!: the body is above 256000 bytes";
            code = EXIT_USAGE;
            break;
        case ifc::Result::invalid_argument:
            message = what + ": the name is longer than the 20-byte name field";
            code = EXIT_USAGE;
            break;
        case ifc::Result::connect_failed:
            // connect_reason dials the server once more to learn why, so this case costs a second
            // connection attempt.
            message = "cannot connect to " + t.address() + ": " + connect_reason(t);
            code = EXIT_CONNECT;
            break;
        case ifc::Result::ok:
            return EXIT_OK;
    }
    write(io.err, "ifcctl: " + message + "\n");
    return code;
}

// Any result of connect_to other than ok is reported as connect_failed, so the user sees "cannot
// connect" with a freshly learned reason and exit 2.
int open_connection(const streams& io, const target& t, ifc::Connection& c) {
    const ifc::Result r = ifc::connect_to(c, t.host, t.port, t.timeout_ms());
    if (r == ifc::Result::ok) return EXIT_OK;
    return exchange_failed(io, t, "connect", ifc::Result::connect_failed);
}

// One GET on its own connection: connect, GET, DISCONNECT.
int fetch(const streams& io, const target& t, const std::vector<std::string>& names,
          std::vector<std::string>& replies) {
    // Several names share one connection, asked in order, so replies[i] belongs to names[i];
    // cmd_histo relies on that order.
    ifc::Connection c;
    if (const int code = open_connection(io, t, c); code != EXIT_OK) return code;
    // Cleared only once the connection stands, so a failed connect leaves the caller's vector
    // untouched.
    replies.clear();
    for (const auto& name : names) {
        std::string reply;
        const ifc::Result r = ifc::get(c, name, reply);
        // The first failing GET ends the call with its own message and exit code; earlier replies
        // are dropped with it.
        if (r != ifc::Result::ok) return exchange_failed(io, t, "GET " + name, r);
        replies.push_back(reply);
    }
    // The result is ignored: the exchange already succeeded.
    ifc::disconnect(c);   // courtesy; the replies are already complete
    return EXIT_OK;
}

int check_get_name(const streams& io, const std::string& name) {
    // Length is checked first, so an over-long name gets its own message; an empty name is refused
    // next.
    if (name.size() > static_cast<std::size_t>(ifc::NAME_FIELD)) {
        return usage_error(io, "GET names have at most 20 characters: " + name);
    }
    if (name.empty()) return usage_error(io, "the GET name is empty");
    return EXIT_OK;
}

// ---- Subcommands --------------------------------------------------------------------

int cmd_get(const streams& io, const options& opts, const target& t) {
    // Present because run() has already checked that get has exactly one operand.
    const std::string& name = opts.args[1];
    if (const int code = check_get_name(io, name); code != EXIT_OK) return code;
    std::vector<std::string> replies;
    if (const int code = fetch(io, t, {name}, replies); code != EXIT_OK) return code;
    // The raw reply or its JSON form, followed in both cases by a line feed.
    write(io.out, opts.json ? reply_json(replies[0]) : replies[0]);
    write(io.out, "\n");
    return EXIT_OK;
}

// Appends until fread returns 0, then tells end of file (0) from a read error (-1); on error data
// keeps what was read before it.
int read_all(FILE* in, std::string& data) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) data.append(buffer, got);
    return std::ferror(in) ? -1 : 0;
}

int cmd_put(const streams& io, const options& opts, const target& t) {
    const std::string& name = opts.args[1];
    // A copy, because "-" is replaced by standard input below.
    std::string payload = opts.args[2];
    if (name.empty()) return usage_error(io, "the PUT name is empty");
    // The server takes unknown PUT names without complaint, so the tool refuses them unless
    // --force is given.
    if (!is_put_command(name) && !opts.force) {
        return usage_error(io, "the server has no PUT command " + name +
                                   " and would ignore the body silently; `ifcctl list` shows "
                                   "the known commands, --force sends it anyway");
    }
    if (payload == "-") {
        payload.clear();
        // errno here is what the failing fread left behind.
        if (read_all(io.in, payload) != 0) {
            write(io.err, std::string("ifcctl: cannot read the payload from standard input: ") +
                              std::strerror(errno) + "\n");
            return EXIT_USAGE;
        }
    }
    // Example: "IFC_set_to_tw_1" (15 bytes) + NUL + "to:100 tw:250" (13 bytes) = 29. Checked
    // before connecting, so a body above MAX_BODY never reaches the server.
    const std::size_t body = name.size() + 1 + payload.size();
    if (body > static_cast<std::size_t>(ifc::MAX_BODY)) {
        return usage_error(io, strprintf("the body (name, NUL, payload) is %zu bytes; the server "
                                         "takes at most %d", body, ifc::MAX_BODY));
    }
    ifc::Connection c;
    if (const int code = open_connection(io, t, c); code != EXIT_OK) return code;
    const ifc::Result r = ifc::put(c, name, payload);
    if (r != ifc::Result::ok) return exchange_failed(io, t, "PUT " + name, r);
    ifc::disconnect(c);
    // Reports both the payload size and the body size, with "byte" singular for a one-byte
    // payload.
    write(io.out, strprintf("PUT %s: %zu payload byte%s sent (body %zu bytes), the server "
                            "answered FIN\n", name.c_str(), payload.size(),
                            payload.size() == 1 ? "" : "s", body));
    return EXIT_OK;
}

int cmd_ping(const streams& io, const target& t) {
    // Taken before connecting, so the time reported includes the connection set-up.
    const auto start = std::chrono::steady_clock::now();
    ifc::Connection c;
    if (const int code = open_connection(io, t, c); code != EXIT_OK) return code;
    if (const ifc::Result r = ifc::ping(c); r != ifc::Result::ok) {
        return exchange_failed(io, t, "PING", r);
    }
    // Sent as a raw header; the server's close is then awaited by recv_until_closed, and that
    // close is the proof that it is serving this connection.
    if (const ifc::Result r = ifc::send_raw(c, ifc::header("DISCONNECT")); r != ifc::Result::ok) {
        return exchange_failed(io, t, "DISCONNECT", r);
    }
    std::string rest;
    const ifc::Result r = ifc::recv_until_closed(c, rest);
    // Connected but not closed within the timeout: the server holds the connection without serving
    // it, so this case gets its own message and exit 5.
    if (r == ifc::Result::timed_out) {
        write(io.err, strprintf("ifcctl: connected to %s, but the server did not serve the "
                                "connection within %g s (busy with another client?)\n",
                                t.address().c_str(), t.timeout));
        return EXIT_TIMEOUT;
    }
    if (r != ifc::Result::ok) return exchange_failed(io, t, "DISCONNECT", r);
    // The server is expected to answer PING and DISCONNECT with nothing but the close, so any byte
    // before it counts as a malformed reply.
    if (!rest.empty()) return exchange_failed(io, t, "PING", ifc::Result::malformed_reply);
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start).count();
    write(io.out, strprintf("%s is serving: PING and DISCONNECT answered by closing the "
                            "connection, %.1f ms\n", t.address().c_str(), ms));
    return EXIT_OK;
}

// ping --wait: tries until one succeeds or the time has passed. Each try's
// complaints are kept aside; only the last failed try's reach the user.
int cmd_ping_waiting(const streams& io, const target& t, double wait_seconds) {
    using clock = std::chrono::steady_clock;
    // Deadline for the whole --wait; each try below gets only as much of it as remains.
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(wait_seconds));
    for (;;) {
        const double left = std::chrono::duration<double>(until - clock::now()).count();
        target this_try = t;
        // Each try waits at most the remaining time and at most --timeout. Example: --timeout 5
        // and --wait 10 give full 5 s tries at first; with 0.3 s left a try gets 0.3 s.
        this_try.timeout = std::clamp(left, 0.05, t.timeout);
        char* said = nullptr;
        std::size_t said_size = 0;
        // Captures this try's standard error in memory; if the stream cannot be opened, one
        // ordinary try is made with the full timeout instead.
        FILE* aside = open_memstream(&said, &said_size);
        if (aside == nullptr) return cmd_ping(io, t);
        // Same input, output and colour; only standard error is diverted to the memory stream.
        const int code = cmd_ping(streams{io.in, io.out, aside, io.colour}, this_try);
        std::fclose(aside);
        const std::string complaint(said, said_size);
        std::free(said);
        // Stops on success, or when the next try, after the 100 ms pause, would begin at or after
        // the deadline; only then does the kept complaint reach standard error.
        if (code == EXIT_OK || clock::now() + std::chrono::milliseconds(100) >= until) {
            write(io.err, complaint);
            if (code != EXIT_OK)
                write(io.err, strprintf("ifcctl: no answer from %s within --wait %g s\n", t.address().c_str(),
                                        wait_seconds));
            return code;
        }
        // Pause between tries, so a server that refuses at once is not hammered.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int cmd_histo(const streams& io, const options& opts, const target& t, bool colour) {
    const std::string& side_word = opts.args[1];
    if (side_word != "left" && side_word != "right") {
        return usage_error(io, "histo takes left or right, not " + side_word);
    }
    // 0 for left and 1 for right; parse_histogram uses it to pick the side.
    const int side = side_word == "left" ? 0 : 1;
    const std::string data_name = side == 0 ? "IFC_get_hist_cntdatL" : "IFC_get_hist_cntdatR";
    std::vector<std::string> replies;
    // Selection first, bins second, on one connection; replies[0] and replies[1] follow that
    // order.
    if (const int code = fetch(io, t, {"IFC_get_hst_select", data_name}, replies);
        code != EXIT_OK) {
        return code;
    }
    histogram h{};
    // Both replies are printed in full on failure, so a shape the parser does not expect can be
    // seen.
    if (!parse_histogram(replies[0], replies[1], side, h)) {
        write(io.err, "ifcctl: the histogram replies have an unexpected shape:\n  "
                      "IFC_get_hst_select: \"" + replies[0] + "\"\n  " + data_name + ": \"" +
                      replies[1] + "\"\n");
        return EXIT_MALFORMED;
    }
    if (opts.json) {
        write(io.out, histogram_json(h, side_word.c_str()));
        return EXIT_OK;
    }
    chart_options chart;
    chart.vertical = opts.vertical;
    // An explicit --size wins; otherwise 15 rows high with --vertical, 50 cells across without.
    chart.size = opts.size > 0 ? opts.size : (opts.vertical ? 15 : 50);
    chart.colour = colour;
    chart.ascii = opts.ascii;
    write(io.out, histogram_chart(h, side == 0 ? "left" : "right", chart));
    return EXIT_OK;
}

void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Each poll is a full fetch on its own connection; the previous poll's items are kept so
// watch_frame can mark changes.
int cmd_watch(const streams& io, const options& opts, const target& t, bool colour) {
    const std::string& name = opts.args[1];
    if (const int code = check_get_name(io, name); code != EXIT_OK) return code;
    std::vector<reply_item> previous;
    // count 0 never ends the loop; otherwise polls run 1 to count inclusive.
    for (long poll = 1; opts.count == 0 || poll <= opts.count; ++poll) {
        // The pause comes before every poll but the first, so --count 3 --interval 1 pauses twice,
        // about 2 s plus the exchanges.
        if (poll > 1) sleep_seconds(opts.interval);
        std::vector<std::string> replies;
        // A failure ends watch at once with that fetch's exit code.
        if (const int code = fetch(io, t, {name}, replies); code != EXIT_OK) return code;
        const auto items = split_reply(replies[0]);
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
        // With colour, ESC[H ESC[2J sends the cursor home and clears the screen so each frame
        // redraws in place; without it, frames from the second on are separated by a blank line.
        std::string frame = colour ? "\x1b[H\x1b[2J" : (poll > 1 ? "\n" : "");
        frame += strprintf("%s on %s, poll %ld%s at %s, every %g s\n", name.c_str(),
                           t.address().c_str(), poll,
                           opts.count ? strprintf(" of %ld", opts.count).c_str() : "", clock,
                           opts.interval);
        // No previous items on the first poll, so nothing can be marked changed yet.
        frame += watch_frame(items, poll > 1 ? &previous : nullptr, colour);
        write(io.out, frame);
        // Flushed per frame so each one appears at once, even when output goes to a pipe.
        std::fflush(io.out);
        previous = items;
    }
    return EXIT_OK;
}

int cmd_file(const streams& io, const options& opts) {
    const std::string& path = opts.args[1];
    // Binary mode: the image is compared byte for byte and by size.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        write(io.err, "ifcctl: cannot read " + path + ": " + std::strerror(errno) + "\n");
        return EXIT_BAD_FILE;
    }
    std::string image;
    const int rc = read_all(file, image);
    // Saved before fclose, which may change errno.
    const int saved = errno;
    std::fclose(file);
    if (rc != 0) {
        write(io.err, "ifcctl: cannot read " + path + ": " + std::strerror(saved) + "\n");
        return EXIT_BAD_FILE;
    }
    // A non-empty reason means the image is refused outright rather than decoded with problems.
    if (const std::string why = not_a_settings_table(image, path, opts.table); !why.empty()) {
        write(io.err, "ifcctl: " + path + " is not a settings file: " + why + "; --table ifc|valve "
                      "decodes it anyway\n");
        return EXIT_BAD_FILE;
    }
    const settings_report report = decode_settings(image, path, opts.table);
    write(io.out, opts.json ? settings_json(report, path) : settings_text(report, path));
    // Decoded output is printed either way; exit 7 whenever the report lists any problem.
    return report.problems.empty() ? EXIT_OK : EXIT_BAD_FILE;
}

int cmd_capture(const streams& io, const options& opts) {
    // The capture request is built in member order: path, port, controller.
    const capture_result result = read_capture({opts.args[1], opts.port, opts.controller});
    // Warnings go out even when the capture is then refused, so what was found before the error is
    // still reported.
    for (const std::string& warning : result.warnings) write(io.err, warning + "\n");
    if (!result.error.empty()) {
        write(io.err, "ifcctl: " + result.error + "\n");
        return EXIT_BAD_FILE;
    }
    // One JSON object per line, in capture order, each with its own line feed.
    for (const std::string& line : result.lines) write(io.out, line + "\n");
    return EXIT_OK;
}

// ---- compare -----------------------------------------------------------------------

// A GET's answer as the server framed it: the length header kept.
int fetch_answer(const streams& io, const target& t, const std::string& name, get_answer& answer) {
    // Frames the GET by hand instead of ifc::get so the 13-byte length header can be kept for
    // comparison.
    ifc::Connection c;
    if (const int code = open_connection(io, t, c); code != EXIT_OK) return code;
    // Padded with spaces to the name field; resize would also cut a longer name, so cmd_compare
    // passes only names that fit.
    std::string padded = name;
    padded.resize(ifc::NAME_FIELD, ' ');
    const std::string what = "GET " + name;
    if (const ifc::Result r = ifc::send_raw(c, "GET" + padded); r != ifc::Result::ok)
        return exchange_failed(io, t, what, r);
    // "LEN" plus ten characters: "LEN-000000001" is exactly 13 bytes.
    if (const ifc::Result r = ifc::recv_exact(c, 13, answer.header); r != ifc::Result::ok)
        return exchange_failed(io, t, what, r);
    answer.reply.clear();
    // The unknown-command answer: kept with an empty reply and no DISCONNECT sent.
    if (answer.header == "LEN-000000001") return EXIT_OK;
    // Anything but "LEN" followed by ten digits is malformed, so a minus sign is accepted only in
    // the exact -1 form above.
    if (answer.header.compare(0, 3, "LEN") != 0 ||
        answer.header.find_first_not_of("0123456789", 3) != std::string::npos)
        return exchange_failed(io, t, what, ifc::Result::malformed_reply);
    // Ten digits, at most 9999999999, which fits the unsigned long of a 64-bit Linux build.
    const std::size_t length = std::stoul(answer.header.substr(3));
    // Each NEXT asks for at most CHUNK_SIZE bytes and never more than remain; a header of
    // "LEN0000000000" sends no NEXT at all.
    while (answer.reply.size() < length) {
        std::string chunk;
        if (const ifc::Result r = ifc::send_raw(c, "NEXT"); r != ifc::Result::ok) return exchange_failed(io, t, what, r);
        const ifc::Result r = ifc::recv_exact(
            c, std::min<std::size_t>(ifc::CHUNK_SIZE, length - answer.reply.size()), chunk);
        if (r != ifc::Result::ok) return exchange_failed(io, t, what, r);
        answer.reply += chunk;
    }
    ifc::disconnect(c);
    return EXIT_OK;
}

// tcp9001-lab: --lab, else beside this ifcctl, else on the PATH.
std::string find_lab(const std::string& given) {
    // --lab is used as given, without checking that it exists or runs.
    if (!given.empty()) return given;
    std::error_code error;
    // Linux names the running executable through this link; if it cannot be read, the search goes
    // straight to PATH.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto beside = self.parent_path() / "tcp9001-lab";
        // Must be executable by this process; a file that is present but not executable is passed
        // over.
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    const char* path = std::getenv("PATH");
    // With no PATH set, a fixed "/usr/bin:/bin" is searched.
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // An empty PATH entry stands for the current directory, as shells treat it.
        const std::string candidate = (dir.empty() ? "." : dir) + "/tcp9001-lab";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A lab of its own in a temporary folder, on a free port; stopped and its
// folder removed when this ends.
class own_lab {
  public:
    // Stops and reaps the child when start() launched it, then removes the folder, which also
    // happens when start() failed after making it.
    ~own_lab() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    // The port it listens on, or 0 with one line in *why.
    int start(const std::string& executable, long seed, std::string* why) {
        // mkdtemp replaces the XXXXXX in place and creates the folder, so the name is unique.
        char folder[] = "/tmp/ifcctl-compare-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            *why = std::string("cannot make a temporary folder: ") + std::strerror(errno);
            return 0;
        }
        folder_ = folder;
        // The lab signals readiness through the ready file; its standard error goes to lab.err,
        // where the listening port is read.
        const std::string ready = folder_ + "/ready.json", said = folder_ + "/lab.err";
        const std::string seed_text = std::to_string(seed);
        // Listening on port 0 lets the system pick a free port; the lab's settings live in a
        // sub-folder of the temporary one, so removing it removes them too.
        std::vector<std::string> args = {executable, "--listen", "127.0.0.1:0", "--dir", folder_ + "/settings",
                                         "--seed", seed_text, "--quiet", "--ready-file", ready};
        std::vector<char*> argv;
        // The pointers point into args, which outlives the spawn call.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input and output are /dev/null; only standard error is kept, in lab.err.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, said.c_str(), O_WRONLY | O_CREAT, 0600);
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
        const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = 0;
            *why = "cannot start " + executable + ": " + std::strerror(rc);
            return 0;
        }
        // Waits at most 200 × 50 ms = 10 s for a non-empty ready file or for the child to exit.
        for (int waited = 0; waited < 200; ++waited) {
            std::error_code error;
            // On an error file_size returns a value above 0, so the error check is what rejects a
            // missing file.
            if (std::filesystem::file_size(ready, error) > 0 && !error) break;
            int status = 0;
            // The child has already exited and been reaped; pid_ 0 tells the destructor not to
            // signal it again.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string text;
        if (FILE* f = std::fopen(said.c_str(), "r")) {
            read_all(f, text);
            std::fclose(f);
        }
        const std::string mark = "listening on 127.0.0.1:";
        const std::size_t at = text.find(mark);
        // Either the child is gone or its log has no listening line; the log, trailing line feeds
        // removed, becomes the reason, so the lab's own complaint reaches the user.
        if (pid_ == 0 || at == std::string::npos) {
            while (!text.empty() && text.back() == '\n') text.pop_back();
            *why = executable + " did not start" + (text.empty() ? std::string() : ": " + text);
            return 0;
        }
        return std::atoi(text.c_str() + at + mark.size());
    }

  private:
    pid_t pid_ = 0;
    std::string folder_;
};

std::string shortened(const get_answer& answer) {
    // The unknown-command answer has an empty reply, so the header itself is shown.
    if (answer.header == "LEN-000000001") return "LEN-000000001";
    std::string text;
    for (const char c : answer.reply) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes outside printable ASCII become \xNN, so a NUL shows as "\x00" and cannot break the
        // table.
        text += byte >= 0x20 && byte < 0x7F ? std::string(1, c) : strprintf("\\x%02x", byte);
    }
    // Cut to fit a table cell: over 28 characters gives the first 25 plus "...", exactly 28.
    return text.size() > 28 ? text.substr(0, 25) + "..." : text;
}

int cmd_compare(const streams& io, const options& opts, const target& t) {
    std::vector<std::pair<std::string, get_answer>> recorded, other;
    // The first recording is loaded before any option conflict is checked, so an unreadable file
    // reports exit 7 first.
    if (const std::string why = load_recorded_gets(opts.args[1], recorded); !why.empty()) {
        write(io.err, "ifcctl: " + why + "\n");
        return EXIT_BAD_FILE;
    }
    // A second operand means two recordings are compared and no server is asked.
    const bool two_recordings = opts.args.size() == 3;
    // Only an explicit --host or --port counts as naming a server; --timeout alone does not.
    const bool given_server = std::find_if(opts.given.begin(), opts.given.end(), [](int id) {
                                  return id == OPT_HOST || id == OPT_PORT;
                              }) != opts.given.end();
    if (two_recordings && (given_server || !opts.lab.empty())) {
        return usage_error(io, "compare takes a second recording or a server, not both");
    }
    if (two_recordings) {
        if (const std::string why = load_recorded_gets(opts.args[2], other); !why.empty()) {
            write(io.err, "ifcctl: " + why + "\n");
            return EXIT_BAD_FILE;
        }
    }
    // Declared here so its destructor stops any lab it starts on every return below, failures
    // included.
    own_lab lab;
    target server = t;
    // A lab is started only when neither a second recording nor a server was named.
    if (!two_recordings && !given_server) {
        const std::string executable = find_lab(opts.lab);
        if (executable.empty()) {
            write(io.err, "ifcctl: no tcp9001-lab beside ifcctl or on the PATH to compare with; "
                          "--lab PATH names it, --host/--port a running server\n");
            return EXIT_CONNECT;
        }
        std::string why;
        server.host = "127.0.0.1";
        server.port = lab.start(executable, opts.seed, &why);
        if (server.port == 0) {
            write(io.err, "ifcctl: " + why + "\n");
            return EXIT_CONNECT;
        }
    }
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    text_table table;
    table.add({"name", "recorded", two_recordings ? "other" : "simulated", "what differs"});
    std::size_t differing = 0;
    // A missing side becomes JSON null rather than an empty answer.
    auto json_answer = [](const get_answer* answer) {
        if (answer == nullptr) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json{{"header", decode::utf8_text(answer->header)},
                                      {"reply", decode::utf8_text(answer->reply)}};
    };
    // Each call counts one row as differing when it has differences, and adds the same row to both
    // the table and the JSON report.
    auto add = [&](const std::string& name, const get_answer* first, const get_answer* second,
                   std::vector<std::string> differences) {
        if (!differences.empty()) ++differing;
        std::string text;
        for (const std::string& d : differences) text += (text.empty() ? "" : "; ") + d;
        table.add({name, first ? shortened(*first) : "-", second ? shortened(*second) : "-",
                   text.empty() ? "same shape" : text});
        commands.push_back({{"name", decode::utf8_text(name)}, {"recorded", json_answer(first)},
                            {two_recordings ? "other" : "simulated", json_answer(second)},
                            {"differences", differences}});
    };
    // Recorded names in recording order; each is either matched against the other recording or
    // asked of the server.
    for (const auto& [name, answer] : recorded) {
        if (two_recordings) {
            // The first entry with that name in the other recording; with two recordings the
            // server is never asked.
            const auto found = std::find_if(other.begin(), other.end(), [&](const auto& o) { return o.first == name; });
            if (found == other.end()) {
                add(name, &answer, nullptr, {"only in " + opts.args[1]});
            } else {
                add(name, &answer, &found->second, shape_differences(name, answer, found->second, "other"));
            }
            continue;
        }
        get_answer simulated;
        // Such a name cannot be sent in the 20-byte field, so it is listed as a difference instead
        // of being asked.
        if (name.size() > static_cast<std::size_t>(ifc::NAME_FIELD)) {
            add(name, &answer, nullptr, {"a name longer than 20 bytes, which cannot be asked for"});
            continue;
        }
        // The first failing exchange ends the whole comparison with its exit code; the table is
        // not printed.
        if (const int code = fetch_answer(io, server, name, simulated); code != EXIT_OK) return code;
        add(name, &answer, &simulated, shape_differences(name, answer, simulated));
    }
    // Adds names found only in the second recording; with one recording this list is empty and
    // nothing happens.
    for (const auto& [name, answer] : other) {
        const auto found = std::find_if(recorded.begin(), recorded.end(), [&](const auto& r) { return r.first == name; });
        if (found == recorded.end()) add(name, nullptr, &answer, {"only in " + opts.args[2]});
    }
    if (opts.json) {
        const nlohmann::ordered_json report{{"compared", commands.size()}, {"differing", differing},
                                            {"commands", commands}};
        // Compact, on one line, with non-ASCII escaped so the output stays plain ASCII.
        write(io.out, report.dump(-1, ' ', true) + "\n");
    } else {
        write(io.out, table.render({}));
        // Example: 1 difference prints "1 differs in shape"; 3 print "3 differ in shape".
        write(io.out, strprintf("%zu command%s compared, %zu differ%s in shape\n", commands.size(),
                                commands.size() == 1 ? "" : "s", differing, differing == 1 ? "s" : ""));
    }
    // Any difference exits with 1, the code the help gives for a differing shape.
    return differing > 0 ? EXIT_USAGE : EXIT_OK;
}

}  // namespace

int run(int argc, char** argv, const streams& io) {
    options opts;
    // A bad option or value stops here, already reported.
    if (const int code = parse_options(argc, argv, io, opts); code != EXIT_OK) return code;
    if (opts.version) {
        // given includes --version itself, so one entry is the only count allowed.
        if (!opts.args.empty() || opts.given.size() > 1) {
            return usage_error(io, "--version takes no command and no other option");
        }
        write(io.out, version_line());
        return EXIT_OK;
    }
    // No command: --help alone prints the tool's help; anything else is a usage error.
    if (opts.args.empty()) {
        if (opts.help) {
            write(io.out, TOOL_HELP);
            return EXIT_OK;
        }
        return usage_error(io, "no command given");
    }
    const subcommand* sub = find_subcommand(opts.args[0]);
    if (sub == nullptr) return usage_error(io, "unknown command " + opts.args[0]);
    // Answered before the per-command option check, so `ifcctl get --vertical --help` still prints
    // get's help.
    if (opts.help) {
        write(io.out, sub->help);
        return EXIT_OK;
    }
    // help takes its topic as an operand; `help` alone prints the tool's help.
    if (std::string_view(sub->name) == "help") {
        if (opts.args.size() == 1) {
            write(io.out, TOOL_HELP);
            return EXIT_OK;
        }
        const subcommand* about = find_subcommand(opts.args[1]);
        if (about == nullptr) return usage_error(io, "unknown command " + opts.args[1]);
        write(io.out, about->help);
        return EXIT_OK;
    }
    // The first option the subcommand does not allow is reported, in the order the options were
    // given.
    for (const int id : opts.given) {
        bool allowed = false;
        for (const int ok : sub->allowed) allowed = allowed || ok == id;
        if (!allowed) {
            return usage_error(io, std::string(sub->name) + " takes no --" + option_name(id));
        }
    }
    // The command name is not an operand; a wrong count prints the subcommand's help to standard
    // error.
    const int operands = static_cast<int>(opts.args.size()) - 1;
    if (operands < sub->min_args || operands > sub->max_args) {
        write(io.err, std::string("ifcctl: wrong number of arguments for ") + sub->name + "\n");
        write(io.err, sub->help);
        return EXIT_USAGE;
    }
    // "always" forces colour, "never" forbids it, and "auto" follows io.colour.
    const bool colour = opts.colour == "always" || (opts.colour == "auto" && io.colour);
    const target t{opts.host, opts.port, opts.timeout};
    const std::string command = sub->name;
    if (command == "get") return cmd_get(io, opts, t);
    if (command == "put") return cmd_put(io, opts, t);
    if (command == "ping") return opts.wait > 0 ? cmd_ping_waiting(io, t, opts.wait) : cmd_ping(io, t);
    if (command == "list") {
        write(io.out, opts.json ? list_json() : list_text());
        return EXIT_OK;
    }
    if (command == "histo") return cmd_histo(io, opts, t, colour);
    if (command == "watch") return cmd_watch(io, opts, t, colour);
    if (command == "capture") return cmd_capture(io, opts);
    if (command == "compare") return cmd_compare(io, opts, t);
    // Every other name in the table is handled above, so only file reaches this call.
    return cmd_file(io, opts);
}

}  // namespace ifcctl
