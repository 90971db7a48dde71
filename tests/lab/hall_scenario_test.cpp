// One scenario for a hall: each controller acts its signals out, spread by
// its place in the hall, and the scenario's events happen to the
// controllers they name, on one clock for the hall. Against the real
// executable, in a network namespace of its own (the hall listens on
// 127.1.0.1 to 127.1.0.3 at port 9001).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "busy_machine.h"
#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The prefix start() looks for in the hall's stderr; the digits right after it are the HTTP port,
// which the OS picks because start() asks for port 0.
constexpr std::string_view HTTP_ANNOUNCEMENT = "tcp9001-lab: http on 127.0.0.1:";
// The controllers' listen addresses in order of place: ADDRESSES[0] is controller 0 and
// ADDRESSES[2] is controller 2, matching the "controller" fields the journal writes.
constexpr std::array<const char*, 3> ADDRESSES = {"127.1.0.1", "127.1.0.2", "127.1.0.3"};

// A night for a hall of three: a drift spread by place, noise from each
// controller's seed, and events for one controller, for some, and for all.
constexpr const char* HALL_NIGHT = R"(# a night of a hall
signals:
  colour1:
    tw: {kind: drift, value: 242, per_hour: 2, per_controller: {value: 10}}
  colour3:
    tbw: {kind: noise, value: 180, amplitude: 20, every: 1s}
histogram:
  rate: 10
  samples: 150
events:
  - at: 1h
    set: {setting: Tot, colour: 1, value: 95}
    controllers: 1
  - at: 2h
    restart: 30s
    controllers: 2
  - at: 3h
    busy: {for: 10m, late: 300ms}
    controllers: [0, 2-2]
  - at: 4h
    fault: {add: "IFC_get_stat:close"}
  - at: 5h
    fault: {remove: "IFC_get_stat:close"}
  - at: 6h
    defaults: ifc
)";

// Fixture on ScratchDir's dir_ that runs one hall as a child process, finds its HTTP port, and
// wraps the HTTP API (call, advance, refusing), one-shot IFC GET and PUT, raw connects and journal
// reading. http_ is null until start() has succeeded, so call, advance and refusing need start()
// first.
class HallScenario : public ScratchDir {
protected:
    // Every call writes the same hall.yaml, so each scenario replaces the last; the temporary
    // ofstream is closed at the end of its statement, so the file is complete before the path is
    // returned.
    std::string write_scenario(const std::string& text) {
        const std::string path = (dir_ / "hall.yaml").string();
        std::ofstream(path) << text;
        return path;
    }

    // A hall of three on a virtual clock from 2026-01-01T00:00:00Z, seed 7,
    // its journal in journal.log.
    void start(const std::string& scenario_text, const std::vector<std::string>& more = {}) {
        // Three controllers, a fixed seed, a journal file and a virtual clock fixed to one start
        // instant, so the clock only moves through POST /api/clock and the replies can be compared
        // byte for byte.
        const std::string file = write_scenario(scenario_text);
        std::vector<std::string> command = {TCP9001_LAB_EXE, "--quiet", "--controllers", "3", "--listen", "127.1.0.1:9001",
                                            "--http", "127.0.0.1:0", "--dir", (dir_ / "hall").string(), "--seed", "7",
                                            "--journal", (dir_ / "journal.log").string(), "--scenario", file, "--clock",
                                            "virtual=2026-01-01T00:00:00Z"};
        // Extra flags go after the defaults, e.g. the 32 --fault pairs of the no-room test.
        command.insert(command.end(), more.begin(), more.end());
        ASSERT_TRUE(hall_.start(command));
        // The hall prints the announcement once its HTTP side is up; stderr is reread every 5ms
        // for at most 5s.
        const auto until = std::chrono::steady_clock::now() + 5s;
        std::size_t at = std::string::npos;
        std::string err;
        // Each pass stores the latest stderr in err and the prefix's position in at, so the loop
        // ends on a match or at the deadline, and the failure message shows what the hall printed.
        while (std::chrono::steady_clock::now() < until &&
               (at = (err = hall_.err()).find(HTTP_ANNOUNCEMENT)) == std::string::npos)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(at, std::string::npos) << "no http announcement: " << err;
        // atoi stops at the first non-digit, so a line ending in ":40123" followed by a newline
        // gives 40123.
        http_port_ = std::atoi(err.c_str() + at + HTTP_ANNOUNCEMENT.size());
        http_ = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
        // Ten seconds, so that a single wind of hundreds of virtual days can finish within one
        // request.
        http_->set_read_timeout(10, 0);
    }

    // Each controller's "refusing", as the hall's page reads it.
    std::vector<bool> refusing() {
        // The page lists controllers in place order, so the vector compares directly with
        // {controller 0, 1, 2}; at() throws if a key is missing.
        const nlohmann::json all = call("GET", "/api/controllers");
        std::vector<bool> each;
        for (const auto& c : all.at("controllers")) each.push_back(c.at("refusing").get<bool>());
        return each;
    }

    // Any method other than GET or POST is sent as PUT. Refusals are checked by passing their
    // status (400, 403, 409). The body is parsed without exceptions, so a non-JSON body gives a
    // discarded value; no answer at all gives null JSON, and a later .at() on it throws.
    nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = "",
                        int status = 200, const char* type = "application/json") {
        httplib::Result r = method == "GET"    ? http_->Get(path)
                            : method == "POST" ? http_->Post(path, body, type)
                                               : http_->Put(path, body, type);
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return {};
        EXPECT_EQ(r->status, status) << method << " " << path << ": " << r->body;
        return nlohmann::json::parse(r->body, nullptr, false);
    }

    // Winds the virtual clock by a span such as "1h1m10s"; the answer holds the new "now" and the
    // "events" it passed.
    nlohmann::json advance(const std::string& span) {
        return call("POST", "/api/clock", nlohmann::json{{"advance", span}}.dump());
    }

    // Opens a new IFC connection for each read and drops it on return. Failures are EXPECTs, so an
    // empty reply is returned and the caller's comparison reports it too.
    std::string get(const char* address, std::string_view name) {
        ifc::Connection c;
        EXPECT_EQ(ifc::connect_to(c, address, 9001), ifc::Result::ok) << address;
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), ifc::Result::ok) << address << " " << name;
        return reply;
    }

    // ASSERT on connect, since without a connection there is nothing to send.
    void put(const char* address, std::string_view name, std::string_view payload) {
        ifc::Connection c;
        ASSERT_EQ(ifc::connect_to(c, address, 9001), ifc::Result::ok) << address;
        EXPECT_EQ(ifc::put(c, name, payload), ifc::Result::ok) << address << " " << name;
    }

    // errno of a plain connect to ADDRESS:9001 (0: connected).
    static int connect_errno(const char* address) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9001);
        inet_pton(AF_INET, address, &to.sin_addr);
        // errno is read straight after connect, before close() can change it.
        const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
        close(fd);
        return result;
    }

    // The journal's lines of what happened at the machines.
    std::vector<std::string> machine_lines() const {
        // The journal is read whenever this is called. Keeping only MACHINE lines drops the
        // clients' own GET and PUT lines and leaves the scenario's events.
        std::ifstream in(dir_ / "journal.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.find(R"("verb":"MACHINE")") != std::string::npos) lines.push_back(line);
        return lines;
    }

    ServerProcess hall_;
    std::unique_ptr<httplib::Client> http_;
    int http_port_ = 0;
};

// Turns an answer's events into "t text [controllers]", e.g. t "1h", text "set Tot colour 1 to
// 95", controllers "1" give "1h set Tot colour 1 to 95 [1]"; controllers is a string such as "all"
// or "0,2-2".
std::vector<std::string> event_lines(const nlohmann::json& answer) {
    std::vector<std::string> lines;
    for (const auto& e : answer.at("events"))
        lines.push_back(e.at("t").get<std::string>() + " " + e.at("text").get<std::string>() + " [" +
                        e.at("controllers").get<std::string>() + "]");
    return lines;
}

// Its own hall with neither --http nor --clock, so only IFC is used and the signals are read
// within seconds of the hall's start.
TEST_F(HallScenario, EachControllerIsSpreadByItsPlace) {
    const std::string file = write_scenario(R"(
signals:
  colour1:
    tw: {kind: constant, value: 242, per_controller: {value: 10}}
  colour2:
    tw: {kind: sine, value: 250, amplitude: 0, period: 1h, per_controller: {amplitude: 4, offset: 15m}}
)");
    ServerProcess hall;
    ASSERT_TRUE(hall.start({TCP9001_LAB_EXE, "--quiet", "--controllers", "3", "--listen", "127.1.0.1:9001",
                            "--dir", (dir_ / "hall").string(), "--scenario", file}));
    // value 242 plus 10 for each place: 242, 252 and 262 for places 0, 1 and 2.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_To_Tw_1"), "to:92 tw:242 ");
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_1"), "to:92 tw:252 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:262 ");
    // Controller 0 swings by 0; controller 1 begins a quarter turn into a
    // swing of 4 (at its top), controller 2 half a turn into one of 8 (at
    // its middle), within seconds of the start.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_To_Tw_2"), "to:92 tw:250 ");
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_2"), "to:92 tw:254 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_2"), "to:92 tw:250 ");
}

// Winds the whole HALL_NIGHT in a single call and checks the answer, the journal, the signals and
// the clock's refusal to go back.
TEST_F(HallScenario, ANightWoundForwardInOneCallHappensToEveryControllerInOrder) {
    start(HALL_NIGHT);
    const auto before = std::chrono::steady_clock::now();
    // All eight hours' events come back in this one answer.
    const nlohmann::json night = advance("8h");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // at once, not in eight hours
    // The clock's start plus 8h.
    EXPECT_EQ(night.at("now"), "2026-01-01T08:00:00.000Z");
    // Each end follows from its event: 2h plus 30s gives 2h30s and 3h plus 10m gives 3h10m.
    // Controllers are echoed as written ("0,2-2"), and an event with no controllers key shows
    // [all].
    EXPECT_EQ(event_lines(night), (std::vector<std::string>{
                                      "1h set Tot colour 1 to 95 [1]",
                                      "2h restart, closed for 30s [2]",
                                      "2h30s restarted, listening again [2]",
                                      "3h busy for 10m, answering 300ms late [0,2-2]",
                                      "3h10m busy no more [0,2-2]",
                                      "4h fault rule added: IFC_get_stat:close [all]",
                                      "5h fault rule removed: IFC_get_stat:close [all]",
                                      "6h settings back to their defaults (ifc) [all]",
                                  }));
    // Each controller's own record of each event, in order of time and of
    // place; a fault rule is the hall's, recorded once without a controller.
    const std::string tail = R"(,"payload":null,"reply":null,"outcome":"ok","ms":0})";
    // Controller n shows up under ADDRESSES[n], so the set for controller 1 is under the second
    // address and "0, 2-2" gives the first and third. Lines at one instant follow place order.
    EXPECT_EQ(machine_lines(),
              (std::vector<std::string>{
                  R"({"at":"2026-01-01T01:00:00.000Z","controller":"127.1.0.2:9001","connection":0,"verb":"MACHINE","name":"set Tot colour 1 to 95")" + tail,
                  R"({"at":"2026-01-01T02:00:00.000Z","controller":"127.1.0.3:9001","connection":0,"verb":"MACHINE","name":"restart, closed for 30s")" + tail,
                  R"({"at":"2026-01-01T02:00:30.000Z","controller":"127.1.0.3:9001","connection":0,"verb":"MACHINE","name":"restarted, listening again")" + tail,
                  R"({"at":"2026-01-01T03:00:00.000Z","controller":"127.1.0.1:9001","connection":0,"verb":"MACHINE","name":"busy for 10m, answering 300ms late")" + tail,
                  R"({"at":"2026-01-01T03:00:00.000Z","controller":"127.1.0.3:9001","connection":0,"verb":"MACHINE","name":"busy for 10m, answering 300ms late")" + tail,
                  R"({"at":"2026-01-01T03:10:00.000Z","controller":"127.1.0.1:9001","connection":0,"verb":"MACHINE","name":"busy no more")" + tail,
                  R"({"at":"2026-01-01T03:10:00.000Z","controller":"127.1.0.3:9001","connection":0,"verb":"MACHINE","name":"busy no more")" + tail,
                  R"({"at":"2026-01-01T04:00:00.000Z","connection":0,"verb":"MACHINE","name":"fault rule added: IFC_get_stat:close")" + tail,
                  R"({"at":"2026-01-01T05:00:00.000Z","connection":0,"verb":"MACHINE","name":"fault rule removed: IFC_get_stat:close")" + tail,
                  R"j({"at":"2026-01-01T06:00:00.000Z","controller":"127.1.0.1:9001","connection":0,"verb":"MACHINE","name":"settings back to their defaults (ifc)")j" + tail,
                  R"j({"at":"2026-01-01T06:00:00.000Z","controller":"127.1.0.2:9001","connection":0,"verb":"MACHINE","name":"settings back to their defaults (ifc)")j" + tail,
                  R"j({"at":"2026-01-01T06:00:00.000Z","controller":"127.1.0.3:9001","connection":0,"verb":"MACHINE","name":"settings back to their defaults (ifc)")j" + tail,
              }));
    // 242 + 10 a place + 2 an hour; controller 1's target back to its
    // default with the last event.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_To_Tw_1"), "to:92 tw:258 ");
    // 242 + 10 for place 1 + 2 an hour for 8h = 268; place 2 gives 278.
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_1"), "to:92 tw:268 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:278 ");
    // The 95 set at 1h was undone by the defaults event at 6h.
    EXPECT_EQ(get("127.1.0.2", "IFC_get_Tot_Twt_1"), "to:90 tw:240 ");
    // Two points over 8h are the start and now: 242 at 0h and 242 + 2×8 = 258 for controller 0.
    const nlohmann::json clock = call("GET", "/api/clock?span=8h&points=2");
    EXPECT_EQ(clock.at("t"), "8h");
    EXPECT_EQ(clock.at("signals").at("colour1.tw"), nlohmann::json::parse("[242.0, 258.0]"));  // controller 0's
    // The clock never goes back.
    call("POST", "/api/clock", R"({"to": "2026-01-01T07:00:00Z"})", 409);
}

// HALL_NIGHT's restart of controller 2 at 2h, for 30s, with controller 1 as the one that keeps
// answering.
TEST_F(HallScenario, ARestartDropsOneControllersConnectionAndRefusesItWhileAnotherAnswers) {
    start(HALL_NIGHT);
    // Controller 2's histogram starts filling anew; the restart puts its bell back.
    const std::string bell = get("127.1.0.3", "IFC_get_hist_cntdatL");
    put("127.1.0.3", "IFC_hst_clear", "1 tw");
    EXPECT_NE(get("127.1.0.3", "IFC_get_hist_cntdatL"), bell);
    // Both connections are open and pinged before the wind, so the restart has a live connection
    // to drop.
    ifc::Connection restarted, other;
    ASSERT_EQ(ifc::connect_to(restarted, "127.1.0.3", 9001), ifc::Result::ok);
    ASSERT_EQ(ifc::ping(restarted), ifc::Result::ok);
    ASSERT_EQ(ifc::connect_to(other, "127.1.0.2", 9001), ifc::Result::ok);
    ASSERT_EQ(ifc::ping(other), ifc::Result::ok);
    advance("2h");
    // Controller 2's connection is ended: its next read finds the end.
    pollfd entry{restarted.fd(), POLLIN, 0};
    // Up to 2s for the close to arrive; a recv of 0 bytes means the peer ended the connection in
    // order.
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    char byte;
    EXPECT_EQ(recv(restarted.fd(), &byte, 1, 0), 0);
    EXPECT_EQ(connect_errno("127.1.0.3"), ECONNREFUSED);
    // The clock's "listening" is false with only one of the three closed.
    EXPECT_FALSE(call("GET", "/api/clock").at("listening").get<bool>());
    EXPECT_EQ(refusing(), (std::vector<bool>{false, false, true}));
    // Controller 1 goes on, on its open connection and, once that ends, on
    // a new one.
    EXPECT_EQ(ifc::ping(other), ifc::Result::ok);
    EXPECT_EQ(ifc::disconnect(other), ifc::Result::ok);
    // 242 + 10 for place 1 + 2×2h = 256.
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_1"), "to:92 tw:256 ");
    // 29s leaves the clock 1s before the restart's end at 2h30s; the next 1s reaches it exactly,
    // and only then is the connect accepted.
    advance("29s");
    EXPECT_EQ(connect_errno("127.1.0.3"), ECONNREFUSED);
    advance("1s");
    EXPECT_EQ(connect_errno("127.1.0.3"), 0);
    EXPECT_TRUE(call("GET", "/api/clock").at("listening").get<bool>());
    EXPECT_EQ(refusing(), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:266 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_hist_cntdatL"), bell);
}

// A refusing busy spell for controller 0 alone, from 1m to 2m.
TEST_F(HallScenario, ARefusingSpellTurnsOneControllersClientsAwayForItsTime) {
    start("events:\n  - at: 1m\n    busy: {for: 1m, refuse: true}\n    controllers: 0\n");
    advance("1m");
    EXPECT_EQ(connect_errno("127.1.0.1"), ECONNREFUSED);
    EXPECT_EQ(connect_errno("127.1.0.2"), 0);
    EXPECT_FALSE(call("GET", "/api/clock").at("listening").get<bool>());
    EXPECT_EQ(refusing(), (std::vector<bool>{true, false, false}));
    // 1m + 59s is still inside the spell; one more second reaches its end at 2m.
    advance("59s");
    EXPECT_EQ(connect_errno("127.1.0.1"), ECONNREFUSED);
    advance("1s");
    EXPECT_EQ(connect_errno("127.1.0.1"), 0);
    EXPECT_EQ(refusing(), (std::vector<bool>{false, false, false}));
    // The spell leaves settings alone: controller 0 still holds the default Tot.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_Tot_Twt_1"), "to:90 tw:240 ");
}

// offset 1m puts controller n's restart at 1h + n·1m: 1h, 1h1m and 1h2m, each closed for 30s.
TEST_F(HallScenario, AnEventSpreadByPlaceHappensToEachControllerInTurn) {
    start("events:\n  - at: 1h\n    restart: 30s\n    per_controller: {offset: 1m}\n");
    // Winding to 1h1m10s passes controller 0's restart and its end and controller 1's start, not
    // its end at 1h1m30s, so only controller 1 refuses.
    EXPECT_EQ(event_lines(advance("1h1m10s")), (std::vector<std::string>{
                                                   "1h restart, closed for 30s [0]",
                                                   "1h30s restarted, listening again [0]",
                                                   "1h1m restart, closed for 30s [1]",
                                               }));
    EXPECT_EQ(connect_errno("127.1.0.1"), 0);
    EXPECT_EQ(connect_errno("127.1.0.2"), ECONNREFUSED);
    EXPECT_EQ(connect_errno("127.1.0.3"), 0);
    // The rest arrives in time order, so controller 1's end at 1h1m30s comes before controller 2's
    // start at 1h2m.
    EXPECT_EQ(event_lines(advance("1h")), (std::vector<std::string>{
                                              "1h1m30s restarted, listening again [1]",
                                              "1h2m restart, closed for 30s [2]",
                                              "1h2m30s restarted, listening again [2]",
                                          }));
    EXPECT_EQ(connect_errno("127.1.0.2"), 0);
}

// At 2h controller 2 is closed by the night's restart; replacing the scenario must reopen it at
// once.
TEST_F(HallScenario, AReplacedScenarioEndsTheRestartsAndSpellsInEffect) {
    start(HALL_NIGHT);
    advance("2h");
    EXPECT_EQ(connect_errno("127.1.0.3"), ECONNREFUSED);
    // {tw: 300} gives the same 300 on each place, as the read on controller 2 shows.
    call("PUT", "/api/scenario", "signals:\n  colour1: {tw: 300}\n", 200, "application/yaml");
    EXPECT_EQ(connect_errno("127.1.0.3"), 0);
    EXPECT_TRUE(call("GET", "/api/clock").at("listening").get<bool>());
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:300 ");
    // The old file's events are gone: its restart's end among them.
    EXPECT_EQ(advance("8h").at("events"), nlohmann::json::array());
}

// A watcher on controller 1's event stream must see the 1h set as one settings change, while its
// next IFC GET shows the new value.
TEST_F(HallScenario, AMachineSideChangeShowsInTheControllersNextGetAndEventStream) {
    start(HALL_NIGHT);
    std::mutex lock;
    std::string seen;
    const std::string change =
        R"({"controller":"127.1.0.2:9001","file":"ifc","index":0,"record":"Tot","colour":1,"value":95,"was":90,"out_of_bounds":false,"by":"machine"})";
    // The receiver callback keeps the stream open while it returns true; it returns false once the
    // change is in seen, which ends the Get and the thread.
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", http_port_);
        // Bounds the wait if the change never arrives.
        c.set_read_timeout(std::chrono::seconds(5));
        c.Get("/api/controllers/1/events", [&](const char* data, std::size_t length) {
            const std::lock_guard hold(lock);
            seen.append(data, length);
            return seen.find(change) == std::string::npos;
        });
    });
    // Without this pause the wind could send the change before the stream is open, and the change
    // would be missed.
    std::this_thread::sleep_for(300ms);  // the stream is open
    advance("1h");
    // Only controller 1 was named, so controller 0 keeps Tot at 90.
    EXPECT_EQ(get("127.1.0.2", "IFC_get_Tot_Twt_1"), "to:95 tw:240 ");
    EXPECT_EQ(get("127.1.0.1", "IFC_get_Tot_Twt_1"), "to:90 tw:240 ");
    reader.join();
    // Exactly one message: an event line, a data line and the blank line that ends it.
    EXPECT_EQ(seen, "event: settings\ndata: " + change + "\n\n");
    // The journal is also served for each controller; only controller 1's holds the MACHINE line.
    const std::string journal = http_->Get("/api/controllers/1/journal")->body;
    EXPECT_NE(journal.find(R"("controller":"127.1.0.2:9001","connection":0,"verb":"MACHINE","name":"set Tot colour 1 to 95")"),
              std::string::npos)
        << journal;
    EXPECT_EQ(http_->Get("/api/controllers/0/journal")->body.find("MACHINE"), std::string::npos);
}

// At 3h the night's busy spell makes controllers 0 and 2 answer 300ms late for 10m.
TEST_F(HallScenario, ABusySpellAnswersLate) {
    start(HALL_NIGHT);
    advance("3h");
    EXPECT_EQ(call("GET", "/api/clock").at("late_ms"), 300);
    for (const char* address : {"127.1.0.1", "127.1.0.3"}) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(get(address, "IFC_get_To_Tw_2"), "to:92 tw:252 ") << address;
        // Wall time around the whole GET, connect included, is at least the delay.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << address;
    }
    // Late, not at fault: the journal says how it ended, as a lone lab's does.
    const std::string journal = http_->Get("/api/controllers/2/journal")->body;
    // The late GET is journaled like any other, with its reply and outcome ok, and with no fault
    // text.
    EXPECT_NE(journal.find(R"("verb":"GET","name":"IFC_get_To_Tw_2","payload":null,"reply":"to:92 tw:252 ","outcome":"ok")"),
              std::string::npos)
        << journal;
    EXPECT_EQ(journal.find("fault:"), std::string::npos) << journal;
    // 3h + 10m is the spell's end, so late_ms returns to 0.
    advance("10m");
    EXPECT_EQ(call("GET", "/api/clock").at("late_ms"), 0);
}

TEST_F(HallScenario, AFaultRuleActsOnEveryControllerFromItsEventUntilItsRemoval) {
    start(HALL_NIGHT);
    // A GET answered or closed before its length header.
    const auto answered = [](const char* address) {
        ifc::Connection c;
        std::string reply;
        return ifc::connect_to(c, address, 9001) == ifc::Result::ok &&
               ifc::get(c, "IFC_get_stat", reply) == ifc::Result::ok;
    };
    // At 4h the close rule is added and applies on every controller; the 5h wind removes it.
    advance("4h");
    for (const char* address : ADDRESSES) EXPECT_FALSE(answered(address)) << address;
    advance("1h");
    for (const char* address : ADDRESSES) EXPECT_TRUE(answered(address)) << address;
}

TEST_F(HallScenario, TheSameSeedScenarioAndClockGiveTheSameBytes) {
    // One whole run: start, read three names on each controller, clear controller 1's histogram,
    // then wind four spans reading after each. Stopping and removing the hall directory lets the
    // second run start from the same state.
    const auto run = [&](std::vector<std::string>& replies) {
        start(HALL_NIGHT);
        const auto all = [&] {
            for (const char* address : ADDRESSES)
                for (const char* name : {"IFC_get_histo_ave_3", "IFC_get_To_Tw_1", "IFC_get_hist_cntdatL"})
                    replies.push_back(get(address, name));
        };
        all();
        put("127.1.0.2", "IFC_hst_clear", "1 tw");
        for (const char* span : {"1s", "7s", "1h", "2h"}) {
            advance(span);
            all();
        }
        hall_.stop();
        fs::remove_all(dir_ / "hall");
    };
    std::vector<std::string> first, second;
    run(first);
    run(second);
    EXPECT_EQ(first, second);
    // Controller 0 draws from the seed as a lab of one does; the others from
    // the seed plus their place.
    EXPECT_EQ(first[0], "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:199 tw:242 ");
    // Each round adds nine replies, three names on each of three controllers. first[3] is
    // controller 1's histo_ave_3 at the start and first[9] is controller 0's after the 1s wind.
    EXPECT_NE(first[3], first[0]);
    EXPECT_NE(first[9], first[0]);
}

// A PUT its client saw answered ("FIN") is carried out before a wind that
// follows it, however busy the machine: the histogram it clears fills for
// the whole second wound, not from after it. Controller 1's PUTs while
// controller 0 holds a connection open go through the save thread.
TEST_F(HallScenario, AWindNeverOvertakesAPutAlreadyAnswered) {
    // Controller 0's held connection stays open for the whole loop, which the comment above ties
    // to controller 1's PUTs going through the save thread.
    start(HALL_NIGHT);
    ifc::Connection held;
    ASSERT_EQ(ifc::connect_to(held, ADDRESSES[0], 9001), ifc::Result::ok);
    ASSERT_EQ(ifc::ping(held), ifc::Result::ok);
    // busy is kept for the whole loop, so every round runs alongside it.
    const busy_machine busy;
    // Each round clears, winds 1s and expects exactly 10 samples at rate 10; a wind run ahead of
    // the clear would leave a count other than 10.
    for (int round = 0; round < 150; ++round) {
        put(ADDRESSES[1], "IFC_hst_clear", "1 tw");
        advance("1s");
        ASSERT_EQ(bins_total(get(ADDRESSES[1], "IFC_get_hist_cntdatL")), 10) << "round " << round;  // 10 a second
    }
}

// Scenarios and winds past what a day's test asks, for a hall: each is
// carried out whole and in order on every controller it names, and the
// hall answers on.
TEST_F(HallScenario, HostileScenariosAndWindsAreCarriedOutWholeAndTheHallAnswersOn) {
    // what names the case for SCOPED_TRACE; check runs against the hall started with scenario.
    struct hostile {
        const char* what;
        std::string scenario;
        std::function<void()> check;
    };
    const hostile cases[] = {
        {"70 events at one instant, then a restart of controller 2",
         [] {
             // 70 sets at one instant with values 1 to 70, then a restart of controller 2 at the
             // same instant.
             std::string text = "events:\n";
             for (int i = 1; i <= 70; ++i)
                 text += "  - at: 1m\n    set: {setting: Tot, colour: 1, value: " + std::to_string(i) + "}\n";
             return text + "  - at: 1m\n    restart: 30s\n    controllers: 2\n";
         }(),
         [&] {
             const std::vector<std::string> lines = event_lines(advance("2m"));
             // 70 sets, the restart and its end at 1m30s make 72, in file order; the sets name no
             // controllers, so they show [all].
             ASSERT_EQ(lines.size(), 72u);
             EXPECT_EQ(lines[69], "1m set Tot colour 1 to 70 [all]");
             EXPECT_EQ(lines[70], "1m restart, closed for 30s [2]");
             EXPECT_EQ(lines[71], "1m30s restarted, listening again [2]");
             // The last set, 70, is what every controller keeps.
             for (const char* address : ADDRESSES) EXPECT_EQ(get(address, "IFC_get_Tot_Twt_1"), "to:70 tw:240 ");
         }},
        {"eight winds of 1h at once",
         "events:\n  - at: 30m\n    restart: 1m\n",
         [&] {
             // Each thread has its own client. wound counts the answers with status 200, and t of
             // 8h shows each wind added its own hour.
             std::vector<std::thread> winds;
             std::atomic<int> wound{0};
             for (int i = 0; i < 8; ++i)
                 winds.emplace_back([&] {
                     httplib::Client own("127.0.0.1", http_port_);
                     own.set_read_timeout(10, 0);
                     const httplib::Result r = own.Post("/api/clock", R"({"advance": "1h"})", "application/json");
                     if (r && r->status == 200) ++wound;
                 });
             for (std::thread& t : winds) t.join();
             EXPECT_EQ(wound, 8);
             EXPECT_EQ(call("GET", "/api/clock").at("t"), "8h");
         }},
        {"a walk of a move a millisecond, wound 30 days",
         "signals:\n  colour1:\n    tw: {kind: walk, value: 250, every: 1ms, max_move: 0.0005, low: 200, high: 300}\n",
         [&] {
             // Thirty days of a move every millisecond, in one call.
             advance("30d");
             EXPECT_EQ(get(ADDRESSES[0], "IFC_get_To_Tw_1"), "to:92 tw:275 ");
         }},
        {"a histogram of 2e9 samples on controller 0, wound 400 days",
         "histogram:\n  rate: 100\n",
         [&] {
             // Asks controller 0's histogram for 2e9 samples before the 400-day wind.
             put(ADDRESSES[0], "IFC_hst_set", "1 tw 5 1 tw 6 2000000000");
             advance("400d");
             // 100 a second for 400 days is past the 2e9 asked for.
             EXPECT_EQ(bins_total(get(ADDRESSES[0], "IFC_get_hist_cntdatL")), 2000000000L);
             // Controller 2 was not touched, so it keeps its starting counts.
             EXPECT_EQ(bins_total(get(ADDRESSES[2], "IFC_get_hist_cntdatL")), 3100);  // the bell
         }},
    };
    // Each case gets a new hall; after its check every controller must accept connects, and
    // stopping and removing the hall directory lets the next case start anew.
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.scenario);
        c.check();
        for (const char* address : ADDRESSES) EXPECT_EQ(connect_errno(address), 0) << address;
        hall_.stop();
        fs::remove_all(dir_ / "hall");
    }
}

TEST_F(HallScenario, TheRefusalsThatRemainAreOneLineEach) {
    const std::string file = write_scenario("events:\n  - at: 1h\n    restart: 1m\n    controllers: [0, 2-3]\n");
    struct refusal {
        std::vector<std::string> more;
        std::string said;
    };
    // With --controllers 4 added, controller 3 is in range and the only refusal left is --clock
    // virtual without --http.
    for (const refusal& r : std::vector<refusal>{
             {{}, file + ":2: controller 3 is not in this hall of 3 (0 to 2)\n"},
             {{"--controllers", "4", "--clock", "virtual"},
              "tcp9001-lab: --clock virtual goes with --http: the clock is moved through POST /api/clock\n"},
         }) {
        std::vector<std::string> command = {TCP9001_LAB_EXE, "--controllers", "3", "--listen", "127.1.0.1:9001",
                                            "--dir", (dir_ / "hall").string(), "--scenario", file};
        command.insert(command.end(), r.more.begin(), r.more.end());
        ServerProcess hall;
        ServerProcessOptions options;
        // The hall exits at once, so start must return without waiting for it to be ready.
        options.ready = ServerReady::at_once;
        ASSERT_TRUE(hall.start(command, options));
        EXPECT_EQ(hall.exit_status(), 1) << r.said;
        EXPECT_EQ(hall.err(), r.said);
    }

    // Through the API: the running scenario stays.
    start(HALL_NIGHT);
    // Through PUT the error starts with "scenario:" where a start shows the file path, and a
    // refused file leaves the night in place, as the 1h event shows.
    EXPECT_EQ(call("PUT", "/api/scenario", "events:\n  - {at: 1h, defaults: all, controllers: 7}\n", 400,
                   "application/yaml")
                  .at("error"),
              "scenario:2: controller 7 is not in this hall of 3 (0 to 2)");
    EXPECT_EQ(event_lines(advance("1h")), (std::vector<std::string>{"1h set Tot colour 1 to 95 [1]"}));
    call("PUT", "/api/scenario", "signals:\n  colour1: {tw: 300}\n", 200, "application/yaml");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:300 ");
    // A write from another site is refused before the route.
    const httplib::Result r =
        http_->Put("/api/scenario", httplib::Headers{{"Origin", "http://elsewhere.example"}}, "signals: {}",
                   "application/yaml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

// Scenarios and winds of the clock that a careless or hostile hand sends a
// hall: each file refused naming its line, at start (status 1) and through
// PUT (400, the running scenario kept, its runner carrying on); a wind past
// the clock's limit refused as too large. An event's per_controller offset
// that carried the last place past 64 bits used to stop the hall's runner
// for good; one that reaches far but within the limit still runs.
TEST_F(HallScenario, HostileScenariosAndWindsAreRefusedAndTheHallServesOn) {
    // why is the text after "PATH:": a start prints it after the file's path, and a PUT gives it
    // after "scenario:".
    struct hostile_file {
        const char* what;
        std::string text;
        const char* why;  // after "PATH:"
    };
    const std::vector<hostile_file> files = {
        {"an offset that carries controller 2 past the limit",
         "events:\n  - at: 1h\n    restart: 1m\n    per_controller: {offset: 5000000d}\n",
         "2: per_controller offset 5000000d takes controller 2 of this hall of 3 past the furthest a scenario's "
         "clock reaches (10000000d)"},
        {"an offset that wraps 64 bits at controller 2",
         "events:\n  - at: 1h\n    restart: 1m\n    per_controller: {offset: 4611686018427387902ms}\n",
         "4: offset 4611686018427387902ms is past the furthest a scenario's clock reaches (10000000d)"},
        {"a loop whose cycle wraps to 0",
         "phases:\n  - {name: a, for: 4611686018427387902ms}\n  - {name: b, for: 4611686018427387902ms}\n"
         "  - {name: c, for: 4611686018427387902ms}\n  - {name: d, for: 4611686018427387902ms}\n"
         "  - {name: e, for: 8ms}\nloop: true\n",
         "2: for 4611686018427387902ms is past the furthest a scenario's clock reaches (10000000d)"},
        {"controllers given twice", "events:\n  - {at: 1h, restart: 1m, controllers: 0, controllers: 2}\n",
         "2: \"controllers\" is given twice in an event (first on line 2)"},
        {"a 33rd fault rule", [] {
             // 33 events, one a second, each adding a delay rule; the 33rd would exceed the 32
             // rules the lab holds.
             std::string text = "events:\n";
             for (int i = 1; i <= 33; ++i)
                 text += "  - {at: " + std::to_string(i) + "s, fault: {add: \"IFC_get_stat:delay=" + std::to_string(i) +
                         "\"}}\n";
             return text;
         }(),
         "34: a fault rule added at 33s would be rule 33 in place: the lab holds at most 32"},
    };
    for (const hostile_file& h : files) {
        SCOPED_TRACE(h.what);
        const std::string file = write_scenario(h.text);
        ServerProcess bad;
        ServerProcessOptions options;
        options.ready = ServerReady::at_once;
        // Each bad file must stop the hall with status 1 and the single line ending in why.
        ASSERT_TRUE(bad.start({TCP9001_LAB_EXE, "--controllers", "3", "--listen", "127.1.0.1:9001", "--dir",
                               (dir_ / "hall").string(), "--scenario", file},
                              options));
        EXPECT_EQ(bad.exit_status(), 1);
        EXPECT_EQ(bad.err(), file + ":" + h.why + "\n");
    }

    start(HALL_NIGHT);
    // The same files through PUT, each refused with 400 while HALL_NIGHT keeps running, as the 1h
    // event afterwards shows.
    for (const hostile_file& h : files) {
        SCOPED_TRACE(h.what);
        EXPECT_EQ(call("PUT", "/api/scenario", h.text, 400, "application/yaml").at("error"),
                  std::string("scenario:") + h.why);
    }
    EXPECT_EQ(event_lines(advance("1h")), (std::vector<std::string>{"1h set Tot colour 1 to 95 [1]"}));
    // With the clock at 1h, neither span fits within 10000000d of the start.
    for (const char* span : {"9223372036854775807ms", "10000000d"})
        EXPECT_EQ(call("POST", "/api/clock", nlohmann::json{{"advance", span}}.dump(), 400).at("error"),
                  "advance " + std::string(span) +
                      " is too large a span: the clock goes no further than 10000000d from its start (it is at 1h)");

    // Spread as far as the limit allows: each place meets it in turn.
    call("PUT", "/api/scenario", "events:\n  - at: 2h\n    restart: 1m\n    per_controller: {offset: 4999999d}\n", 200,
         "application/yaml");
    // From 1h, 1h1m reaches 2h1m: controller 0's restart and end, nothing of the others.
    EXPECT_EQ(event_lines(advance("1h1m")),
              (std::vector<std::string>{"2h restart, closed for 1m [0]", "2h1m restarted, listening again [0]"}));
    // "to" is a span from the clock's start; reaching 9999998d2h passes controller 1's restart and
    // end and controller 2's start, not its end.
    EXPECT_EQ(event_lines(call("POST", "/api/clock", R"({"to":"9999998d2h"})")),
              (std::vector<std::string>{"4999999d2h restart, closed for 1m [1]",
                                        "4999999d2h1m restarted, listening again [1]",
                                        "9999998d2h restart, closed for 1m [2]"}));
    EXPECT_EQ(connect_errno("127.1.0.3"), ECONNREFUSED);
    // Controller 0 answers while controller 2 is closed.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(event_lines(advance("1m")),
              (std::vector<std::string>{"9999998d2h1m restarted, listening again [2]"}));
    EXPECT_EQ(connect_errno("127.1.0.3"), 0);
}

// A fault rule the hall has no room for is reported as not added, in the
// answer and the journal (outcome err); its removal as not removed.
TEST_F(HallScenario, AFaultRuleWithNoRoomIsReportedAsNotAdded) {
    // Thirty-two --fault flags fill every rule slot, so the night's 4h add finds no room and the
    // 5h removal finds nothing to remove.
    std::vector<std::string> more;
    for (int i = 0; i < 32; ++i) more.insert(more.end(), {"--fault", "IFC_get_Tot_Twt_6:delay=1"});
    start(HALL_NIGHT, more);
    const std::vector<std::string> events = event_lines(advance("5h"));
    ASSERT_GE(events.size(), 2u);
    // Only the last two events are checked; they are the fault add and removal at 4h and 5h.
    EXPECT_EQ(events[events.size() - 2],
              "4h fault rule not added, the lab holds at most 32 rules: IFC_get_stat:close [all]");
    EXPECT_EQ(events.back(), "5h fault rule not removed, none is in place: IFC_get_stat:close [all]");
    // The close rule was never added, so the GET answers on every controller.
    for (const char* address : ADDRESSES) EXPECT_EQ(get(address, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    const std::vector<std::string> machine = machine_lines();
    // Counts the MACHINE lines containing text; both the add and the removal have outcome err,
    // which makes two.
    const auto said = [&](const std::string& text) {
        return std::count_if(machine.begin(), machine.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(said(R"("name":"fault rule not added, the lab holds at most 32 rules: IFC_get_stat:close","payload":null,"reply":null,"outcome":"err")"),
              1)
        << machine.size();
    EXPECT_EQ(said(R"("outcome":"err")"), 2);
}

}  // namespace
