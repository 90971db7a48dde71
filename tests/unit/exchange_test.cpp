// The exchange machine driven directly: no socket, no real time. A small
// driver plays the peer from a script of byte pieces and their arrival
// times on a fake clock, answers GETs from a table and takes PUT bodies,
// and records what the machine sends, whether it closes and when, and its
// console with the flush points. Expected values are the literal bytes a
// client and a console watcher would see.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "controller.h"
#include "exchange.h"

namespace {

// A console that keeps its text and marks each flush.
class recording_console final : public console {
public:
    // vsnprintf cuts a formatted line at 511 characters, but n is still the full length it wanted.
    int vprint(const char* format, std::va_list args) override {
        char line[512];
        const int n = std::vsnprintf(line, sizeof line, format, args);
        text += line;
        return n;
    }
    // Each flush is marked "<flush>" in the text, so the expected console strings show where the
    // machine flushed.
    void flush() override { text += "<flush>"; }
    std::string text;
};

// A piece is a run of bytes that the peer makes available at at_ms on the fake clock.
struct piece {
    int64_t at_ms;
    std::string bytes;
};

// An empty peer_closes_at means the peer never closes and only falls silent after its last piece.
struct script {
    std::vector<piece> pieces;
    std::optional<int64_t> peer_closes_at;  // after its last piece
};

struct outcome {
    std::string sent;
    std::string console;
    bool closed = false;
    int64_t end_ms = 0;  // when it closed, or when the peer fell silent
    // These are the bodies the machine handed over at a dispatch step where dispatch_wanted() was
    // true.
    std::vector<std::string> dispatched;
};

// The replies of the fake command table: a name (space-padded to 20) and
// its reply; any other name is unknown.
std::string reply_of(const std::string& name) {
    // Names arrive padded with spaces to 20 bytes, so only the padded form matches.
    if (name == "IFC_get_stat        ") return "color:1 mode:0 totw_sw:0 ";
    if (name == "BIG                 ") return std::string(2500, 'b');
    if (name == "BIGGER              ") return std::string(3500, 'c');
    if (name == "EMPTY               ") return "";
    // "<unknown>" is a marker that run() turns into answer(-1).
    return "<unknown>";
}

// run() asks the machine for its next step and plays the peer for it. A read is given the next
// piece, a peer close or a timeout, depending on which comes first against wait_until(). The run
// ends when the machine closes or the script has nothing left.
outcome run(const script& s, int64_t start_ms = 0) {
    static char transfer[256001];
    // The buffer is cleared on each run so that one case's reply never reaches the next case's
    // echo; the first GET case expects to see its own reply bytes in that echo.
    std::fill(std::begin(transfer), std::end(transfer), '\0');
    recording_console out;
    exchange x(transfer, out);
    std::deque<piece> pending(s.pieces.begin(), s.pieces.end());
    int64_t now = start_ms;
    outcome o;
    x.start(now);
    // The guard turns a machine that never settles into a test failure instead of a hang.
    for (int guard = 0; guard < 100000; ++guard) {
        switch (x.step()) {
            case exchange_step::read: {
                // A piece is delivered only if it arrives no later than the machine's deadline for
                // this read.
                if (!pending.empty() && pending.front().at_ms <= x.wait_until()) {
                    piece& p = pending.front();
                    // The clock jumps forward to the arrival time and never goes back.
                    now = std::max(now, p.at_ms);
                    // A piece larger than the free read space is split, and the rest stays at the
                    // front of the queue for the next read.
                    const std::size_t n = std::min(p.bytes.size(), x.read_into().size());
                    std::copy_n(p.bytes.data(), n, x.read_into().data());
                    p.bytes.erase(0, n);
                    if (p.bytes.empty()) pending.pop_front();
                    x.received(static_cast<int>(n), now);
                } else if (pending.empty() && s.peer_closes_at &&
                           *s.peer_closes_at <= x.wait_until()) {
                    // The peer's close is reported as a read of 0 bytes.
                    now = std::max(now, *s.peer_closes_at);
                    x.received(0, now);
                } else if (pending.empty() && !s.peer_closes_at) {
                    // With no pieces left and no close, the run stops and records the last time it
                    // reached as the end.
                    o.end_ms = now;  // the peer has nothing more to say
                    o.console = out.text;
                    return o;
                } else {
                    // The next event lies past the deadline, so the clock moves to the deadline
                    // and the wait is reported as run out. For a peer silent until 60000, the
                    // first header wait ends at 5000.
                    now = x.wait_until();
                    x.waited_out(now);
                }
                break;
            }
            case exchange_step::send:
                o.sent.append(x.to_send().data(), x.to_send().size());
                // Every send is reported as complete and successful at the current time.
                x.sent(true, now);
                break;
            case exchange_step::header: x.proceed(now); break;
            case exchange_step::get: {
                const std::string reply = reply_of(x.get_name());
                if (reply == "<unknown>") {
                    x.answer(-1, now);
                } else {
                    // The reply is written into the shared transfer buffer, and its length is
                    // passed to answer().
                    std::copy(reply.begin(), reply.end(), transfer);
                    x.answer(static_cast<int>(reply.size()), now);
                }
                break;
            }
            // Every PUT is accepted.
            case exchange_step::put: x.accept_put(true, now); break;
            case exchange_step::dispatch:
                // A body is recorded only when the machine asks for the dispatch; the PUT of 0
                // bytes expects none.
                if (x.dispatch_wanted()) o.dispatched.emplace_back(x.body(), x.body_length());
                x.proceed(now);
                break;
            case exchange_step::refused: x.proceed(now); break;
            case exchange_step::closed:
                o.closed = true;
                o.end_ms = now;
                o.console = out.text;
                return o;
        }
    }
    ADD_FAILURE() << "the machine did not settle";
    return o;
}

std::string header(const std::string& text) {
    // This pads a command with spaces to the 23-byte header; "PING" gains 19 spaces.
    return text + std::string(23 - text.size(), ' ');
}

std::string next_times(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "NEXT";
    return s;
}

struct Case {
    const char* name;
    script in;
    std::string sent;
    std::string console;
    bool closed;
    int64_t end_ms;
    // Most cases dispatch nothing, so the list is empty by default.
    std::vector<std::string> dispatched = {};
};

TEST(Exchange, CommandsWaitsAndLimits) {
    const std::string stat = header("GETIFC_get_stat");
    // In the slow 3500-byte GET, NEXT at 4000, 8000 and 12000 release three 1024-byte chunks, 3072
    // bytes in all. The wait that would begin at 12000 is past second 10 and ends the transfer. In
    // the first case the reply of 25 bytes is still in the buffer when the empty header comes, so
    // the echo shows its first 23 bytes.
    const Case cases[] = {
        {"GET, one chunk, then the peer closes between exchanges: the echo of the empty "
         "header shows what the reply left in the buffer",
         {{{0, stat}, {100, "NEXT"}}, 200},
         "LEN0000000025color:1 mode:0 totw_sw:0 ",
         "GETIFC_get_stat        \ncolor:1 mode:0 totw_sw:\nerror: command len\n<flush>",
         true, 200},
        {"GET of an unknown name: LEN-000000001 and the close, no flush",
         {{{0, header("GETNO_SUCH")}}, {}},
         "LEN-000000001", "GETNO_SUCH             \n", true, 0},
        {"GET of an empty reply: the length alone, and the connection goes on",
         {{{0, header("GETEMPTY")}, {10, header("DISCONNECT")}}, {}},
         "LEN0000000000", "GETEMPTY               \nDISCONNECT             \n", true, 10},
        {"GET of 2500 bytes: 1024, 1024 and 452, one per NEXT",
         {{{0, header("GETBIG")}, {1, next_times(3)}, {2, header("DISCONNECT")}}, {}},
         "LEN0000002500" + std::string(2500, 'b'),
         "GETBIG                 \nDISCONNECT             \n", true, 2},
        {"GET answered by something other than NEXT",
         {{{0, stat}, {1, "NEXX"}}, {}},
         "LEN0000000025",
         "GETIFC_get_stat        \nether_send_all_data(): can't found \"NEXT\"\n<flush>", true, 1},
        {"GET whose NEXT never comes: the piece's wait of 5 s",
         {{{1000, stat}}, 60000},
         "LEN0000000025",
         "GETIFC_get_stat        \n\nether_recv_unit_data(): select() timeout\n"
         "ether_send_all_data(): ether_recv_unit_data() error\n<flush>",
         true, 6000},
        {"GET of 3500 bytes to a slow reader: NEXT every 4 s; the first wait that begins "
         "after second 10 ends it",
         {{{0, header("GETBIGGER")}, {4000, "NEXT"}, {8000, "NEXT"}, {12000, "NEXT"},
           {16000, "NEXT"}},
          {}},
         "LEN0000003500" + std::string(3072, 'c'),
         "GETBIGGER              \nether_send_all_data(): time_out\n", true, 12000},
        {"the limit counts whole seconds: a NEXT at 10.999 s still gets its chunk",
         {{{0, header("GETBIG")}, {4000, "NEXT"}, {8000, "NEXT"}, {10999, "NEXT"},
           {11000, header("DISCONNECT")}},
          {}},
         "LEN0000002500" + std::string(2500, 'b'),
         "GETBIG                 \nDISCONNECT             \n", true, 11000},
        {"PUT of 5 bytes: NEXT, the body, FIN, then the dispatch",
         {{{0, header("PUT5")}, {1, std::string("ab\0cd", 5)}}, {}},
         "NEXTFIN", "PUT5                   \n", false, 1, {std::string("ab\0cd", 5)}},
        {"PUT of 2000 bytes: two chunks, 1024 and 976",
         {{{0, header("PUT2000")}, {1, std::string(2000, 'p')}}, {}},
         "NEXTNEXTFIN", "PUT2000                \n", false, 1, {std::string(2000, 'p')}},
        {"PUT of 0 bytes: FIN alone, nothing dispatched",
         {{{0, header("PUT0")}}, {}}, "FIN", "PUT0                   \n", false, 0},
        {"PUT above 256000: ERR!, flushed, and the connection goes on",
         {{{0, header("PUT256001")}, {1, header("PING")}}, {}},
         "ERR!", "PUT256001              \nerror: TOO BIG DATA\n<flush>PING                   \n",
         false, 1},
        {"PUT of a negative length: ERR!",
         {{{0, header("PUT-1")}}, {}},
         "ERR!", "PUT-1                  \nerror: TOO BIG DATA\n<flush>", false, 0},
        {"PUT whose body trickles a byte every 4 s: ended at the first wait after second 10",
         {{{0, header("PUT10")}, {4000, "x"}, {8000, "x"}, {12000, "x"}, {16000, "x"}}, {}},
         "NEXT", "PUT10                  \nether_recv_all_data(): time_out\n", true, 12000},
        {"PUT whose peer closes inside the body: closed without FIN or a line",
         {{{0, header("PUT10")}, {1, "abc"}}, 2},
         "NEXT", "PUT10                  \n", true, 2},
        {"PING, then DISCONNECT: nothing sent, the close",
         {{{0, header("PING")}, {1, header("DISCONNECT")}}, {}},
         "", "PING                   \nDISCONNECT             \n", true, 1},
        {"an unknown verb",
         {{{0, header("HELLO")}}, {}},
         "", "HELLO                  \nerror: UNKNOWN COMMAND\n<flush>", true, 0},
        {"a short header, then the peer closes",
         {{{0, "GET"}}, 3},
         "", "GET\nerror: command len\n<flush>", true, 3},
        {"no header within 5 s (the peer stays silent for a minute)",
         {{}, 60000},
         "", "\nether_recv_unit_data(): select() timeout\nmain(): ether_recv_unit_data\n<flush>",
         true, 5000},
        {"a header trickled a byte every 4 s: each piece has its own wait",
         {[&] {
              // Piece i holds header byte i and arrives at 4000 × (i + 1) ms, so the 23rd byte
              // lands at 92000 and DISCONNECT at 96000. Each gap of 4 s stays inside its own 5 s
              // wait.
              std::vector<piece> p;
              const std::string h = header("PING");
              for (std::size_t i = 0; i < h.size(); ++i)
                  p.push_back({static_cast<int64_t>(4000 * (i + 1)), h.substr(i, 1)});
              p.push_back({96000, header("DISCONNECT")});
              return p;
          }(),
          {}},
         "", "PING                   \nDISCONNECT             \n", true, 96000},
    };
    // Each case runs on a fresh machine through run(), starting at time 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = run(c.in);
        EXPECT_EQ(o.sent, c.sent);
        EXPECT_EQ(o.console, c.console);
        EXPECT_EQ(o.closed, c.closed);
        EXPECT_EQ(o.end_ms, c.end_ms);
        EXPECT_EQ(o.dispatched, c.dispatched);
    }
}

// The transfer limit is whole seconds of the clock: a GET that starts late
// in its second has less than 10 s, one early in its second almost 11.
TEST(Exchange, TheLimitCountsFromTheSecondTheTransferBegan) {
    // Four NEXTs answer a 3500-byte reply, which goes as chunks of 1024, 1024, 1024 and 428.
    const script slow{{{0, header("GETBIGGER")}, {4000, "NEXT"}, {8000, "NEXT"},
                       {10990, "NEXT"}, {10995, "NEXT"}},
                      {}};
    // Started at 0.000 s: the deadline is second 10, the last wait begins
    // at 10.990 s and is allowed; all four chunks go.
    EXPECT_EQ(run(slow).sent, "LEN0000003500" + std::string(3500, 'c'));
    // Started at 0.995 s (the same second): every arrival is 995 ms later;
    // the fourth wait begins at 11.985 s, past second 10.
    script late = slow;
    // Every arrival moves 995 ms later, and the run starts at 995, so only the start's place in
    // its second changes.
    for (piece& p : late.pieces) p.at_ms += 995;
    const outcome o = run(late, 995);
    // Only the three chunks before the refused fourth wait arrive, 3 × 1024 = 3072 bytes.
    EXPECT_EQ(o.sent, "LEN0000003500" + std::string(3072, 'c'));
    EXPECT_TRUE(o.closed);
}

// A driver may stop at any step: close() ends the connection at once.
TEST(Exchange, CloseAtAnyStepEndsWithoutAWord) {
    static char transfer[256001];
    recording_console out;
    exchange x(transfer, out);
    x.start(0);
    const std::string h = header("PUT4");
    // The whole 23-byte header is fed in one read without asking step() first.
    std::copy(h.begin(), h.end(), x.read_into().data());
    x.received(23, 0);
    ASSERT_EQ(x.step(), exchange_step::header);
    x.proceed(0);
    ASSERT_EQ(x.step(), exchange_step::send);
    EXPECT_EQ(std::string(x.to_send().data(), x.to_send().size()), "NEXT");
    x.sent(true, 0);
    // The four body bytes match the length announced by PUT4, so the machine stops at the put
    // step.
    std::copy_n("body", 4, x.read_into().data());
    x.received(4, 0);
    ASSERT_EQ(x.step(), exchange_step::put);
    // The connection is closed before accept_put, and the console holds only the header echo, with
    // no error line.
    x.close();
    EXPECT_EQ(x.step(), exchange_step::closed);
    EXPECT_EQ(out.text, "PUT4                   \n");
}

}  // namespace
