// The protocol client against a scripted fake server: the exact bytes the
// client sends, and its result for every kind of answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ifc_client.h"
#include "loopback.h"
#include "scripted_server.h"

namespace {

using ifc::Result;

using namespace script;

// PUT, PING and DISCONNECT headers are padded with NUL bytes to 23, while GET headers are padded
// with spaces, as stat_header shows.
std::string nul_header(std::string_view text) {
    std::string bytes(text);
    bytes.resize(23, '\0');
    return bytes;
}

struct Case {
    const char* what;
    std::vector<ScriptedServer::Step> script;
    std::function<Result(ifc::Connection&, std::string&)> call;  // fills `reply`
    Result result;
    std::string reply;
    bool open_after;
};

// The bytes cycle through 23 characters starting at first ('a' gives "a" to "w" over and over), so
// a byte out of place in a chunk shows in a mismatch.
std::string bytes_of(std::size_t length, char first) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(first + i % 23);
    return bytes;
}

}  // namespace

TEST(Client, BytesOnTheWireAndResults) {
    const std::string stat_header = "GETIFC_get_stat        ";
    const std::string long_reply = bytes_of(1500, 'a');
    const std::string payload = bytes_of(2000, 'A');
    // The body is the name, a NUL and the payload: 16 + 1 + 2000 = 2017 bytes. The client
    // announces that length in the header and sends it as 1024 and then 993 bytes.
    const std::string long_body = std::string("IFC_set_on_off_1\0", 17) + payload;
    // The lambdas keep string_views of literals and of payload, all of which live until the loop
    // ends.
    auto get = [](std::string_view name) {
        return [name](ifc::Connection& c, std::string& reply) { return ifc::get(c, name, reply); };
    };
    auto put = [](std::string_view name, std::string_view payload) {
        return [name, payload](ifc::Connection& c, std::string&) { return ifc::put(c, name, payload); };
    };

    // A 20-character name fills the 23-byte GET header with no padding, and a 21-character name is
    // refused before any byte is sent. "IFC_set_stat\0color:1" is 12 + 1 + 7 = 20 bytes, hence the
    // header PUT20.
    const Case cases[] = {
        {"get in chunks",
         {expect(stat_header), send("LEN0000001500"), expect("NEXT"), send(long_reply.substr(0, 1024)),
          expect("NEXT"), send(long_reply.substr(1024))},
         get("IFC_get_stat"), Result::ok, long_reply, true},
        {"get of 20-character name",
         {expect("GETIFC_get_hist_cntdatL"), send("LEN0000000003"), expect("NEXT"), send("1 2")},
         get("IFC_get_hist_cntdatL"), Result::ok, "1 2", true},
        {"get of empty reply sends no NEXT",
         {expect(stat_header), send("LEN0000000000")},
         get("IFC_get_stat"), Result::ok, "", true},
        {"get of unknown name",
         {expect(stat_header), send("LEN-000000001"), close_connection()},
         get("IFC_get_stat"), Result::unknown_command, "", false},
        {"get with a bad length header",
         {expect(stat_header), send("LEN00000000x1")},
         get("IFC_get_stat"), Result::malformed_reply, "", true},
        {"get with a length above the buffer",
         {expect(stat_header), send("LEN0000256001")},
         get("IFC_get_stat"), Result::malformed_reply, "", true},
        {"get without answer", {expect(stat_header)}, get("IFC_get_stat"), Result::timed_out, "", true},
        {"get closed in mid-reply",
         {expect(stat_header), send("LEN0000002000"), expect("NEXT"), send("abc"), close_connection()},
         get("IFC_get_stat"), Result::closed_by_server, "abc", false},
        {"get of a name too long", {}, get("IFC_get_hist_cntdatLR"), Result::invalid_argument, "", true},
        {"put of a short body",
         {expect(nul_header("PUT20")), send("NEXT"), expect(std::string("IFC_set_stat\0color:1", 20)),
          send("FIN")},
         put("IFC_set_stat", "color:1"), Result::ok, "", true},
        {"put in chunks",
         {expect(nul_header("PUT2017")), send("NEXT"), expect(long_body.substr(0, 1024)), send("NEXT"),
          expect(long_body.substr(1024)), send("FIN")},
         put("IFC_set_on_off_1", payload), Result::ok, "", true},
        {"put refused", {expect(nul_header("PUT5")), send("ERR!")}, put("abcd", ""), Result::rejected, "",
         true},
        {"put with a wrong token", {expect(nul_header("PUT5")), send("next")}, put("abcd", ""),
         Result::malformed_reply, "", true},
        {"put without FIN",
         {expect(nul_header("PUT5")), send("NEXT"), expect(std::string("abcd\0", 5)), close_connection()},
         put("abcd", ""), Result::closed_by_server, "", false},
        {"ping", {expect(nul_header("PING"))},
         [](ifc::Connection& c, std::string&) { return ifc::ping(c); }, Result::ok, "", true},
        {"disconnect", {expect(nul_header("DISCONNECT"))},
         [](ifc::Connection& c, std::string&) { return ifc::disconnect(c); }, Result::ok, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own scripted server and a new connection, so a closed or half-read
        // connection cannot carry into the next case.
        ScriptedServer server(c.script);
        ifc::Connection connection;
        ASSERT_EQ(ifc::connect_to(connection, "127.0.0.1", server.port(), 300), Result::ok);
        std::string reply;
        const Result result = c.call(connection, reply);
        EXPECT_EQ(result, c.result) << ifc::result_text(result);
        EXPECT_TRUE(reply == c.reply);
        // The connection is expected closed after an unknown name, a server close and DISCONNECT;
        // it stays open after a timeout or a malformed or refused answer.
        EXPECT_EQ(connection.is_open(), c.open_after);
        connection.close();
        // Both checks require an empty string: the script must have run to its end, and the client
        // must have sent nothing beyond it.
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.extra(), "") << "client sent more than the exchange";
    }
}

TEST(Client, ConnectRefusedAndCallsWithoutConnection) {
    // A port that is bound but not listening: connecting is refused.
    LoopbackListener closed;
    ASSERT_TRUE(closed.open(false));

    ifc::Connection connection;
    // A refused connect leaves the connection closed, and after that every call returns
    // not_connected.
    EXPECT_EQ(ifc::connect_to(connection, "127.0.0.1", closed.port(), 1000),
              Result::connect_failed);
    EXPECT_FALSE(connection.is_open());
    std::string reply;
    EXPECT_EQ(ifc::get(connection, "IFC_get_stat", reply), Result::not_connected);
    EXPECT_EQ(ifc::put(connection, "IFC_set_stat", "x"), Result::not_connected);
    EXPECT_EQ(ifc::ping(connection), Result::not_connected);
    EXPECT_EQ(ifc::send_raw(connection, "x"), Result::not_connected);
}
