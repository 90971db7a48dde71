// tcp9001-lab --http: the HTTP API of the real executable, on ports and
// directories of its own. Each route with its errors, and what it does as
// a client sees it over the protocol, in the settings files and in the
// event stream. The page itself is tested in a browser
// (tests/browser/lab_page_test.py).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

// A value as text: a string's characters, else its JSON (a number's digits).
std::string text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

using ifc::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view HTTP_ANNOUNCEMENT = "tcp9001-lab: http on 127.0.0.1:";

// The record index of VAL_main_on in valve_fp.set, and its value offsets.
constexpr std::size_t MAIN_ON_RECORD = 7;
constexpr std::size_t RECORD_SIZE = 80;
constexpr std::size_t VALUES_AT = 36;

class LabHttp : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        settings_ = dir_ / "settings";
        start();
    }

    void start(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                         "--dir", settings_.string(), "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(lab_.start(args));
        // The HTTP line follows the protocol's.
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

    // One request; the status and the body (status 0: no answer).
    struct answer {
        int status;
        std::string body;
    };
    answer call(const std::string& method, const std::string& path, const std::string& body = "") {
        httplib::Result r = method == "GET"      ? http_->Get(path)
                            : method == "PUT"    ? http_->Put(path, body, "application/json")
                            : method == "POST"   ? http_->Post(path, body, "application/json")
                            : method == "DELETE" ? http_->Delete(path)
                                                 : http_->Patch(path, body, "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }
    nlohmann::json call_json(const std::string& method, const std::string& path,
                         const std::string& body = "", int status = 200) {
        const answer a = call(method, path, body);
        EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body;
        auto value = nlohmann::json::parse(a.body, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << "not JSON: " << a.body;
        return value.is_discarded() ? nlohmann::json{} : value;
    }

    std::string protocol_get(std::string_view name) {
        ifc::Connection c = lab_.connect();
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), Result::ok) << name;
        return reply;
    }
    void protocol_put(std::string_view name, std::string_view payload) {
        ifc::Connection c = lab_.connect();
        EXPECT_EQ(ifc::put(c, name, payload), Result::ok) << name;
    }
    std::string settings_file(const std::string& name) { return read_file(settings_ / name); }

    ServerProcess lab_;
    fs::path settings_;
    int http_port_ = 0;
    std::unique_ptr<httplib::Client> http_;
};

std::string values_of(const nlohmann::json& record) {
    std::string joined;
    for (const nlohmann::json& v : record.at("values")) joined += text(v) + " ";
    return joined;
}

TEST_F(LabHttp, SettingsListBothTablesRecordByRecord) {
    const nlohmann::json all = call_json("GET", "/api/settings");
    // Answered as a command would be: missing files get their defaults.
    EXPECT_EQ(settings_file("ifc_set.set").size(), 800u);
    EXPECT_EQ(settings_file("valve_fp.set").size(), 8960u);

    const auto& ifc = all.at("ifc").at("records");
    ASSERT_EQ(ifc.size(), 9u);
    EXPECT_EQ(text(ifc[0].at("name")), "Tot");
    EXPECT_EQ(text(ifc[0].at("type")), "1");
    EXPECT_EQ(values_of(ifc[0]), "90 90 90 90 90 90 ");
    EXPECT_EQ(text(ifc[0].at("min")), "50");
    EXPECT_EQ(text(ifc[0].at("max")), "150");
    // STAT_2: 10 is above its stored max of 6 but a histogram item number
    // (0 to 11), so it is not out of bounds.
    EXPECT_EQ(values_of(ifc[3]), "10 1 10 2 0 0 ");
    EXPECT_EQ(ifc[3].at("out_of_bounds")[0].get<bool>(), false);

    const auto& valve = all.at("valve").at("records");
    ASSERT_EQ(valve.size(), 111u);
    const nlohmann::json& last = valve[110];
    EXPECT_EQ(text(last.at("name")), "VAL_1st_apc_drop_MPA");
    EXPECT_EQ(text(last.at("type")), "3");
    EXPECT_EQ(text(last.at("min")), "-10");
    EXPECT_EQ(text(last.at("group")), "g5");

    const auto& keys = all.at("valve_keys");
    ASSERT_EQ(keys.size(), 45u);
    EXPECT_EQ(text(keys[0].at("key")), "pin_on");
    EXPECT_EQ(text(keys[0].at("record")), "VAL_pin_open");
    EXPECT_EQ(text(keys[44].at("key")), "sub18_off");
    EXPECT_EQ(text(keys[44].at("record")), "VAL_sub18_off");
}

TEST_F(LabHttp, PutSetsOneValueSeenOverTheProtocolAndInTheFile) {
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/2", R"({"value": 123})").body,
              R"({"file":"valve","record":"VAL_main_on","colour":2,"value":123})");
    EXPECT_NE(protocol_get("IFC_get_on_off_2").find(" main_on:123 "), std::string::npos);
    EXPECT_NE(protocol_get("IFC_get_on_off_1").find(" main_on:90 "), std::string::npos);
    const std::string valve = settings_file("valve_fp.set");
    EXPECT_EQ(valve.substr(MAIN_ON_RECORD * RECORD_SIZE + VALUES_AT, 12),
              std::string("\x5a\0\0\0\x7b\0\0\0\x5a\0\0\0", 12));

    // Bounds are the store's to keep, not the API's: as over the protocol.
    EXPECT_EQ(call("PUT", "/api/settings/ifc/STAT_1/1", R"({"value":-4})").status, 200);
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:-4 mode:0 totw_sw:0 ");
    const nlohmann::json all = call_json("GET", "/api/settings");
    EXPECT_TRUE(all.at("ifc").at("records")[2].at("out_of_bounds")[0].get<bool>());
}

TEST_F(LabHttp, RequestErrorsAreJsonAndChangeNothing) {
    call("GET", "/api/settings");  // the files, created
    const std::string ifc = settings_file("ifc_set.set");
    const std::string valve = settings_file("valve_fp.set");
    struct bad {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    const bad cases[] = {
        {"PUT", "/api/settings/valves/VAL_main_on/1", R"({"value":1})", 404},
        {"PUT", "/api/settings/valve/VAL_nothing/1", R"({"value":1})", 404},
        {"PUT", "/api/settings/ifc/VAL_main_on/1", R"({"value":1})", 404},  // the other file's
        {"PUT", "/api/settings/valve/VAL_main_on/0", R"({"value":1})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/7", R"({"value":1})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/12", R"({"value":1})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/one", R"({"value":1})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", "", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", "120", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":"120"})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":1.5})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":2147483648})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":1,"value":2})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":1)", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":[1]})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on/1", R"({"val":1})", 400},
        {"PUT", "/api/settings/valve/VAL_main_on", R"({"value":1})", 404},
        {"GET", "/api/journal?since=x", "", 400},
        {"GET", "/api/journal?since=-1", "", 400},
        {"POST", "/api/faults", R"({"rule":"IFC_get_stat:explode"})", 400},
        {"POST", "/api/faults", R"({"rule":5})", 400},
        {"POST", "/api/faults", "IFC_get_stat:close", 400},
        {"DELETE", "/api/faults/1", "", 404},
        {"DELETE", "/api/faults/x", "", 404},
        {"GET", "/api/nothing", "", 404},
        {"POST", "/api/settings", "{}", 404},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const answer a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        const auto error = nlohmann::json::parse(a.body, nullptr, false);
        ASSERT_TRUE(error.is_object() && error.contains("error")) << a.body;
        EXPECT_TRUE(error["error"].is_string());
    }
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/1",
                   "{\"value\":1,\"pad\":\"" + std::string(100000, 'x') + "\"}")
                  .status,
              413);
    EXPECT_EQ(settings_file("ifc_set.set"), ifc);
    EXPECT_EQ(settings_file("valve_fp.set"), valve);
    EXPECT_EQ(call_json("GET", "/api/faults").size(), 0u);
}

TEST_F(LabHttp, MeasurementsAnswerAsTheCommandsWould) {
    lab_.kill();
    start({"--seed", "7"});
    const std::string average_3 = protocol_get("IFC_get_histo_ave_3");
    const nlohmann::json m = call_json("GET", "/api/measurements");
    // Reading them does not move what the next client is told.
    EXPECT_EQ(protocol_get("IFC_get_histo_ave_3"), average_3);

    const nlohmann::json& colour_3 = m.at("colours")[2];
    EXPECT_EQ(text(colour_3.at("colour")), "3");
    const std::string tbw = average_3.substr(average_3.find("tbw:") + 4);
    EXPECT_EQ(text(colour_3.at("averages").at("tbw")), tbw.substr(0, tbw.find(' ')));
    EXPECT_EQ(text(colour_3.at("averages").at("to")), "92");
    EXPECT_EQ(text(colour_3.at("targets").at("to")), "90");
    EXPECT_EQ(text(colour_3.at("targets").at("tw")), "240");
    EXPECT_EQ(text(m.at("colours")[1].at("to_tw").at("tw")), "252");

    const nlohmann::json& left = m.at("histograms").at("left");
    EXPECT_EQ(text(left.at("colour")), "1");
    EXPECT_EQ(text(left.at("item")), "tw");
    EXPECT_EQ(text(left.at("summary")[2]), "4.65");
    ASSERT_EQ(left.at("bins").size(), 46u);
    EXPECT_EQ(text(left.at("bins")[23]), "300");
    protocol_put("IFC_hst_select_item", "RIGHT 5 tb3");
    const nlohmann::json right = call_json("GET", "/api/measurements").at("histograms").at("right");
    EXPECT_EQ(text(right.at("colour")), "5");
    EXPECT_EQ(text(right.at("item")), "tb3");
}

TEST_F(LabHttp, JournalEntriesAfterAnId) {
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    protocol_put("IFC_set_stat", "color:2 mode:1 totw_sw:0");
    const nlohmann::json all = call_json("GET", "/api/journal?since=0");
    std::vector<const nlohmann::json*> commands;  // leaves out the connections' ends
    for (const nlohmann::json& e : all)
        if (!e.at("name").is_null()) commands.push_back(&e);
    ASSERT_EQ(commands.size(), 2u) << all.size();
    EXPECT_EQ(text(commands[0]->at("verb")), "GET");
    EXPECT_EQ(text(commands[0]->at("name")), "IFC_get_stat");
    EXPECT_EQ(text(commands[0]->at("reply")), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(text(commands[0]->at("outcome")), "ok");
    EXPECT_EQ(text(commands[1]->at("verb")), "PUT");
    EXPECT_EQ(text(commands[1]->at("payload")), "color:2 mode:1 totw_sw:0");

    const std::string first = text(commands[0]->at("id"));
    const nlohmann::json after = call_json("GET", "/api/journal?since=" + first);
    ASSERT_EQ(after.size(), all.size() - 1);
    EXPECT_GT(std::stoll(text(after[0].at("id"))), std::stoll(first));
    const std::string last = text(all.back().at("id"));
    EXPECT_EQ(call_json("GET", "/api/journal?since=" + last).size(), 0u);
}

TEST_F(LabHttp, FaultRulesChangeAtRunTime) {
    EXPECT_EQ(call("POST", "/api/faults", R"({"rule":"IFC_get_stat:close"})").body,
              R"({"id":1,"rule":"IFC_get_stat:close"})");
    {
        ifc::Connection c = lab_.connect();
        std::string reply;
        EXPECT_EQ(ifc::get(c, "IFC_get_stat", reply), Result::closed_by_server);
    }
    EXPECT_EQ(call("GET", "/api/faults").body, R"([{"id":1,"rule":"IFC_get_stat:close","matched":1}])");
    const nlohmann::json journal = call_json("GET", "/api/journal?since=0");
    EXPECT_EQ(text(journal.back().at("outcome")), "fault:close");

    EXPECT_EQ(call("DELETE", "/api/faults/1").status, 204);
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(call("GET", "/api/faults").body, "[]");
    EXPECT_EQ(call("DELETE", "/api/faults/1").status, 404);
}

// Reads the event stream on a thread of its own until it holds every text
// of `wanted`, or 10 seconds pass.
class EventReader {
public:
    EventReader(int port, std::vector<std::string> wanted)
        : client_("127.0.0.1", port), wanted_(std::move(wanted)) {
        client_.set_read_timeout(10, 0);
        thread_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            client_.Get("/api/events", [&](const char* data, std::size_t size) {
                std::lock_guard lock(mutex_);
                text_.append(data, size);
                return !complete() && std::chrono::steady_clock::now() < until;
            });
        });
    }
    ~EventReader() { finish(); }

    // The text once complete, or at the end.
    std::string finish() {
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    bool complete() const {
        for (const std::string& w : wanted_)
            if (text_.find(w) == std::string::npos) return false;
        return true;
    }

    httplib::Client client_;
    std::vector<std::string> wanted_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

TEST_F(LabHttp, EventsForEveryExchangeAndEverySettingsChangeWhoeverMadeIt) {
    call("GET", "/api/settings");  // the files exist: the watcher knows them
    std::this_thread::sleep_for(300ms);
    const std::vector<std::string> wanted = {
        "event: exchange\ndata: {\"id\":",
        R"("name":"IFC_set_on_off_1","payload":"main_on:100")",
        // a client
        R"(event: settings)" "\n" R"(data: {"file":"valve","index":7,"record":"VAL_main_on","colour":1,"value":100,"was":90,"out_of_bounds":false})",
        // the API
        R"({"file":"valve","index":8,"record":"VAL_main_off","colour":4,"value":400,"was":160,"out_of_bounds":true})",
        // another program
        R"({"file":"ifc","index":0,"record":"Tot","colour":6,"value":99,"was":90,"out_of_bounds":false})",
    };
    EventReader events(http_port_, wanted);
    std::this_thread::sleep_for(300ms);  // the stream is open

    protocol_put("IFC_set_on_off_1", "main_on:100");
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_off/4", R"({"value":400})").status, 200);
    std::string ifc = settings_file("ifc_set.set");
    ifc[VALUES_AT + 5 * 4] = 99;  // Tot, colour 6
    // Written in two steps, as a program that truncates and writes does: the
    // watcher meets the half-written file and must still report the value.
    write_file((settings_ / "ifc_set.set").string(), ifc.substr(0, ifc.size() / 2));
    std::this_thread::sleep_for(500ms);
    write_file((settings_ / "ifc_set.set").string(), ifc);

    const std::string text = events.finish();
    for (const std::string& w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w;
    EXPECT_EQ(text.find("\"was\":100"), std::string::npos) << "a change reported twice";
}

// A client's command and an API write never overlap: the API's write does
// not fall between the command's load and its save (where the command's
// save would undo it), and the command's values stay whole.
TEST_F(LabHttp, ApiWritesAndClientCommandsNeverInterleave) {
    const nlohmann::json keys = call_json("GET", "/api/settings").at("valve_keys");
    // Every timing of colour 1 set to k by one command.
    const auto all_timings = [&](int k) {
        std::string payload;
        for (const nlohmann::json& key : keys)
            payload += text(key.at("key")) + ":" + std::to_string(k) + " ";
        return payload;
    };
    std::atomic<bool> api_done{false};
    int last_k = 0;
    std::thread client([&] {
        ifc::Connection c = lab_.connect();
        while (!api_done) {
            if (ifc::put(c, "IFC_set_on_off_1", all_timings(++last_k)) != Result::ok) {
                ADD_FAILURE() << "PUT " << last_k;
                break;
            }
        }
    });
    // Each timing of colours 2 and 3 once, to a value of its own.
    for (int colour = 2; colour <= 3; ++colour) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string path = "/api/settings/valve/" + text(keys[i].at("record")) +
                                     "/" + std::to_string(colour);
            EXPECT_EQ(call("PUT", path, "{\"value\":" + std::to_string(1000 * colour + i) + "}").status,
                      200);
        }
    }
    api_done = true;
    client.join();

    for (int colour = 1; colour <= 3; ++colour) {
        SCOPED_TRACE(colour);
        const std::string reply = protocol_get("IFC_get_on_off_" + std::to_string(colour));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::string value =
                std::to_string(colour == 1 ? last_k : static_cast<int>(1000 * colour + i));
            EXPECT_NE(reply.find(" " + text(keys[i].at("key")) + ":" + value + " "),
                      std::string::npos)
                << text(keys[i].at("key")) << " is not " << value;
        }
    }
}

TEST(LabHttpStart, BadOrBusyAddressIsAnErrorWithStatus1) {
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t size = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string busy_port = std::to_string(ntohs(address.sin_port));

    struct start_case {
        std::string http;
        std::string message;
    };
    const start_case cases[] = {
        {"127.0.0.1:" + busy_port, "tcp9001-lab: cannot serve http on 127.0.0.1:" + busy_port},
        {"127.0.0.1:65536", "--http wants an IPv4 address and a port"},
        {"localhost:80", "--http wants an IPv4 address and a port"},
    };
    char pattern[] = "/tmp/tcp9001-lab-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.http);
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", c.http,
                               "--dir", dir.string(), "--quiet"},
                              at_once));
        EXPECT_EQ(lab.exit_status(), 1);
        EXPECT_NE(lab.err().find(c.message), std::string::npos) << lab.err();
    }
    close(busy);
    fs::remove_all(dir);
}

}  // namespace
