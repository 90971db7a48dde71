// tcp9001-lab: the command server for test automation.
//
// The same exchange machine as tcp9001, with what a test suite needs around
// it: any IPv4 address and port, a settings directory, a measurement seed,
// the exchange journal and fault rules; or it stands in front of a real
// controller (--proxy, lab_proxy) and records its replies, or answers from
// such a recording (--replay, lab_recording). Everything is set up here before
// the lab serves; while it serves, its driver of the exchange machine
// (lab_serve) answers each command. Without fault rules its replies, console lines and settings files
// are tcp9001's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller.h"
#include "ether_com.h"
#include "ether_parse.h"
#include "hall.h"
#include "lab_faults.h"
#ifdef TCP9001_LAB_HTTP
#include "lab_http.h"
#include "lab_http_guard.h"
#endif
#include "lab_journal.h"
#include "lab_serve.h"
#include "lab_proxy.h"
#include "lab_ready.h"
#include "lab_recording.h"
#include "lab_scenario.h"
#include "lab_scenario_run.h"
#include "tcp9001.h"
#include "tcp9001_version.h"

namespace {

constexpr const char* USAGE =
    "usage: tcp9001-lab [--listen ADDR:PORT] [--controllers N] [--dir DIR] [--seed N] [--journal FILE]\n"
    "                   [--fault RULE]... [--quiet] [--http [ADDR:]PORT]\n"
    "                   [--http-host NAME]... [--http-token-file FILE]\n"
    "                   [--proxy ADDR:PORT [--proxy-writes] [--record FILE] | --replay FILE [--replay-loop]]\n"
    "                   [--scenario FILE [--clock real|virtual[=START]]] [--ready-file FILE]\n"
    "  --listen ADDR:PORT  IPv4 address and port (default 127.0.0.1:9001; port 0: a free one)\n"
    "  --controllers N     a hall: N controllers in this process, from ADDR:PORT on at the\n"
    "                      next address each, or with --listen ADDR:FIRST-LAST a port each;\n"
    "                      each with a folder ADDR_PORT under --dir and the seed N + its index\n"
    "  --dir DIR           directory of the settings files, created when missing (default .)\n"
    "  --seed N            measurements (and p= faults) from a generator seeded by N\n"
    "  --journal FILE      one JSON line per exchange (- for standard output)\n"
    "  --fault RULE        MATCH:ACTION[:WHEN], repeatable, the first matching rule wins\n"
    "                      MATCH: a command name or a pattern with *\n"
    "                      ACTION: delay=MS, close, unknown, cut, garble\n"
    "                      WHEN: every=N, once, p=P (default: every matching command)\n"
    "  --quiet             no console lines\n"
    "  --http [ADDR:]PORT  the web page and HTTP API on ADDR (default 127.0.0.1) and PORT\n"
    "                      (0: a free one)\n"
    "  --http-host NAME    one more name the HTTP side answers to (a service name; NAME:PORT\n"
    "                      for that port only), repeatable\n"
    "  --http-token-file FILE  every HTTP request but /api/health needs the token in FILE;\n"
    "                      the page's URL with it is printed at start\n"
    "  --proxy ADDR:PORT   pass every GET to the controller at ADDR:PORT and relay its answers\n"
    "  --proxy-writes      pass PUTs on too (without it the lab answers them and changes nothing)\n"
    "  --record FILE       append each exchange the controller answered to FILE (JSON Lines)\n"
    "  --replay FILE       answer recorded GET names with their recorded replies, in order\n"
    "  --replay-loop       cycle through a name's replies instead of repeating the last\n"
    "  --scenario FILE     act out the scenario in FILE (YAML): signals, phases, events\n"
    "  --clock virtual[=START]  the scenario's clock stands still until POST /api/clock moves\n"
    "                      it (needs --http); START a UTC time such as 2026-01-01T00:00:00Z\n"
    "                      (default: now). --clock real (the default) runs with real time\n"
    "  --ready-file FILE   once every option is checked and the lab listens (protocol and\n"
    "                      HTTP), write FILE (JSON: pid, controllers, protocol address and\n"
    "                      port, first and last of a hall, http address and port, the page's\n"
    "                      URL): made whole by a rename, never when the lab refuses to start\n"
    "  --version           the version, the commit it was built from, and the licence\n"
    "  --help              this text\n";

struct options {
    std::string address = "127.0.0.1";
    std::string listen;    // as given, read by the hall
    long controllers = 0;  // 0: a lab of one controller
    int port = TCP9001_PORT;
    std::string dir = ".";
    bool seeded = false;
    uint64_t seed = 0;
    std::string journal;
    std::vector<std::string> faults;
    bool quiet = false;
    std::string http_address;  // empty: no --http
    int http_port = 0;
    std::vector<std::string> http_hosts;
    std::string http_token_file;
    std::string proxy_address;  // empty: no --proxy
    int proxy_port = 0;
    bool proxy_writes = false;
    std::string record, replay;
    bool replay_loop = false;
    std::string scenario;       // empty: none
    bool virtual_clock = false;
    int64_t clock_start_ms = -1;  // -1: the real time at start
    std::string ready_file;       // empty: none; absolute
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tcp9001-lab: %s\n", message.c_str());
    std::exit(1);
}

// ADDR:PORT, or PORT alone when `default_address` is given.
bool parse_address(std::string_view text, std::string* address, int* port,
                   const char* default_address = nullptr) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos && default_address == nullptr) return false;
    *address = colon == std::string_view::npos ? default_address : std::string(text.substr(0, colon));
    in_addr ignored;
    if (inet_pton(AF_INET, address->c_str(), &ignored) != 1) return false;
    const std::string_view digits = colon == std::string_view::npos ? text : text.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *port);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
           *port >= 0 && *port <= 65535;
}

// False for the addresses that name no single host: 0.0.0.0/8 (this
// network), multicast 224.0.0.0/4, and 240.0.0.0/4 with the broadcast
// 255.255.255.255.
bool one_host(const std::string& address) {
    in_addr parsed;
    inet_pton(AF_INET, address.c_str(), &parsed);
    const uint32_t first = ntohl(parsed.s_addr) >> 24;
    return first != 0 && first < 224;
}

// True when `address` is one of this host's: a socket can be bound to it.
bool this_host(uint32_t address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    close(fd);
    return bound;
}

// A --proxy that reaches the lab's own listener would pass every exchange to
// itself, for ever: the same port, and the same address, or any of this
// host's when the lab listens on all of them (0.0.0.0).
bool proxies_to_itself(const options& o, const sockaddr_in& listening) {
    if (o.proxy_address.empty() || o.proxy_port != ntohs(listening.sin_port)) return false;
    in_addr upstream;
    inet_pton(AF_INET, o.proxy_address.c_str(), &upstream);
    if (upstream.s_addr == listening.sin_addr.s_addr) return true;
    return listening.sin_addr.s_addr == htonl(INADDR_ANY) && this_host(upstream.s_addr);
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (arg == "--version") {
            const std::string_view commit = TCP9001_COMMIT;
            std::printf("tcp9001-lab " TCP9001_VERSION "%s%.*s%s\n" TCP9001_LICENCE "\n",
                        commit.empty() ? "" : " (commit ", static_cast<int>(commit.size()),
                        commit.data(), commit.empty() ? "" : ")");
            std::exit(0);
        }
        if (arg == "--quiet" || arg == "--proxy-writes" || arg == "--replay-loop") {
            (arg == "--quiet" ? o.quiet : arg == "--proxy-writes" ? o.proxy_writes : o.replay_loop) = true;
            continue;
        }
        const bool takes_value =
            arg == "--listen" || arg == "--controllers" || arg == "--dir" || arg == "--seed" || arg == "--journal" ||
            arg == "--fault" || arg == "--http" || arg == "--http-host" ||
            arg == "--http-token-file" || arg == "--proxy" || arg == "--record" || arg == "--replay" ||
            arg == "--scenario" || arg == "--clock" || arg == "--ready-file";
        if (!takes_value) fail("unknown option \"" + std::string(arg) + "\"\n" + USAGE);
        if (i + 1 == argc) fail(std::string(arg) + " wants a value");
        const std::string_view value = argv[++i];
        if (arg == "--listen") {
            o.listen = value;
        } else if (arg == "--controllers") {
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), o.controllers);
            if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
                o.controllers < 1 || o.controllers > 16777216)
                fail("--controllers wants a whole number from 1 to 16777216, not \"" +
                     std::string(value) + "\"");
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--seed") {
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), o.seed);
            if (value.empty() || error != std::errc() || end != value.data() + value.size())
                fail("--seed wants a whole number from 0 to 18446744073709551615, not \"" +
                     std::string(value) + "\"");
            o.seeded = true;
        } else if (arg == "--http") {
            if (!parse_address(value, &o.http_address, &o.http_port, "127.0.0.1"))
                fail("--http wants an IPv4 address and a port from 0 to 65535 ([ADDR:]PORT), not \"" +
                     std::string(value) + "\"");
#ifndef TCP9001_LAB_HTTP
            fail("--http: this tcp9001-lab was built without its HTTP server library (cpp-httplib; "
                 "scripts/deps installs it)");
#endif
        } else if (arg == "--http-host") {
            o.http_hosts.emplace_back(value);
        } else if (arg == "--http-token-file") {
            o.http_token_file = std::filesystem::absolute(std::string(value)).string();
        } else if (arg == "--ready-file") {
            // Written once the lab is in its settings directory: made absolute now.
            if (value.empty()) fail("--ready-file wants a file name");
            o.ready_file = std::filesystem::absolute(std::string(value)).string();
        } else if (arg == "--proxy") {
            if (!parse_address(value, &o.proxy_address, &o.proxy_port) || o.proxy_port == 0)
                fail("--proxy wants an IPv4 address and a port from 1 to 65535 (ADDR:PORT), not \"" +
                     std::string(value) + "\"");
            if (!one_host(o.proxy_address))
                fail("--proxy wants the address of one controller, not \"" + o.proxy_address +
                     "\" (this network, multicast, reserved or broadcast)");
        } else if (arg == "--record" || arg == "--replay") {
            (arg == "--record" ? o.record : o.replay) = value;
        } else if (arg == "--journal") {
            o.journal = value;
        } else if (arg == "--scenario") {
            o.scenario = value;
        } else if (arg == "--clock") {
            if (value == "real") {
                o.virtual_clock = false;
            } else if (value == "virtual") {
                o.virtual_clock = true;
            } else if (value.starts_with("virtual=")) {
                const auto start = lab::parse_utc(value.substr(8));
                if (!start) fail("--clock virtual=START wants a UTC time such as 2026-01-01T00:00:00Z, not \"" +
                                 std::string(value.substr(8)) + "\"");
                o.virtual_clock = true;
                o.clock_start_ms = *start;
            } else {
                fail("--clock is real, virtual or virtual=START, not \"" + std::string(value) + "\"");
            }
        } else {
            o.faults.emplace_back(value);
        }
    }
    if (o.controllers == 0 && !o.listen.empty() && !parse_address(o.listen, &o.address, &o.port))
        fail("--listen wants an IPv4 address and a port from 0 to 65535 (ADDR:PORT), not \"" +
             o.listen + "\"");
    if (o.controllers > 0 && !o.proxy_address.empty())
        fail("--proxy serves one controller: it goes without --controllers");
    if (o.controllers > 0 && o.listen.empty()) o.listen = "127.0.0.1:9001";
    if (o.http_address.empty() && (!o.http_hosts.empty() || !o.http_token_file.empty()))
        fail("--http-host and --http-token-file go with --http");
    if (o.proxy_address.empty() && (o.proxy_writes || !o.record.empty()))
        fail("--proxy-writes and --record go with --proxy");
    if (o.replay.empty() && o.replay_loop) fail("--replay-loop goes with --replay");
    if (!o.replay.empty() && !o.proxy_address.empty()) fail("--replay and --proxy exclude each other");
    bool clock_given = false;
    for (int i = 1; i < argc; ++i) clock_given = clock_given || std::string_view(argv[i]) == "--clock";
    if (clock_given && o.scenario.empty()) fail("--clock goes with --scenario");
    if (o.virtual_clock && o.http_address.empty())
        fail("--clock virtual goes with --http: the clock is moved through POST /api/clock");
    return o;
}

// A file opened from where the lab was started, to be appended to.
int open_for_append(const std::string& path, const char* what) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail(std::string("cannot open the ") + what + " " + path + ": " + std::strerror(errno));
    return fd;
}

void on_stop_signal(int) { lab::journal_exit_when_complete(); }

}  // namespace

int main(int argc, char** argv) {
    // A ready file left by an earlier run goes first, before the options are
    // checked, so that a harness never takes it for this run's.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--ready-file") unlink(argv[i + 1]);
    const options o = parse(argc, argv);

    // Every refusal comes before anything listens.
    if (!o.ready_file.empty()) {
        std::string problem;
        if (!lab::ready_file_prepare(o.ready_file, &problem)) fail(problem);
    }
    std::string http_token;
#ifdef TCP9001_LAB_HTTP
    for (const std::string& name : o.http_hosts)
        if (const auto problem = host_name_problem(name)) fail(*problem);
    if (!o.http_token_file.empty()) {
        std::string problem;
        const auto token = read_token_file(o.http_token_file, &problem);
        if (!token) fail(problem);
        http_token = *token;
    }
#endif

    // Read before anything starts: a refused scenario is one line, status 1.
    std::shared_ptr<const lab::scenario_file> scenario;
    if (!o.scenario.empty()) {
        std::string problem;
        std::unique_ptr<lab::scenario_file> file = lab::scenario_load(o.scenario, &problem);
        if (!file) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 1;
        }
        // A hall refuses events for controllers it does not have, or spread
        // past the clock's reach.
        std::string why;
        if (const int line = o.controllers > 0 ? lab::scenario_misfit(*file, o.controllers, &why) : 0) {
            std::fprintf(stderr, "%s:%d: %s\n", o.scenario.c_str(), line, why.c_str());
            return 1;
        }
        scenario = std::move(file);
    }

    for (const std::string& rule : o.faults) {
        char error[256];
        if (lab::fault_add(rule, error, sizeof error) < 0) fail(error);
    }

    // The journal path is taken from where the lab was started, before the
    // change into the settings directory. On standard output the journal
    // stands alone: the console moves to standard error.
    if (o.journal == "-") {
        const int fd = dup(STDOUT_FILENO);
        if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) fail("cannot set up the journal");
        lab::journal_open(fd);
    } else if (!o.journal.empty()) {
        lab::journal_open(open_for_append(o.journal, "journal"));
    }
    if (!o.record.empty()) {
        std::string problem;
        const int fd = lab::recording_file_open(o.record, &problem);
        if (fd < 0) fail(problem);
        lab::recording_open(fd);
    }
    if (!o.replay.empty()) {
        std::string problem, warning;
        if (!lab::replay_load(o.replay, o.replay_loop, &problem, &warning)) fail(problem);
        if (!warning.empty()) std::fprintf(stderr, "tcp9001-lab: warning: %s\n", warning.c_str());
    }
    if (!o.proxy_address.empty()) {
        in_addr upstream;
        inet_pton(AF_INET, o.proxy_address.c_str(), &upstream);
        lab::proxy_to(upstream.s_addr, htons(static_cast<uint16_t>(o.proxy_port)));
        lab::proxy_writes(o.proxy_writes);
    }

    std::error_code error;
    std::filesystem::create_directories(o.dir, error);
    if (error) fail("cannot create the directory " + o.dir + ": " + error.message());
    if (chdir(o.dir.c_str()) != 0)
        fail("cannot change into the directory " + o.dir + ": " + std::strerror(errno));

    if (o.quiet) {
        deb_tcp9001 = 0;
        deb_ether_com = 0;
        deb_ether_parse = 0;
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) fail("cannot silence the console");
        close(null);
    }
    if (o.controllers > 0) {
        lab::fault_seed(o.seeded ? o.seed : static_cast<uint64_t>(std::time(nullptr)));
        std::signal(SIGXFSZ, SIG_IGN);
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
        lab::hall_run({.listen = o.listen,
                       .count = o.controllers,
                       .seeded = o.seeded,
                       .seed = o.seed,
                       .quiet = o.quiet,
                       .journal = !o.journal.empty(),
                       .steered = !o.faults.empty() || !o.replay.empty(),
                       .threads = 0,
                       .http_address = o.http_address,
                       .http_port = o.http_port,
                       .http_hosts = o.http_hosts,
                       .http_token = http_token,
                       .scenario = scenario,
                       .virtual_clock_start_ms = !o.virtual_clock         ? -1
                                                 : o.clock_start_ms >= 0 ? o.clock_start_ms
                                                                         : lab::real_epoch_ms() / 1000 * 1000,
                       .ready_file = o.ready_file});
    }
    // Without a seed, p= rules draw from the clock's second, as the
    // measurements do.
    // The lab's one controller: the settings folder, opened once, is the
    // directory it changed into. Its HTTP side works on the same object.
    stdout_console console_out;
    controller lab_controller(".", console_out);
    if (!lab_controller.ok()) fail("cannot open the directory " + o.dir + ": " + std::strerror(errno));
    controller_make_default(&lab_controller);
    if (o.seeded) {
        lab::use_seed(lab_controller, o.seed);
    } else {
        lab::fault_seed(static_cast<uint64_t>(std::time(nullptr)));
    }

    // As tcp9001: a failed write ends with an error, never with a signal.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    in_addr address;
    inet_pton(AF_INET, o.address.c_str(), &address);
    ether_listen_address = address.s_addr;
    int listener = -1;
    if (ether_init(&listener, o.port) == -1) {
        const int reason = errno;
        fail("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
             std::strerror(reason) +
             (reason == EADDRINUSE ? " (another server holds that port: stop it, or choose "
                                     "another with --listen)"
                                   : ""));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
    if (proxies_to_itself(o, bound))
        fail("--proxy " + o.proxy_address + ":" + std::to_string(o.proxy_port) +
             " is this lab's own --listen " + o.address + ":" + std::to_string(ntohs(bound.sin_port)) +
             ": it would pass every exchange on to itself");

    // What the serving thread shares with the HTTP side and a scenario.
    lab::serving_watch watch;
    lab::ready_facts ready;
    ready.first_address = ready.last_address = o.address;
    ready.first_port = ready.last_port = ntohs(bound.sin_port);
#ifdef TCP9001_LAB_HTTP
    // Started in the settings directory: the API's store works there too.
    // Bound before the lab announces itself: a taken port ends it unannounced.
    if (!o.http_address.empty()) {
        const lab_http_config http{o.http_address, o.http_port, o.http_hosts, http_token, listener};
        const int http_port = lab_http_start(http);
        if (http_port < 0) std::exit(1);
        lab_http_share_serving(watch);
        ready.http_address = o.http_address;
        ready.http_port = http_port;
        ready.page = page_url(o.http_address, http_port, o.http_hosts, http_token);
    }
#endif
    std::fprintf(stderr, "tcp9001-lab: listening on %s:%d\n", o.address.c_str(),
                 ntohs(bound.sin_port));
#ifdef TCP9001_LAB_HTTP
    lab_http_announce();
#endif
    if (!o.ready_file.empty()) {
        std::string problem;
        if (!lab::ready_file_write(o.ready_file, ready, &problem)) fail(problem);
    }
    if (!scenario) {
        lab::watch_serving(watch);
        lab::serve(lab_controller, listener);
    }

    // The scenario's clock starts now (or at START, standing still); its
    // random signals draw from the seed, else from the clock's first second.
    lab::scenario_clock clock;
    if (o.virtual_clock)
        lab::scenario_clock::make_virtual(clock, o.clock_start_ms >= 0 ? o.clock_start_ms
                                                                         : lab::real_epoch_ms() / 1000 * 1000);
    void (*machine_changed)() = nullptr;
#ifdef TCP9001_LAB_HTTP
    if (!o.http_address.empty()) machine_changed = lab_http_machine_changed;
#endif
    lab::scenario_run run(lab_controller, scenario,
                          o.seeded ? o.seed : static_cast<uint64_t>(clock.start_epoch_ms() / 1000), clock,
                          listener, watch.store_lock);
    run.machine_changed = machine_changed;
    lab_controller.source = &run;
    run.share_serving(watch);
    lab::watch_serving(watch);
    run.start();
    run.serve();
}
