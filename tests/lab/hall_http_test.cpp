// The HTTP side of a hall: the list of its controllers, one controller's
// routes, the metrics (no series per controller), and the guard in front of
// a write. Against the real executable, in a network namespace of its own
// (the hall listens on 127.1.0.1, 127.1.0.2, 127.1.0.3 at port 9001).
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_bytes.h"
#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

class HallHttp : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        ASSERT_TRUE(hall_.start({TCP9001_LAB_EXE, "--quiet", "--controllers", "3", "--listen", "127.1.0.1:9001",
                                 "--http", "127.0.0.1:0", "--dir", (dir_ / "hall").string()}));
        const std::string err = hall_.err();
        const std::string mark = "tcp9001-lab: http on 127.0.0.1:";
        // Polls stderr every 10 ms, at most 200 times (about 2 s), until the line that names the
        // HTTP port appears.
        for (int i = 0; i < 200 && hall_.err().find(mark) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string said = hall_.err();
        // atoi reads the digits that follow the mark and stops at the first character that is not
        // a digit, such as the line's end.
        http_port_ = std::atoi(said.substr(said.find(mark) + mark.size()).c_str());
        // A hall that never printed the mark gives a port of 0 here, and stderr is printed to show
        // what it said instead.
        ASSERT_GT(http_port_, 0) << said;
    }

    // Each call opens a fresh client, so every request runs on its own connection. Callers check
    // that the returned httplib::Result holds a response before they use ->.
    httplib::Result get(const std::string& path) {
        httplib::Client c("127.0.0.1", http_port_);
        return c.Get(path);
    }

    ServerProcess hall_;
    int http_port_ = 0;
};

TEST_F(HallHttp, ListsItsControllersWithWhatEachHasDone) {
    // Gives controller 1 two exchanges: a GET that succeeds, then a header "HELLO" that it cannot
    // parse. recv_until_closed drains until the server hangs up, so both exchanges are recorded
    // before the lists are read. That is why controller 1 shows "exchanges":2 and
    // "last_failed":true.
    ifc::Connection c;
    ASSERT_EQ(ifc::connect_to(c, "127.1.0.2", 9001), ifc::Result::ok);
    std::string reply;
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    ASSERT_EQ(ifc::send_raw(c, ifc::header("HELLO")), ifc::Result::ok);
    std::string rest;
    ifc::recv_until_closed(c, rest);

    // With no query the list starts at 0. All three controllers fit on one page, so "next" is
    // null.
    const auto all = get("/api/controllers");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->body,
              R"({"total":3,"from":0,"next":null,"controllers":[)"
              R"({"id":0,"address":"127.1.0.1","port":9001,"folder":"127.1.0.1_9001","connected":false,"exchanges":0,"last_failed":false,"refusing":false},)"
              R"({"id":1,"address":"127.1.0.2","port":9001,"folder":"127.1.0.2_9001","connected":false,"exchanges":2,"last_failed":true,"refusing":false},)"
              R"({"id":2,"address":"127.1.0.3","port":9001,"folder":"127.1.0.3_9001","connected":false,"exchanges":0,"last_failed":false,"refusing":false}]})");
    // A count that runs past the end is cut to what is left: from 2 with count 5 yields only id 2,
    // and next is null.
    EXPECT_EQ(get("/api/controllers?from=2&count=5")->body,
              R"({"total":3,"from":2,"next":null,"controllers":[)"
              R"({"id":2,"address":"127.1.0.3","port":9001,"folder":"127.1.0.3_9001","connected":false,"exchanges":0,"last_failed":false,"refusing":false}]})");
    // By index or by address, and nothing past the last.
    EXPECT_EQ(get("/api/controllers/1")->body, get("/api/controllers/127.1.0.2:9001")->body);
    // Ids run from 0 to 2, so index 3 is not found.
    EXPECT_EQ(get("/api/controllers/3")->status, 404);

    // The journal names each exchange's controller as address:port, along with its connection
    // number, verb and command name. The unparsable header is kept as the outcome "bad-header".
    const auto journal = get("/api/controllers/1/journal");
    EXPECT_NE(journal->body.find(R"("controller":"127.1.0.2:9001","connection":1,"verb":"GET","name":"IFC_get_stat")"),
              std::string::npos)
        << journal->body;
    EXPECT_NE(journal->body.find(R"("outcome":"bad-header")"), std::string::npos);
    // Controller 0 had no exchange, so its journal is an empty array.
    EXPECT_EQ(get("/api/controllers/0/journal")->body, "[]");

    // Series are labelled only by verb and outcome, never by controller.
    const auto metrics = get("/metrics");
    ASSERT_EQ(metrics->status, 200);
    const std::string& m = metrics->body;
    EXPECT_NE(m.find("tcp9001_controllers 3\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"GET\",outcome=\"ok\"} 1\n"), std::string::npos);
    // The "HELLO" header counts under verb "other", with the outcome written bad_header, not
    // bad-header as in the journal.
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"other\",outcome=\"bad_header\"} 1\n"), std::string::npos);
    // A series with no exchanges is still present with value 0.
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"PUT\",outcome=\"ok\"} 0\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_open_connections 0\n"), std::string::npos);
    // Both exchanges fall into the histogram's +Inf bucket, and its count is 2.
    EXPECT_NE(m.find("tcp9001_exchange_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchange_seconds_count 2\n"), std::string::npos);
    // The first GET of a controller runs on the save thread: one so far.
    EXPECT_NE(m.find("tcp9001_save_seconds_count 1\n"), std::string::npos);
    // Every controller address here starts with "127.1.", so any occurrence in the metrics would
    // be a per-controller series.
    EXPECT_EQ(m.find("127.1."), std::string::npos) << "no series names a controller";
}

TEST_F(HallHttp, AWriteToOneControllerPassesTheGuardAndReachesItsClients) {
    httplib::Client c("127.0.0.1", http_port_);
    // A request whose Origin header names another site is refused with 403 before the write is
    // made.
    const auto foreign = c.Put("/api/controllers/2/settings/ifc/Tot/1",
                               httplib::Headers{{"Origin", "http://elsewhere.example"}}, R"({"value":77})",
                               "application/json");
    EXPECT_EQ(foreign->status, 403);
    // The same body sent as text/plain is refused with 415. Only application/json is accepted.
    EXPECT_EQ(c.Put("/api/controllers/2/settings/ifc/Tot/1", R"({"value":77})", "text/plain")->status, 415);
    const auto done = c.Put("/api/controllers/2/settings/ifc/Tot/1", R"({"value":77})", "application/json");
    ASSERT_EQ(done->status, 200) << done->body;
    // The answer echoes the target as address:port, the file, the record, the colour and the value
    // that was written.
    EXPECT_EQ(done->body, R"({"controller":"127.1.0.3:9001","file":"ifc","record":"Tot","colour":1,"value":77})");

    for (const char* address : {"127.1.0.3", "127.1.0.2"}) {
        ifc::Connection p;
        ASSERT_EQ(ifc::connect_to(p, address, 9001), ifc::Result::ok);
        std::string reply;
        ASSERT_EQ(ifc::get(p, "IFC_get_Tot_Twt_1", reply), ifc::Result::ok);
        EXPECT_EQ(reply, std::string(address) == "127.1.0.3" ? "to:77 tw:240 " : "to:90 tw:240 ") << address;
    }
    // A fault rule through the API acts on every controller of the hall.
    const auto added = c.Post("/api/faults", R"({"rule":"IFC_get_stat:unknown"})", "application/json");
    // A new rule is answered with 201 and its id. This is the first rule, so the id is 1.
    ASSERT_EQ(added->status, 201);
    EXPECT_EQ(added->body, R"({"id":1,"rule":"IFC_get_stat:unknown"})");
    for (const char* address : {"127.1.0.1", "127.1.0.3"}) {
        ifc::Connection p;
        ASSERT_EQ(ifc::connect_to(p, address, 9001), ifc::Result::ok);
        std::string reply;
        // While the rule holds, the same GET is answered as an unknown command on two different
        // controllers.
        EXPECT_EQ(ifc::get(p, "IFC_get_stat", reply), ifc::Result::unknown_command) << address;
    }
    // "matched" counts the two GETs that the rule caught above.
    EXPECT_EQ(get("/api/faults")->body, R"([{"id":1,"rule":"IFC_get_stat:unknown","matched":2}])");
    // Deleting the rule gives 204, so the rule does not affect the reads that follow.
    EXPECT_EQ(c.Delete("/api/faults/1")->status, 204);

    const auto settings = get("/api/controllers/2/settings");
    // Colour 1 is the first entry of "values". It holds the 77 just written, and the next entry
    // keeps its default of 90.
    EXPECT_NE(settings->body.find(R"("name":"Tot","name_terminated":true,"type":1,"type_refused":false,"values":[77,90,)"),
              std::string::npos)
        << settings->body.substr(0, 400);
}

// A controller no command has touched has no folder: the HTTP side shows it
// as its defaults, the same tables as once a GET has saved them, and looking
// makes nothing on disk.
TEST_F(HallHttp, AnUntouchedControllerReadsAsItsDefaultsWithoutAFolder) {
    // A controller's folder is named after its address and port, inside the hall's directory.
    const std::filesystem::path folder = dir_ / "hall" / "127.1.0.1_9001";
    const auto untouched = get("/api/controllers/0/settings");
    ASSERT_EQ(untouched->status, 200);
    EXPECT_NE(untouched->body.find(R"("name":"Tot","name_terminated":true,"type":1,"type_refused":false,"values":[90,)"),
              std::string::npos)
        << untouched->body.substr(0, 400);
    // Reading the settings over HTTP created nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(folder));

    ifc::Connection p;
    ASSERT_EQ(ifc::connect_to(p, "127.1.0.1", 9001), ifc::Result::ok);
    std::string reply;
    // The first GET this controller serves is what creates its folder and its saved ifc_set.set.
    ASSERT_EQ(ifc::get(p, "IFC_get_stat", reply), ifc::Result::ok);
    ifc::disconnect(p);
    EXPECT_TRUE(std::filesystem::exists(folder / "ifc_set.set"));
    // The tables read back from the saved file are identical to the defaults that were shown
    // before it existed.
    EXPECT_EQ(get("/api/controllers/0/settings")->body, untouched->body);
}

// A record the file does not have: 404, with the names it has, in the
// file's order; the other file's record is not one of them.
TEST_F(HallHttp, ABadRecordIsAnsweredWithTheNamesOfTheFilesRecords) {
    httplib::Client c("127.0.0.1", http_port_);
    // The second case uses a record name that does exist in the valve file. It is still refused
    // for ifc, whose list of records does not include it.
    const std::pair<std::string, std::string> cases[] = {
        {"/api/controllers/1/settings/ifc/Nope/1",
         R"({"error":"no usable record \"Nope\" in ifc: the records are Tot, Twt, STAT_1, STAT_2, V, S1, S2, S3, S4"})"},
        {"/api/controllers/1/settings/ifc/VAL_main_on/1",
         R"({"error":"no usable record \"VAL_main_on\" in ifc: the records are Tot, Twt, STAT_1, STAT_2, V, S1, S2, S3, S4"})"},
    };
    for (const auto& [path, body] : cases) {
        const auto answer = c.Put(path, R"({"value":1})", "application/json");
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 404) << path;
        EXPECT_EQ(answer->body, body);
    }
    // The valve file lists its own record names, which begin with VAL_ and include VAL_main_on.
    const auto valve = c.Put("/api/controllers/1/settings/valve/Nope/1", R"({"value":1})", "application/json");
    ASSERT_TRUE(valve);
    EXPECT_EQ(valve->status, 404);
    EXPECT_NE(valve->body.find(": the records are VAL_"), std::string::npos) << valve->body;
    EXPECT_NE(valve->body.find(", VAL_main_on, "), std::string::npos) << valve->body;
}

// One controller's event stream: its settings as its clients' PUTs and the
// HTTP side's writes change them, each change once, marked with the
// controller; another controller's PUT is not in it.
TEST_F(HallHttp, AControllersEventStreamSaysEachChangeOfItsSettings) {
    // Guards `seen`, which the reader thread appends to while the main thread polls it.
    std::mutex lock;
    std::string seen;
    // Passes the response status to the main thread once the headers arrive, or 0 when the request
    // failed before any response. That keeps the get() below from waiting forever.
    std::promise<int> opened;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", http_port_);
        // Bounds the wait if the last expected event never arrives.
        c.set_read_timeout(std::chrono::seconds(5));
        bool told = false;
        c.Get(
            "/api/controllers/127.1.0.2:9001/events",
            [&](const httplib::Response& r) {
                opened.set_value(r.status);
                told = true;
                return true;
            },
            [&](const char* data, std::size_t length) {
                const std::lock_guard hold(lock);
                seen.append(data, length);
                // Returning false makes httplib stop reading, which ends the stream once the 77
                // event has come in.
                return seen.find("\"value\":77") == std::string::npos;  // the last change expected
            });
        if (!told) opened.set_value(0);
    });
    // Changes are made only after the stream is open, so none of them can be missed.
    ASSERT_EQ(opened.get_future().get(), 200);

    // The PUT to controller 2 comes first. It must not show up in controller 1's stream. Each PUT
    // changes two records, Tot and Twt, so it yields two events.
    for (const char* address : {"127.1.0.3", "127.1.0.2"}) {
        ifc::Connection p;
        ASSERT_EQ(ifc::connect_to(p, address, 9001), ifc::Result::ok);
        EXPECT_EQ(ifc::put(p, "IFC_set_to_tw_1", "to:100 tw:250"), ifc::Result::ok);
    }
    // The HTTP side's write waits until the PUT's change is in the stream, so
    // that the two come in a known order.
    for (int i = 0; i < 200; ++i) {
        {
            const std::lock_guard hold(lock);
            if (seen.find("\"value\":250") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    httplib::Client c("127.0.0.1", http_port_);
    ASSERT_EQ(c.Put("/api/controllers/1/settings/ifc/Tot/1", R"({"value":77})", "application/json")->status, 200);
    // The reader returns once it has seen the 77 event, or once its read timeout runs out.
    reader.join();

    // Each event carries the record's index, its new value and its previous value. Tot goes 90 →
    // 100 → 77, and Twt goes 240 → 250.
    EXPECT_EQ(seen,
              "event: settings\ndata: "
              R"({"controller":"127.1.0.2:9001","file":"ifc","index":0,"record":"Tot","colour":1,"value":100,"was":90,"out_of_bounds":false})"
              "\n\n"
              "event: settings\ndata: "
              R"({"controller":"127.1.0.2:9001","file":"ifc","index":1,"record":"Twt","colour":1,"value":250,"was":240,"out_of_bounds":false})"
              "\n\n"
              "event: settings\ndata: "
              R"({"controller":"127.1.0.2:9001","file":"ifc","index":0,"record":"Tot","colour":1,"value":77,"was":100,"out_of_bounds":false})"
              "\n\n");
    // Controller 9 is past the last of three, so its stream is not found.
    EXPECT_EQ(get("/api/controllers/9/events")->status, 404);
}

// ---- A hall under hostile use ---------------------------------------------------

using namespace std::chrono_literals;

// What /proc says of a process: its resident memory (kB), its open files,
// its CPU time so far (s).
long resident_kb(pid_t pid) {
    // The VmRSS line gives resident memory in kB. atol skips the spaces after the 6 characters of
    // "VmRSS:". The result is -1 when the line is missing.
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Counts the entries of /proc/<pid>/fd, one for each open descriptor.
long open_files(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

double cpu_seconds(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may contain spaces, so parsing starts after the last ')'.
    // The +2 skips ") " to reach field 3.
    std::size_t at = stat.rfind(')') + 2;  // then the state, field 3
    // Eleven spaces later the position is at field 14, utime, which is followed by stime.
    for (int field = 3; field < 14; ++field) at = stat.find(' ', at) + 1;
    unsigned long user = 0, system = 0;
    std::sscanf(stat.c_str() + at, "%lu %lu", &user, &system);
    // Both are in clock ticks. For example, 250 ticks at 100 ticks per second is 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A GET of IFC_get_stat on a connection of its own, waiting at most 3 s for
// each step: "" when it was not answered.
std::string stat_within_3s(const std::string& address) {
    ifc::Connection c;
    // The connect waits at most 3000 ms. A failed connect or GET returns "", so EXPECT_EQ against
    // STAT fails with a readable difference.
    if (ifc::connect_to(c, address, 9001, 3000) != ifc::Result::ok) return "";
    std::string reply;
    if (ifc::get(c, "IFC_get_stat", reply) != ifc::Result::ok) return "";
    return reply;
}

// The reply every untouched controller in these tests gives to IFC_get_stat.
constexpr const char* STAT = "color:1 mode:0 totw_sw:0 ";

class HallHostile : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        // The floods below hold more connections than a shell's 1,024.
        rlimit limit{};
        // Raises this test process's soft limit on open files to its hard limit, so the 1,200
        // sockets below can all be open at once.
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Starts `launch` (prlimit and its limit, or nothing) with tcp9001-lab
    // and its arguments, and an HTTP side; its port.
    int start(ServerProcess& hall, std::vector<std::string> launch, const std::vector<std::string>& arguments) {
        // The argv is built as the launch prefix, then the executable, then the fixed options and
        // the directory, then the case's own arguments.
        launch.push_back(TCP9001_LAB_EXE);
        for (const char* a : {"--quiet", "--http", "127.0.0.1:0", "--dir"}) launch.push_back(a);
        launch.push_back((dir_ / "hall").string());
        launch.insert(launch.end(), arguments.begin(), arguments.end());
        if (!hall.start(launch)) return 0;
        const std::string mark = "tcp9001-lab: http on 127.0.0.1:";
        // Waits up to 1000 × 10 ms = 10 s, which is longer than HallHttp, since these halls are
        // started with hundreds or thousands of controllers.
        for (int i = 0; i < 1000 && hall.err().find(mark) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
        const std::string said = hall.err();
        const std::size_t at = said.find(mark);
        // Returns 0 when the start failed or the mark never appeared. The caller's ASSERT_GT
        // catches that.
        return at == std::string::npos ? 0 : std::atoi(said.c_str() + at + mark.size());
    }
};

// Each row a hall, used as a careless or hostile client would, and what
// must hold meanwhile: no client takes the hall's open files, memory or CPU
// away from the other controllers, and no answer grows with the hall.
TEST_F(HallHostile, NoClientTakesTheHallFromTheOthers) {
    struct hostile {
        const char* what;
        std::vector<std::string> launch;     // prlimit and its limit, or nothing
        std::vector<std::string> arguments;  // the hall's
        // Runs against the live hall while it is up, with the HTTP port that start() read back.
        std::function<void(const ServerProcess& hall, int http_port)> use;
    };
    const hostile cases[] = {
        {"behind one listener, a client holds controller 5 and opens 1,200 more connections to it",
         {"/usr/bin/prlimit", "--nofile=1024:1024"},
         {"--controllers", "600", "--listen", "127.4.0.1:9001"},
         [](const ServerProcess& hall, int) {
             // The hall must report that it serves all 600 addresses from one listener on port
             // 9001.
             ASSERT_NE(hall.err().find("one listener on port 9001"), std::string::npos) << hall.err();
             ifc::Connection holder;
             ASSERT_EQ(ifc::connect_to(holder, "127.4.0.6", 9001), ifc::Result::ok);
             ASSERT_EQ(ifc::ping(holder), ifc::Result::ok);
             // Plain sockets: a connect can be reset before it is seen done.
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_port = htons(9001);
             inet_pton(AF_INET, "127.4.0.6", &to.sin_addr);
             std::vector<int> kept;
             // Of the 1,200 connects, the 600 with even i are closed at once and the 600 with odd
             // i are kept.
             for (int i = 0; i < 1200; ++i) {
                 const int fd = socket(AF_INET, SOCK_STREAM, 0);
                 ASSERT_GE(fd, 0);
                 (void)connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                 if (i % 2 == 0) {
                     close(fd);  // left at once
                 } else {
                     kept.push_back(fd);
                 }
             }
             // All but 5 of those still there are reset: a controller's
             // queue holds what its own listen queue would.
             int reset = 0;
             // Polls for up to 100 × 50 ms = 5 s until 595 of the 600 kept sockets are reset,
             // which leaves 5 waiting in the controller's queue.
             for (int tries = 0; tries < 100 && reset < 595; ++tries) {
                 reset = 0;
                 for (const int fd : kept) {
                     char byte;
                     const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                     // A read of 0, ECONNRESET or ENOTCONN counts as reset. EAGAIN means the
                     // socket is still open and waiting.
                     reset += n == 0 || (n < 0 && (errno == ECONNRESET || errno == ENOTCONN));
                 }
                 if (reset < 595) std::this_thread::sleep_for(50ms);
             }
             EXPECT_EQ(reset, 595);
             // Controllers 7 and 200, on other addresses behind the same listener, still answer
             // within 3 s.
             EXPECT_EQ(stat_within_3s("127.4.0.8"), STAT);
             EXPECT_EQ(stat_within_3s("127.4.0.201"), STAT);
             // The flood does not leave the hall holding 100 or more descriptors.
             EXPECT_LT(open_files(hall.pid()), 100);
             ASSERT_EQ(ifc::ping(holder), ifc::Result::ok);  // still its
             for (const int fd : kept) close(fd);
         }},
        {"24 clients at once ask for the list of a hall of 5,000 without a count",
         {"/usr/bin/prlimit", "--nofile=1024:1024"},
         {"--controllers", "5000", "--listen", "127.5.0.1:9001"},
         [](const ServerProcess&, int http_port) {
             std::vector<std::future<httplib::Result>> asked;
             for (int i = 0; i < 24; ++i)
                 asked.push_back(std::async(std::launch::async, [http_port] {
                     httplib::Client c("127.0.0.1", http_port);
                     c.set_read_timeout(10s);
                     return c.Get("/api/controllers");
                 }));
             const auto ids = [](const std::string& body) {
                 int n = 0;
                 for (std::size_t at = body.find("{\"id\":"); at != std::string::npos; at = body.find("{\"id\":", at + 1))
                     ++n;
                 return n;
             };
             for (auto& a : asked) {
                 const httplib::Result r = a.get();
                 ASSERT_TRUE(r);
                 EXPECT_EQ(r->status, 200);
                 // With no count, the page is capped at 4,096 entries and "next" points at 4096.
                 EXPECT_TRUE(r->body.starts_with(
                     R"({"total":5000,"from":0,"next":4096,"controllers":[{"id":0,"address":"127.5.0.1",)"))
                     << r->body.substr(0, 200);
                 EXPECT_EQ(ids(r->body), 4096);
                 EXPECT_NE(r->body.find(R"({"id":4095,"address":"127.5.16.0",)"), std::string::npos);
             }
             httplib::Client c("127.0.0.1", http_port);
             const std::string last = c.Get("/api/controllers?from=4096")->body;
             EXPECT_TRUE(last.starts_with(R"({"total":5000,"from":4096,"next":null,"controllers":[{"id":4096,)"))
                 << last.substr(0, 200);
             // The rest of the list is 5000 − 4096 = 904 entries.
             EXPECT_EQ(ids(last), 904);
             // A count of 100,000 is still capped at 4,096, so next = 10 + 4096 = 4106.
             const std::string more = c.Get("/api/controllers?from=10&count=100000")->body;
             EXPECT_TRUE(more.starts_with(R"({"total":5000,"from":10,"next":4106,"controllers":[{"id":10,)"));
             EXPECT_EQ(ids(more), 4096);
             // A "from" far past the total is echoed back as given, with an empty page and next
             // null.
             EXPECT_EQ(c.Get("/api/controllers?from=999999999999999999&count=999999999999999999")->body,
                       R"({"total":5000,"from":999999999999999999,"next":null,"controllers":[]})");
             // A short page that ends before the total gives next = 4990 + 5 = 4995.
             EXPECT_TRUE(c.Get("/api/controllers?from=4990&count=5")->body.starts_with(
                 R"({"total":5000,"from":4990,"next":4995,"controllers":[{"id":4990,)"));
         }},
        {"300 clients each put 200,000 bytes to a controller of their own and stay, then leave",
         {},
         {"--controllers", "400", "--listen", "127.6.0.1:9001"},
         [](const ServerProcess& hall, int) {
             ASSERT_EQ(stat_within_3s("127.6.1.144"), STAT);  // the last
             const long idle = resident_kb(hall.pid());
             const std::string payload(200000, 'x');
             std::vector<ifc::Connection> clients;
             for (int i = 1; i <= 300; ++i) {
                 ifc::Connection c;
                 const std::string address = "127.6." + std::to_string(i / 256) + "." + std::to_string(i % 256);
                 ASSERT_EQ(ifc::connect_to(c, address, 9001), ifc::Result::ok) << address;
                 // A PUT of an unknown name is still answered ok. The GET that follows shows that
                 // the connection keeps serving afterwards.
                 ASSERT_EQ(ifc::put(c, "NO_SUCH_COMMAND", payload), ifc::Result::ok) << address;
                 std::string reply;
                 ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok) << address;
                 clients.push_back(std::move(c));
             }
             // A buffer of 256,001 bytes each would be 75 MB.
             EXPECT_LT(resident_kb(hall.pid()) - idle, 24 * 1024) << "kB, idle " << idle;
             // Drops all 300 clients, then polls for up to 50 × 100 ms = 5 s for memory to come
             // back within 16 MB of idle.
             clients.clear();
             long after = 0;
             // (16 MB leaves room for a sanitizer build's own bookkeeping.)
             for (int i = 0; i < 50 && (after = resident_kb(hall.pid())) - idle > 16 * 1024; ++i)
                 std::this_thread::sleep_for(100ms);
             EXPECT_LT(after - idle, 16 * 1024) << "kB, idle " << idle;
         }},
        {"at the open-file limit a client of a free controller waits in its listen queue, and nothing spins",
         {"/usr/bin/prlimit", "--nofile=100:1000"},
         {"--controllers", "100", "--listen", "127.7.0.1:9001"},
         [](const ServerProcess& hall, int) {
             // 2 * 100 + 64, and 200 for the HTTP side.
             const std::string limits = read_file("/proc/" + std::to_string(hall.pid()) + "/limits");
             // The hall raises its own soft limit from 100 to 2 × 100 + 64 + 200 = 464, which is
             // below the hard limit of 1000.
             EXPECT_NE(limits.find("Max open files            464 "), std::string::npos) << limits;
             std::vector<ifc::Connection> clients;
             // Fifty clients each ping their own controller, so every one of those connections is
             // held open by the hall.
             for (int i = 1; i <= 50; ++i) {
                 ifc::Connection c;
                 ASSERT_EQ(ifc::connect_to(c, "127.7.0." + std::to_string(i), 9001), ifc::Result::ok);
                 ASSERT_EQ(ifc::ping(c), ifc::Result::ok);
                 clients.push_back(std::move(c));
             }
             // Its limit lowered to what it holds: the next accept fails.
             rlimit was{};
             ASSERT_EQ(prlimit(hall.pid(), RLIMIT_NOFILE, nullptr, &was), 0);
             // Lowers the hall's soft limit to the number of descriptors it holds now, and keeps
             // the hard limit.
             const rlimit lowered{static_cast<rlim_t>(open_files(hall.pid())), was.rlim_max};
             ASSERT_EQ(prlimit(hall.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
             ifc::Connection next;
             // The kernel still completes the connect into the listen queue. Only the hall's
             // accept fails.
             ASSERT_EQ(ifc::connect_to(next, "127.7.0.61", 9001, 3000), ifc::Result::ok);
             // The name is padded with 8 spaces to the 20 characters the header uses, the same
             // padding the console shows for GETNO_SUCH_NAME.
             ASSERT_EQ(ifc::send_raw(next, "GETIFC_get_stat" + std::string(8, ' ')), ifc::Result::ok);
             const double before = cpu_seconds(hall.pid());
             std::this_thread::sleep_for(1s);
             // Over 1 s the hall may use less than 0.3 s of CPU, so a failing accept is not
             // retried in a tight loop.
             EXPECT_LT(cpu_seconds(hall.pid()) - before, 0.3) << "s of CPU in 1 s";
             // Once the old limit is back, the queued request is accepted and answered.
             ASSERT_EQ(prlimit(hall.pid(), RLIMIT_NOFILE, &was, nullptr), 0);
             std::string header;
             next.set_timeout_ms(3000);
             // The answer header is 13 bytes, "LEN" plus ten digits. Its 25 is the length of STAT:
             // 8 for "color:1 ", 7 for "mode:0 " and 10 for "totw_sw:0 ".
             EXPECT_EQ(ifc::recv_exact(next, 13, header), ifc::Result::ok);
             EXPECT_EQ(header, "LEN0000000025");
         }},
    };
    // Each case starts a hall of its own, and that hall is stopped when `hall` goes out of scope
    // at the end of the iteration.
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess hall;
        const int http_port = start(hall, c.launch, c.arguments);
        ASSERT_GT(http_port, 0) << hall.err();
        c.use(hall, http_port);
        // Removes the hall's directory so the next case starts with no controller folders.
        std::filesystem::remove_all(dir_ / "hall");
    }
}

}  // namespace
