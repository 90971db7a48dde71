// tcp9001-lab --proxy, --record and --replay: a lab stands between a client
// and a second lab (the stand-in for the real controller), each on a port
// of its own, over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "ifc_client.h"
#include "journal_lines.h"
#include "scratch_dir.h"
#include "scripted_server.h"
#include "server_process.h"

namespace {

using ifc::Result;
using namespace std::chrono_literals;

std::string address(const ServerProcess& lab) { return "127.0.0.1:" + std::to_string(lab.port()); }

// Starts a quiet lab on a free port with `args`.
void start(ServerProcess& lab, const std::vector<std::string>& args) {
    std::vector<std::string> command = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet"};
    command.insert(command.end(), args.begin(), args.end());
    ASSERT_TRUE(lab.start(command));
}

// All a client receives for a GET of `name` when it sends the header,
// `nexts` times "NEXT" and DISCONNECT at once, up to the close (or a reset:
// a lab that closes at once may not have read what was sent).
std::string transcript(int port, std::string_view name, int nexts = 1) {
    ifc::Connection c;
    EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", port, 5000), Result::ok);
    c.set_timeout_ms(15000);  // past the proxy's wait for a controller
    std::string ask = ifc::header("GET", name, ' ');
    for (int i = 0; i < nexts; ++i) ask += "NEXT";
    ifc::send_raw(c, ask + ifc::header("DISCONNECT"));
    std::string seen;
    ifc::recv_until_closed(c, seen);
    return seen;
}

// A byte string as a recording writes it: printable ASCII as it is, other
// bytes as \u00XX.
std::string escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", byte);
            text += code;
        }
    }
    return text;
}

std::string get_line(const std::string& name, const std::string& header, const std::string& reply) {
    return "{\"command\":\"GET\",\"name\":\"" + name + "\",\"payload\":null,\"header\":\"" + header +
           "\",\"reply\":\"" + escaped(reply) + "\"}\n";
}

std::vector<std::string> outcomes(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> seen;
    for (const auto& line : lines)
        if (seen.size() < 5) seen.push_back(field(line, "verb") + " " + field(line, "outcome"));
    return seen;
}

class Proxy : public ScratchDir {};

}  // namespace

TEST_F(Proxy, EveryReplyIsTheControllersByteForByteAndTheRecordingReplaysIt) {
    // The controller replays a reply of three chunks that holds every byte
    // value; its other names come from its simulation.
    std::string every_byte;
    for (int i = 0; i < 2500; ++i) every_byte += static_cast<char>(i % 256);
    const std::string big_line = get_line("IFC_get_big", "LEN0000002500", every_byte);
    write_file("controller.jsonl", big_line);

    ServerProcess controller, proxy;
    start(controller, {"--dir", "controller", "--replay", "controller.jsonl"});
    start(proxy, {"--dir", "proxy", "--proxy", address(controller), "--record", "session.jsonl",
                  "--journal", "proxy-journal.jsonl"});

    EXPECT_EQ(transcript(proxy.port(), "IFC_get_big", 3), "LEN0000002500" + every_byte);
    EXPECT_EQ(transcript(proxy.port(), "IFC_get_stat"), "LEN0000000025color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(transcript(proxy.port(), "IFC_get_nothing"), "LEN-000000001");
    for (const char* name : {"IFC_get_big", "IFC_get_on_off_2", "IFC_get_hist_cntdatL",
                             "IFC_get_select_item", "IFC_get_nothing"}) {
        EXPECT_EQ(transcript(proxy.port(), name, 3), transcript(controller.port(), name, 3)) << name;
    }

    // The recording: the controller's whole replies, exactly.
    const std::string first_three =
        big_line + get_line("IFC_get_stat", "LEN0000000025", "color:1 mode:0 totw_sw:0 ") +
        "{\"command\":\"GET\",\"name\":\"IFC_get_nothing\",\"payload\":null,"
        "\"header\":\"LEN-000000001\",\"reply\":\"\"}\n";
    EXPECT_EQ(read_file("session.jsonl").substr(0, first_three.size()), first_three);
    EXPECT_EQ(outcomes(journal("proxy-journal.jsonl", 5)),
              (std::vector<std::string>{"GET ok", "DISCONNECT ok", "GET ok", "DISCONNECT ok",
                                        "GET unknown"}));

    // A lab replaying that recording gives a client the same bytes.
    ServerProcess replay;
    start(replay, {"--dir", "replay", "--replay", "session.jsonl"});
    EXPECT_EQ(transcript(replay.port(), "IFC_get_big", 3), "LEN0000002500" + every_byte);
    EXPECT_EQ(transcript(replay.port(), "IFC_get_nothing"), "LEN-000000001");
}

TEST_F(Proxy, APutReachesTheControllerOnlyWithProxyWrites) {
    ServerProcess controller;
    start(controller, {"--dir", "controller"});
    const std::string untouched = "LEN0000000013to:90 tw:240 ";
    ASSERT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"), untouched);
    const std::string settings = read_file("controller/ifc_set.set");

    for (const bool writes : {false, true}) {
        SCOPED_TRACE(writes ? "--proxy-writes" : "without --proxy-writes");
        ServerProcess proxy;
        std::vector<std::string> args = {"--dir", "proxy", "--proxy", address(controller),
                                         "--journal", "j.jsonl", "--record", "r.jsonl"};
        if (writes) args.push_back("--proxy-writes");
        std::filesystem::remove("j.jsonl");
        std::filesystem::remove("r.jsonl");
        start(proxy, args);
        ifc::Connection c = proxy.connect();
        EXPECT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::ok);  // "FIN"
        EXPECT_EQ(ifc::disconnect(c), Result::ok);
        EXPECT_EQ(field(journal("j.jsonl", 1).at(0), "outcome"), writes ? "ok" : "not-forwarded");
        if (!writes) {
            EXPECT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"), untouched);
            EXPECT_EQ(read_file("controller/ifc_set.set"), settings);
            EXPECT_EQ(read_file("r.jsonl"), "");
            // Nor does the proxying lab carry it out.
            EXPECT_FALSE(std::filesystem::exists("proxy/ifc_set.set"));
        } else {
            EXPECT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"),
                      "LEN0000000014to:100 tw:250 ");
            // Colour 1 of "Tot" (to) at byte 36, of "Twt" (tw) at byte 80 + 36.
            const std::string now = read_file("controller/ifc_set.set");
            EXPECT_EQ(now.substr(36, 4), std::string("\x64\0\0\0", 4));
            EXPECT_EQ(now.substr(116, 4), std::string("\xfa\0\0\0", 4));
            EXPECT_EQ(read_file("r.jsonl"),
                      "{\"command\":\"PUT\",\"name\":\"IFC_set_to_tw_1\",\"payload\":\"to:100 "
                      "tw:250\",\"header\":null,\"reply\":\"FIN\"}\n");
        }
    }
}

TEST_F(Proxy, ControllerFaultsReachTheClientUnchangedAndAreJournaled) {
    struct Case {
        std::string rule;  // on the controller; "" : nothing listens there
        std::string seen;  // by the client, up to the close
        std::string outcome;
        bool slow;
    };
    const Case cases[] = {
        {"IFC_get_Tot_Twt_1:delay=400", "LEN0000000013to:90 tw:240 ", "ok", true},
        {"IFC_get_Tot_Twt_1:close", "", "upstream: closed", false},
        {"IFC_get_Tot_Twt_1:cut", "LEN0000000013to:90 ", "upstream: closed within the reply", false},
        {"IFC_get_Tot_Twt_1:garble", "GARBLEDHEADERto:90 tw:240 ", "upstream: bad length header",
         false},
        {"", "", "upstream: connection refused", false},
        {"IFC_get_Tot_Twt_1:delay=11000", "", "upstream: no answer within 10 s", true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule.empty() ? "refused" : k.rule);
        const std::string journal_path = "j" + std::to_string(++n) + ".jsonl";
        ServerProcess controller, proxy;
        std::string upstream;
        if (k.rule.empty()) {
            ServerProcess gone;  // a port that was just free
            start(gone, {"--dir", "gone"});
            upstream = address(gone);
        } else {
            start(controller, {"--dir", "controller", "--fault", k.rule});
            upstream = address(controller);
        }
        start(proxy, {"--dir", "proxy", "--proxy", upstream, "--journal", journal_path});

        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(transcript(proxy.port(), "IFC_get_Tot_Twt_1"), k.seen);
        EXPECT_EQ(std::chrono::steady_clock::now() - begin >= 400ms, k.slow);
        const auto lines = journal(journal_path, 1);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(field(lines[0], "outcome"), k.outcome);
        // The lab goes on serving.
        EXPECT_TRUE(proxy.running());
        ifc::Connection again = proxy.connect();
        EXPECT_EQ(ifc::ping(again), Result::ok);
    }

    // A controller that dies in the middle of its length header: the client
    // gets the bytes it sent and the close, as it would from that controller.
    {
        ScriptedServer dying([](int upstream) {
            ScriptedServer::receive(upstream, 23);
            ScriptedServer::send_text(upstream, "LEN00");
        });
        ServerProcess proxy;
        start(proxy, {"--dir", "proxy", "--proxy", "127.0.0.1:" + dying.port_text(), "--journal",
                      "half.jsonl"});
        EXPECT_EQ(transcript(proxy.port(), "IFC_get_Tot_Twt_1"), "LEN00");
        EXPECT_EQ(field(journal("half.jsonl", 1).at(0), "outcome"),
                  "upstream: closed within the length header");
        EXPECT_TRUE(proxy.running());
    }

    // A PUT the controller closes on instead of "FIN" is closed for the client.
    ServerProcess controller, proxy;
    start(controller, {"--dir", "controller", "--fault", "IFC_set_to_tw_1:close"});
    start(proxy, {"--dir", "proxy", "--proxy", address(controller), "--proxy-writes", "--journal",
                  "put.jsonl"});
    ifc::Connection c = proxy.connect();
    EXPECT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::closed_by_server);
    EXPECT_EQ(field(journal("put.jsonl", 1).at(0), "outcome"), "upstream: closed");
}

TEST_F(Proxy, AReplayAnswersRecordedNamesInOrderAndTheRestFromTheSimulation) {
    write_file("r.jsonl", get_line("IFC_get_stat", "LEN0000000003", "one") +
                              "{\"command\":\"PUT\",\"name\":\"IFC_set_stat\",\"payload\":\"color:2 "
                              "mode:0 totw_sw:0\",\"header\":null,\"reply\":\"FIN\"}\n" +
                              get_line("IFC_get_stat", "LEN0000000003", "two") +
                              get_line("IFC_get_gone", "LEN-000000001", ""));
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "--replay-loop" : "the last repeats");
        ServerProcess lab;
        std::vector<std::string> args = {"--dir", loop ? "b" : "a", "--replay", "r.jsonl",
                                         "--fault", "IFC_get_stat:cut:every=4"};
        if (loop) args.push_back("--replay-loop");
        start(lab, args);
        std::string seen;
        for (int i = 0; i < 4; ++i) seen += transcript(lab.port(), "IFC_get_stat") + "|";
        EXPECT_EQ(seen, loop ? "LEN0000000003one|LEN0000000003two|LEN0000000003one|LEN0000000003t|"
                             : "LEN0000000003one|LEN0000000003two|LEN0000000003two|LEN0000000003t|");
        EXPECT_EQ(transcript(lab.port(), "IFC_get_gone"), "LEN-000000001");
        // Never recorded: the simulation answers, and sees the PUTs.
        ifc::Connection c = lab.connect();
        EXPECT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::ok);
        std::string reply;
        EXPECT_EQ(ifc::get(c, "IFC_get_Tot_Twt_1", reply), Result::ok);
        EXPECT_EQ(reply, "to:100 tw:250 ");
    }
}

TEST_F(Proxy, ABadRecordingIsRefusedNamingItsLine) {
    const std::string good = get_line("IFC_get_stat", "LEN0000000003", "one");
    struct Case {
        std::string recording;
        std::string err;  // standard error, after the announcement when it starts
        bool starts;
    };
    const Case cases[] = {
        {good + "{\"command\":\"GET\",\"name\":\"IFC_get_stat\",\"header\":\"LEN0000000003\","
                "\"reply\":\"two\",\"extra\":1}\n",
         "tcp9001-lab: r.jsonl:2: unknown field \"extra\"\n", false},
        {"\n" + good + get_line("IFC_get_stat", "LEN0000000004", "two"),
         "tcp9001-lab: r.jsonl:3: the reply has 3 bytes, its header says 4\n", false},
        {good + "{\"command\":\"GET\"\n" + good, "tcp9001-lab: r.jsonl:2: not valid JSON\n", false},
        {good + "{\"command\":\"GET\",\"name\":\"IFC_get_st",
         "tcp9001-lab: warning: r.jsonl:2: the last line is cut short; replaying the lines before "
         "it\n",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.recording);
        write_file("r.jsonl", k.recording);
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay",
                               "r.jsonl"},
                              at_once));
        if (!k.starts) {
            EXPECT_EQ(lab.exit_status(), 1);
            EXPECT_EQ(lab.err(), k.err);
            continue;
        }
        lab.kill();
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay",
                               "r.jsonl"}));
        EXPECT_EQ(lab.err().substr(0, k.err.size()), k.err);
        EXPECT_EQ(transcript(lab.port(), "IFC_get_stat"), "LEN0000000003one");
    }
}
