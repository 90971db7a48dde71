// tcp9001-lab --scenario: a scenario acted out by the real executable on
// ports and directories of its own, its clock wound through the HTTP API.
// What each event does on the wire, a night wound forward in one call, the
// same bytes for the same seed, scenario and clock, and the refusals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

using ifc::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view HTTP_ANNOUNCEMENT = "tcp9001-lab: http on 127.0.0.1:";

// A night: a drifting tw, a target changed at the machine, a restart, a
// busy spell, settings back to their defaults, a fault rule for an hour.
constexpr const char* NIGHT = R"(# a night of running
signals:
  colour1:
    tw: {kind: drift, value: 242, per_hour: 2}
  colour3:
    tbw: {kind: noise, value: 180, amplitude: 20, every: 1s}
histogram:
  rate: 10
  samples: 150
events:
  - at: 1h
    set: {setting: Tot, colour: 1, value: 95}
  - at: 2h
    restart: 30s
  - at: 3h
    busy: {for: 10m, late: 300ms}
  - at: 4h
    fault: {add: "IFC_get_stat:close"}
  - at: 5h
    fault: {remove: "IFC_get_stat:close"}
  - at: 6h
    defaults: ifc
)";

class LabScenario : public ScratchDir {
protected:
    void start(const std::string& scenario_text, const std::vector<std::string>& more = {}) {
        scenario_ = dir_ / "scenario.yaml";
        std::ofstream(scenario_) << scenario_text;
        std::vector<std::string> args = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                         "--dir", (dir_ / "settings").string(), "--quiet",
                                         "--scenario", scenario_.string(),
                                         "--clock", "virtual=2026-01-01T00:00:00Z", "--seed", "7"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(lab_.start(args));
        const auto until = std::chrono::steady_clock::now() + 5s;
        std::size_t at = std::string::npos;
        std::string err;
        while (std::chrono::steady_clock::now() < until &&
               (at = (err = lab_.err()).find(HTTP_ANNOUNCEMENT)) == std::string::npos)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(at, std::string::npos) << "no http announcement: " << err;
        http_port_ = std::atoi(err.c_str() + at + HTTP_ANNOUNCEMENT.size());
        http_ = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
        http_->set_read_timeout(10, 0);
    }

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

    nlohmann::json advance(const std::string& span) {
        return call("POST", "/api/clock", nlohmann::json{{"advance", span}}.dump());
    }

    std::string get(std::string_view name) {
        ifc::Connection c = lab_.connect();
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), Result::ok) << name;
        return reply;
    }

    void put(std::string_view name, std::string_view payload) {
        ifc::Connection c = lab_.connect();
        EXPECT_EQ(ifc::put(c, name, payload), Result::ok) << name;
    }

    // errno of a plain connect to the protocol's port (0: connected).
    int connect_errno() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(lab_.port()));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const int result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
        close(fd);
        return result;
    }

    fs::path scenario_;
    ServerProcess lab_;
    std::unique_ptr<httplib::Client> http_;
    int http_port_ = 0;
};

// `count` events that set colour 1's Tot to 1, 2, ... `count`, all at `at`.
std::string sets_at(const std::string& at, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "  - at: " + at + "\n    set: {setting: Tot, colour: 1, value: " + std::to_string(i) + "}\n";
    return text;
}

std::vector<std::string> event_lines(const nlohmann::json& answer) {
    std::vector<std::string> lines;
    for (const auto& e : answer.at("events")) lines.push_back(e.at("t").get<std::string>() + " " + e.at("text").get<std::string>());
    return lines;
}

TEST_F(LabScenario, ANightWoundForwardInOneCallWithEveryEventInOrder) {
    start(NIGHT);
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:242 ");
    const auto before = std::chrono::steady_clock::now();
    const nlohmann::json night = advance("8h");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // at once, not in eight hours
    EXPECT_EQ(night.at("now"), "2026-01-01T08:00:00.000Z");
    EXPECT_EQ(event_lines(night), (std::vector<std::string>{
                                      "1h set Tot colour 1 to 95",
                                      "2h restart, closed for 30s",
                                      "2h30s restarted, listening again",
                                      "3h busy for 10m, answering 300ms late",
                                      "3h10m busy no more",
                                      "4h fault rule added: IFC_get_stat:close",
                                      "5h fault rule removed: IFC_get_stat:close",
                                      "6h settings back to their defaults (ifc)",
                                  }));
    // 242 + 2 an hour; the target put back to its default by the last event.
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:258 ");
    EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:90 tw:240 ");
    EXPECT_EQ(call("GET", "/api/clock").at("t"), "8h");
    // The clock never goes back.
    call("POST", "/api/clock", R"({"to": "2026-01-01T07:00:00Z"})", 409);
}

TEST_F(LabScenario, ARestartDropsTheConnectionAndRefusesForItsTime) {
    start(NIGHT);
    ifc::Connection open = lab_.connect();
    ASSERT_EQ(ifc::ping(open), Result::ok);
    advance("2h");
    // The connection is ended: its next read finds the end of the stream.
    pollfd entry{open.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    char byte;
    EXPECT_EQ(recv(open.fd(), &byte, 1, 0), 0);
    EXPECT_EQ(connect_errno(), ECONNREFUSED);
    EXPECT_FALSE(call("GET", "/api/clock").at("listening").get<bool>());
    advance("29s");
    EXPECT_EQ(connect_errno(), ECONNREFUSED);
    advance("1s");
    EXPECT_EQ(connect_errno(), 0);
    EXPECT_EQ(get("IFC_get_To_Tw_2"), "to:92 tw:252 ");
}

TEST_F(LabScenario, AMachineSideChangeShowsInTheNextGetAndInTheEventStream) {
    start(NIGHT);
    EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:90 tw:240 ");
    std::mutex seen_mutex;
    std::string seen;
    std::atomic<bool> done{false};
    httplib::Client stream("127.0.0.1", http_port_);
    stream.set_read_timeout(5, 0);
    std::thread reader([&] {
        stream.Get("/api/events", [&](const char* data, std::size_t size) {
            std::lock_guard lock(seen_mutex);
            seen.append(data, size);
            return !done.load();
        });
    });
    std::this_thread::sleep_for(300ms);  // the stream is open
    advance("1h");
    EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:95 tw:240 ");
    const auto until = std::chrono::steady_clock::now() + 5s;
    const std::string change =
        R"("file":"ifc","index":0,"record":"Tot","colour":1,"value":95,"was":90,"out_of_bounds":false,"by":"machine"})";
    for (;;) {
        {
            std::lock_guard lock(seen_mutex);
            if (seen.find(change) != std::string::npos && seen.find("\"verb\":\"MACHINE\"") != std::string::npos) break;
        }
        if (std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(20ms);
    }
    done = true;
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_NE(seen.find("event: settings\ndata: {" + change), std::string::npos) << seen;
        EXPECT_NE(seen.find(R"("verb":"MACHINE","name":"set Tot colour 1 to 95")"), std::string::npos) << seen;
    }
    http_->Get("/api/health");  // a request on the lab wakes the stream to see it is done
    stream.stop();
    reader.join();
}

TEST_F(LabScenario, AHistogramFillsAtTheScenariosRateAfterAClear) {
    start(NIGHT);
    EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 3100);  // the bell
    put("IFC_hst_clear", "1 tw");  // the left side shows colour 1, tw
    EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 0);
    EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatR")), 3100);
    advance("5s");
    EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 50);
    advance("1h");
    EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 150);  // the scenario's samples
}

TEST_F(LabScenario, TheSameSeedScenarioAndClockGiveTheSameBytes) {
    start(NIGHT);
    std::vector<std::string> first;
    const auto run = [&](std::vector<std::string>& replies) {
        const auto all = [&] {
            for (const char* name : {"IFC_get_histo_ave_3", "IFC_get_To_Tw_1", "IFC_get_hist_cntdatL"})
                replies.push_back(get(name));
        };
        all();
        put("IFC_hst_clear", "1 tw");
        for (const char* span : {"1s", "7s", "1h", "2h"}) {
            advance(span);
            all();
        }
    };
    run(first);
    lab_.stop();
    fs::remove_all(dir_ / "settings");
    start(NIGHT);
    std::vector<std::string> second;
    run(second);
    EXPECT_EQ(first, second);
    // The noise of colour 3's tbw moves with the clock.
    EXPECT_EQ(first[0], "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:199 tw:242 ");
    EXPECT_NE(first[0], first[3]);
}

// A PUT its client saw answered ("FIN") is carried out before a wind that
// follows it, however busy the machine: the histogram it clears fills for
// the whole second wound, not from after it.
TEST_F(LabScenario, AWindNeverOvertakesAPutAlreadyAnswered) {
    start(NIGHT);
    const busy_machine busy;
    for (int round = 0; round < 150; ++round) {
        put("IFC_hst_clear", "1 tw");
        advance("1s");
        ASSERT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 10) << "round " << round;  // 10 a second
    }
}

// Scenarios and winds past what a day's test asks: each is carried out
// whole and in order, its answer stays small, and the lab answers on.
TEST_F(LabScenario, HostileScenariosAndWindsAreCarriedOutWholeAndTheLabAnswersOn) {
    struct hostile {
        const char* what;
        std::string scenario;
        std::function<void()> check;
    };
    const hostile cases[] = {
        {"70 events at one instant, then a restart",
         "events:\n" + sets_at("1m", 70) + "  - at: 1m\n    restart: 30s\n",
         [&] {
             const nlohmann::json wound = advance("2m");
             const std::vector<std::string> lines = event_lines(wound);
             ASSERT_EQ(lines.size(), 72u);
             EXPECT_EQ(lines[0], "1m set Tot colour 1 to 1");
             EXPECT_EQ(lines[69], "1m set Tot colour 1 to 70");
             EXPECT_EQ(lines[70], "1m restart, closed for 30s");
             EXPECT_EQ(lines[71], "1m30s restarted, listening again");
             EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:70 tw:240 ");
         }},
        {"20,000 events wound in one call, 5 of them listed",
         "events:\n" + [] {
             std::string text;
             for (int i = 1; i <= 10000; ++i) text += "  - at: " + std::to_string(2 * i) + "ms\n    busy: {for: 1ms, late: 1ms}\n";
             return text;
         }(),
         [&] {
             const nlohmann::json wound = call("POST", "/api/clock", R"({"advance": "1m", "events": 5})");
             EXPECT_EQ(event_lines(wound), (std::vector<std::string>{
                                               "2ms busy for 1ms, answering 1ms late", "3ms busy no more",
                                               "4ms busy for 1ms, answering 1ms late", "5ms busy no more",
                                               "6ms busy for 1ms, answering 1ms late"}));
             EXPECT_EQ(wound.at("events_left_out"), 19995);
             EXPECT_EQ(call("GET", "/api/clock").at("events").size(), 64u);
             EXPECT_EQ(call("POST", "/api/clock", R"({"advance": "1s", "events": 10001})", 400).at("error"),
                       "events is how many events to list, 0 to 10000");
         }},
        {"eight winds of 1h at once",
         "events:\n  - at: 30m\n    restart: 1m\n",
         [&] {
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
             advance("30d");
             const std::string reply = get("IFC_get_To_Tw_1");
             EXPECT_EQ(reply, "to:92 tw:275 ");
             EXPECT_EQ(get("IFC_get_To_Tw_1"), reply);
             advance("1ms");
             const int tw = std::stoi(get("IFC_get_To_Tw_1").substr(reply.find("tw:") + 3));
             EXPECT_LE(std::abs(tw - 275), 2);
         }},
        {"a histogram of 2e9 samples, wound 400 days",
         "histogram:\n  rate: 100\n",
         [&] {
             put("IFC_hst_set", "1 tw 5 1 tw 6 2000000000");
             advance("400d");
             // 100 a second for 400 days is past the 2e9 asked for.
             EXPECT_EQ(bins_total(get("IFC_get_hist_cntdatL")), 2000000000L);
         }},
    };
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.scenario);
        c.check();
        EXPECT_EQ(connect_errno(), 0);
        EXPECT_EQ(call("GET", "/api/health").at("status"), "ok");
        lab_.stop();
        fs::remove_all(dir_ / "settings");
    }
}

TEST_F(LabScenario, ARefusedScenarioLeavesTheRunningOne) {
    start(NIGHT);
    const std::string bad = "signals:\n  colour1:\n    tw: {kind: drift, value: 0, per_hour: -1h}\n";
    EXPECT_EQ(call("PUT", "/api/scenario", bad, 400, "application/yaml").at("error"),
              "scenario:3: per_hour is a number, not \"-1h\"");
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:242 ");
    // A form's types are refused by the guard.
    call("PUT", "/api/scenario", "signals: {}", 415, "text/plain");
    call("PUT", "/api/scenario", "signals:\n  colour1: {tw: 300}\n", 200, "application/yaml");
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:300 ");
    // A write from another site is refused before the route.
    httplib::Headers cross = {{"Origin", "http://elsewhere.example"}};
    const httplib::Result r = http_->Put("/api/scenario", cross, "signals: {}", "application/yaml");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

TEST_F(LabScenario, AReplacedScenarioEndsTheRestartInEffect) {
    start(NIGHT);
    advance("2h");
    EXPECT_EQ(connect_errno(), ECONNREFUSED);
    call("PUT", "/api/scenario", "signals:\n  colour1: {tw: 300}\n", 200, "application/yaml");
    EXPECT_EQ(connect_errno(), 0);
    EXPECT_TRUE(call("GET", "/api/clock").at("listening").get<bool>());
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:300 ");
}

TEST_F(LabScenario, ABusySpellAnswersLate) {
    start(NIGHT);
    advance("3h");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(get("IFC_get_To_Tw_2"), "to:92 tw:252 ");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    EXPECT_EQ(call("GET", "/api/clock").at("late_ms"), 300);
    advance("10m");
    EXPECT_EQ(call("GET", "/api/clock").at("late_ms"), 0);
}

struct refusal_case {
    const char* text;
    const char* why;  // after "PATH:"
};

TEST_F(LabScenario, ABadFileIsRefusedAtStartWithOneLine) {
    const std::vector<refusal_case> cases = {
        {"signals: [1, 2\n", "2: end of sequence flow not found"},
        {"signals:\n  colour2: {tq: 5}\n", "2: unknown signal \"colour2.tq\" (to, tb1 to tb8, tbw, tw)"},
        {"events:\n  - at: 1h\n    set: {setting: Nope, value: 1}\n", "3: unknown setting \"Nope\""},
        {"events:\n  - at: 1h\n    put: {command: IFC_nope}\n", "3: unknown command \"IFC_nope\""},
        {"events:\n  - at: -1h\n    defaults: all\n", "2: at is a negative time: -1h"},
        {"phases:\n  - {name: a, for: 1h}\n  - {name: b, at: 59m, for: 1h}\n",
         "3: phase \"b\" at 59m overlaps phase \"a\", which runs until 1h"},
        {"events:\n  - at: 1h\n    restart: 1m\n    controllers: 3-1\n", "4: the range 3-1 ends before it begins"},
        {"events:\n  - at: 1h\n    restart: 1m\n    controllers: [first]\n",
         "4: controllers are places in the hall (0, 1, ...) or ranges FIRST-LAST, not \"first\""},
        {"events:\n  - at: 1h\n    fault: {add: \"IFC_get_stat:close\"}\n    controllers: 1\n",
         "4: a fault rule acts on every controller of a hall: a fault event names no controllers"},
        {"events:\n  - at: 1h\n    restart: 1m\n    per_controller: {offset: -1m}\n", "4: offset is a negative time: -1m"},
    };
    for (const refusal_case& c : cases) {
        const fs::path file = dir_ / "bad.yaml";
        std::ofstream(file) << c.text;
        ServerProcess bad;
        ServerProcessOptions options;
        options.ready = ServerReady::at_once;
        ASSERT_TRUE(bad.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir", (dir_ / "s").string(),
                               "--scenario", file.string()},
                              options));
        EXPECT_EQ(bad.exit_status(), 1) << c.text;
        EXPECT_EQ(bad.err(), file.string() + ":" + c.why + "\n") << c.text;
    }
}

// `count` fault rules added one after the other, a minute apart.
std::string fault_adds(int count) {
    std::string text = "events:\n";
    for (int i = 0; i < count; ++i)
        text += "  - {at: " + std::to_string(i + 1) + "m, fault: {add: \"IFC_get_To_Tw_2:delay=" + std::to_string(i + 1) +
                "\"}}\n";
    return text;
}

// Scenarios and winds of the clock that a careless or hostile hand sends.
// A file is refused naming its line, at start (status 1) and through PUT
// (400, the running scenario kept); a wind past the clock's limit is
// refused as too large; the lab serves on. The first file used to load and
// kill the lab at its first GET (a cycle of 0); an advance that wrapped 64
// bits was answered "never goes back".
TEST_F(LabScenario, HostileScenariosAndWindsAreRefusedAndTheLabServesOn) {
    struct hostile_file {
        const char* what;
        std::string text;
        const char* why;  // after "PATH:"
    };
    const std::vector<hostile_file> files = {
        {"a loop whose cycle wraps to 0",
         "phases:\n  - {name: a, for: 4611686018427387902ms}\n  - {name: b, for: 4611686018427387902ms}\n"
         "  - {name: c, for: 4611686018427387902ms}\n  - {name: d, for: 4611686018427387902ms}\n"
         "  - {name: e, for: 8ms}\nloop: true\nsignals:\n  colour1: {tw: 250}\n",
         "2: for 4611686018427387902ms is past the furthest a scenario's clock reaches (10000000d)"},
        {"phases whose sum passes the limit", "phases:\n  - {name: a, for: 6000000d}\n  - {name: b, for: 6000000d}\nloop: true\n",
         "3: phase \"b\" ends at 12000000d, past the furthest a scenario's clock reaches (10000000d)"},
        {"a second events: block", "events:\n  - {at: 1h, restart: 1m}\nevents:\n  - {at: 2h, restart: 1m}\n",
         "3: \"events\" is given twice in the scenario (first on line 1)"},
        {"at given twice", "events:\n  - at: 1h\n    at: 2h\n    restart: 1m\n",
         "3: \"at\" is given twice in an event (first on line 2)"},
        {"kind given twice", "signals:\n  colour1:\n    tw: {kind: drift, kind: sine, period: 1h}\n",
         "3: \"kind\" is given twice in colour1.tw (first on line 3)"},
        {"a 33rd fault rule", fault_adds(33),
         "34: a fault rule added at 33m would be rule 33 in place: the lab holds at most 32"},
    };
    for (const hostile_file& h : files) {
        SCOPED_TRACE(h.what);
        const fs::path file = dir_ / "hostile.yaml";
        std::ofstream(file) << h.text;
        ServerProcess bad;
        ServerProcessOptions options;
        options.ready = ServerReady::at_once;
        ASSERT_TRUE(bad.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir", (dir_ / "s").string(),
                               "--scenario", file.string()},
                              options));
        EXPECT_EQ(bad.exit_status(), 1);
        EXPECT_EQ(bad.err(), file.string() + ":" + h.why + "\n");
    }

    start(NIGHT);
    for (const hostile_file& h : files) {
        SCOPED_TRACE(h.what);
        EXPECT_EQ(call("PUT", "/api/scenario", h.text, 400, "application/yaml").at("error"),
                  std::string("scenario:") + h.why);
        EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:242 ");
    }

    advance("1h");
    const std::string limit = "the clock goes no further than 10000000d from its start";
    struct wind {
        const char* what;
        nlohmann::json body;
        std::string error;
    };
    const std::vector<wind> winds = {
        {"an advance that wraps 64 bits", {{"advance", "9223372036854775807ms"}},
         "advance 9223372036854775807ms is too large a span: " + limit + " (it is at 1h)"},
        {"an advance past 64 bits in its digits", {{"advance", "99999999999999999999d"}},
         "advance 99999999999999999999d is too large a span: " + limit + " (it is at 1h)"},
        {"an advance past the limit", {{"advance", "10000000d"}},
         "advance 10000000d is too large a span: " + limit + " (it is at 1h)"},
        {"a time past the limit", {{"to", "10000000d1ms"}}, "to 10000000d1ms is too far: " + limit + " (it is at 1h)"},
    };
    for (const wind& w : winds) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(call("POST", "/api/clock", w.body.dump(), 400).at("error"), w.error);
        EXPECT_EQ(call("GET", "/api/clock").at("t"), "1h");
        EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:244 ");
    }
    // Up to the limit it goes, every event on the way, and on it the lab
    // answers; not a millisecond further.
    EXPECT_EQ(event_lines(call("POST", "/api/clock", R"({"to":"10000000d"})")).size(), 7u);
    EXPECT_EQ(get("IFC_get_To_Tw_1"), "to:92 tw:480000242 ");
    EXPECT_EQ(call("POST", "/api/clock", R"({"advance":"1ms"})", 400).at("error"),
              "advance 1ms is too large a span: " + limit + " (it is at 10000000d)");
}

// A scenario's fault rule that the lab has no room for (--fault's rules
// fill the table) is reported as not added, in the answer, the journal
// (outcome err) and on standard error with the file's line; its removal
// then as not removed. Both used to say the rule was added and removed.
TEST_F(LabScenario, AFaultRuleWithNoRoomIsReportedAsNotAdded) {
    std::vector<std::string> more = {"--journal", (dir_ / "journal.log").string()};
    for (int i = 0; i < 32; ++i) more.insert(more.end(), {"--fault", "IFC_get_Tot_Twt_6:delay=1"});
    start(NIGHT, more);
    const std::vector<std::string> events = event_lines(advance("5h"));
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[5], "4h fault rule not added, the lab holds at most 32 rules: IFC_get_stat:close");
    EXPECT_EQ(events[6], "5h fault rule not removed, none is in place: IFC_get_stat:close");
    EXPECT_EQ(get("IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_NE(lab_.err().find(scenario_.string() +
                              ":17: fault rule not added, the lab holds at most 32 rules: IFC_get_stat:close\n"),
              std::string::npos)
        << lab_.err();
    std::ifstream in(dir_ / "journal.log");
    std::vector<std::string> machine;
    for (std::string line; std::getline(in, line);)
        if (line.find(R"("verb":"MACHINE")") != std::string::npos) machine.push_back(line);
    ASSERT_EQ(machine.size(), 7u);
    EXPECT_NE(machine[5].find(R"("name":"fault rule not added, the lab holds at most 32 rules: IFC_get_stat:close")"),
              std::string::npos)
        << machine[5];
    EXPECT_NE(machine[5].find(R"("outcome":"err")"), std::string::npos) << machine[5];
    EXPECT_NE(machine[6].find(R"("outcome":"err")"), std::string::npos) << machine[6];
    EXPECT_NE(machine[0].find(R"("outcome":"ok")"), std::string::npos) << machine[0];
}

}  // namespace
