// The server allocates nothing on the heap while it serves: the connection
// loop runs in a child of this binary, whose malloc counts (see
// counting_allocator.h), and serves every command, the failure paths of
// the protocol and the re-creation of missing settings files.
//
// Start-up: the child prints one console line and flushes it before it
// starts counting, so that stdio's buffer for standard output exists (a
// child forked from the test usually inherits it anyway). Everything from
// the first "waiting... " on is counted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "counting_allocator.h"
#include "ether_parse.h"
#include "lab_journal.h"
#include "lab_faults.h"
#include "lab_proxy.h"
#include "lab_recording.h"
#include "lab_scenario.h"
#include "lab_scenario_run.h"
#include "lab_serve.h"
#include "loop_server.h"

namespace {

class ServingAllocations : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        alloc_count::share();
    }
    void TearDown() override {
        server_.stop();
        ScratchDir::TearDown();
    }

    // What the counter saw, for failure messages.
    static std::string counted() {
        std::string text = std::to_string(alloc_count::total()) + " allocation(s); sizes:";
        for (int i = 0; i < alloc_count::KEPT_SIZES && i < alloc_count::total(); ++i)
            text += " " + std::to_string(alloc_count::size_of(i));
        return text;
    }

    LoopServer server_;
};

void warm_up_then_count() {
    std::fputs("counting heap allocations from here\n", stdout);
    std::fflush(stdout);
    alloc_count::arm();
}

// A valid payload for each PUT command, by name prefix.
std::string payload_for(std::string_view name) {
    constexpr std::pair<std::string_view, std::string_view> payloads[] = {
        {"MLETOFF_set_btnstat", "1"},
        {"IFC_set_select_item", "pin:1"},
        {"IFC_set_stat", "color:2 mode:1 totw_sw:1"},
        {"IFC_set_to_tw_", "to:95 tw:245"},
        {"IFC_set_on_off_", "main_on:100 main_off:170 sub18_off:5 nokey:1"},
        {"IFC_hst_select_item", "LEFT 3 tb2"},
        {"IFC_hst_clear", "2 tw"},
        {"IFC_hst_set", "1 to 0 2 tw 0 100"},
    };
    for (const auto& [prefix, payload] : payloads)
        if (name.substr(0, prefix.size()) == prefix) return std::string(payload);
    ADD_FAILURE() << "no payload for " << name;
    return {};
}

std::string trimmed(const char* padded) {
    std::string name(padded, 20);
    return name.substr(0, name.find(' '));
}

// Sends a header that makes the server close the connection, and waits
// until it has.
void closing_header(ifc::Connection& c, std::string_view bytes) {
    ASSERT_EQ(ifc::send_raw(c, bytes), ifc::Result::ok);
    std::string rest;
    EXPECT_EQ(ifc::recv_until_closed(c, rest), ifc::Result::ok);
}

}  // namespace

// Every command and every failure path of the protocol, over the wire.
void serve_every_command_and_failure(LoopServer& server_) {
    ifc::Connection c = server_.connect();
    std::string reply;

    // Every command twice: settings files created from the defaults first,
    // then loaded, changed and saved.
    for (int round = 0; round < 2; ++round) {
        for (const auto* row = get_commands; row->name != nullptr; ++row)
            ASSERT_EQ(ifc::get(c, trimmed(row->name), reply), ifc::Result::ok) << row->name;
        for (const auto* row = put_commands; row->name != nullptr; ++row)
            ASSERT_EQ(ifc::put(c, row->name, payload_for(row->name)), ifc::Result::ok) << row->name;
    }
    ASSERT_EQ(ifc::put(c, "IFC_set_select_item", "all:0"), ifc::Result::ok);
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    EXPECT_EQ(reply, "color:2 mode:1 totw_sw:1 ");  // the PUTs were served

    // Settings files gone, or cut short: the defaults are saved again.
    ASSERT_EQ(std::remove("valve_fp.set"), 0);
    write_file("ifc_set.set", "short");
    ASSERT_EQ(ifc::get(c, "IFC_get_on_off_2", reply), ifc::Result::ok);
    ASSERT_EQ(ifc::get(c, "IFC_get_Tot_Twt_3", reply), ifc::Result::ok);
    EXPECT_EQ(reply, "to:90 tw:240 ");

    // The largest body, a body naming no command, a body without its NUL, a
    // length too large, an empty body, PING.
    ASSERT_EQ(ifc::put(c, "MLETOFF_set_btnstat", std::string(256000 - 20, 'x')), ifc::Result::ok);
    ASSERT_EQ(ifc::put(c, "NO_such_command", "1"), ifc::Result::ok);
    ASSERT_EQ(ifc::send_raw(c, ifc::header("PUT", "5")), ifc::Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 4, reply), ifc::Result::ok);
    ASSERT_EQ(ifc::send_raw(c, "nonul"), ifc::Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 3, reply), ifc::Result::ok);
    EXPECT_EQ(reply, "FIN");
    ASSERT_EQ(ifc::send_raw(c, ifc::header("PUT", "256001")), ifc::Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 4, reply), ifc::Result::ok);
    EXPECT_EQ(reply, "ERR!");
    ASSERT_EQ(ifc::send_raw(c, ifc::header("PUT", "0")), ifc::Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 3, reply), ifc::Result::ok);
    EXPECT_EQ(reply, "FIN");
    ASSERT_EQ(ifc::ping(c), ifc::Result::ok);

    // Ends of a connection: an unknown GET name, an unknown verb, a short
    // header, DISCONNECT; each followed by a new connection.
    closing_header(c, ifc::header("GET", "IFC_get_nothing     ", ' '));
    c = server_.connect();
    closing_header(c, ifc::header("HELLO"));
    c = server_.connect();
    ASSERT_EQ(ifc::send_raw(c, "GETIFC"), ifc::Result::ok);
    c.close();
    c = server_.connect();
    ASSERT_EQ(ifc::disconnect(c), ifc::Result::ok);
    c = server_.connect();
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);  // all of the above served

}

TEST_F(ServingAllocations, ServingEveryCommandAndFailureAllocatesNothing) {
    ASSERT_TRUE(server_.start(dir_, warm_up_then_count));
    serve_every_command_and_failure(server_);
    EXPECT_EQ(alloc_count::total(), 0) << counted();
}

// tcp9001-lab's driver of the same machine, writing its journal and matching
// every command against fault rules, one of which strikes.
TEST_F(ServingAllocations, TheLabWithJournalAndFaultRulesAllocatesNothing) {
    ASSERT_TRUE(server_.start(dir_, [] {
        lab::journal_open(open("journal.jsonl", O_WRONLY | O_CREAT | O_TRUNC, 0644));
        char error[128];
        lab::fault_add("NO_SUCH_*:close", error, sizeof error);
        lab::fault_add("IFC_get_To_Tw_1:delay=1", error, sizeof error);
        lab::use_seed(current_controller(), 7);
        warm_up_then_count();
        lab::serve(current_controller(), LoopServer::CHILD_LISTENER_FD);
    }));
    serve_every_command_and_failure(server_);
    EXPECT_EQ(alloc_count::total(), 0) << counted();
    const std::string journal = read_file("journal.jsonl");
    EXPECT_NE(journal.find("\"outcome\":\"fault:delay\""), std::string::npos);
    EXPECT_GT(std::count(journal.begin(), journal.end(), '\n'), 90);
}

// A replaying lab: the recording is loaded before counting starts; a
// recorded name is answered from it, through a fault rule too.
TEST_F(ServingAllocations, TheLabReplayingARecordingAllocatesNothing) {
    write_file("recording.jsonl",
               "{\"command\":\"GET\",\"name\":\"IFC_get_To_Tw_1\",\"payload\":null,"
               "\"header\":\"LEN0000000010\",\"reply\":\"to:1 tw:2 \"}\n");
    ASSERT_TRUE(server_.start(dir_, [] {
        std::string error, warning;
        if (!lab::replay_load("recording.jsonl", false, &error, &warning)) _exit(3);
        char rule_error[128];
        lab::fault_add("IFC_get_To_Tw_1:delay=1:once", rule_error, sizeof rule_error);
        warm_up_then_count();
        lab::serve(current_controller(), LoopServer::CHILD_LISTENER_FD);
    }));
    serve_every_command_and_failure(server_);
    ifc::Connection c = server_.connect();
    std::string reply;
    ASSERT_EQ(ifc::get(c, "IFC_get_To_Tw_1", reply), ifc::Result::ok);
    EXPECT_EQ(reply, "to:1 tw:2 ");
    EXPECT_EQ(alloc_count::total(), 0) << counted();
}

// A proxying lab, passing PUTs on and recording, in front of the plain loop
// (which serves from the test's directory).
TEST_F(ServingAllocations, TheLabProxyingAndRecordingAllocatesNothing) {
    LoopServer controller;
    ASSERT_TRUE(controller.start(dir_));
    const int port = controller.port();
    std::filesystem::create_directory("proxy");
    ASSERT_TRUE(server_.start(dir_ / "proxy", [port] {
        lab::recording_open(open("recording.jsonl", O_WRONLY | O_CREAT | O_TRUNC, 0644));
        lab::proxy_to(htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(port)));
        lab::proxy_writes(true);
        warm_up_then_count();
        lab::serve(current_controller(), LoopServer::CHILD_LISTENER_FD);
    }));
    serve_every_command_and_failure(server_);
    EXPECT_EQ(alloc_count::total(), 0) << counted();
    EXPECT_NE(read_file("proxy/recording.jsonl").find("\"name\":\"IFC_get_stat\""), std::string::npos);
}

// A lab acting out a scenario on the real clock: every measurement value
// driven by a signal of each kind (a walk moving every millisecond), the
// histograms filling after IFC_hst_clear and IFC_hst_set, and the phases
// turning while the commands are served.
TEST_F(ServingAllocations, TheLabActingAScenarioOutAllocatesNothing) {
    ASSERT_TRUE(server_.start(dir_, [] {
        constexpr const char* text = R"(
loop: true
phases:
  - name: a
    for: 20ms
    signals:
      colour1: {tw: {kind: stuck}}
  - name: b
    for: 30ms
    signals:
      colour1: {tw: {kind: walk, value: 242, max_move: 3, every: 1ms, low: 200, high: 300}}
signals:
  colour1: {to: {kind: drift, value: 92, per_hour: 3600}}
  colour2: {tw: {kind: sine, value: 252, amplitude: 5, period: 10ms}}
  colour3: {tbw: {kind: noise, value: 180, amplitude: 20, every: 1ms}}
  colour4: {tb1: {kind: steps, value: 1, steps: {5ms: 2, 50ms: 3}}}
  left: {centre: {kind: walk, value: 23, max_move: 1, every: 1ms, low: 10, high: 36}, summary: 4.7}
  right: {height: {kind: sine, value: 200, amplitude: 50, period: 20ms}}
histogram: {rate: 100000, samples: 100000}
)";
        std::string error;
        auto file = lab::scenario_parse(text, "alloc.yaml", &error);
        if (!file) _exit(3);
        static lab::scenario_clock clock;
        static lab::scenario_run run(current_controller(),
                                     std::shared_ptr<const lab::scenario_file>(file.release()), 7, clock,
                                     -1, nullptr);
        current_controller().source = &run;
        lab::serving_watch watch;
        run.share_serving(watch);
        lab::watch_serving(watch);
        run.start();
        warm_up_then_count();
        lab::serve(current_controller(), LoopServer::CHILD_LISTENER_FD);
    }));
    serve_every_command_and_failure(server_);
    ifc::Connection c = server_.connect();
    std::string reply;
    ASSERT_EQ(ifc::put(c, "IFC_hst_clear", "1 tw"), ifc::Result::ok);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(ifc::get(c, "IFC_get_histo_ave_1", reply), ifc::Result::ok);
        ASSERT_EQ(ifc::get(c, "IFC_get_hist_cntdatL", reply), ifc::Result::ok);
    }
    EXPECT_EQ(alloc_count::total(), 0) << counted();
}

// The counter sees what the serving child allocates and reports it back.
TEST_F(ServingAllocations, TheCounterSeesAllocationsOfTheServingChild) {
    ASSERT_TRUE(server_.start(dir_, [] {
        alloc_count::arm();
        // Through the C library's malloc; kept in a volatile so that the
        // compiler cannot drop the pair.
        char* volatile copy = strdup("an allocation in the child");
        free(copy);
    }));
    ifc::Connection c = server_.connect();
    std::string reply;
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    EXPECT_EQ(alloc_count::total(), 1) << counted();
    EXPECT_EQ(alloc_count::size_of(0), std::strlen("an allocation in the child") + 1);
}
