// hall: many controllers in one tcp9001-lab.
//
// Every controller of a hall is a seat: its address and port, its folder's
// name and the paths of its two settings files under the settings
// directory, a console that marks its lines with its address, and the
// controller itself. The settings directory is opened once for all of them
// (a folder descriptor each would double the open files a hall needs). The
// seats are made in one go at start and never move; the event loop
// (hall_loop) then serves their listeners.
//
// A listener per controller costs a descriptor each. A hall on loopback
// addresses that the open-file limit cannot give one each (100,000 need
// 200,064 with their connections) listens once on its port, on the loopback
// device only, and the loop tells a client's controller by the address it
// connected to: its descriptors then grow with its clients, not its
// controllers.
#include "hall.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "controller.h"
#include "ether_com.h"
#include "ether_parse.h"
#include "hall_loop.h"
#ifdef TCP9001_LAB_HTTP
#include "hall_http.h"
#include "lab_http_guard.h"
#endif
#include "ifc_net.h"
#include "vfp_ifc.h"
#include "lab_faults.h"
#include "lab_journal.h"
#include "lab_ready.h"
#include "lab_recording.h"
#include "hall_scenario.h"
#include "lab_scenario.h"
#include "tcp9001.h"

namespace lab {

namespace {

constexpr uint32_t LOOPBACK_NET = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t LOOPBACK_MASK = 0xff000000;
constexpr long FILES_BESIDE = 64;  // standard streams, journal, epoll sets, files read
constexpr long HTTP_FILES = 192 + 8;  // the HTTP side's connections and health probes at once
constexpr int LISTEN_BACKLOG = 5;  // as tcp9001's listener

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "tcp9001-lab: %s\n", message.c_str());
    std::exit(1);
}

bool parse_port(std::string_view digits, int* port) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *port);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size() && *port >= 0 &&
           *port <= 65535;
}

void format_address(uint32_t address, char* out, std::size_t size) {
    std::snprintf(out, size, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                  address & 0xff);
}

// Console lines of a hall's controllers go to standard output, each line
// marked with the controller's address and port: many controllers share
// one console there.
class seat_console final : public console {
public:
    explicit seat_console(const char* label) : label_(label) {}

    int vprint(const char* format, std::va_list args) override {
        char text[2048];
        const int n = std::vsnprintf(text, sizeof text, format, args);
        if (n <= 0) return n;
        const std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                                               : sizeof text - 1;
        flockfile(stdout);
        std::size_t at = 0;
        while (at < length) {
            if (at_line_start_) std::fprintf(stdout, "[%s] ", label_);
            const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
            const std::size_t piece = end != nullptr ? static_cast<std::size_t>(end - text) + 1 - at : length - at;
            fwrite_unlocked(text + at, 1, piece, stdout);
            at_line_start_ = end != nullptr;
            at += piece;
        }
        funlockfile(stdout);
        return n;
    }
    void flush() override { std::fflush(stdout); }

private:
    const char* label_;
    bool at_line_start_ = true;
};

// A seat's names, made before its controller, which keeps pointers to them.
struct seat_names {
    uint32_t address;
    int port;
    char label[24];   // "ADDR:PORT"
    char folder[24];  // "ADDR_PORT"
    char ifc_path[48];
    char vfp_path[48];

    seat_names(uint32_t a, int p) : address(a), port(p) {
        char text[16];
        format_address(a, text, sizeof text);
        std::snprintf(label, sizeof label, "%s:%d", text, p);
        hall_folder_name(a, p, folder);
        std::snprintf(ifc_path, sizeof ifc_path, "%s/%s", folder, IFC_SET_FILE);
        std::snprintf(vfp_path, sizeof vfp_path, "%s/%s", folder, VFP_SET_FILE);
    }
};

struct seat : seat_names {
    seat_console out;
    controller c;
    seat(int root, uint32_t a, int p) : seat_names(a, p), out(label), c(root, ifc_path, vfp_path, out) {}
};

// The hall: its seats, its members (what the loop sees of each seat).
struct hall_state {
    std::deque<seat> seats;
    std::unique_ptr<hall_member[]> members;
    std::mutex journal_lock;  // the loop threads share the journal's file buffer
    hall_scenario* scenario = nullptr;  // its busy spells make answers late
};

// The journal's record of one exchange, marked with its controller.
void journal_exchange(const hall_exchange& ended, void* context) {
    auto& hall = *static_cast<hall_state*>(context);
    exchange_record record;
    record.at_ms = ended.at_ms;
    record.controller = hall.seats[ended.member].label;
    record.connection = ended.connection;
    record.verb = ended.verb == hall_verb::other ? ended.raw_verb : HALL_VERB_NAMES[static_cast<int>(ended.verb)];
    if (ended.verb == hall_verb::get || !ended.name.empty()) record.name = ended.name;
    if (ended.has_payload) record.payload = ended.payload;
    if (ended.has_reply) record.reply = ended.reply;
    static constexpr std::array<outcome, HALL_OUTCOMES> outcomes = {
        outcome::ok, outcome::unknown, outcome::err, outcome::timeout, outcome::closed, outcome::bad_header,
        outcome::fault};
    static constexpr std::array<fault_action, 6> actions = {fault_action::none,    fault_action::delay,
                                                            fault_action::close,   fault_action::unknown,
                                                            fault_action::cut,     fault_action::garble};
    record.result = outcomes[static_cast<int>(ended.outcome)];
    record.fault = actions[static_cast<int>(ended.fault)];
    record.ms = ended.us / 1000;
    const std::lock_guard lock(hall.journal_lock);
    journal_add(record);
}

// The fault rules and the recording, for every controller alike (the rules'
// counters and a name's place in the recording are the hall's, not each
// controller's).
hall_answer steer(std::string_view name, bool is_get) {
    const fault_decision decision = fault_for(name, is_get);
    hall_answer answer;
    static constexpr std::array<hall_fault, 6> faults = {hall_fault::none,    hall_fault::delay, hall_fault::close,
                                                         hall_fault::unknown, hall_fault::cut,   hall_fault::garble};
    answer.fault = faults[static_cast<int>(decision.action)];
    answer.delay_ms = decision.delay_ms;
    return answer;
}

std::mutex replay_lock;  // the recording's places are read and moved by every loop thread

// A busy spell of the scenario holds every answer back by its lateness,
// before anything else of it (a fault rule's too), as in a lone lab.
hall_answer late(hall_answer answer, std::size_t member, void* context) {
    const hall_scenario* scenario = context != nullptr ? static_cast<hall_state*>(context)->scenario : nullptr;
    if (scenario != nullptr) answer.late_ms = scenario->late_ms(member);
    return answer;
}

hall_answer steer_get(std::size_t member, std::string_view name, void* context) {
    hall_answer answer = steer(name, true);
    if (answer.fault == hall_fault::close || answer.fault == hall_fault::unknown) return late(answer, member, context);
    {
        const std::lock_guard lock(replay_lock);
        if (const replay_answer* replayed = replay_next(name)) {
            answer.reply = replayed->reply.data();
            answer.reply_length = replayed->unknown ? -1 : static_cast<int>(replayed->reply.size());
        }
    }
    return late(answer, member, context);
}

hall_answer steer_put(std::size_t member, std::string_view name, void* context) {
    return late(steer(name, false), member, context);
}

int listen_at(uint32_t address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// The one listener of a hall too big for a listener each: every address of
// the loopback device on `port`, and no other device's.
int listen_on_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    static constexpr char device[] = "lo";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// Raises the soft limit of open files as far as the hard limit goes.
void raise_file_limit_to_hard() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

}  // namespace

std::optional<hall_places> hall_places_for(std::string_view listen, long count, std::string* problem) {
    const std::size_t colon = listen.rfind(':');
    in_addr parsed{};
    if (colon == std::string_view::npos ||
        inet_pton(AF_INET, std::string(listen.substr(0, colon)).c_str(), &parsed) != 1) {
        *problem = "--listen wants ADDR:PORT or ADDR:FIRST-LAST with an IPv4 address, not \"" +
                   std::string(listen) + "\"";
        return std::nullopt;
    }
    hall_places places;
    places.first_address = ntohl(parsed.s_addr);
    places.count = count;
    const std::string_view ports = listen.substr(colon + 1);
    const std::size_t dash = ports.find('-');
    if (dash != std::string_view::npos) {
        int last = 0;
        if (!parse_port(ports.substr(0, dash), &places.port) || !parse_port(ports.substr(dash + 1), &last) ||
            places.port == 0 || last < places.port) {
            *problem = "--listen wants a port range FIRST-LAST from 1 to 65535, not \"" + std::string(ports) + "\"";
            return std::nullopt;
        }
        places.port_range = true;
        if (count > last - places.port + 1) {
            *problem = std::to_string(count) + " controllers do not fit the " +
                       std::to_string(last - places.port + 1) + " ports " + std::string(ports);
            return std::nullopt;
        }
        return places;
    }
    if (!parse_port(ports, &places.port)) {
        *problem = "--listen wants a port from 0 to 65535, not \"" + std::string(ports) + "\"";
        return std::nullopt;
    }
    if (count > 1 && places.first_address == 0) {
        *problem = "the wildcard address 0.0.0.0 holds one controller per port: give a range of ports "
                   "(ADDR:FIRST-LAST) or a first address";
        return std::nullopt;
    }
    const uint64_t last = static_cast<uint64_t>(places.first_address) + static_cast<uint64_t>(count) - 1;
    char first_text[16];
    format_address(places.first_address, first_text, sizeof first_text);
    if (last > 0xffffffffu) {
        *problem = std::to_string(count) + " controllers do not fit the addresses from " + first_text +
                   " to 255.255.255.255";
        return std::nullopt;
    }
    if ((places.first_address & LOOPBACK_MASK) == LOOPBACK_NET &&
        (static_cast<uint32_t>(last) & LOOPBACK_MASK) != LOOPBACK_NET) {
        *problem = std::to_string(count) + " controllers do not fit the loopback addresses from " + first_text +
                   " to 127.255.255.255";
        return std::nullopt;
    }
    return places;
}

long hall_files_needed(long count, bool http) { return 2 * count + FILES_BESIDE + (http ? HTTP_FILES : 0); }

bool hall_raise_file_limit(long needed, bool http, std::string* problem) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
    const rlim_t want = static_cast<rlim_t>(needed);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= want) return true;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= want) {
        limit.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return true;
    }
    *problem = "the open-file limit (RLIMIT_NOFILE, hard " + std::to_string(limit.rlim_max) +
               ") is below the " + std::to_string(needed) +
               " this hall needs (a listener and a connection per controller" +
               (http ? ", and " + std::to_string(HTTP_FILES) + " for its HTTP side" : std::string()) +
               "): raise it with "
               "\"ulimit -Hn " + std::to_string(needed) + "\" as root or LimitNOFILE=" + std::to_string(needed) +
               " in its systemd unit, or start fewer --controllers";
    return false;
}

void hall_folder_name(uint32_t address, int port, char (&out)[24]) {
    char text[16];
    format_address(address, text, sizeof text);
    std::snprintf(out, sizeof out, "%s_%d", text, port);
}

void hall_run(const hall_config& config) {
    std::string problem;
    const std::optional<hall_places> places = hall_places_for(config.listen, config.count, &problem);
    if (!places) fail(problem);
    // A listener each where the open files allow it; else, on loopback
    // addresses, one listener for all.
    const bool http = !config.http_address.empty();
    const bool shared = !hall_raise_file_limit(hall_files_needed(config.count, http), http, &problem);
    if (shared) {
        if (places->port_range || (places->first_address & LOOPBACK_MASK) != LOOPBACK_NET) fail(problem);
        raise_file_limit_to_hard();
    }
    int shared_listener = -1;
    int shared_port = places->port;
    if (shared) {
        shared_listener = listen_on_loopback(places->port);
        if (shared_listener < 0) {
            const int reason = errno;
            fail("cannot listen on port " + std::to_string(places->port) +
                 " of the loopback device, as a hall of " + std::to_string(config.count) +
                 " does (one listener for all its addresses; nothing else may listen on that port): " +
                 std::strerror(reason));
        }
        shared_port = bound_port(shared_listener);
    }

    const int root = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) fail(std::string("cannot open the settings directory: ") + std::strerror(errno));

    // Made once and never freed: the loop threads serve them until the
    // process ends.
    auto* hall = new hall_state;
    hall->members.reset(new hall_member[static_cast<std::size_t>(config.count)]);
    for (long i = 0; i < config.count; ++i) {
        const uint32_t address = places->address(i);
        const int listener = shared ? -1 : listen_at(address, places->port_of(i));
        if (!shared && listener < 0) {
            const int reason = errno;
            char text[16];
            format_address(address, text, sizeof text);
            fail("cannot listen on " + std::string(text) + ":" + std::to_string(places->port_of(i)) + " (controller " +
                 std::to_string(i) + "): " + std::strerror(reason));
        }
        seat& s = hall->seats.emplace_back(root, address, shared ? shared_port : bound_port(listener));
        // Its folder is made on its first save (a hall restarted over --dir
        // finds the folders of the controllers that were used).
        if (config.seeded) s.c.use_seed(config.seed + static_cast<uint64_t>(i));
        hall->members[static_cast<std::size_t>(i)].c = &s.c;
        hall->members[static_cast<std::size_t>(i)].listener = listener;
    }
    if (config.scenario) {
        // Made once, never freed, like the seats; each controller draws from
        // its own seed, as its measurements do.
        std::vector<hall_scenario_seat> seats;
        seats.reserve(hall->seats.size());
        for (std::size_t i = 0; i < hall->seats.size(); ++i)
            seats.push_back({hall->seats[i].label, &hall->seats[i].c, &hall->members[i]});
        hall->scenario = new hall_scenario(
            config.scenario, config.seeded ? std::optional<uint64_t>(config.seed) : std::nullopt,
            config.virtual_clock_start_ms >= 0 ? std::optional<int64_t>(config.virtual_clock_start_ms) : std::nullopt,
            std::move(seats), hall->journal_lock);
    }

    hall_options options;
    options.threads = config.threads;
    options.shared = {shared_listener, places->first_address};
    options.exchange = {.loop_lines = deb_tcp9001 != 0,
                        .framing_lines = deb_ether_com != 0,
                        .close_after_header = tcp9001_break != 0};
    options.context = hall;
    // The journal's ring is what the HTTP side shows of each controller.
    if (config.journal || !config.http_address.empty()) options.exchange_ended = journal_exchange;
    // With an HTTP side or a scenario, rules and busy spells may come later.
    if (config.steered || !config.http_address.empty() || config.scenario) {
        options.answer_get = steer_get;
        options.answer_put = steer_put;
    }
    auto* loop = new hall_loop(std::span<hall_member>(hall->members.get(), static_cast<std::size_t>(config.count)),
                               options);
    if (!loop->start(&problem)) fail(problem);
    if (hall->scenario != nullptr) {
        hall->scenario->set_loop(loop);
        hall->scenario->start();
    }

    const seat& first = hall->seats.front();
    const seat& last = hall->seats.back();
    char first_text[16], last_text[16];
    format_address(first.address, first_text, sizeof first_text);
    format_address(last.address, last_text, sizeof last_text);
    ready_facts ready;
    ready.controllers = config.count;
    ready.first_address = first_text;
    ready.first_port = first.port;
    ready.last_address = last_text;
    ready.last_port = last.port;
#ifdef TCP9001_LAB_HTTP
    // Bound before the hall announces itself: a taken port ends it unannounced.
    if (!config.http_address.empty()) {
        std::vector<hall_http_controller> view;
        view.reserve(hall->seats.size());
        for (std::size_t i = 0; i < hall->seats.size(); ++i)
            view.push_back({hall->seats[i].label, hall->seats[i].folder, &hall->seats[i].c, &hall->members[i],
                            hall->scenario != nullptr ? &hall->scenario->machine_writes(i) : nullptr});
        const hall_http_config http{config.http_address, config.http_port, config.http_hosts, config.http_token,
                                    hall->scenario};
        const int http_port = hall_http_start(http, std::move(view), loop);
        if (http_port < 0) std::exit(1);
        ready.http_address = config.http_address;
        ready.http_port = http_port;
        ready.page = page_url(config.http_address, http_port, config.http_hosts, config.http_token);
    }
#endif
    std::fprintf(stderr, "tcp9001-lab: a hall of %ld controllers, %s to %s, on %d threads\n", config.count,
                 first.label, last.label, loop->threads());
    if (shared)
        std::fprintf(stderr,
                     "tcp9001-lab: one listener on port %d of the loopback device for all of them (the open-file "
                     "limit holds no listener each)\n",
                     shared_port);
    std::fprintf(stderr, "tcp9001-lab: listening on %s\n", first.label);
#ifdef TCP9001_LAB_HTTP
    if (!config.http_address.empty()) hall_http_announce();
#endif
    if (!config.ready_file.empty() && !ready_file_write(config.ready_file, ready, &problem)) fail(problem);
    for (;;) pause();
}

}  // namespace lab
