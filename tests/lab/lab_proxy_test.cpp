// tcp9001-lab --proxy, --record and --replay: a lab stands between a client
// and a second lab (the stand-in for the real controller), each on a port
// of its own, over real loopback sockets.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    // Port 0 lets the system pick a free port, so labs started side by side never clash; the tests
    // then reach each lab through its port().
    std::vector<std::string> command = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet"};
    command.insert(command.end(), args.begin(), args.end());
    // An ASSERT in a helper that returns void ends only this helper on failure, so the calling
    // test records the failure but goes on with the next line.
    ASSERT_TRUE(lab.start(command));
}

// All a client receives for a GET of `name` when it sends the header,
// `nexts` times "NEXT" and DISCONNECT at once, up to the close (or a reset:
// a lab that closes at once may not have read what was sent).
std::string transcript(int port, std::string_view name, int nexts = 1) {
    ifc::Connection c;
    // EXPECT rather than ASSERT: this function returns a string, and gtest's ASSERT macros only
    // work in functions that return void.
    EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", port, 5000), Result::ok);
    c.set_timeout_ms(15000);  // past the proxy's wait for a controller
    // The header, every NEXT and the DISCONNECT go out in one send, before any reply is read, so
    // the lab must take requests that arrive ahead of its answers.
    std::string ask = ifc::header("GET", name, ' ');
    for (int i = 0; i < nexts; ++i) ask += "NEXT";
    ifc::send_raw(c, ask + ifc::header("DISCONNECT"));
    std::string seen;
    // Header and body come back as one string, e.g. "LEN0000000025" followed by the 25 body bytes,
    // or the header alone for an unknown name.
    ifc::recv_until_closed(c, seen);
    return seen;
}

// A byte string as a recording writes it: printable ASCII as it is, other
// bytes as \u00XX.
std::string escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Quote and backslash are the only printable bytes written with a backslash before them,
        // as in a JSON string.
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

// Turns at most the first five journal lines into "verb outcome" pairs such as "GET ok". This lets
// a journal with more lines still be compared with a list of five.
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
    // 2500 bytes that run through 0..255 in turn, so the reply holds NUL, quote, backslash and
    // every byte that a recording must escape.
    for (int i = 0; i < 2500; ++i) every_byte += static_cast<char>(i % 256);
    // The header is LEN followed by ten digits of the body length: 2500 gives "LEN0000002500".
    const std::string big_line = get_line("IFC_get_big", "LEN0000002500", every_byte);
    write_file("controller.jsonl", big_line);

    ServerProcess controller, proxy;
    // This lab plays the controller: IFC_get_big is answered from controller.jsonl, and the other
    // names come from its simulation.
    start(controller, {"--dir", "controller", "--replay", "controller.jsonl"});
    // The proxy passes every exchange to the controller, writes each one to session.jsonl and
    // journals its outcome.
    start(proxy, {"--dir", "proxy", "--proxy", address(controller), "--record", "session.jsonl",
                  "--journal", "proxy-journal.jsonl"});

    // Three NEXTs follow the GET, one for each chunk of the 2500-byte reply; the client must get
    // the header and all 2500 bytes unchanged.
    EXPECT_EQ(transcript(proxy.port(), "IFC_get_big", 3), "LEN0000002500" + every_byte);
    // The body has 25 bytes: "color:1 " (8), "mode:0 " (7) and "totw_sw:0 " (10).
    EXPECT_EQ(transcript(proxy.port(), "IFC_get_stat"), "LEN0000000025color:1 mode:0 totw_sw:0 ");
    // A length of -1 in the header marks a name the controller does not know; no body follows it.
    EXPECT_EQ(transcript(proxy.port(), "IFC_get_nothing"), "LEN-000000001");
    for (const char* name : {"IFC_get_big", "IFC_get_on_off_2", "IFC_get_hist_cntdatL",
                             "IFC_get_select_item", "IFC_get_nothing"}) {
        // Each name is asked through the proxy and then straight from the controller, and the two
        // transcripts must be the same bytes.
        EXPECT_EQ(transcript(proxy.port(), name, 3), transcript(controller.port(), name, 3)) << name;
    }

    // The recording: the controller's whole replies, exactly.
    const std::string first_three =
        big_line + get_line("IFC_get_stat", "LEN0000000025", "color:1 mode:0 totw_sw:0 ") +
        "{\"command\":\"GET\",\"name\":\"IFC_get_nothing\",\"payload\":null,"
        "\"header\":\"LEN-000000001\",\"reply\":\"\"}\n";
    // Only the first three lines are compared, because the loop above has added more lines after
    // them.
    EXPECT_EQ(read_file("session.jsonl").substr(0, first_three.size()), first_three);
    // Each transcript journals a GET and then its DISCONNECT, so five lines cover the first two
    // transcripts and the third one's GET, which is "unknown".
    EXPECT_EQ(outcomes(journal("proxy-journal.jsonl", 5)),
              (std::vector<std::string>{"GET ok", "DISCONNECT ok", "GET ok", "DISCONNECT ok",
                                        "GET unknown"}));

    // A lab replaying that recording gives a client the same bytes.
    ServerProcess replay;
    // A third lab answers from the proxy's recording alone; its replies must match what the
    // controller sent.
    start(replay, {"--dir", "replay", "--replay", "session.jsonl"});
    EXPECT_EQ(transcript(replay.port(), "IFC_get_big", 3), "LEN0000002500" + every_byte);
    EXPECT_EQ(transcript(replay.port(), "IFC_get_nothing"), "LEN-000000001");
}

TEST_F(Proxy, APutReachesTheControllerOnlyWithProxyWrites) {
    ServerProcess controller;
    start(controller, {"--dir", "controller"});
    // The simulation's reply before any PUT: "to:90 tw:240 " has 13 bytes.
    const std::string untouched = "LEN0000000013to:90 tw:240 ";
    ASSERT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"), untouched);
    // The controller's settings file before any PUT, kept so the first round can show the file did
    // not change.
    const std::string settings = read_file("controller/ifc_set.set");

    // The round without --proxy-writes runs first, while the controller is still untouched; the
    // second round then changes it.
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
        // In both rounds the client's PUT succeeds; only the journal and the controller show
        // whether it was passed on.
        EXPECT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::ok);  // "FIN"
        EXPECT_EQ(ifc::disconnect(c), Result::ok);
        EXPECT_EQ(field(journal("j.jsonl", 1).at(0), "outcome"), writes ? "ok" : "not-forwarded");
        if (!writes) {
            EXPECT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"), untouched);
            EXPECT_EQ(read_file("controller/ifc_set.set"), settings);
            // A PUT that is not passed on leaves no line in the recording.
            EXPECT_EQ(read_file("r.jsonl"), "");
            // Nor does the proxying lab carry it out.
            EXPECT_FALSE(std::filesystem::exists("proxy/ifc_set.set"));
        } else {
            // After the forwarded PUT the controller reports "to:100 tw:250 ", whose 14 bytes are
            // one more than before.
            EXPECT_EQ(transcript(controller.port(), "IFC_get_Tot_Twt_1"),
                      "LEN0000000014to:100 tw:250 ");
            // Colour 1 of "Tot" (to) at byte 36, of "Twt" (tw) at byte 80 + 36.
            const std::string now = read_file("controller/ifc_set.set");
            // The value 100 is stored as four little-endian bytes: 0x64 followed by three zeros.
            EXPECT_EQ(now.substr(36, 4), std::string("\x64\0\0\0", 4));
            // The value 250 is 0xfa followed by three zeros, at offset 116, which is 80 + 36.
            EXPECT_EQ(now.substr(116, 4), std::string("\xfa\0\0\0", 4));
            // A PUT line carries the text it set as its payload, a null header and the
            // controller's "FIN" as its reply.
            EXPECT_EQ(read_file("r.jsonl"),
                      "{\"command\":\"PUT\",\"name\":\"IFC_set_to_tw_1\",\"payload\":\"to:100 "
                      "tw:250\",\"header\":null,\"reply\":\"FIN\"}\n");
        }
    }
}

TEST_F(Proxy, ControllerFaultsReachTheClientUnchangedAndAreJournaled) {
    // Each row is one --fault rule on the controller. slow is whether the client must take 400 ms
    // or more.
    struct Case {
        std::string rule;  // on the controller; "" : nothing listens there
        std::string seen;  // by the client, up to the close
        std::string outcome;
        bool slow;
    };
    // delay=400 is still answered in full, only late. close sends nothing. cut stops after "to:90
    // ". garble replaces the 13-byte header but keeps the body. delay=11000 outlasts the proxy's
    // 10 s wait, so the client gets nothing and is slow.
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
            // gone lives only inside this block, and its port stays in upstream after the block
            // closes.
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
        // 400 ms separates the rows: delay=400 cannot be faster than that, and the rows that fail
        // at once must end sooner.
        EXPECT_EQ(std::chrono::steady_clock::now() - begin >= 400ms, k.slow);
        const auto lines = journal(journal_path, 1);
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(field(lines[0], "outcome"), k.outcome);
        // The lab goes on serving.
        EXPECT_TRUE(proxy.running());
        // A fresh connection answering PING shows that the fault did not stop the lab from taking
        // new clients.
        ifc::Connection again = proxy.connect();
        EXPECT_EQ(ifc::ping(again), Result::ok);
    }

    // A controller that dies in the middle of its length header: the client
    // gets the bytes it sent and the close, as it would from that controller.
    {
        // For each connection, this controller takes 23 bytes of the request, sends five bytes of
        // a length header and returns.
        ScriptedServer dying([](int upstream) {
            ScriptedServer::receive(upstream, 23);
            ScriptedServer::send_text(upstream, "LEN00");
        });
        ServerProcess proxy;
        start(proxy, {"--dir", "proxy", "--proxy", "127.0.0.1:" + dying.port_text(), "--journal",
                      "half.jsonl"});
        // The proxy passes on the five header bytes it got, then closes, just as the controller
        // did.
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
    // The proxy closes the client's PUT instead of answering it, so put reports closed_by_server.
    EXPECT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::closed_by_server);
    EXPECT_EQ(field(journal("put.jsonl", 1).at(0), "outcome"), "upstream: closed");
}

TEST_F(Proxy, AReplayAnswersRecordedNamesInOrderAndTheRestFromTheSimulation) {
    // The recording holds GET IFC_get_stat with "one", a PUT, GET IFC_get_stat with "two", and an
    // unknown IFC_get_gone, in that order.
    write_file("r.jsonl", get_line("IFC_get_stat", "LEN0000000003", "one") +
                              "{\"command\":\"PUT\",\"name\":\"IFC_set_stat\",\"payload\":\"color:2 "
                              "mode:0 totw_sw:0\",\"header\":null,\"reply\":\"FIN\"}\n" +
                              get_line("IFC_get_stat", "LEN0000000003", "two") +
                              get_line("IFC_get_gone", "LEN-000000001", ""));
    // Without --replay-loop the last recorded reply for a name repeats; with it, the replies start
    // over from the first.
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "--replay-loop" : "the last repeats");
        ServerProcess lab;
        // The fault cuts every fourth IFC_get_stat, so the fourth reply stops after one body byte.
        // Each round has its own --dir, so the simulation's state from round a does not reach
        // round b.
        std::vector<std::string> args = {"--dir", loop ? "b" : "a", "--replay", "r.jsonl",
                                         "--fault", "IFC_get_stat:cut:every=4"};
        if (loop) args.push_back("--replay-loop");
        start(lab, args);
        std::string seen;
        for (int i = 0; i < 4; ++i) seen += transcript(lab.port(), "IFC_get_stat") + "|";
        // Traced: with the loop, the answers are one, two, one, and then the fourth, "two", is cut
        // to "t". Without it they are one, two, two (the last repeats), and then "t".
        EXPECT_EQ(seen, loop ? "LEN0000000003one|LEN0000000003two|LEN0000000003one|LEN0000000003t|"
                             : "LEN0000000003one|LEN0000000003two|LEN0000000003two|LEN0000000003t|");
        // A name recorded as unknown is replayed as unknown (length -1), not passed to the
        // simulation.
        EXPECT_EQ(transcript(lab.port(), "IFC_get_gone"), "LEN-000000001");
        // Never recorded: the simulation answers, and sees the PUTs.
        ifc::Connection c = lab.connect();
        // IFC_set_to_tw_1 and IFC_get_Tot_Twt_1 appear nowhere in the recording, so the simulation
        // handles both, and the GET sees the PUT's values.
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
        // The refused cases compare all of standard error. The one that starts compares only this
        // much, because the announcement follows it.
        std::string err;  // standard error, after the announcement when it starts
        bool starts;
    };
    const Case cases[] = {
        {good + "{\"command\":\"GET\",\"name\":\"IFC_get_stat\",\"header\":\"LEN0000000003\","
                "\"reply\":\"two\",\"extra\":1}\n",
         "tcp9001-lab: r.jsonl:2: unknown field \"extra\"\n", false},
        {"\n" + good + get_line("IFC_get_stat", "LEN0000000004", "two"),
         "tcp9001-lab: r.jsonl:3: the reply has 3 bytes, its header says 4\n", false},
        {good + "{\"command\" \"GET\"}\n" + good, "tcp9001-lab: r.jsonl:2: not valid JSON\n", false},
        {good + "{\"command\":\"GET\",\"name\":\"IFC_get_st",
         "tcp9001-lab: warning: r.jsonl:2: a line cut short, left out; replaying the others\n",
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.recording);
        write_file("r.jsonl", k.recording);
        ServerProcess lab;
        ServerProcessOptions at_once;
        // With at_once, start does not wait for the lab to serve. This lets a lab that refuses its
        // recording and exits be checked through its exit status and standard error.
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay",
                               "r.jsonl"},
                              at_once));
        if (!k.starts) {
            EXPECT_EQ(lab.exit_status(), 1);
            EXPECT_EQ(lab.err(), k.err);
            continue;
        }
        // For a recording that is accepted, this lab is killed and a second one is started the
        // default way, so that its port is known and a client can reach it.
        lab.kill();
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay",
                               "r.jsonl"}));
        EXPECT_EQ(lab.err().substr(0, k.err.size()), k.err);
        EXPECT_EQ(transcript(lab.port(), "IFC_get_stat"), "LEN0000000003one");
    }
}

namespace {

// What a hostile controller received, gathered across its connections.
class Received {
public:
    // Bytes arrive from the scripted controller's thread and are read by the row's thread, so
    // every access goes through the mutex.
    void add(const std::string& bytes) {
        const std::lock_guard guard(lock_);
        bytes_ += bytes;
    }
    // Returns a copy taken under the lock, so the caller never reads bytes_ while another thread
    // appends to it.
    std::string bytes() {
        const std::lock_guard guard(lock_);
        return bytes_;
    }

private:
    std::mutex lock_;
    std::string bytes_;
};

// Waits `time`, or less when the peer of `fd` closes: false then.
bool pause_while_open(int fd, std::chrono::milliseconds time) {
    // POLLRDHUP is a Linux flag that reports the peer shutting down its writing side. No other
    // event is asked for.
    pollfd entry{fd, POLLRDHUP, 0};
    // poll returns 0 only when the full time passed with no event. A peer that closed or an error
    // both give a nonzero result, and so false.
    return poll(&entry, 1, static_cast<int>(time.count())) == 0;
}

// A listener whose backlog is full: a connect to it gets no answer (its SYN
// is dropped) for as long as it lives.
struct Unanswered {
    LoopbackListener listener;
    std::vector<int> waiting;
    Unanswered() {
        // The listener that the four connects below are aimed at.
        listener.open(true, 0);
        // Four connects that are never accepted fill the queue that the existing comment calls
        // full. Because they are non-blocking, each connect returns at once, and its result is
        // ignored.
        for (int i = 0; i < 4; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(listener.port()));
            (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
            waiting.push_back(fd);
        }
    }
    // Copying is deleted so that each socket in waiting is closed once, by the one object that
    // holds it.
    Unanswered(const Unanswered&) = delete;
    Unanswered& operator=(const Unanswered&) = delete;
    ~Unanswered() {
        for (const int fd : waiting) close(fd);
    }
};

// A PUT header whose second field is the body length as decimal text, e.g. "25" for put_body.
std::string put_header(std::size_t length) { return ifc::header("PUT", std::to_string(length)); }

// Reads until the lab closes and returns everything it sent, header and body together.
std::string until_closed(ifc::Connection& c) {
    std::string seen;
    ifc::recv_until_closed(c, seen);
    return seen;
}

}  // namespace

// Each row: a controller (or a client) that misbehaves, what the client
// sees, the journal's words for it, every byte the controller received,
// and the time it took; after each, the lab takes a new client at once. The
// rows run side by side: some last the whole deadline of an exchange.
TEST_F(Proxy, HostileControllersAndClientsNeitherHoldTheLabNorSlipAPutThrough) {
    const std::string get_stat = ifc::header("GET", "IFC_get_stat", ' ');
    // 15 bytes of name, a NUL and 9 bytes of values make 25. The literal holds a NUL, so its
    // length has to be given.
    const std::string put_body = std::string("IFC_set_to_tw_1\0to:1 tw:2", 25);
    // The name and its NUL (16 bytes) followed by 4984 x's make a body of exactly 5000 bytes.
    const std::string big_body = std::string("IFC_set_to_tw_1\0", 16) + std::string(4984, 'x');
    const std::string disconnect = ifc::header("DISCONNECT");
    using serve_fn = std::function<void(int upstream, Received& got)>;
    using client_fn = std::function<std::string(ifc::Connection& c, const std::string& journal_path)>;
    // One misbehaving peer per row. Each row runs on its own thread against its own proxy, journal
    // and --dir.
    struct Row {
        std::string what;
        serve_fn controller;  // null: a controller whose SYNs go unanswered
        bool writes;          // --proxy-writes
        client_fn client;     // returns what it saw, up to the close
        std::string seen;
        std::vector<std::string> journaled;  // verb and outcome of each line
        std::string received;                // by the controller, all of it
        int min_ms, max_ms;                  // the client's time
    };
    const Row rows[] = {
        {"a PUT after a broken length header stays with the lab",
         [&](int up, Received& got) {
             // The controller keeps reading for up to 1500 ms after its broken header. A PUT that
             // slipped through would show up in received.
             got.add(ScriptedServer::receive(up, 23));
             // "NOT-A-LENGTH!" has 13 bytes, the same size as a real header, and the client reads
             // exactly those 13 with recv_exact.
             ScriptedServer::send_text(up, "NOT-A-LENGTH!");
             got.add(ScriptedServer::receive(up, 1 << 20, 1500));
         },
         true,
         [&](ifc::Connection& c, const std::string&) {
             std::string seen;
             ifc::send_raw(c, get_stat);
             ifc::recv_exact(c, 13, seen);
             ifc::send_raw(c, put_header(put_body.size()) + put_body);
             return seen + until_closed(c);
         },
         "NOT-A-LENGTH!", {"GET upstream: bad length header"}, get_stat, 0, 1000},
        {"past a broken length header NEXT and DISCONNECT pass, the controller's bytes come back",
         [&](int up, Received& got) {
             got.add(ScriptedServer::receive(up, 23));
             ScriptedServer::send_text(up, "NOT-A-LENGTH!");
             const std::string next = ScriptedServer::receive(up, 4);
             got.add(next);
             // The controller answers "after" only when the NEXT arrived intact, so the client's
             // 18 bytes are the 13 of the broken header plus these 5.
             if (next == "NEXT") ScriptedServer::send_text(up, "after");
             got.add(ScriptedServer::receive(up, 1 << 20, 1000));
         },
         false,
         [&](ifc::Connection& c, const std::string&) {
             ifc::send_raw(c, get_stat + "NEXT");
             std::string seen;
             ifc::recv_exact(c, 18, seen);
             ifc::send_raw(c, disconnect);
             return seen + until_closed(c);
         },
         "NOT-A-LENGTH!after", {"GET upstream: bad length header"}, get_stat + "NEXT" + disconnect, 0,
         4000},
        {"a PUT where a NEXT is due never goes upstream",
         [&](int up, Received& got) {
             got.add(ScriptedServer::receive(up, 23));
             // The header promises 2000 bytes, but no body follows, so the lab is still waiting
             // for the client's NEXT.
             ScriptedServer::send_text(up, "LEN0000002000");
             got.add(ScriptedServer::receive(up, 1 << 20, 1500));
         },
         true,
         [&](ifc::Connection& c, const std::string&) {
             std::string seen;
             ifc::send_raw(c, get_stat);
             ifc::recv_exact(c, 13, seen);
             ifc::send_raw(c, put_header(put_body.size()) + put_body);
             return seen + until_closed(c);
         },
         "LEN0000002000", {"GET closed"}, get_stat, 0, 1000},
        {"a client that resets in a broken relay: the controller's fault",
         [&](int up, Received& got) {
             got.add(ScriptedServer::receive(up, 23));
             ScriptedServer::send_text(up, "NOT-A-LENGTH!");
             // "more" goes out every 50 ms while the lab still holds the connection, at most 20
             // times (about 1 s). Any of it must be dropped once the client is gone.
             for (int i = 0; i < 20 && pause_while_open(up, 50ms); ++i) ScriptedServer::send_text(up, "more");
         },
         false,
         [&](ifc::Connection& c, const std::string&) {
             std::string seen;
             ifc::send_raw(c, get_stat);
             ifc::recv_exact(c, 13, seen);
             // A linger of on with zero seconds makes close send a reset instead of a normal
             // close.
             const linger reset{1, 0};
             setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             c.close();
             return seen;
         },
         "NOT-A-LENGTH!", {"GET upstream: bad length header"}, get_stat, 0, 1000},
        {"a reply trickled a byte a second ends at the exchange's deadline",
         [&](int up, Received& got) {
             got.add(ScriptedServer::receive(up, 23));
             ScriptedServer::send_text(up, "LEN0000000100");
             got.add(ScriptedServer::receive(up, 4));
             // One "x" a second, up to 60, against a 100-byte body. The lab's 20 s limit on the
             // exchange ends the reply long before all 100 arrive.
             for (int i = 0; i < 60 && pause_while_open(up, 1s); ++i) ScriptedServer::send_text(up, "x");
         },
         false,
         [&](ifc::Connection& c, const std::string&) {
             // The client's own timeout of 40 s is longer than the lab's 20 s, so the lab's
             // deadline is what ends the wait.
             c.set_timeout_ms(40000);
             ifc::send_raw(c, get_stat + "NEXT");
             // Only the header is compared, because how many x's arrive before the deadline
             // depends on timing.
             return until_closed(c).substr(0, 13);
         },
         "LEN0000000100", {"GET upstream: not done within 20 s"}, get_stat + "NEXT", 19500, 22000},
        {"a PUT's chunks asked for every 9 s end at the exchange's deadline",
         [&](int up, Received& got) {
             got.add(ScriptedServer::receive(up, 23));
             for (int i = 0; i < 5; ++i) {
                 ScriptedServer::send_text(up, "NEXT");
                 const std::string chunk = ScriptedServer::receive(up, 1024);
                 // Only the first 16 bytes of each chunk are kept, enough to show where in the
                 // body it began.
                 got.add(chunk.substr(0, 16));
                 // The controller waits 9 s before each next NEXT. NEXTs go out at 0, 9 and 18 s,
                 // and the pause after the third chunk ends when the lab closes at 20 s.
                 if (chunk.empty() || !pause_while_open(up, 9s)) break;
             }
         },
         true,
         [&](ifc::Connection& c, const std::string&) {
             c.set_timeout_ms(40000);
             ifc::send_raw(c, put_header(big_body.size()) + big_body);
             return until_closed(c);
         },
         "NEXTNEXTNEXTNEXTNEXT", {"PUT upstream: not done within 20 s"},
         put_header(big_body.size()) + std::string("IFC_set_to_tw_1\0", 16) + std::string(32, 'x'), 19500,
         22000},
        {"a controller that cannot be reached costs a PING nothing, a GET 10 s",
         nullptr,
         false,
         [&](ifc::Connection& c, const std::string& journal_path) {
             const auto begin = std::chrono::steady_clock::now();
             c.set_timeout_ms(40000);
             // PING never needs the controller, so it must be answered and journaled within 2 s,
             // while the connect to the unanswered listener is still pending.
             ifc::send_raw(c, ifc::header("PING"));
             EXPECT_EQ(journal(journal_path, 1).size(), 1u);
             EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the PING waited";
             ifc::send_raw(c, get_stat + "NEXT");
             return until_closed(c);
         },
         "", {"PING ok", "GET upstream: no answer to the connect"}, "", 9000, 12000},
    };
    // The rows run at the same time, so the whole test takes about as long as its slowest row
    // (about 22 s), not the sum of all the rows.
    std::vector<std::thread> running;
    int n = 0;
    for (const Row& row : rows) {
        const std::string tag = std::to_string(++n);
        // row is captured by reference, which holds because rows outlives every thread: all of
        // them are joined before the test returns.
        running.emplace_back([&row, tag] {
            // gtest keeps a separate trace for each thread, so the trace has to be opened inside
            // the thread it labels.
            SCOPED_TRACE(row.what);
            Received got;
            std::optional<ScriptedServer> controller;
            std::optional<Unanswered> unanswered;
            int upstream_port = 0;
            if (row.controller) {
                // The controller of the first client; the next one's is closed at once.
                controller.emplace([&row, &got, first = true](int up) mutable {
                    if (first) row.controller(up, got);
                    first = false;
                });
                upstream_port = controller->port();
            } else {
                unanswered.emplace();
                upstream_port = unanswered->listener.port();
            }
            ServerProcess proxy;
            const std::string journal_path = "j" + tag + ".jsonl";
            std::vector<std::string> args = {"--dir", "proxy" + tag, "--proxy",
                                             "127.0.0.1:" + std::to_string(upstream_port), "--journal",
                                             journal_path};
            if (row.writes) args.push_back("--proxy-writes");
            start(proxy, args);
            ifc::Connection c = proxy.connect();
            // The client's time is measured from after the connect, so starting the lab is not
            // counted.
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(row.client(c, journal_path), row.seen);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - begin)
                                .count();
            EXPECT_GE(ms, row.min_ms);
            EXPECT_LE(ms, row.max_ms);
            EXPECT_EQ(outcomes(journal(journal_path, row.journaled.size())), row.journaled);
            // Still serving: the next client is taken and read at once.
            EXPECT_TRUE(proxy.running());
            ifc::Connection again = proxy.connect();
            EXPECT_EQ(ifc::ping(again), Result::ok);
            EXPECT_EQ(ifc::disconnect(again), Result::ok);
            // The second client's PING and DISCONNECT add two lines, and the last one must be the
            // DISCONNECT.
            const auto after = journal(journal_path, row.journaled.size() + 2);
            ASSERT_EQ(after.size(), row.journaled.size() + 2);
            EXPECT_EQ(field(after.back(), "verb"), "DISCONNECT");
            // The proxy is killed and the controller finished before got is read, so the bytes
            // received are compared once the exchange is over.
            proxy.kill();
            if (controller) controller->finish();
            EXPECT_EQ(got.bytes(), row.received);
        });
    }
    // Every thread must be joined before the rows and the strings they capture go out of scope.
    for (std::thread& t : running) t.join();
}

// A --proxy that would reach the lab's own listener is refused at start with
// one line; another address of the loopback range is another host's.
TEST_F(Proxy, AProxyToTheLabItselfIsRefusedAtStart) {
    // Finds a port that is free and then closes it, so the lab can listen on it and the same port
    // can be named in --proxy.
    LoopbackListener free_port;
    ASSERT_TRUE(free_port.open(false));
    const std::string port = free_port.port_text();
    free_port.close_socket();
    struct Case {
        std::string listen, proxy;
        std::string err;  // "" : it starts
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1",
         "tcp9001-lab: --proxy 127.0.0.1:" + port + " is this lab's own --listen 127.0.0.1:" + port +
             ": it would pass every exchange on to itself\n"},
        {"0.0.0.0", "127.0.0.1",
         "tcp9001-lab: --proxy 127.0.0.1:" + port + " is this lab's own --listen 0.0.0.0:" + port +
             ": it would pass every exchange on to itself\n"},
        {"0.0.0.0", "127.3.2.1",
         "tcp9001-lab: --proxy 127.3.2.1:" + port + " is this lab's own --listen 0.0.0.0:" + port +
             ": it would pass every exchange on to itself\n"},
        {"127.0.0.1", "0.0.0.0",
         "tcp9001-lab: --proxy wants the address of one controller, not \"0.0.0.0\" (this network, "
         "multicast, reserved or broadcast)\n"},
        {"127.0.0.1", "255.255.255.255",
         "tcp9001-lab: --proxy wants the address of one controller, not \"255.255.255.255\" (this "
         "network, multicast, reserved or broadcast)\n"},
        {"127.0.0.1", "127.0.0.2", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.listen + " -> " + k.proxy);
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", k.listen + ":" + port, "--quiet", "--dir",
                               "lab", "--proxy", k.proxy + ":" + port},
                              at_once));
        if (!k.err.empty()) {
            EXPECT_EQ(lab.exit_status(), 1);
            EXPECT_EQ(lab.err(), k.err);
            continue;
        }
        // Another address: the lab serves, and its GET finds no controller.
        lab.kill();
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", k.listen + ":" + port, "--quiet", "--dir",
                               "lab", "--proxy", k.proxy + ":" + port}));
        EXPECT_EQ(transcript(lab.port(), "IFC_get_stat"), "");
        EXPECT_TRUE(lab.running());
    }
}

// Recording and replay. Each row: a recording as a crash, a full disk, a
// careless hand or a hostile one leaves it, and what the lab does with it at
// start: refused with one line naming the line (status 1), or replayed,
// with a warning for what it left out, and then serving.
TEST_F(Proxy, DamagedOrHostileRecordingsAreRefusedNamingTheLineOrReplayedWithAWarning) {
    const std::string good = get_line("IFC_get_stat", "LEN0000000003", "one");
    const std::string deep = "{\"command\":\"GET\",\"name\":" + std::string(100000, '[') + "\n";
    struct Case {
        std::string what;
        std::string recording;
        std::string err;  // standard error before the announcement
        bool starts;
    };
    const Case cases[] = {
        {"a field twice",
         "{\"command\":\"GET\",\"name\":\"IFC_get_stat\",\"name\":\"IFC_get_on\",\"payload\":null,"
         "\"header\":\"LEN0000000003\",\"reply\":\"one\"}\n",
         "tcp9001-lab: r.jsonl:1: the field \"name\" appears twice\n", false},
        {"a name ending in a space", good + get_line("IFC_get_stat ", "LEN0000000003", "two"),
         "tcp9001-lab: r.jsonl:2: a GET's \"name\" ends in a space, which the lab takes off every name\n",
         false},
        {"a name holding a NUL", get_line("IFC_get_stat\\u0000x", "LEN0000000003", "two"),
         "tcp9001-lab: r.jsonl:1: a GET's \"name\" holds a NUL, where the lab ends every name\n", false},
        {"a name of 21 bytes", get_line("IFC_get_stat_and_more", "LEN0000000003", "two"),
         "tcp9001-lab: r.jsonl:1: a GET's \"name\" has at most 20 bytes\n", false},
        {"a reply over 256000 bytes", good + get_line("IFC_get_big", "LEN0000256001", std::string(256001, 'r')),
         "tcp9001-lab: r.jsonl:2: the reply has 256001 bytes, more than a reply can have (256000)\n", false},
        {"a length header above 256000", get_line("IFC_get_big", "LEN0000300000", "one"),
         "tcp9001-lab: r.jsonl:1: \"header\" must be LEN and ten digits, a length up to 256000, not "
         "\"LEN0000300000\"\n",
         false},
        {"a line over the limit",
         good + "\n" + get_line("IFC_get_big", "LEN0000000003", std::string(1600000, 'r')),
         "tcp9001-lab: r.jsonl:3: longer than 1600000 bytes, the longest line a recording holds\n", false},
        {"a name nested 100000 deep", good + deep,
         "tcp9001-lab: r.jsonl:2: \"name\" must be a string or null\n", false},
        {"an array, not an object", std::string(100000, '[') + "\n",
         "tcp9001-lab: r.jsonl:1: not a JSON object\n", false},
        {"a cut line that a later run ended",
         good + "{\"command\":\"GET\",\"name\":\"IFC_get_st\n" + get_line("IFC_get_stat", "LEN0000000003", "two"),
         "tcp9001-lab: warning: r.jsonl:2: a line cut short, left out; replaying the others\n", true},
        {"cut lines in an escape and at the end",
         good + "{\"command\":\"GET\",\"name\":\"IFC_get_st\\u00\n" + good + "{\"comm",
         "tcp9001-lab: warning: r.jsonl:2: a line cut short, left out, and 1 more after it; replaying "
         "the others\n",
         true},
        {"an all-space name's unknown and the PUTs a controller answered",
         good + "{\"command\":\"GET\",\"name\":\"\",\"payload\":null,\"header\":\"LEN-000000001\",\"reply\":\"\"}\n" +
             "{\"command\":\"PUT\",\"name\":null,\"payload\":null,\"header\":null,\"reply\":\"FIN\"}\n" +
             "{\"command\":\"PUT\",\"name\":\"" + std::string(30, 'n') +
             "\",\"payload\":\"p\",\"header\":null,\"reply\":\"FIN\"}\n",
         "", true},
    };
    // A recording that is refused is judged from the exit status and all of standard error. One
    // that is accepted is started again the default way and must still answer IFC_get_stat.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write_file("r.jsonl", k.recording);
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay", "r.jsonl"},
                              at_once));
        if (!k.starts) {
            EXPECT_EQ(lab.exit_status(), 1);
            EXPECT_EQ(lab.err(), k.err);
            continue;
        }
        lab.kill();
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet", "--replay", "r.jsonl"}));
        const std::string err = lab.err();
        // Only the text before the announcement is compared. If the announcement is missing, find
        // returns npos and the whole of standard error is compared.
        EXPECT_EQ(err.substr(0, err.find(std::string(LAB_ANNOUNCEMENT))), k.err);
        EXPECT_EQ(transcript(lab.port(), "IFC_get_stat"), "LEN0000000003one");
    }
}

// --record and --replay of what is no file: one line and status 1 at once,
// never a wait on a FIFO or an endless read of a device.
TEST_F(Proxy, ARecordingThatIsNoFileIsRefusedAtOnce) {
    std::filesystem::create_directory("folder");
    // The FIFO has no writer, so a plain open of it for reading would wait.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    struct Case {
        std::string option, path, err;
    };
    // Record to a directory fails when the file is opened, and the system's error text is part of
    // the message. Every other case is refused by the kind of file the path names.
    const Case cases[] = {
        {"--replay", "folder", "tcp9001-lab: the recording folder is a directory, not a file\n"},
        {"--replay", "fifo", "tcp9001-lab: the recording fifo is a FIFO, not a file\n"},
        {"--replay", "/dev/zero", "tcp9001-lab: the recording /dev/zero is a device, not a file\n"},
        {"--record", "folder", "tcp9001-lab: cannot open the recording folder: Is a directory\n"},
        {"--record", "fifo", "tcp9001-lab: the recording fifo is a FIFO, not a file\n"},
        {"--record", "/dev/null", "tcp9001-lab: the recording /dev/null is a device, not a file\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option + " " + k.path);
        std::vector<std::string> command = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--quiet",
                                            k.option, k.path};
        // --record is only given together with --proxy, so these commands name an upstream address
        // as well.
        if (k.option == "--record") {
            command.push_back("--proxy");
            command.push_back("127.0.0.1:9");
        }
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start(command, at_once));
        // Status 1 within the bound passed to exit_status shows the lab neither waited on the FIFO
        // nor kept reading the device.
        EXPECT_EQ(lab.exit_status(2000), 1);
        EXPECT_EQ(lab.err(), k.err);
    }
}

// Whatever the proxy records, a replay takes: the exchanges that made
// recordings a replay refused, a file that an earlier run left cut, and a
// lab stopped while it writes a long line.
TEST_F(Proxy, WhatTheLabRecordsItsReplayTakes) {
    // The controller's replies of every byte, so that each is written as six
    // characters: its recording line is 1.5 MB.
    std::string every_byte;
    // The bytes run through 0..31, which are all control bytes, so each is written as six
    // characters: 256000 × 6 = 1536000 characters, under the 1600000-byte limit for a line.
    for (int i = 0; i < 256000; ++i) every_byte += static_cast<char>(i % 32);
    write_file("controller.jsonl", get_line("IFC_get_big", "LEN0000256000", every_byte));
    ServerProcess controller;
    start(controller, {"--dir", "controller", "--replay", "controller.jsonl"});
    // An earlier run cut short in its second line.
    const std::string first = get_line("IFC_get_stat", "LEN0000000003", "one");
    // The second line of r.jsonl is cut and has no newline. The recording below is added after it,
    // and the replay at the end must accept the result.
    write_file("r.jsonl", first + "{\"command\":\"GET\",\"name\":\"IFC_get_st");
    {
        ServerProcess proxy;
        start(proxy, {"--dir", "proxy", "--proxy", address(controller), "--proxy-writes", "--record",
                      "r.jsonl"});
        // A name of 20 spaces is recorded with the name "", as the comparison with r.jsonl shows
        // below.
        EXPECT_EQ(transcript(proxy.port(), "                    "), "LEN-000000001");
        ifc::Connection c = proxy.connect();
        // A body of one chunk or none, sent at once: its answers are read back.
        auto raw_put = [&c](const std::string& body) {
            ifc::send_raw(c, ifc::header("PUT", std::to_string(body.size())) + body);
            std::string answers;
            // A body small enough for one chunk is answered with "NEXT" and then "FIN" (7 bytes),
            // and an empty body with "FIN" alone (3 bytes).
            ifc::recv_exact(c, body.empty() ? 3 : 7, answers);
            return answers;
        };
        // A body with no NUL has no name, so the recording writes a null name and keeps the whole
        // body as the payload.
        EXPECT_EQ(raw_put("no name"), "NEXTFIN");  // no NUL
        EXPECT_EQ(raw_put(""), "FIN");             // no body
        // A name of 30 bytes, more than the 20 a GET's name may have, is still passed on and
        // recorded as a PUT.
        EXPECT_EQ(ifc::put(c, std::string(30, 'n'), "long"), Result::ok);
        EXPECT_EQ(ifc::disconnect(c), Result::ok);
        // The proxy is stopped before r.jsonl is read, so every line it wrote is in the file.
        proxy.stop();
    }
    // The cut line is ended with a newline before the new lines follow, so each new line starts on
    // a line of its own.
    EXPECT_EQ(read_file("r.jsonl"),
              first + "{\"command\":\"GET\",\"name\":\"IFC_get_st\n"
                      "{\"command\":\"GET\",\"name\":\"\",\"payload\":null,\"header\":\"LEN-000000001\",\"reply\":\"\"}\n"
                      "{\"command\":\"PUT\",\"name\":null,\"payload\":\"no name\",\"header\":null,\"reply\":\"FIN\"}\n"
                      "{\"command\":\"PUT\",\"name\":null,\"payload\":null,\"header\":null,\"reply\":\"FIN\"}\n"
                      "{\"command\":\"PUT\",\"name\":\"" + std::string(30, 'n') +
                  "\",\"payload\":\"long\",\"header\":null,\"reply\":\"FIN\"}\n");

    // Stopped (SIGTERM) while the 1.5 MB line of a reply is written: the
    // line is whole or absent, never cut, and the lab ends with status 0.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts with no big.jsonl, so "empty" can only mean that this round wrote
        // nothing.
        std::filesystem::remove("big.jsonl");
        ServerProcess proxy;
        start(proxy, {"--dir", "proxy", "--proxy", address(controller), "--record", "big.jsonl"});
        ifc::Connection c = proxy.connect();
        std::string reply;
        EXPECT_EQ(ifc::get(c, "IFC_get_big", reply), Result::ok);
        EXPECT_EQ(proxy.stop(), 0);
        const std::string written = read_file("big.jsonl");
        // The only two results allowed are an empty file and the one whole line. A cut line of any
        // length fails, and the stream prints its size.
        EXPECT_TRUE(written.empty() || written == get_line("IFC_get_big", "LEN0000256000", every_byte))
            << written.size() << " bytes";
    }

    ServerProcess replay;
    start(replay, {"--dir", "replay", "--replay", "r.jsonl"});
    const std::string err = replay.err();
    // Only the cut second line draws a warning. The lines the proxy added after it are all whole
    // and replay without comment.
    EXPECT_EQ(err.substr(0, err.find(std::string(LAB_ANNOUNCEMENT))),
              "tcp9001-lab: warning: r.jsonl:2: a line cut short, left out; replaying the others\n");
    EXPECT_EQ(transcript(replay.port(), "IFC_get_stat"), "LEN0000000003one");
    // The recorded line with the name "" answers a GET for 20 spaces, so that name too is replayed
    // as unknown.
    EXPECT_EQ(transcript(replay.port(), "                    "), "LEN-000000001");
}
