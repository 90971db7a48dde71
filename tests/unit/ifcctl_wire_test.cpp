// ifcctl over the wire: each subcommand against the real connection loop on
// loopback, and each error class against a refused port or a fake server.
#include <gtest/gtest.h>

#include <string>

#include "ifcctl_run.h"
#include "loop_server.h"
#include "loopback.h"
#include "mini_json.h"
#include "scripted_server.h"

namespace {

// Each test runs against the connection loop that LoopServerTest serves on loopback, and tool()
// aims every call at that server's port.
class IfcctlWire : public LoopServerTest {
protected:
    // `ifcctl --port <loop> ARGS...`
    tool_result tool(std::vector<std::string> args, std::string_view input = {}) {
        // The --port option goes ahead of the caller's subcommand and arguments.
        args.insert(args.begin(), {"--port", std::to_string(server_.port())});
        return run_tool(std::move(args), input);
    }
};

TEST_F(IfcctlWire, GetPrintsTheReplyOrItsJson) {
    const tool_result plain = tool({"get", "IFC_get_stat"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    // The plain form prints the reply as it was received, trailing space included.
    EXPECT_EQ(plain.out, "color:1 mode:0 totw_sw:0 \n");

    const tool_result keyed = tool({"get", "IFC_get_on_off_1", "--json"});
    EXPECT_EQ(keyed.code, 0) << keyed.err;
    // parse_json yields an empty result on bad input, so ASSERT_TRUE catches output that is not
    // JSON. The checks by index rely on keys keeping the reply's order.
    const auto timings = parse_json(keyed.out);
    ASSERT_TRUE(timings) << keyed.out;
    ASSERT_EQ(timings->kind, json_value::object);
    ASSERT_EQ(timings->keys.size(), 46u);
    EXPECT_EQ(timings->keys[0], "ATC_TO_DELAY");
    EXPECT_EQ(timings->keys[1], "pin_on");
    EXPECT_EQ(timings->values[1].text, "70");
    EXPECT_EQ(timings->keys[45], "sub18_off");

    const tool_result select = tool({"get", "IFC_get_hst_select", "--json"});
    // Numeric fields stay numbers and words become strings within one array.
    EXPECT_EQ(select.out, "[1,\"tw\",2,\"tw\"]\n");

    const tool_result histo = tool({"get", "IFC_get_hist_cntdatR", "--json"});
    const auto values = parse_json(histo.out);
    ASSERT_TRUE(values) << histo.out;
    // The 51 items are the five summary numbers followed by 46 bins. So bin 23 sits at index 5 +
    // 23, and item 2 is the summary's 4.52.
    ASSERT_EQ(values->items.size(), 51u);
    EXPECT_EQ(values->items[2].kind, json_value::number);
    EXPECT_EQ(values->items[2].text, "4.52");
    EXPECT_EQ(values->items[5 + 23].number_value, 300);
}

TEST_F(IfcctlWire, PutChangesWhatGetThenReads) {
    // 13 payload bytes give a 29-byte body. The figures fit the 15-character command name, one
    // more byte and the payload: 15 + 1 + 13 = 29.
    const tool_result put = tool({"put", "IFC_set_to_tw_3", "to:200 tw:100"});
    EXPECT_EQ(put.code, 0) << put.err;
    EXPECT_EQ(put.out, "PUT IFC_set_to_tw_3: 13 payload bytes sent (body 29 bytes), the server "
                       "answered FIN\n");
    const tool_result get = tool({"get", "IFC_get_Tot_Twt_3", "--json"});
    // Reading the values back shows that the PUT reached the server's state.
    EXPECT_EQ(get.out, "{\"to\":200,\"tw\":100}\n");
    // Options may follow the command, and the payload may begin with '-'.
    const tool_result dash = tool({"put", "--", "IFC_set_select_item", "-x:1"});
    EXPECT_EQ(dash.code, 0) << dash.err;
}

// Standard input goes whole, byte for byte: the server's console shows the
// full body length in its header line and prints the payload up to its NUL.
TEST_F(IfcctlWire, PayloadFromStandardInputKeepsSpacesLineFeedsAndNul) {
    // The explicit length keeps the embedded NUL and the text after it; constructing from the
    // literal alone would stop at the NUL.
    const std::string payload("on a b\nline two\0after the NUL", 29);
    const tool_result r = tool({"put", "MLETOFF_set_btnstat", "-"}, payload);
    EXPECT_EQ(r.code, 0) << r.err;
    // 19 + 1 + 29 = 49, the same body layout as the earlier PUT.
    EXPECT_EQ(r.out, "PUT MLETOFF_set_btnstat: 29 payload bytes sent (body 49 bytes), the server "
                     "answered FIN\n");
    // wait_for_out blocks until the console shows the text before the NUL. The header line carries
    // the full body length as PUT49.
    const std::string console = server_.wait_for_out("on a b\nline two\n");
    EXPECT_NE(console.find("PUT49"), std::string::npos) << console;
    EXPECT_NE(console.find("on a b\nline two\n"), std::string::npos) << console;

    // The same through the executable and a real pipe.
    const std::string timings("main_on:121 main_off:201\0main_on:999", 36);
    const tool_result exe = run_exe({"--port", std::to_string(server_.port()), "put",
                                     "IFC_set_on_off_2", "-"},
                                    timings);
    EXPECT_EQ(exe.code, 0) << exe.err;
    EXPECT_NE(exe.out.find("36 payload bytes sent"), std::string::npos) << exe.out;
    const tool_result back = tool({"get", "IFC_get_on_off_2", "--json"});
    const auto json = parse_json(back.out);
    ASSERT_TRUE(json) << back.out;
    // The server took the text up to the NUL: main_on reads 121, not the 999 that follows it.
    EXPECT_EQ(json->get("main_on")->number_value, 121);
    EXPECT_EQ(json->get("main_off")->number_value, 201);
}

TEST_F(IfcctlWire, PingHistoAndWatch) {
    const tool_result ping = tool({"ping"});
    EXPECT_EQ(ping.code, 0) << ping.err;
    EXPECT_NE(ping.out.find("127.0.0.1:" + std::to_string(server_.port()) + " is serving"),
              std::string::npos);

    ASSERT_EQ(tool({"put", "IFC_hst_select_item", "RIGHT 3 tb2"}).code, 0);
    // The PUT above fixes the right side's colour and item, so the chart header is predictable.
    // --size 30 sets the bar width, so bin 23 with 300 draws 30 '#'.
    const tool_result chart = tool({"histo", "right", "--ascii", "--size", "30"});
    EXPECT_EQ(chart.code, 0) << chart.err;
    // rfind at 0 checks the chart's opening lines as a prefix.
    EXPECT_EQ(chart.out.rfind("right histogram: colour 3, item tb2\n"
                              "summary: 234 500 4.52 190 500\n"
                              "  0      0 |\n",
                              0),
              0u)
        << chart.out;
    EXPECT_NE(chart.out.find(" 23    300 |" + std::string(30, '#') + "\n"), std::string::npos);

    const tool_result json = tool({"histo", "left", "--json"});
    const auto h = parse_json(json.out);
    ASSERT_TRUE(h) << json.out;
    EXPECT_EQ(h->get("colour")->number_value, 1);
    EXPECT_EQ(h->get("item")->text, "tw");
    ASSERT_EQ(h->get("bins")->items.size(), 46u);
    EXPECT_EQ(h->get("bins")->items[14].number_value, 10);
    EXPECT_EQ(h->get("summary")->items[2].text, "4.65");

    // Interval 0 polls back to back. The output must start with poll 1's header and end with the
    // last frame.
    const tool_result watch = tool({"watch", "IFC_get_stat", "--count", "2", "--interval", "0"});
    EXPECT_EQ(watch.code, 0) << watch.err;
    const std::string frame = "   color    1\n   mode     0\n   totw_sw  0\n";
    const std::string head = "IFC_get_stat on 127.0.0.1:" + std::to_string(server_.port());
    EXPECT_EQ(watch.out.find(head + ", poll 1 of 2 at "), 0u) << watch.out;
    EXPECT_NE(watch.out.find(frame + "\n" + head + ", poll 2 of 2 at "), std::string::npos);
    EXPECT_EQ(watch.out.substr(watch.out.size() - frame.size()), frame);
}

TEST_F(IfcctlWire, UnknownCommandExitsWithThree) {
    const tool_result r = tool({"get", "IFC_get_nothing"});
    // Exit 3 is the class for an unknown command: the server answers the length header -1 and
    // closes.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ifcctl: the server at 127.0.0.1:" + std::to_string(server_.port()) +
                         " does not know GET IFC_get_nothing: it answered the length header -1 "
                         "(LEN-000000001) and closed the connection; `ifcctl list` shows the "
                         "known commands\n");
}

// ---- Error classes against misbehaving peers ------------------------------------------

// Reads the header, then closes without a word.
void close_after_header(int client) { ScriptedServer::receive(client, 23); }

// Answers a GET with bytes that are no length header.
void garbage(int client) {
    // Consumes the 23-byte request header and sends text that is no length header, then waits for
    // 4 bytes before returning.
    ScriptedServer::receive(client, 23);
    ScriptedServer::send_text(client, "HELLO, WORLD!");
    ScriptedServer::receive(client, 4);
}

// Answers a PUT header with a token other than NEXT.
void wrong_token(int client) {
    ScriptedServer::receive(client, 23);
    ScriptedServer::send_text(client, "NOPE");
    ScriptedServer::receive(client, 100);
}

// Refuses a PUT header as the server refuses a body above its limit.
void refuse_put(int client) {
    ScriptedServer::receive(client, 23);
    ScriptedServer::send_text(client, "ERR!");
    ScriptedServer::receive(client, 100);
}

// Answers every GET with a 3-byte reply that is neither histogram shape.
void short_reply(int client) {
    for (;;) {
        // Keeps serving until a short read shows that no full header came, so every GET the
        // histogram command sends gets "1 2".
        if (ScriptedServer::receive(client, 23).size() < 23) return;
        ScriptedServer::send_text(client, "LEN0000000003");
        if (ScriptedServer::receive(client, 4) != "NEXT") return;
        ScriptedServer::send_text(client, "1 2");
    }
}

// Each connection gets "v:N " with N counting connections from 1.
void counting(int client, int connections) {
    ScriptedServer::receive(client, 23);
    const std::string reply = "v:" + std::to_string(connections) + " same:0 ";
    char header[16];
    // LEN plus ten zero-padded digits is 13 characters, which with the NUL fits in 16. "v:1 same:0
    // " is 11 bytes, giving LEN0000000011.
    std::snprintf(header, sizeof header, "LEN%010zu", reply.size());
    ScriptedServer::send_text(client, header);
    ScriptedServer::receive(client, 4);
    ScriptedServer::send_text(client, reply);
    // Reads the client's closing 23-byte request before the connection ends.
    ScriptedServer::receive(client, 23);   // DISCONNECT
}

TEST(IfcctlErrors, EachFailureHasItsExitCodeAndMessage) {
    struct error_case {
        const char* what;
        ScriptedServer::serve_fn behaviour;
        std::vector<std::string> args;
        int code;
        std::string message;   // standard error after "ifcctl: "; PORT stands for the port
    };
    // The exit codes by class are 4 for a closed connection, 5 for a timeout, 6 for a malformed
    // reply and 1 for a refusal with ERR!. A null behaviour never answers, which produces the
    // timeout cases.
    const std::vector<error_case> cases{
        {"server closes", close_after_header, {"get", "IFC_get_stat"}, 4,
         "the server at 127.0.0.1:PORT closed the connection during GET IFC_get_stat\n"},
        {"never answers", nullptr, {"get", "IFC_get_stat"}, 5,
         "no answer from 127.0.0.1:PORT within 0.3 s during GET IFC_get_stat\n"},
        {"never serves a ping", nullptr, {"ping"}, 5,
         "connected to 127.0.0.1:PORT, but the server did not serve the connection within "
         "0.3 s (busy with another client?)\n"},
        {"garbage reply", garbage, {"get", "IFC_get_stat"}, 6,
         "malformed reply from 127.0.0.1:PORT to GET IFC_get_stat: bytes that are not the "
         "protocol's length header or token\n"},
        {"wrong token", wrong_token, {"put", "IFC_set_stat", "color:1 mode:0 totw_sw:0"}, 6,
         "malformed reply from 127.0.0.1:PORT to PUT IFC_set_stat: bytes that are not the "
         "protocol's length header or token\n"},
        {"refused with ERR!", refuse_put, {"put", "IFC_set_stat", "color:1 mode:0 totw_sw:0"}, 1,
         "the server refused PUT IFC_set_stat with ERR!: the body is above 256000 bytes\n"},
        {"histogram of another shape", short_reply, {"histo", "left"}, 6,
         "the histogram replies have an unexpected shape:\n"
         "  IFC_get_hst_select: \"1 2\"\n  IFC_get_hist_cntdatL: \"1 2\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer fake(c.behaviour);
        // A --timeout of 0.3 keeps the silent cases short and shows up in their messages as 0.3 s.
        std::vector<std::string> args{"--port", fake.port_text(), "--timeout", "0.3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_result r = run_tool(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        std::string message = c.message;
        // Only the first PORT is replaced, and no expected message holds more than one.
        if (const auto at = message.find("PORT"); at != std::string::npos) {
            message.replace(at, 4, fake.port_text());
        }
        EXPECT_EQ(r.err, "ifcctl: " + message);
    }
}

TEST(IfcctlErrors, RefusedConnectionNamesAddressAndReason) {
    LoopbackListener closed;  // bound, never listening: connecting is refused
    ASSERT_TRUE(closed.open(false));
    // A one-shot get and a watch both report a refused connection with exit 2.
    for (const char* command : {"get", "watch"}) {
        const tool_result r = run_tool({"--port", closed.port_text(), command, "IFC_get_stat"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "ifcctl: cannot connect to 127.0.0.1:" + closed.port_text() +
                             ": Connection refused\n");
    }
    // The executable's exit status is the same.
    EXPECT_EQ(run_exe({"--port", closed.port_text(), "ping"}).code, 2);
}

TEST(IfcctlErrors, HostThatDoesNotResolveIsNamedWithTheResolverReason) {
    // A name under the reserved .invalid domain never resolves; without a
    // reachable name server the resolver says so in other words.
    const tool_result r = run_tool({"--host", "no-such-host.invalid", "--port", "9", "ping"});
    // A name that fails to resolve shares exit 2 with a refused connection.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const std::string prefix = "ifcctl: cannot connect to no-such-host.invalid:9: ";
    EXPECT_TRUE(r.err == prefix + "Name or service not known\n" ||
                r.err == prefix + "Temporary failure in name resolution\n")
        << r.err;
}

TEST(IfcctlErrors, WatchMarksWhatChangedBetweenPolls) {
    int connections = 0;
    // The count rises once per connection, so v changing from poll to poll shows that each poll
    // connects anew.
    ScriptedServer fake([&connections](int client) { counting(client, ++connections); });
    const tool_result r = run_tool({"--port", fake.port_text(), "watch", "ANY", "--count", "3",
                                    "--interval", "0.01"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("poll 1 of 3 at "), std::string::npos);
    EXPECT_NE(r.out.find("   v     1\n   same  0\n"), std::string::npos) << r.out;
    // A changed value gets a leading '*' and its previous value in parentheses, while same stays 0
    // and unmarked.
    EXPECT_NE(r.out.find("*  v     2  (was 1)\n   same  0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("*  v     3  (was 2)\n   same  0\n"), std::string::npos) << r.out;
}

}  // namespace
