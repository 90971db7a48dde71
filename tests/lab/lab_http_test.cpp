// tcp9001-lab --http: the HTTP API of the real executable, on ports and
// directories of its own. Each route with its errors, and what it does as
// a client sees it over the protocol, in the settings files and in the
// event stream. The page itself is tested in a browser
// (tests/browser/lab_page_test.py).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // Going through text() lets a check read the same way whether the lab sends a field as a JSON
    // number or a JSON string: 90 and "90" both give "90". A null gives "null", which the proxy
    // test relies on for a reply that is not there.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

using ifc::Result;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lab writes this prefix on standard error, followed by the HTTP port it was given. start()
// parses the digits that come after it.
constexpr std::string_view HTTP_ANNOUNCEMENT = "tcp9001-lab: http on 127.0.0.1:";

// The record index of VAL_main_on in valve_fp.set, and its value offsets.
constexpr std::size_t MAIN_ON_RECORD = 7;
// Records in valve_fp.set are 80 bytes apart. VAL_main_on's values start at 7 * 80 + 36 = 596.
constexpr std::size_t RECORD_SIZE = 80;
// Each colour's value takes 4 bytes from this offset in a record. That is why colour 6 of record 0
// sits at 36 + 5 * 4 = 56 in the events test.
constexpr std::size_t VALUES_AT = 36;

// Each test gets a fresh lab with both the protocol side and the HTTP side on ports the OS picks,
// writing its settings under the scratch directory. A test that needs other options kills the lab
// and calls start() again.
class LabHttp : public ScratchDir {
protected:
    void SetUp() override {
        // The base class's SetUp must run first, because it provides dir_, and settings_ is built
        // from it.
        ScratchDir::SetUp();
        settings_ = dir_ / "settings";
        start();
    }

    // Any extra options in `more` go after the fixed ones. Port 0 on both sides means the real
    // HTTP port is only known from the lab's announcement, so start() waits up to 5 s for it. An
    // ASSERT failing here returns from start() only, not from the calling test.
    void start(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                         "--dir", settings_.string(), "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(lab_.start(args));
        // The HTTP line follows the protocol's.
        const auto until = std::chrono::steady_clock::now() + 5s;
        // `at` and `err` stay outside the loop so the assertion and the port parse below can use
        // the last text read.
        std::size_t at = std::string::npos;
        std::string err;
        // Each pass takes a new copy of standard error and searches it again. The loop ends at the
        // deadline or as soon as the prefix is found.
        while (std::chrono::steady_clock::now() < until &&
               (at = (err = lab_.err()).find(HTTP_ANNOUNCEMENT)) == std::string::npos)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(at, std::string::npos) << "no http announcement: " << err;
        // atoi stops at the first character that is not a digit, so the newline after the port
        // ends the number. For example, "...127.0.0.1:40123\n" gives 40123.
        http_port_ = std::atoi(err.c_str() + at + HTTP_ANNOUNCEMENT.size());
        // The client is replaced on every start(), because a restarted lab listens on a new port.
        http_ = std::make_unique<httplib::Client>("127.0.0.1", http_port_);
        // With a 10 s read timeout, a lab that stops answering fails the request with status 0
        // instead of hanging the test.
        http_->set_read_timeout(10, 0);
    }

    // One request; the status and the body (status 0: no answer).
    struct answer {
        int status;
        std::string body;
    };
    // The request is chosen by method name. Any method that is not GET, PUT, POST or DELETE is
    // sent as a PATCH. PUT, POST and PATCH always declare a JSON body, even when the body is
    // empty.
    answer call(const std::string& method, const std::string& path, const std::string& body = "") {
        httplib::Result r = method == "GET"      ? http_->Get(path)
                            : method == "PUT"    ? http_->Put(path, body, "application/json")
                            : method == "POST"   ? http_->Post(path, body, "application/json")
                            : method == "DELETE" ? http_->Delete(path)
                                                 : http_->Patch(path, body, "application/json");
        // httplib gives an empty result when nothing came back (refused, timed out or cut off),
        // and that shows up as status 0.
        if (!r) return {0, ""};
        return {r->status, r->body};
    }
    // call_json() checks the status and that the body is JSON, then returns the parsed value. On a
    // parse failure it returns a null value, so a caller's at() throws and fails the test instead
    // of reading nothing.
    nlohmann::json call_json(const std::string& method, const std::string& path,
                         const std::string& body = "", int status = 200) {
        const answer a = call(method, path, body);
        EXPECT_EQ(a.status, status) << method << " " << path << ": " << a.body;
        // Parsing with exceptions off yields a "discarded" value on bad input. That lets the
        // failure be reported with the body attached.
        auto value = nlohmann::json::parse(a.body, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << "not JSON: " << a.body;
        return value.is_discarded() ? nlohmann::json{} : value;
    }

    // Each call opens its own protocol connection, so every read is seen by the lab as a separate
    // client and shows up as a separate exchange in the journal.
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
    // This returns the file's bytes exactly as they are on disk, so tests can compare whole files
    // or single offsets.
    std::string settings_file(const std::string& name) { return read_file(settings_ / name); }

    ServerProcess lab_;
    fs::path settings_;
    int http_port_ = 0;
    std::unique_ptr<httplib::Client> http_;
};

// Each value's text is followed by one space, in order. For example, [90, 90] gives "90 90 ",
// which matches the lab's own space-ended replies.
std::string values_of(const nlohmann::json& record) {
    std::string joined;
    for (const nlohmann::json& v : record.at("values")) joined += text(v) + " ";
    return joined;
}


// A connection to the lab's HTTP side, from the loopback address `from`
// when given; -1 when it cannot be made.
int http_connect(int port, const char* address = "127.0.0.1", const char* from = nullptr) {
    // A connection made with a source address lets a test show up to the lab as many different
    // clients, since any 127.x.y.z address can be bound locally on Linux loopback.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    // With the source port left at zero, bind() takes an ephemeral port, so only the address is
    // fixed.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (from != nullptr) inet_pton(AF_INET, from, &source.sin_addr);
    // The socket's success is checked only here, after both addresses are built. Bind runs only
    // when `from` is given, and connect runs only if bind worked. Any failure closes a valid
    // descriptor and returns -1.
    if (fd < 0 ||
        (from != nullptr && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// What arrives on `fd` within `seconds`, up to the close, or up to the end
// of the header when `header_only`.
std::string receive(int fd, int seconds, bool header_only = false) {
    // Reading stops at the deadline, when the peer closes or errors, or, with header_only, once a
    // blank line has arrived. A single recv can bring in body bytes after the header, and those
    // are kept.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buffer[4096];
    while (!(header_only && got.find("\r\n\r\n") != std::string::npos)) {
        // The time left is recomputed before each poll, so the whole exchange never waits longer
        // than `seconds`, however many reads it takes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// One request written as it is, on a connection of its own: the whole answer.
std::string raw_exchange(int port, const std::string& request, const char* address = "127.0.0.1") {
    // A failed connection gives "", which status_of() turns into 0. That way a test fails on the
    // status check instead of crashing.
    const int fd = http_connect(port, address);
    if (fd < 0) return "";
    // MSG_NOSIGNAL turns a write to a connection the lab has already closed into an error return,
    // instead of a SIGPIPE that would end the test process.
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Since request() always adds "Connection: close", reading until the lab closes gives the
    // whole answer.
    std::string answer = receive(fd, 10);
    close(fd);
    return answer;
}

// "HTTP/1.1 " is 9 characters, so atoi reads the three-digit code that follows. An empty answer,
// or any other status line, gives 0.
int status_of(const std::string& answer) {
    return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// The body is everything after the first blank line. An answer with no complete header gives "".
std::string body_of(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// The value of header `name` in an answer ("" when absent).
std::string header_of(const std::string& answer, const std::string& name) {
    // Two bytes past the end of the header are kept, so the last header line still ends in CRLF
    // for the search below. With no blank line at all, npos + 2 wraps to 1, the head is a single
    // byte, and the result is "".
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    const std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 skipped characters are the CRLF before the name and the ": " after it. For
    // "X-Frame-Options" (15 characters), the value starts 19 bytes after `at`. Names are matched
    // case-sensitively, with exactly one space after the colon.
    const std::size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// A request as a browser or a script would write it.
std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::vector<std::string>& headers = {}, const std::string& body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    // An empty host leaves the Host line out entirely, which is how the tests send a request that
    // has no Host.
    if (!host.empty()) text += "Host: " + host + "\r\n";
    for (const std::string& h : headers) text += h + "\r\n";
    // POST and PUT always carry a Content-Length, even for an empty body. Without one, the lab
    // would have to guess where the body ends.
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "Connection: close\r\n\r\n" + body;
}

TEST_F(LabHttp, SettingsListBothTablesRecordByRecord) {
    // This GET is the first thing the lab is asked. The size checks below show that it also writes
    // both files with their defaults.
    const nlohmann::json all = call_json("GET", "/api/settings");
    // Answered as a command would be: missing files get their defaults.
    EXPECT_EQ(settings_file("ifc_set.set").size(), 800u);
    EXPECT_EQ(settings_file("valve_fp.set").size(), 8960u);

    // The records come back in file order, so index 0 is Tot, and index 3 is the record whose
    // value of 10 would look out of range against its stored max.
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
    // out_of_bounds holds one flag per value. [0] is colour 1's flag, the one holding 10.
    EXPECT_EQ(ifc[3].at("out_of_bounds")[0].get<bool>(), false);

    const auto& valve = all.at("valve").at("records");
    // The last record is index 110. The keys map short protocol names to valve record names and
    // are checked at both ends.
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
    // The answer repeats what was stored, as numbers, in a fixed key order. It is compared byte
    // for byte.
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/2", R"({"value": 123})").body,
              R"({"file":"valve","record":"VAL_main_on","colour":2,"value":123})");
    // Colour 2 now reports 123 over the protocol, while colour 1 keeps its default of 90. This
    // shows only the colour in the path was written.
    EXPECT_NE(protocol_get("IFC_get_on_off_2").find(" main_on:123 "), std::string::npos);
    EXPECT_NE(protocol_get("IFC_get_on_off_1").find(" main_on:90 "), std::string::npos);
    const std::string valve = settings_file("valve_fp.set");
    // These are the twelve bytes of VAL_main_on's values for colours 1 to 3, at offset 596.
    // Comparing the file directly shows the write reached the disk, not just the lab's memory.
    EXPECT_EQ(valve.substr(MAIN_ON_RECORD * RECORD_SIZE + VALUES_AT, 12),
              std::string("\x5a\0\0\0\x7b\0\0\0\x5a\0\0\0", 12));

    // Bounds are the store's to keep, not the API's: as over the protocol.
    EXPECT_EQ(call("PUT", "/api/settings/ifc/STAT_1/1", R"({"value":-4})").status, 200);
    // The stored -4 is what IFC_get_stat reports as the colour, with no clamping.
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:-4 mode:0 totw_sw:0 ");
    const nlohmann::json all = call_json("GET", "/api/settings");
    // Record 2 of ifc is STAT_1. Its colour 1 flag now reports the out-of-bounds value that was
    // accepted above.
    EXPECT_TRUE(all.at("ifc").at("records")[2].at("out_of_bounds")[0].get<bool>());
}

TEST_F(LabHttp, RequestErrorsAreJsonAndChangeNothing) {
    call("GET", "/api/settings");  // the files, created
    // Both files are captured after the first GET has created them, so the checks at the end
    // compare real contents.
    const std::string ifc = settings_file("ifc_set.set");
    const std::string valve = settings_file("valve_fp.set");
    struct bad {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    // Each case fails one rule: an unknown file, an unknown record, or a record from the other
    // file gives 404. Colour 0, 7, 12 or "one" gives 400, while colours 1 to 6 are used elsewhere
    // in this file. A body that is not a single JSON object with exactly one "value" holding a
    // 32-bit integer gives 400: empty, bare number, string, fraction, 2147483648 (one past the
    // largest int), duplicate key, cut off, array or wrong key.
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
    // Whatever the status, every refusal must carry a JSON object with a string "error". This is
    // the body a client can read and show to the user.
    for (const bad& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        const answer a = call(c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        const auto error = nlohmann::json::parse(a.body, nullptr, false);
        ASSERT_TRUE(error.is_object() && error.contains("error")) << a.body;
        EXPECT_TRUE(error["error"].is_string());
    }
    // A body of about 100 kB is refused with 413 before it is parsed. So the size limit sits below
    // that, even though the value in it is otherwise valid.
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/1",
                   "{\"value\":1,\"pad\":\"" + std::string(100000, 'x') + "\"}")
                  .status,
              413);
    EXPECT_EQ(settings_file("ifc_set.set"), ifc);
    EXPECT_EQ(settings_file("valve_fp.set"), valve);
    // An empty fault list shows that none of the refused POSTs to /api/faults added a rule.
    EXPECT_EQ(call_json("GET", "/api/faults").size(), 0u);
}

TEST_F(LabHttp, MeasurementsAnswerAsTheCommandsWould) {
    // The lab is restarted with a fixed seed, so the measured numbers checked below (92, 4.65,
    // 300, 252) come out the same on every run.
    lab_.kill();
    start({"--seed", "7"});
    // Asking over the protocol before and after the API read shows that GET /api/measurements does
    // not advance the values a client is given.
    const std::string average_3 = protocol_get("IFC_get_histo_ave_3");
    const nlohmann::json m = call_json("GET", "/api/measurements");
    // Reading them does not move what the next client is told.
    EXPECT_EQ(protocol_get("IFC_get_histo_ave_3"), average_3);

    const nlohmann::json& colour_3 = m.at("colours")[2];
    EXPECT_EQ(text(colour_3.at("colour")), "3");
    // The reply is "... tbw:X ...". This takes what follows "tbw:" up to the next space, and the
    // API must report the same value for colour 3.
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
    // The left histogram has 46 bins. Bin 23 is the middle one.
    ASSERT_EQ(left.at("bins").size(), 46u);
    EXPECT_EQ(text(left.at("bins")[23]), "300");
    // Choosing the right histogram over the protocol must change what the API reports for it on
    // the next read.
    protocol_put("IFC_hst_select_item", "RIGHT 5 tb3");
    const nlohmann::json right = call_json("GET", "/api/measurements").at("histograms").at("right");
    EXPECT_EQ(text(right.at("colour")), "5");
    EXPECT_EQ(text(right.at("item")), "tb3");
}

TEST_F(LabHttp, JournalEntriesAfterAnId) {
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    protocol_put("IFC_set_stat", "color:2 mode:1 totw_sw:0");
    const nlohmann::json all = call_json("GET", "/api/journal?since=0");
    // Entries whose name is null are the journal's records of connections ending. They are left
    // out, so only the two commands are counted.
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

    // `since` is exclusive. Asking after the first command's id returns every entry but that one,
    // all with larger ids. Asking after the last id returns an empty array.
    const std::string first = text(commands[0]->at("id"));
    const nlohmann::json after = call_json("GET", "/api/journal?since=" + first);
    ASSERT_EQ(after.size(), all.size() - 1);
    EXPECT_GT(std::stoll(text(after[0].at("id"))), std::stoll(first));
    const std::string last = text(all.back().at("id"));
    EXPECT_EQ(call_json("GET", "/api/journal?since=" + last).size(), 0u);
}

TEST_F(LabHttp, AProxyingLabJournalsTheControllersAnswers) {
    // The stand-in controller's colour differs from what this lab would make up.
    ServerProcess controller;
    // A second lab, on the protocol side only, plays the controller. Its colour is set to 2 so
    // that forwarded answers can be told apart from ones this lab would make up.
    ASSERT_TRUE(controller.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir",
                                  (dir_ / "controller").string(), "--quiet"}));
    {
        ifc::Connection c = controller.connect();
        ASSERT_EQ(ifc::put(c, "IFC_set_stat", "color:2 mode:1 totw_sw:0"), Result::ok);
    }
    lab_.kill();
    // As a proxy, the lab forwards commands to the controller's port. Its own HTTP side still
    // answers, as the health check shows.
    start({"--proxy", "127.0.0.1:" + std::to_string(controller.port())});

    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:2 mode:1 totw_sw:0 ");
    protocol_put("IFC_set_stat", "color:3 mode:0 totw_sw:0");
    EXPECT_EQ(call_json("GET", "/api/health"), nlohmann::json::parse(R"({"status":"ok"})"));
    std::vector<std::string> seen;
    for (const nlohmann::json& e : call_json("GET", "/api/journal?since=0"))
        if (!e.at("name").is_null())
            seen.push_back(text(e.at("verb")) + " " + text(e.at("reply")) + "| " + text(e.at("outcome")));
    // The GET was forwarded and its reply journaled. The PUT was journaled as not forwarded, and
    // the controller read afterwards still holds colour 2.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET color:2 mode:1 totw_sw:0 | ok", "PUT null| not-forwarded"}));
    ifc::Connection c = controller.connect();
    std::string reply;
    EXPECT_EQ(ifc::get(c, "IFC_get_stat", reply), Result::ok);
    EXPECT_EQ(reply, "color:2 mode:1 totw_sw:0 ");
}

TEST_F(LabHttp, FaultRulesChangeAtRunTime) {
    // The first rule gets id 1. The answer echoes the rule in a fixed order and is compared byte
    // for byte.
    EXPECT_EQ(call("POST", "/api/faults", R"({"rule":"IFC_get_stat:close"})").body,
              R"({"id":1,"rule":"IFC_get_stat:close"})");
    {
        ifc::Connection c = lab_.connect();
        std::string reply;
        // The rule makes the lab close the connection instead of answering IFC_get_stat. The
        // client sees this as closed_by_server.
        EXPECT_EQ(ifc::get(c, "IFC_get_stat", reply), Result::closed_by_server);
    }
    // "matched" counts the commands the rule applied to. Here that is one, the GET just refused.
    EXPECT_EQ(call("GET", "/api/faults").body, R"([{"id":1,"rule":"IFC_get_stat:close","matched":1}])");
    const nlohmann::json journal = call_json("GET", "/api/journal?since=0");
    EXPECT_EQ(text(journal.back().at("outcome")), "fault:close");

    // Deleting answers 204 with no body. After that the command is answered normally again, and a
    // second delete of the same id is a 404.
    EXPECT_EQ(call("DELETE", "/api/faults/1").status, 204);
    EXPECT_EQ(protocol_get("IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(call("GET", "/api/faults").body, "[]");
    EXPECT_EQ(call("DELETE", "/api/faults/1").status, 404);
}

// Reads the event stream on a thread of its own until it holds every text
// of `wanted`, or 10 seconds pass.
class EventReader {
public:
    // The reader starts its thread at once, so the stream opens while the test carries on.
    // Construct it before the changes whose events it must see, and give the stream time to open.
    EventReader(int port, std::vector<std::string> wanted)
        : client_("127.0.0.1", port), wanted_(std::move(wanted)) {
        client_.set_read_timeout(10, 0);
        thread_ = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            // httplib calls this with each piece of the stream. Returning false ends the request,
            // once every wanted text has arrived or the 10 s have passed. The deadline is only
            // checked when data arrives, so an idle stream ends at the 10 s read timeout instead.
            client_.Get("/api/events", [&](const char* data, std::size_t size) {
                // The lock covers the appends made on the reader thread. finish() reads text_ only
                // after the join, when no more appends can happen.
                std::lock_guard lock(mutex_);
                text_.append(data, size);
                return !complete() && std::chrono::steady_clock::now() < until;
            });
        });
    }
    // Joining in the destructor keeps the thread from outliving the client and buffer it uses,
    // even if a test never calls finish().
    ~EventReader() { finish(); }

    // The text once complete, or at the end.
    std::string finish() {
        // The join blocks until the stream has ended, for one of the reasons above. The text
        // returned is complete at that point.
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    bool complete() const {
        for (const std::string& w : wanted_)
            if (text_.find(w) == std::string::npos) return false;
        return true;
    }

    // The client is declared before thread_, so it exists before the thread in the constructor's
    // body starts using it.
    httplib::Client client_;
    std::vector<std::string> wanted_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

TEST_F(LabHttp, EventsForEveryExchangeAndEverySettingsChangeWhoeverMadeIt) {
    // The GET creates both files, and the pause lets the lab's watcher read them first. Later
    // changes are then measured against known values.
    call("GET", "/api/settings");  // the files exist: the watcher knows them
    std::this_thread::sleep_for(300ms);
    // The wanted texts cover both event kinds. There is an exchange event with an id, the
    // command's payload, and one settings event for each source of change: a protocol client, the
    // API, and a direct file write.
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
    // Changes made before the stream is open would never reach it, so the test waits before making
    // any.
    std::this_thread::sleep_for(300ms);  // the stream is open

    protocol_put("IFC_set_on_off_1", "main_on:100");
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_off/4", R"({"value":400})").status, 200);
    std::string ifc = settings_file("ifc_set.set");
    // Offset 36 + 5 * 4 = 56 is colour 6 of record 0 (Tot). Only that byte is written, and the
    // expected event reads it as 99, replacing 90.
    ifc[VALUES_AT + 5 * 4] = 99;  // Tot, colour 6
    // Written in two steps, as a program that truncates and writes does: the
    // watcher meets the half-written file and must still report the value.
    write_file((settings_ / "ifc_set.set").string(), ifc.substr(0, ifc.size() / 2));
    // The pause leaves the half-written file on disk long enough for the watcher to see it, before
    // the whole file is written back.
    std::this_thread::sleep_for(500ms);
    write_file((settings_ / "ifc_set.set").string(), ifc);

    const std::string text = events.finish();
    for (const std::string& w : wanted) EXPECT_NE(text.find(w), std::string::npos) << w;
    // "was":100 could only come from VAL_main_on's change being reported a second time, for
    // example by the watcher re-reading what the command had already announced.
    EXPECT_EQ(text.find("\"was\":100"), std::string::npos) << "a change reported twice";
}

// The settings events of a stream's text, each event's data line, in order.
std::vector<std::string> settings_events_of(const std::string& text) {
    std::vector<std::string> found;
    const std::string mark = "event: settings\ndata: ";
    // Each search starts just past the previous data line's start, so events are collected in
    // stream order. For a last line with no newline, npos - at takes the rest of the text.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        at += mark.size();
        // Each entry is only the data line's JSON, without the "data: " prefix. These are the
        // strings compared below.
        found.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return found;
}

// Clients' PUTs reach the stream from the command, the API's writes and
// other programs' from the files: each change is told once, in the order
// made, with what it replaced. A PUT that puts back what the API changed is
// a change; one that changes nothing is none, and the files read later tell
// nothing again.
TEST_F(LabHttp, EachSettingsChangeIsToldOnceInTheOrderMade) {
    call("GET", "/api/settings");  // the files exist: the watcher knows them
    std::this_thread::sleep_for(300ms);
    const std::string main_on_100 =
        R"({"file":"valve","index":7,"record":"VAL_main_on","colour":1,"value":100,"was":90,"out_of_bounds":false})";
    const std::string main_on_90 =
        R"({"file":"valve","index":7,"record":"VAL_main_on","colour":1,"value":90,"was":100,"out_of_bounds":false})";
    const std::string main_off_400 =
        R"({"file":"valve","index":8,"record":"VAL_main_off","colour":4,"value":400,"was":160,"out_of_bounds":true})";
    // The reader stops as soon as the last change, the API's 400, has arrived. Everything before
    // it is already in the text by then.
    EventReader events(http_port_, {main_off_400});
    std::this_thread::sleep_for(300ms);  // the stream is open

    // In order: the command sets 90 to 100, and the API puts back 90. The command sets 100 again,
    // which is a real change. The next identical command changes nothing and must produce no
    // event. The API's 400 comes last. That gives exactly four events.
    protocol_put("IFC_set_on_off_1", "main_on:100");
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/1", R"({"value":90})").status, 200);
    // The pause lets the watcher read the API's write before the next command. Otherwise the 100
    // that follows could be compared with a stale 100 and lost.
    std::this_thread::sleep_for(200ms);  // the watcher has read the API's change
    protocol_put("IFC_set_on_off_1", "main_on:100");
    protocol_put("IFC_set_on_off_1", "main_on:100");
    std::this_thread::sleep_for(500ms);  // the watcher reads the files meanwhile
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_off/4", R"({"value":400})").status, 200);

    EXPECT_EQ(settings_events_of(events.finish()),
              (std::vector<std::string>{main_on_100, main_on_90, main_on_100, main_off_400}));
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
    // The client thread repeats the command with k = 1, 2, 3, ... until the API's writes are done.
    // last_k is read only after the join, so it is the last value sent.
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

    // For colour 1, every key must hold the same last_k, so no command was saved half-done. For
    // colours 2 and 3, every key must hold the API's value, so no command's save undid an API
    // write made between its load and its save.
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

// What a page on another site, or a name rebound to 127.0.0.1, can send:
// each refused with a JSON error, and nothing changes.
TEST_F(LabHttp, RequestsFromOtherSitesAndOtherNamesAreRefusedAndChangeNothing) {
    const std::string port = std::to_string(http_port_);
    const std::string own = "127.0.0.1:" + port;
    const std::string rule = R"({"rule":"*:close"})";
    // A rule is added before the refusals. The DELETE cases then have an id 1 to aim at, and its
    // matched count of 0 afterwards shows nothing reached it.
    ASSERT_EQ(call("POST", "/api/faults", R"({"rule":"IFC_get_stat:delay=1"})").status, 201);
    const std::string ifc = settings_file("ifc_set.set");
    const std::string valve = settings_file("valve_fp.set");
    const std::string json = "Content-Type: application/json";
    struct refused {
        std::string request;
        int status;
        std::string error_names;  // a part of the error's text
    };
    const refused cases[] = {
        // DNS rebinding: the page's own requests under another name.
        {request("GET", "/api/settings", "evil.example:" + port), 403, "evil.example:" + port},
        {request("GET", "/api/journal?since=0", "evil.example:" + port), 403, "--http-host"},
        {request("GET", "/", "evil.example:" + port), 403, "--http-host"},
        {request("GET", "/api/settings", "127.0.0.1"), 403, "Host"},
        {request("GET", "/api/settings", "127.0.0.1:1" + port), 403, "Host"},
        {request("GET", "/api/settings", "127.0.0.2:" + port), 403, "Host"},
        {request("GET", "/api/settings", ""), 403, "Host"},
        {request("POST", "/api/faults", "evil.example:" + port, {json}, rule), 403, "Host"},
        // Sent by a page of another site, without asking first.
        {request("POST", "/api/faults", own, {"Content-Type: text/plain"}, rule), 415, "application/json"},
        {request("POST", "/api/faults", own, {"Content-Type: application/x-www-form-urlencoded"},
                 "rule=*:close"), 415, "application/json"},
        {request("POST", "/api/faults", own, {"Content-Type: multipart/form-data; boundary=x"},
                 "--x\r\nContent-Disposition: form-data; name=\"rule\"\r\n\r\n*:close\r\n--x--\r\n"),
         415, "application/json"},
        {request("POST", "/api/faults", own, {"Origin: http://evil.example", "Content-Type: text/plain"},
                 rule), 403, "http://evil.example"},
        {request("POST", "/api/faults", own, {"Origin: http://evil.example", json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Origin: http://127.0.0.1:1" + port, json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Origin: https://127.0.0.1:1" + port, json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Origin: https://evil.example", json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Origin: ftp://" + own, json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Origin: null", json}, rule), 403, "Origin"},
        {request("POST", "/api/faults", own, {"Sec-Fetch-Site: cross-site", json}, rule), 403, "cross-site"},
        {request("POST", "/api/faults", own, {"Sec-Fetch-Site: same-site", json}, rule), 403, "same-site"},
        {request("PUT", "/api/settings/valve/VAL_main_on/2", own, {"Origin: http://evil.example", json},
                 R"({"value":7})"), 403, "Origin"},
        {request("PUT", "/api/settings/valve/VAL_main_on/2", own, {"Content-Type: text/plain"},
                 R"({"value":7})"), 415, "application/json"},
        {request("PUT", "/api/settings/valve/VAL_main_on/2", own, {}, R"({"value":7})"), 415, "JSON"},
        {request("PATCH", "/api/faults", own, {"Sec-Fetch-Site: cross-site", json}, rule), 403, "cross-site"},
        {request("DELETE", "/api/faults/1", own, {"Origin: http://evil.example"}), 403, "Origin"},
        {request("DELETE", "/api/faults/1", own, {"Sec-Fetch-Site: cross-site"}), 403, "cross-site"},
    };
    // Every refusal must be a JSON error whose text names what was wrong, for example the refused
    // Host or the word Origin.
    for (const refused& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer = raw_exchange(http_port_, c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer;
        const auto error = nlohmann::json::parse(body_of(answer), nullptr, false);
        ASSERT_TRUE(error.is_object() && error.contains("error")) << answer;
        EXPECT_NE(text(error["error"]).find(c.error_names), std::string::npos) << answer;
    }
    EXPECT_EQ(settings_file("ifc_set.set"), ifc);
    EXPECT_EQ(settings_file("valve_fp.set"), valve);
    // The rule list is unchanged and its count still 0. So no refused request was acted on, and
    // none of them reached the protocol side.
    EXPECT_EQ(call("GET", "/api/faults").body, R"([{"id":1,"rule":"IFC_get_stat:delay=1","matched":0}])");

    // The lab's own page (its Origin, same-origin), its other names, and
    // scripts that send neither header.
    const std::string accepted[] = {
        request("GET", "/api/faults", "localhost:" + port),
        request("GET", "/api/faults", "LOCALHOST:" + port),
        request("GET", "/api/faults", "[::1]:" + port),
        request("POST", "/api/faults", own,
                {"Origin: http://" + own, "Sec-Fetch-Site: same-origin", json + "; charset=utf-8"},
                R"({"rule":"IFC_get_stat:unknown"})"),
        request("PUT", "/api/settings/valve/VAL_main_on/2", "localhost:" + port,
                {"Origin: http://localhost:" + port, "Sec-Fetch-Site: same-origin", json},
                R"({"value":121})"),
        request("POST", "/api/faults", own, {"Sec-Fetch-Site: none", json}, R"({"rule":"x:close"})"),
        // Through a TLS front that passes the Host on.
        request("POST", "/api/faults", own, {"Origin: https://" + own, "Sec-Fetch-Site: same-origin", json},
                R"({"rule":"y:close"})"),
        request("DELETE", "/api/faults/3", own, {"Origin: http://" + own}),
        request("DELETE", "/api/faults/4", own, {"Origin: https://" + own}),
    };
    for (const std::string& r : accepted) {
        SCOPED_TRACE(r);
        const int status = status_of(raw_exchange(http_port_, r));
        EXPECT_TRUE(status == 200 || status == 201 || status == 204) << status;
    }
    EXPECT_NE(protocol_get("IFC_get_on_off_2").find(" main_on:121 "), std::string::npos);
    EXPECT_EQ(call("GET", "/api/faults").body,
              R"([{"id":1,"rule":"IFC_get_stat:delay=1","matched":0},{"id":2,"rule":"IFC_get_stat:unknown","matched":0}])");
}

TEST_F(LabHttp, AnswersKeepThePageToItself) {
    const std::string own = "127.0.0.1:" + std::to_string(http_port_);
    // The page's headers forbid content-type sniffing, framing and referrers, and its policy lets
    // it load scripts, styles, images and connections only from its own origin.
    const std::string page = raw_exchange(http_port_, request("GET", "/", own));
    ASSERT_EQ(status_of(page), 200) << page;
    EXPECT_EQ(header_of(page, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header_of(page, "Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(header_of(page, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header_of(page, "X-Frame-Options"), "DENY");

    // API answers, refusals included, are marked no-store, so neither a settings listing nor an
    // error stays in a cache.
    const std::string api = raw_exchange(http_port_, request("GET", "/api/settings", own));
    EXPECT_EQ(header_of(api, "Cache-Control"), "no-store");
    EXPECT_EQ(header_of(api, "X-Content-Type-Options"), "nosniff");
    const std::string refused = raw_exchange(http_port_, request("GET", "/api/settings", "evil.example"));
    EXPECT_EQ(header_of(refused, "Cache-Control"), "no-store");

    // No CORS: a preflight learns nothing that would let the request follow.
    const std::string preflight = raw_exchange(
        http_port_, request("OPTIONS", "/api/faults", own,
                            {"Origin: http://evil.example", "Access-Control-Request-Method: POST",
                             "Access-Control-Request-Headers: content-type"}));
    // The preflight from another site must fail and carry no Access-Control-Allow header. Without
    // one, a browser does not send the POST that would follow.
    EXPECT_GE(status_of(preflight), 400) << preflight;
    EXPECT_EQ(preflight.find("Access-Control-Allow"), std::string::npos) << preflight;
}

TEST_F(LabHttp, HealthSaysOkOrWhatFails) {
    const std::string own = "127.0.0.1:" + std::to_string(http_port_);
    // Before any command: the files are created, as for a command.
    std::string answer = raw_exchange(http_port_, request("GET", "/api/health", own));
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(body_of(answer), R"({"status":"ok"})");
    EXPECT_EQ(settings_file("valve_fp.set").size(), 8960u);

    const fs::path valve = settings_ / "valve_fp.set";
    // A directory in the file's place cannot be read or written. Health answers 503 and names the
    // file and the reason.
    fs::remove(valve);
    fs::create_directory(valve);
    answer = raw_exchange(http_port_, request("GET", "/api/health", own));
    EXPECT_EQ(status_of(answer), 503) << answer;
    EXPECT_EQ(body_of(answer), R"({"status":"failing","error":"valve_fp.set is not a regular file"})");
    fs::remove(valve);

    const std::string ifc = settings_file("ifc_set.set");
    // A file cut to 100 bytes is reported with its size. Health must leave it alone, since another
    // program may still be writing it.
    write_file(settings_ / "ifc_set.set", ifc.substr(0, 100));  // another program, half done
    answer = raw_exchange(http_port_, request("GET", "/api/health", own));
    EXPECT_EQ(body_of(answer), R"({"status":"failing","error":"ifc_set.set holds 100 of its 800 bytes"})");
    EXPECT_EQ(settings_file("ifc_set.set").size(), 100u) << "health wrote over the file";
    write_file(settings_ / "ifc_set.set", ifc);

    answer = raw_exchange(http_port_, request("GET", "/api/health", own));
    EXPECT_EQ(status_of(answer), 200) << answer;
    // The valve file, removed at the end of the directory case, exists again with its full size.
    // So health recreates a missing file but does not repair a short one.
    EXPECT_EQ(settings_file("valve_fp.set").size(), 8960u) << "the missing file, recreated";
    EXPECT_EQ(status_of(raw_exchange(http_port_, request("GET", "/api/health", "evil.example"))), 403);
}

TEST_F(LabHttp, WithATokenEveryRequestButHealthCarriesIt) {
    const std::string token = "Tok-en_0123456789.abc~";
    // The token is surrounded by blank space and a CRLF. The URL printed afterwards holds the bare
    // token, so the lab trims what is around it.
    write_file(dir_ / "token", "\n  " + token + "\r\n");
    lab_.kill();
    start({"--http-token-file", (dir_ / "token").string()});
    const std::string port = std::to_string(http_port_);
    const std::string own = "127.0.0.1:" + port;
    EXPECT_NE(lab_.err().find("tcp9001-lab: page at http://127.0.0.1:" + port + "/?token=" + token + "\n"),
              std::string::npos)
        << lab_.err();
    // With a token set, the lab prints no warning.
    EXPECT_EQ(lab_.err().find("warning"), std::string::npos);

    const std::string json = "Content-Type: application/json";
    // Cookies are not kept apart by port, so the port is part of the cookie's name. A cookie named
    // for another port (tcp9001_lab_token_1 in the cases) is refused.
    const std::string cookie = "tcp9001_lab_token_" + port + "=" + token;
    struct guarded {
        std::string request;
        int status;
    };
    // Only health needs no token. The page, its script and the event stream need it like the API
    // does. An extra or missing character, the Basic scheme, or a cookie for another port gets
    // 401. "bearer" in lower case is accepted, and the cookie is found among others.
    const guarded cases[] = {
        {request("GET", "/api/health", own), 200},
        {request("GET", "/api/settings", own), 401},
        {request("GET", "/", own), 401},
        {request("GET", "/lab.js", own), 401},
        {request("GET", "/api/events", own), 401},
        {request("GET", "/api/settings", own, {"Authorization: Bearer " + token + "x"}), 401},
        {request("GET", "/api/settings", own, {"Authorization: Bearer " + token.substr(1)}), 401},
        {request("GET", "/api/settings", own, {"Authorization: Basic " + token}), 401},
        {request("GET", "/api/settings", own, {"Cookie: tcp9001_lab_token_1=" + token}), 401},
        {request("GET", "/?token=" + token + "x", own), 401},
        {request("POST", "/api/faults", own, {json}, R"({"rule":"a:close"})"), 401},
        {request("GET", "/api/faults", own, {"Authorization: Bearer " + token}), 200},
        {request("GET", "/api/faults", own, {"Cookie: a=b; " + cookie + "; c=d"}), 200},
        {request("POST", "/api/faults", own, {"Authorization: bearer " + token, json},
                 R"({"rule":"b:close"})"), 201},
        // The token does not let another site in.
        {request("POST", "/api/faults", own, {"Cookie: " + cookie, "Origin: http://evil.example", json},
                 R"({"rule":"c:close"})"), 403},
    };
    for (const guarded& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer = raw_exchange(http_port_, c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer;
        if (c.status == 401) {
            EXPECT_NE(body_of(answer).find("\"error\":"), std::string::npos) << answer;
        }
    }

    // The printed URL: the page, and the cookie its requests carry.
    const std::string entry = raw_exchange(http_port_, request("GET", "/?token=" + token, own));
    EXPECT_EQ(status_of(entry), 200) << entry;
    EXPECT_NE(body_of(entry).find("<title>tcp9001-lab</title>"), std::string::npos);
    EXPECT_EQ(header_of(entry, "Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
    // A request carrying the cookie gets exactly the answer a request carrying the bearer token
    // gets.
    EXPECT_EQ(raw_exchange(http_port_, request("GET", "/api/faults", own, {"Cookie: " + cookie})),
              raw_exchange(http_port_, request("GET", "/api/faults", own, {"Authorization: Bearer " + token})));
    // The listing still holds "b:close", added by the accepted bearer POST in the cases above.
    EXPECT_NE(body_of(raw_exchange(http_port_, request("GET", "/api/faults", own, {"Cookie: " + cookie})))
                  .find(R"("rule":"b:close")"),
              std::string::npos);
}

// 64 event streams (the page in many tabs, test listeners), 64 clients
// that sent nothing and 20 that sent half a request, from addresses of
// their own, 30 an address: the API still answers. Streams past their
// bound, and connections past the limit, are told so.
TEST_F(LabHttp, ManyStreamsAndSlowClientsLeaveTheApiAnswering) {
    const std::string own = "127.0.0.1:" + std::to_string(http_port_);
    // The i-th client of a crowd: its address, 127.0.CROWD.(1 + i / 30).
    const auto connect_from = [&](int crowd, int i) {
        const std::string from = "127.0." + std::to_string(crowd) + "." + std::to_string(1 + i / 30);
        return http_connect(http_port_, "127.0.0.1", from.c_str());
    };
    std::vector<int> open;
    int streams = 0;
    // Each stream sends its request and keeps the socket open in `open`. Only the header is waited
    // for, so it returns as soon as the status line is known.
    const auto open_stream = [&] {
        const int fd = connect_from(1, streams++);
        const std::string r = request("GET", "/api/events", own);
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        open.push_back(fd);
        return receive(fd, 10, true);
    };
    for (int i = 0; i < 64; ++i) ASSERT_EQ(status_of(open_stream()), 200) << i;
    // The second crowd of 64 connects and sends nothing. The third, 20 clients, sends a request
    // cut off in the middle of "Host".
    for (int i = 0; i < 64; ++i) open.push_back(connect_from(2, i));
    std::vector<int> halves;
    for (int i = 0; i < 20; ++i) {
        halves.push_back(connect_from(3, i));
        send(halves.back(), "GET /api/settings HTTP/1.1\r\nHo", 30, MSG_NOSIGNAL);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json all = call_json("GET", "/api/settings");
    EXPECT_EQ(all.at("valve").at("records").size(), 111u);
    EXPECT_EQ(call("PUT", "/api/settings/valve/VAL_main_on/3", R"({"value":77})").status, 200);
    // Both API calls must finish within 3 s with all 148 of those connections open. So no slow
    // client holds the API up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the API waited for the crowd";

    // Half a request is dropped within a few seconds.
    EXPECT_EQ(status_of(receive(halves[0], 10)), 400);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    for (int fd : halves) close(fd);

    // The 97th stream, and a connection past the limit.
    for (int i = 64; i < 96; ++i) ASSERT_EQ(status_of(open_stream()), 200) << i;
    std::string refused_stream = open_stream();
    // The 97th stream's header may have arrived without its body, so the rest is read from its
    // socket until the lab closes it.
    refused_stream += receive(open.back(), 5);
    EXPECT_EQ(status_of(refused_stream), 503) << refused_stream;
    EXPECT_EQ(body_of(refused_stream),
              R"({"error":"the lab has 96 event streams open, as many as it serves; close one"})");
    const std::size_t first_extra = open.size();
    // 120 more connections from a fourth crowd go past the connection limit. The first of them
    // with something to read gets its full answer, compared byte for byte.
    for (int i = 0; i < 120; ++i) open.push_back(connect_from(4, i));
    std::this_thread::sleep_for(200ms);
    std::string past_limit;
    for (std::size_t i = first_extra; i < open.size() && past_limit.empty(); ++i) {
        pollfd p{open[i], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) past_limit = receive(open[i], 5);
    }
    // Content-Length 60 matches the body: 10 bytes of {"error":", 48 bytes of message and 2 bytes
    // of closing quote and brace.
    EXPECT_EQ(past_limit,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
              "Content-Length: 60\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\n"
              R"({"error":"the lab has too many connections open; try again"})");
    for (int fd : open) close(fd);
    // Once they are gone, the API answers again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(call("GET", "/api/faults").status, 200);
}

// A request as it is, sent from a thread of its own (the lab may answer and
// close before it has all of it), the answer read meanwhile.
std::string hostile_exchange(int port, const std::string& bytes) {
    // Sending on its own thread lets the answer be read while the lab is still being fed. The lab
    // may answer and close before taking all the bytes, and a single-threaded send would block on
    // a full buffer.
    const int fd = http_connect(port);
    if (fd < 0) return "";
    std::thread sender([fd, &bytes] {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::string answer = receive(fd, 10);
    // shutdown wakes a send blocked on a lab that has stopped reading, so the join cannot hang.
    // `bytes` stays alive until the join, as the thread holds a reference to it.
    shutdown(fd, SHUT_RDWR);  // ends a send the lab no longer reads
    sender.join();
    close(fd);
    return answer;
}

// `body` as a chunked body, in chunks of `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    // Chunk sizes are written in hex, so a 4096-byte piece is headed "1000". The last chunk
    // carries whatever is left, and an empty body gives only the terminating zero chunk.
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Requests past what the lab takes, each on a connection of its own: each
// is refused with the status that says why, and the lab serves on, the
// protocol and the probe. The first used to kill the whole lab.
TEST_F(LabHttp, HostileRequestsAreRefusedAndTheLabServesOn) {
    // The GET creates the files. The valve file is then captured to show, at the end, that no
    // refused request changed a setting.
    call("GET", "/api/settings");  // the files, created
    const std::string valve = settings_file("valve_fp.set");
    const std::string own = "127.0.0.1:" + std::to_string(http_port_);
    const std::string json = "Content-Type: application/json";
    const std::string head = "Host: " + own + "\r\n" + json + "\r\n";
    // {"rule":[[[...]]]}, 60,000 deep
    const std::string deep = "{\"rule\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
    std::string header_lines;  // 1 MB
    // Each line is "X-Pad-N: " plus 40 bytes and a CRLF, about 55 bytes. 20,000 lines come to
    // roughly 1 MB.
    for (int i = 0; i < 20000; ++i) header_lines += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
    struct hostile {
        const char* what;
        std::string request;
        int status;
    };
    const hostile cases[] = {
        {"a body nested 60,000 deep, chunked",
         "POST /api/faults HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(deep, 4096), 413},
        {"a body nested 30,000 deep within the size",
         request("POST", "/api/faults", own, {json}, deep.substr(0, 30008) + deep.substr(90008)), 413},
        {"a rule nested 33 deep",
         request("POST", "/api/faults", own, {json}, "{\"rule\":" + std::string(32, '[') + std::string(32, ']') + "}"), 413},
        {"a chunked body of 1 MB",
         "PUT /api/settings/valve/VAL_main_on/1 HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n" +
             chunked("{\"value\":1,\"pad\":\"" + std::string(1 << 20, 'x') + "\"}", 65536), 413},
        {"a Content-Length of 100 MB, its start sent",
         "POST /api/faults HTTP/1.1\r\n" + head + "Content-Length: 100000000\r\n\r\n{\"rule\":\"", 413},
        {"a body of 100 kB with no length",
         "POST /api/faults HTTP/1.1\r\n" + head + "\r\n{\"rule\":\"" + std::string(100000, 'x'), 413},
        {"1 MB of header lines", "GET /api/health HTTP/1.1\r\nHost: " + own + "\r\n" + header_lines + "\r\n", 431},
        {"a header line of 100 kB",
         "GET /api/health HTTP/1.1\r\nHost: " + own + "\r\nX-Pad: " + std::string(100000, 'x') + "\r\n\r\n", 431},
        {"a request line of 100 kB",
         "GET /api/health?x=" + std::string(100000, 'x') + " HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 414},
        {"a record name with a NUL",
         request("PUT", "/api/settings/valve/VAL_main_on%00junk/1", own, {json}, R"({"value":5})"), 404},
    };
    // After each case, the protocol side must still answer and health must still return 200. So no
    // request took the lab down or left it stuck.
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = hostile_exchange(http_port_, c.request);
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 400);
        EXPECT_TRUE(body_of(answer).starts_with("{\"error\":\"")) << answer.substr(0, 400);
        EXPECT_NE(protocol_get("IFC_get_stat"), "");
        EXPECT_EQ(status_of(raw_exchange(http_port_, request("GET", "/api/health", own))), 200);
    }
    // The valve file is unchanged and the rule list is empty, so none of the refused requests
    // changed anything.
    EXPECT_TRUE(settings_file("valve_fp.set") == valve) << "a refused request changed a setting";
    EXPECT_EQ(call_json("GET", "/api/faults").size(), 0u);
}

// One address that holds every connection it can with half a request
// locks no one else out; with every slot taken, from many addresses, the
// probe is still answered, and nothing else.
TEST_F(LabHttp, NoOneAddressLocksTheOthersOrTheProbeOut) {
    const std::string own = "127.0.0.1:" + std::to_string(http_port_);
    std::vector<int> held;
    const auto hold = [&](const std::string& from, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = http_connect(http_port_, "127.0.0.1", from.c_str());
            ASSERT_GE(fd, 0) << from;
            send(fd, "GET /api/settings HTTP/1.1\r\nHo", 30, MSG_NOSIGNAL);
            held.push_back(fd);
        }
    };
    hold("127.0.0.2", 200);
    EXPECT_EQ(status_of(raw_exchange(http_port_, request("GET", "/api/health", own))), 200);
    EXPECT_EQ(status_of(raw_exchange(http_port_, request("GET", "/api/faults", own))), 200);

    // Six more addresses with 32 connections each take the remaining slots. Health is still
    // answered, but any other request gets the same 503 "too many connections" body as in the
    // crowd test.
    for (int address = 3; address <= 8; ++address) hold("127.0.0." + std::to_string(address), 32);
    const std::string probe = raw_exchange(http_port_, request("GET", "/api/health", own));
    EXPECT_EQ(status_of(probe), 200) << probe;
    const std::string other = raw_exchange(http_port_, request("GET", "/api/faults", own));
    EXPECT_EQ(status_of(other), 503) << other;
    EXPECT_EQ(body_of(other), R"({"error":"the lab has too many connections open; try again"})");
    for (const int fd : held) close(fd);
}

// A wildcard bind, as in a container: the machine's own addresses (a
// probe's pod address among them) and the names given with --http-host.
// It binds every address, so it runs only in a network namespace of its own
// that has POD_ADDRESS on its loopback (ctest's lab_http_wildcard_tests).
constexpr const char* POD_ADDRESS = "192.0.2.7";

// getifaddrs lists every interface address. Entries that are not IPv4 leave `text` empty and so
// cannot match. The list is freed whether or not the address was found.
bool machine_has(const char* address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        char text[INET_ADDRSTRLEN] = "";
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
        found = found || std::string_view(text) == address;
    }
    freeifaddrs(list);
    return found;
}

class LabHttpWildcard : public ScratchDir {
protected:
    int start(const std::vector<std::string>& more) {
        std::vector<std::string> args = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", "0.0.0.0:0",
                                         "--dir", (dir_ / "settings").string(), "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        EXPECT_TRUE(lab_.start(args));
        constexpr std::string_view announcement = "tcp9001-lab: http on 0.0.0.0:";
        // The loop waits up to 500 * 10 ms = 5 s for the announcement and the newline after it.
        // While the announcement is missing, find gives npos, so the newline search also gives
        // npos and the wait goes on.
        for (int i = 0; i < 500 && lab_.err().find('\n', lab_.err().find(announcement)) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        const std::string err = lab_.err();
        const std::size_t at = err.find(announcement);
        return at == std::string::npos ? 0 : std::atoi(err.c_str() + at + announcement.size());
    }
    ServerProcess lab_;
};

TEST_F(LabHttpWildcard, AnswersToItsOwnAddressesAndGivenNamesOnly) {
    if (!machine_has(POD_ADDRESS))
        GTEST_SKIP() << "needs " << POD_ADDRESS << " on the loopback of a network namespace of its own";
    // Names given without a port match on any port. A name given with a port matches only that
    // port.
    const int port = start({"--http-host", "lab-1.lab", "--http-host", "other:81"});
    ASSERT_GT(port, 0) << lab_.err();
    const std::string p = std::to_string(port);
    // A wildcard bind with no token prints this warning, naming the address and port.
    EXPECT_NE(lab_.err().find("tcp9001-lab: warning: http on 0.0.0.0:" + p +
                              " has no --http-token-file: whoever reaches it can read and change "
                              "this lab\n"),
              std::string::npos)
        << lab_.err();
    struct asked {
        const char* to;  // the address connected to
        std::string host;
        int status;
    };
    const asked cases[] = {
        {POD_ADDRESS, std::string(POD_ADDRESS) + ":" + p, 200},  // a probe
        {"127.0.0.1", std::string(POD_ADDRESS) + ":" + p, 200},
        {"127.0.0.1", "127.0.0.1:" + p, 200},
        {"127.0.0.1", "localhost:" + p, 200},
        {"127.0.0.1", "lab-1.lab", 200},
        {"127.0.0.1", "LAB-1.lab:8080", 200},  // a service's port
        {"127.0.0.1", "other:81", 200},
        {"127.0.0.1", "other:82", 403},
        {"127.0.0.1", "other", 403},
        {"127.0.0.1", "lab-1", 403},
        {POD_ADDRESS, "192.0.2.8:" + p, 403},
        {POD_ADDRESS, std::string(POD_ADDRESS) + ":1" + p, 403},
        {POD_ADDRESS, "0.0.0.0:" + p, 403},
        {POD_ADDRESS, "evil.example:" + p, 403},
    };
    for (const asked& c : cases) {
        SCOPED_TRACE(std::string(c.to) + " Host: " + c.host);
        const std::string answer = raw_exchange(port, request("GET", "/api/health", c.host), c.to);
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }

    // With a token, the printed URL names the first --http-host.
    write_file(dir_ / "token", "0123456789abcdefXYZ\n");
    const int token_port = start({"--http-host", "lab-1.lab", "--http-token-file", (dir_ / "token").string()});
    EXPECT_NE(lab_.err().find("tcp9001-lab: page at http://lab-1.lab:" + std::to_string(token_port) +
                              "/?token=0123456789abcdefXYZ\n"),
              std::string::npos)
        << lab_.err();
    EXPECT_EQ(lab_.err().find("warning"), std::string::npos);
}

// A record the file does not have: 404 with the names it has.
TEST_F(LabHttp, ABadRecordIsAnsweredWithTheNamesOfTheFilesRecords) {
    const answer a = call("PUT", "/api/settings/ifc/Tw/1", R"({"value":1})");
    EXPECT_EQ(a.status, 404);
    // The refusal lists the ifc records by name in file order, the same order the settings listing
    // uses.
    EXPECT_EQ(a.body, R"({"error":"no usable record \"Tw\" in ifc: the records are Tot, Twt, STAT_1, STAT_2, V, S1, S2, S3, S4"})");
}

// Every refusal comes before the lab announces itself: status 1, the reason
// on standard error, no "listening on" and no ready file (one left from an
// earlier run is gone too), for a lab and for a hall.
TEST(LabHttpStart, BadOptionsOrABusyAddressAreAnErrorWithStatus1) {
    // Binding loopback port 0 and listening takes a free port. getsockname then reads which one it
    // was, and cases that ask for that port find it busy.
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t size = sizeof address;
    getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);
    const std::string busy_port = std::to_string(ntohs(address.sin_port));

    char pattern[] = "/tmp/tcp9001-lab-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The first token is 15 characters, one short of the 16 required. The second has a space,
    // which is not one of the allowed characters.
    const std::string short_token = (dir / "short").string();
    write_file(short_token, "0123456789abcde\n");
    const std::string spaced_token = (dir / "spaced").string();
    write_file(spaced_token, "0123456789 abcdef\n");

    struct start_case {
        std::vector<std::string> http;
        std::string message;
    };
    // Each case breaks one rule: a busy or malformed --http, host options without --http, a bad
    // --http-host, an unreadable or invalid token file, a busy --listen, an unknown option, a
    // missing scenario or recording, or a ready-file path that cannot be written. With
    // --controllers 2, the token and host checks still apply.
    const start_case cases[] = {
        {{"--http", "127.0.0.1:" + busy_port},
         "tcp9001-lab: cannot serve http on 127.0.0.1:" + busy_port},
        {{"--http", "127.0.0.1:65536"}, "--http wants an IPv4 address and a port"},
        {{"--http", "localhost:80"}, "--http wants an IPv4 address and a port"},
        {{"--http-host", "lab-1"}, "tcp9001-lab: --http-host and --http-token-file go with --http\n"},
        {{"--http", "0", "--http-host", "lab 1"},
         "tcp9001-lab: --http-host wants a host name or address, optionally with :PORT, not \"lab 1\"\n"},
        {{"--http", "0", "--http-host", "lab-1:0"}, "--http-host wants a host name"},
        {{"--http", "0", "--http-host", "lab/1"}, "--http-host wants a host name"},
        {{"--http", "0", "--http-token-file", (dir / "none").string()},
         "tcp9001-lab: --http-token-file " + (dir / "none").string() +
             ": cannot read it: No such file or directory\n"},
        {{"--http", "0", "--http-token-file", short_token},
         "tcp9001-lab: --http-token-file " + short_token +
             ": the token must be 16 to 256 characters of A-Z a-z 0-9 . _ ~ -\n"},
        {{"--http", "0", "--http-token-file", spaced_token}, "the token must be"},
        {{"--http", "0", "--http-token-file", dir.string()}, "cannot read it: Is a directory\n"},
        {{"--http", "0", "--controllers", "2", "--http-token-file", (dir / "none").string()},
         "cannot read it: No such file or directory\n"},
        {{"--http", "0", "--controllers", "2", "--http-host", "lab 1"}, "--http-host wants a host name"},
        {{"--http", "127.0.0.1:" + busy_port, "--controllers", "2"},
         "tcp9001-lab: cannot serve http on 127.0.0.1:" + busy_port},
        {{"--listen", "127.0.0.1:" + busy_port, "--http", "0"},
         "tcp9001-lab: cannot listen on 127.0.0.1:" + busy_port + ": Address already in use"},
        {{"--bogus", "--http", "0"}, "tcp9001-lab: unknown option \"--bogus\""},
        {{"--http", "0", "--scenario", (dir / "none.yaml").string()}, "none.yaml"},
        {{"--http", "0", "--replay", (dir / "none.jsonl").string()}, "cannot read the recording"},
        {{"--http", "0", "--ready-file", (dir / "no" / "such" / "ready.json").string()},
         "--ready-file " + (dir / "no" / "such" / "ready.json").string() +
             ": cannot make a file there: No such file or directory\n"},
    };
    for (const start_case& c : cases) {
        // Every case has at least two options, so c.http[1] is always there to name the case.
        SCOPED_TRACE(c.http[1]);
        const fs::path ready = dir / "ready.json";
        // A stale ready file is written before each case. Its absence afterwards shows that a
        // refused start removes one left from before, not just that it writes none.
        write_file(ready, "{\"left\":\"from an earlier run\"}\n");
        std::vector<std::string> command = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir",
                                            (dir / "settings").string(), "--quiet", "--ready-file",
                                            ready.string()};
        command.insert(command.end(), c.http.begin(), c.http.end());
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start(command, at_once));
        // Exit status 1 and the reason on standard error are expected, with neither announcement
        // line. So the refusal came before the lab said it was listening on either side.
        EXPECT_EQ(lab.exit_status(), 1);
        EXPECT_NE(lab.err().find(c.message), std::string::npos) << lab.err();
        EXPECT_EQ(lab.err().find("listening on"), std::string::npos) << lab.err();
        EXPECT_EQ(lab.err().find("tcp9001-lab: http on"), std::string::npos) << lab.err();
        // The bad ready file's place leaves the earlier one where it is.
        if (c.message.find("--ready-file") == std::string::npos) {
            EXPECT_FALSE(fs::exists(ready));
        }
    }
    close(busy);
    fs::remove_all(dir);
}

// The ready file names what the lines on standard error name: the protocol
// port, the HTTP port and the page's URL with the token; made whole by a
// rename (a reader polling it sees no file or the whole of it, and no
// temporary file stays beside it).
TEST(LabHttpStart, TheReadyFileNamesThePortsAndThePageOnceBothSidesListen) {
    char pattern[] = "/tmp/tcp9001-lab-ready-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    write_file(dir / "token", "0123456789abcdefXYZ\n");
    const fs::path ready = dir / "ready.json";

    ServerProcess lab;
    ServerProcessOptions at_once;
    at_once.ready = ServerReady::at_once;
    ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--http", "0", "--dir", (dir / "s").string(),
                           "--quiet", "--http-token-file", (dir / "token").string(), "--ready-file", ready.string()},
                          at_once));
    std::string seen;
    // The loop polls without sleeping for up to 10 s. If the lab exits before the file appears,
    // the loop stops at once and reports its standard error.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        std::error_code ignored;
        if (fs::exists(ready, ignored)) {
            // The file is read as soon as it exists. Since it is made whole by a rename, the first
            // read must already be the complete JSON.
            seen = read_file(ready);
            break;
        }
        ASSERT_TRUE(lab.running()) << lab.err();
    }
    const std::string err = lab.err();
    // after() returns the rest of the line following `mark`, or "" when the mark is absent. It is
    // used to get the two ports from the announcements.
    const auto after = [&](const std::string& mark) {
        const std::size_t at = err.find(mark);
        return at == std::string::npos ? std::string() : err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
    };
    const std::string port = after("tcp9001-lab: listening on 127.0.0.1:");
    const std::string http = after("tcp9001-lab: http on 127.0.0.1:");
    ASSERT_FALSE(port.empty()) << err;
    ASSERT_FALSE(http.empty()) << err;
    // The ready file must match the announcements exactly: pid, one controller, the protocol
    // address as both first and last, the HTTP port, and the page URL with the token.
    EXPECT_EQ(seen, "{\"pid\":" + std::to_string(lab.pid()) +
                        ",\"controllers\":1,\"protocol\":{\"address\":\"127.0.0.1\",\"port\":" + port +
                        ",\"last_address\":\"127.0.0.1\",\"last_port\":" + port +
                        "},\"http\":{\"address\":\"127.0.0.1\",\"port\":" + http +
                        "},\"page\":\"http://127.0.0.1:" + http + "/?token=0123456789abcdefXYZ\"}\n");
    // The directory holds exactly the ready file, the settings directory and the token. No
    // temporary file was left behind by the rename.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ready.json", "s", "token"}));
    // Both sides answer once it is there.
    ifc::Connection c;
    // Both ports named in the file accept connections once the file exists, the protocol within
    // 2000 ms and HTTP through a health check.
    EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", std::atoi(port.c_str()), 2000), Result::ok);
    ifc::disconnect(c);
    httplib::Client client("127.0.0.1", std::atoi(http.c_str()));
    const auto health = client.Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // A hall: the first and the last controller, no HTTP side.
    ServerProcess hall;
    ASSERT_TRUE(hall.start({TCP9001_LAB_EXE, "--controllers", "3", "--listen", "127.0.0.1:0", "--dir",
                            (dir / "h").string(), "--quiet"}));
    const std::string first = std::to_string(hall.port());
    const std::size_t to = hall.err().find(" to 127.0.0.3:");
    ASSERT_NE(to, std::string::npos) << hall.err();
    const std::string last = hall.err().substr(to + 14, hall.err().find(',', to) - to - 14);
    // A hall of three controllers without --http reports its first and last protocol addresses,
    // with http and page as null.
    EXPECT_EQ(hall.ready(), "{\"pid\":" + std::to_string(hall.pid()) +
                                ",\"controllers\":3,\"protocol\":{\"address\":\"127.0.0.1\",\"port\":" + first +
                                ",\"last_address\":\"127.0.0.3\",\"last_port\":" + last +
                                "},\"http\":null,\"page\":null}\n");
    lab.kill();
    hall.kill();
    fs::remove_all(dir);
}

}  // namespace
