// The HTTP side of a hall: the list of its controllers, one controller's
// routes, the metrics (no series per controller), and the guard in front of
// a write. Against the real executable, in a network namespace of its own
// (the hall listens on 127.1.0.1, 127.1.0.2, 127.1.0.3 at port 9001).
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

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
        for (int i = 0; i < 200 && hall_.err().find(mark) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string said = hall_.err();
        http_port_ = std::atoi(said.substr(said.find(mark) + mark.size()).c_str());
        ASSERT_GT(http_port_, 0) << said;
    }

    httplib::Result get(const std::string& path) {
        httplib::Client c("127.0.0.1", http_port_);
        return c.Get(path);
    }

    ServerProcess hall_;
    int http_port_ = 0;
};

TEST_F(HallHttp, ListsItsControllersWithWhatEachHasDone) {
    ifc::Connection c;
    ASSERT_EQ(ifc::connect_to(c, "127.1.0.2", 9001), ifc::Result::ok);
    std::string reply;
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    ASSERT_EQ(ifc::send_raw(c, ifc::header("HELLO")), ifc::Result::ok);
    std::string rest;
    ifc::recv_until_closed(c, rest);

    const auto all = get("/api/controllers");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 200);
    EXPECT_EQ(all->body,
              R"({"total":3,"from":0,"controllers":[)"
              R"({"id":0,"address":"127.1.0.1","port":9001,"folder":"127.1.0.1_9001","connected":false,"exchanges":0,"last_failed":false},)"
              R"({"id":1,"address":"127.1.0.2","port":9001,"folder":"127.1.0.2_9001","connected":false,"exchanges":2,"last_failed":true},)"
              R"({"id":2,"address":"127.1.0.3","port":9001,"folder":"127.1.0.3_9001","connected":false,"exchanges":0,"last_failed":false}]})");
    EXPECT_EQ(get("/api/controllers?from=2&count=5")->body,
              R"({"total":3,"from":2,"controllers":[)"
              R"({"id":2,"address":"127.1.0.3","port":9001,"folder":"127.1.0.3_9001","connected":false,"exchanges":0,"last_failed":false}]})");
    // By index or by address, and nothing past the last.
    EXPECT_EQ(get("/api/controllers/1")->body, get("/api/controllers/127.1.0.2:9001")->body);
    EXPECT_EQ(get("/api/controllers/3")->status, 404);

    const auto journal = get("/api/controllers/1/journal");
    EXPECT_NE(journal->body.find(R"("controller":"127.1.0.2:9001","connection":1,"verb":"GET","name":"IFC_get_stat")"),
              std::string::npos)
        << journal->body;
    EXPECT_NE(journal->body.find(R"("outcome":"bad-header")"), std::string::npos);
    EXPECT_EQ(get("/api/controllers/0/journal")->body, "[]");

    const auto metrics = get("/metrics");
    ASSERT_EQ(metrics->status, 200);
    const std::string& m = metrics->body;
    EXPECT_NE(m.find("tcp9001_controllers 3\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"GET\",outcome=\"ok\"} 1\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"other\",outcome=\"bad_header\"} 1\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchanges_total{verb=\"PUT\",outcome=\"ok\"} 0\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_open_connections 0\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchange_seconds_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
    EXPECT_NE(m.find("tcp9001_exchange_seconds_count 2\n"), std::string::npos);
    // The first GET of a controller runs on the save thread: one so far.
    EXPECT_NE(m.find("tcp9001_save_seconds_count 1\n"), std::string::npos);
    EXPECT_EQ(m.find("127.1."), std::string::npos) << "no series names a controller";
}

TEST_F(HallHttp, AWriteToOneControllerPassesTheGuardAndReachesItsClients) {
    httplib::Client c("127.0.0.1", http_port_);
    const auto foreign = c.Put("/api/controllers/2/settings/ifc/Tot/1",
                               httplib::Headers{{"Origin", "http://elsewhere.example"}}, R"({"value":77})",
                               "application/json");
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(c.Put("/api/controllers/2/settings/ifc/Tot/1", R"({"value":77})", "text/plain")->status, 415);
    const auto done = c.Put("/api/controllers/2/settings/ifc/Tot/1", R"({"value":77})", "application/json");
    ASSERT_EQ(done->status, 200) << done->body;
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
    ASSERT_EQ(added->status, 201);
    EXPECT_EQ(added->body, R"({"id":1,"rule":"IFC_get_stat:unknown"})");
    for (const char* address : {"127.1.0.1", "127.1.0.3"}) {
        ifc::Connection p;
        ASSERT_EQ(ifc::connect_to(p, address, 9001), ifc::Result::ok);
        std::string reply;
        EXPECT_EQ(ifc::get(p, "IFC_get_stat", reply), ifc::Result::unknown_command) << address;
    }
    EXPECT_EQ(get("/api/faults")->body, R"([{"id":1,"rule":"IFC_get_stat:unknown","matched":2}])");
    EXPECT_EQ(c.Delete("/api/faults/1")->status, 204);

    const auto settings = get("/api/controllers/2/settings");
    EXPECT_NE(settings->body.find(R"("name":"Tot","name_terminated":true,"type":1,"type_refused":false,"values":[77,90,)"),
              std::string::npos)
        << settings->body.substr(0, 400);
}

// A record the file does not have: 404, with the names it has, in the
// file's order; the other file's record is not one of them.
TEST_F(HallHttp, ABadRecordIsAnsweredWithTheNamesOfTheFilesRecords) {
    httplib::Client c("127.0.0.1", http_port_);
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
    std::mutex lock;
    std::string seen;
    std::promise<int> opened;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", http_port_);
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
                return seen.find("\"value\":77") == std::string::npos;  // the last change expected
            });
        if (!told) opened.set_value(0);
    });
    ASSERT_EQ(opened.get_future().get(), 200);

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
    reader.join();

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
    EXPECT_EQ(get("/api/controllers/9/events")->status, 404);
}

}  // namespace
