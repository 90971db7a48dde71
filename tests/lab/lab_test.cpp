// tcp9001-lab: the executable on ports and directories of its own (so these
// tests run in parallel with everything else), and its fault rules and
// journal ring in-process. That the lab without faults answers exactly as
// tcp9001 does is shown by the wire tests run against it (the CTest entry
// lab_wire_tests).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ifc_client.h"
#include "lab_faults.h"
#include "lab_journal.h"
#include "journal_lines.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

using ifc::Result;
namespace fs = std::filesystem;

// The lab on a free port of its own.
const std::vector<std::string> ANY_PORT = {TCP9001_LAB_EXE, "--listen", "127.0.0.1:0"};

// Appends the extra options to a copy of the base command line, so ANY_PORT itself stays unchanged
// for every later test.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// verb, name, payload, reply and outcome of a journal line, for one compare.
std::string summary(const nlohmann::json& line) {
    // Joins five journal fields with " | ", so one string comparison checks a whole exchange. A
    // reply that ends in a space shows as two spaces before the separator.
    return field(line, "verb") + " | " + field(line, "name") + " | " + field(line, "payload") +
           " | " + field(line, "reply") + " | " + field(line, "outcome");
}

class Lab : public ScratchDir {};

}  // namespace

// Both labs bind port 0, so each gets a port of its own. The nested directory "a/nested" is only
// read back afterwards, so the lab itself must create it.
TEST_F(Lab, TwoLabsAtOnceEachWithItsOwnPortDirectoryAndConsole) {
    // One lab with its journal on standard output, one quiet; both serving.
    ServerProcess a, b;
    // "--journal -" sends the journal to standard output, which is why the console text of lab a
    // is looked for on standard error below.
    ASSERT_TRUE(a.start(with(ANY_PORT, {"--dir", "a/nested", "--journal", "-"})));
    ASSERT_TRUE(b.start(with(ANY_PORT, {"--dir", "b", "--quiet"})));
    ASSERT_NE(a.port(), b.port());

    // Each connection writes a different target pair to colour 2. Reading back 101 from a and 102
    // from b shows the two labs keep separate state.
    ifc::Connection ca = a.connect(), cb = b.connect();
    EXPECT_EQ(ifc::put(ca, "IFC_set_to_tw_2", "to:101 tw:201"), Result::ok);
    EXPECT_EQ(ifc::put(cb, "IFC_set_to_tw_2", "to:102 tw:202"), Result::ok);
    std::string reply;
    EXPECT_EQ(ifc::get(ca, "IFC_get_Tot_Twt_2", reply), Result::ok);
    EXPECT_EQ(reply, "to:101 tw:201 ");
    EXPECT_EQ(ifc::get(cb, "IFC_get_Tot_Twt_2", reply), Result::ok);
    EXPECT_EQ(reply, "to:102 tw:202 ");
    EXPECT_EQ(ifc::disconnect(ca), Result::ok);
    EXPECT_EQ(ifc::disconnect(cb), Result::ok);

    // Each directory holds its own settings file: colour 2 of the first
    // record ("Tot", the targets to) lies at byte 32 + 4 * 2.
    const std::string file_a = read_file("a/nested/ifc_set.set");
    const std::string file_b = read_file("b/ifc_set.set");
    ASSERT_EQ(file_a.size(), 800u);
    ASSERT_EQ(file_b.size(), 800u);
    // The four bytes at offset 40 are the to values 101 and 102 written above, as a little-endian
    // int. The 800-byte size checks the whole settings file was written.
    EXPECT_EQ(file_a.substr(40, 4), std::string("\x65\0\0\0", 4));
    EXPECT_EQ(file_b.substr(40, 4), std::string("\x66\0\0\0", 4));

    // Standard output of the first is its journal alone; its console went
    // to standard error after the announcement. The quiet one printed
    // nothing but the announcement.
    const auto lines = wait_for_lines([&] { return a.out(); }, 3);
    // The three lines are the PUT, the GET and the DISCONNECT of connection ca. lines[1] is
    // therefore the GET.
    ASSERT_EQ(lines.size(), 3u) << a.out();
    EXPECT_EQ(summary(lines[1]), "GET | IFC_get_Tot_Twt_2 | null | to:101 tw:201  | ok");
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
    // Keeps the announcement line, its newline, and the next 24 characters. "waiting... " is 11
    // and "connected... " is 13, so the offset is find('\n') + 1 + 24.
    EXPECT_EQ(a.err().substr(0, a.err().find('\n') + 25),
              "tcp9001-lab: listening on 127.0.0.1:" + std::to_string(a.port()) +
                  "\nwaiting... connected... ");
    EXPECT_EQ(b.out(), "");
    EXPECT_EQ(b.err(), "tcp9001-lab: listening on 127.0.0.1:" + std::to_string(b.port()) + "\n");
}

// Each call starts a fresh lab process with the given seed. Equal results from two runs therefore
// show the measurements come from the seed and not from leftover state.
TEST_F(Lab, TheSameSeedGivesTheSameMeasurementsAcrossARestart) {
    const auto measure = [](const std::string& seed) {
        ServerProcess lab;
        EXPECT_TRUE(lab.start(with(ANY_PORT, {"--quiet", "--seed", seed})));
        ifc::Connection c = lab.connect();
        std::string first, second;
        EXPECT_EQ(ifc::get(c, "IFC_get_histo_ave_3", first), Result::ok);
        // Waiting past a whole clock second shows the reply does not change with the clock's
        // second within one run.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another clock second
        EXPECT_EQ(ifc::get(c, "IFC_get_histo_ave_3", second), Result::ok);
        EXPECT_EQ(first, second);
        return first;
    };
    const std::string seed_42 = measure("42");
    // The exact reply pins seed 42 to known numbers. Seed 43 must give different ones.
    EXPECT_EQ(seed_42, "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:343 tw:242 ");
    EXPECT_EQ(measure("42"), seed_42);
    EXPECT_NE(measure("43"), seed_42);
}

// Each exchange below is chosen to produce one distinct journal line. The twelve expected lines
// are listed in order further down.
TEST_F(Lab, JournalHasOneLineForEachKindOfExchange) {
    ServerProcess lab;
    ASSERT_TRUE(lab.start(with(ANY_PORT, {"--quiet", "--journal", "j.jsonl"})));
    std::string reply;

    ifc::Connection c = lab.connect();
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), Result::ok);
    ASSERT_EQ(ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250"), Result::ok);
    // The explicit length 9 keeps the embedded NUL and the bytes after it. A plain char pointer
    // would stop the string at the NUL.
    ASSERT_EQ(ifc::put(c, "NO_such_put", std::string("a\"b\\c\x01\0d\n", 9)), Result::ok);
    // The body is the name, a NUL and the payload. "IFC_set_stat" plus its NUL is 13 bytes, so the
    // body is 256001 bytes, one above the limit. The lab rejects it and journals err with no name.
    ASSERT_EQ(ifc::put(c, "IFC_set_stat", std::string(256001 - 13, 'x')), Result::rejected);
    // A PUT of length zero has no body and therefore no name. The 3 bytes read are the lab's
    // answer, journalled as ok with every field null.
    ASSERT_EQ(ifc::send_raw(c, ifc::header("PUT", "0")), Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 3, reply), Result::ok);
    // Five body bytes with no NUL separator: the lab answers NEXT (4 bytes), then FIN (3 bytes)
    // once the body arrives. Without a name the text is journalled as the payload, with outcome
    // unknown.
    ASSERT_EQ(ifc::send_raw(c, ifc::header("PUT", "5") + "nonul"), Result::ok);
    ASSERT_EQ(ifc::recv_exact(c, 7, reply), Result::ok);  // NEXT, FIN
    ASSERT_EQ(ifc::ping(c), Result::ok);
    ASSERT_EQ(ifc::get(c, "NO_such_get", reply), Result::unknown_command);

    c = lab.connect();
    // An unrecognised verb makes the lab close the connection. The journal's verb holds the full
    // padded header field, HELLO followed by 18 NULs.
    ASSERT_EQ(ifc::send_raw(c, ifc::header("HELLO")), Result::ok);
    ASSERT_EQ(ifc::recv_until_closed(c, reply), Result::ok);
    c = lab.connect();
    // Six bytes, less than a full header, and then the client closes. This is journalled as
    // closed.
    ASSERT_EQ(ifc::send_raw(c, "GETIFC"), Result::ok);
    c.close();
    c = lab.connect();
    ASSERT_EQ(ifc::disconnect(c), Result::ok);
    // A client that asks for a reply and then never sends "NEXT".
    c = lab.connect(8000);
    ASSERT_EQ(ifc::send_raw(c, ifc::header("GET", "IFC_get_stat", ' ')), Result::ok);
    ASSERT_EQ(ifc::recv_until_closed(c, reply), Result::ok);
    // 25 is the length of "color:1 mode:0 totw_sw:0 ": 8 + 7 + 10 bytes.
    EXPECT_EQ(reply, "LEN0000000025");

    // Waits for the twelve expected lines to appear in the journal file before comparing.
    const auto lines = journal("j.jsonl", 12);
    std::vector<std::string> got;
    for (const auto& line : lines) got.push_back(field(line, "connection") + " " + summary(line));
    const std::string nul(1, '\0');
    const std::vector<std::string> expected = {
        "1 GET | IFC_get_stat | null | color:1 mode:0 totw_sw:0  | ok",
        "1 PUT | IFC_set_to_tw_1 | to:100 tw:250 | null | ok",
        "1 PUT | NO_such_put | a\"b\\c\x01" + nul + "d\n | null | unknown",
        "1 PUT | null | null | null | err",
        "1 PUT | null | null | null | ok",
        "1 PUT | null | nonul | null | unknown",
        "1 PING | null | null | null | ok",
        "1 GET | NO_such_get | null | null | unknown",
        "2 HELLO" + std::string(18, '\0') + " | null | null | null | bad-header",
        "3 GETIFC | null | null | null | closed",
        "4 DISCONNECT | null | null | null | ok",
        "5 GET | IFC_get_stat | null | color:1 mode:0 totw_sw:0  | timeout",
    };
    EXPECT_EQ(got, expected);
    // The size is checked after the comparison, so that a mismatch first prints both whole lists.
    ASSERT_EQ(lines.size(), expected.size());

    // The raw text of the escapes, the time stamp and the durations.
    const std::string text = read_file("j.jsonl");
    EXPECT_NE(text.find(R"("payload":"a\"b\\c\u0001\u0000d\u000a")"), std::string::npos) << text;
    for (const auto& line : lines) {
        const std::string at = field(line, "at");
        EXPECT_EQ(at.size(), 24u) << at;  // 2026-01-31T12:00:00.000Z
        // Position 10 holds the date-time separator T, position 19 the dot before the
        // milliseconds, and position 23 the closing Z.
        EXPECT_EQ(at.substr(10, 1) + at.substr(19, 1) + at.substr(23), "T.Z") << at;
        ASSERT_TRUE(line.contains("ms"));
        EXPECT_TRUE(line["ms"].is_number());
    }
    // The last line is the timed-out GET, so its duration covers the lab's whole wait. The first
    // is a plain GET, well under a second.
    EXPECT_GE(lines.back()["ms"].get<double>(), 5000);
    EXPECT_LT(lines.front()["ms"].get<double>(), 1000);

    // SIGTERM ends it with status 0.
    EXPECT_EQ(lab.stop(), 0);
}

// Each case starts a lab of its own with one fault rule. It runs the faulted exchange as the
// client library does, then checks the lab state and the journal on a fresh connection.
TEST_F(Lab, EachFaultActionAsARealClientMeetsIt) {
    struct Case {
        std::string rule;
        bool is_get;             // else a PUT of to:100 tw:250 to colour 1
        Result result;           // what the client's call returns
        std::string targets;     // colour 1's targets afterwards (a PUT)
        bool slow;               // answered at least 300 ms late
    };
    // Colour 1's built-in targets, and the targets after the PUT used in each case.
    const std::string unchanged = "to:90 tw:240 ", changed = "to:100 tw:250 ";
    const Case cases[] = {
        {"IFC_get_Tot_Twt_1:delay=300", true, Result::ok, unchanged, true},
        {"IFC_get_*:close", true, Result::closed_by_server, unchanged, false},
        {"IFC_get_Tot_Twt_1:unknown", true, Result::unknown_command, unchanged, false},
        {"*:cut", true, Result::closed_by_server, unchanged, false},
        {"IFC_get_Tot_Twt_1:garble", true, Result::malformed_reply, unchanged, false},
        {"IFC_set_to_tw_1:delay=300", false, Result::ok, changed, true},
        {"IFC_set_*:close", false, Result::closed_by_server, unchanged, false},
        {"*:unknown", false, Result::ok, unchanged, false},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule);
        const std::string dir = "case" + std::to_string(++n);
        const fs::path journal_path = dir + ".jsonl";
        ServerProcess lab;
        // The rule strikes once only: the check afterwards is served.
        ASSERT_TRUE(lab.start(with(ANY_PORT, {"--quiet", "--dir", dir, "--journal",
                                              journal_path.string(), "--fault", k.rule + ":once"})));
        ifc::Connection c = lab.connect();
        std::string reply;
        const auto start = std::chrono::steady_clock::now();
        const Result result = k.is_get ? ifc::get(c, "IFC_get_Tot_Twt_1", reply)
                                       : ifc::put(c, "IFC_set_to_tw_1", "to:100 tw:250");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, k.result) << ifc::result_text(result);
        // Only the delay rules may take 300 ms or more. The other faults must answer sooner, so a
        // rule that sleeps where it should not is also caught.
        EXPECT_EQ(took >= std::chrono::milliseconds(300), k.slow);
        if (k.rule == "*:cut") {
            // "cut" sends only part of the 13-byte reply "to:90 tw:240 ": 13 / 2 = 6 bytes, which
            // is "to:90 ".
            EXPECT_EQ(reply, "to:90 ");  // half of the 13 bytes
        }
        c.close();

        ifc::Connection check = lab.connect();
        EXPECT_EQ(ifc::get(check, "IFC_get_Tot_Twt_1", reply), Result::ok);
        EXPECT_EQ(reply, k.targets);
        // Waits for two lines, the faulted exchange and the check. Only the first line carries the
        // fault outcome.
        const auto lines = journal(journal_path, 2);
        ASSERT_GE(lines.size(), 1u);
        // The action is whatever follows the first colon, with any "=value" dropped. So
        // "IFC_get_Tot_Twt_1:delay=300" expects "fault:delay".
        const std::string action = k.rule.substr(k.rule.find(':') + 1);
        EXPECT_EQ(field(lines[0], "outcome"),
                  "fault:" + action.substr(0, action.find('=')));
    }
}

TEST_F(Lab, BadCommandLinesEndWithStatusOneAndAReason) {
    ServerProcess holder;
    // The holder keeps a port bound, so the "busy" case meets a real bind failure.
    ASSERT_TRUE(holder.start(with(ANY_PORT, {"--quiet"})));
    const std::string busy = "127.0.0.1:" + std::to_string(holder.port());
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--listen", "localhost:9001"}, "--listen wants an IPv4 address and a port"},
        {{"--listen", "127.0.0.1:65536"}, "--listen wants an IPv4 address and a port"},
        {{"--listen", "127.0.0.1"}, "--listen wants an IPv4 address and a port"},
        {{"--listen", busy}, "server: bind: Address already in use\n"
                             "tcp9001-lab: cannot listen on " + busy + ": Address already in use "
                             "(another server holds that port: stop it, or choose another with "
                             "--listen)\n"},
        {{"--listen", "192.0.2.1:0"}, "tcp9001-lab: cannot listen on 192.0.2.1:0"},
        {{"--fault", "IFC_get_stat:explode"}, "fault rule \"IFC_get_stat:explode\": ACTION"},
        {{"--seed", "-1"}, "--seed wants a whole number"},
        {{"--journal"}, "--journal wants a value"},
        {{"--port", "1"}, "unknown option \"--port\""},
        {{"--proxy", "127.0.0.1:0"}, "--proxy wants an IPv4 address and a port from 1"},
        {{"--record", "r.jsonl"}, "--proxy-writes and --record go with --proxy"},
        {{"--replay", "r.jsonl", "--proxy", "127.0.0.1:1"}, "--replay and --proxy exclude each other"},
        {{"--replay", "missing.jsonl"}, "cannot read the recording missing.jsonl"},
    };
    for (const auto& [args, message] : cases) {
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        // at_once makes start return without waiting for the listening announcement, because these
        // command lines end before serving. Only the exit status and the standard error text are
        // then checked.
        ASSERT_TRUE(lab.start(with({TCP9001_LAB_EXE}, args), at_once));
        EXPECT_EQ(lab.exit_status(), 1) << args[0];
        EXPECT_NE(lab.err().find(message), std::string::npos) << lab.err();
    }
}

// As ifcctl answers them: on standard output, status 0, nothing served.
TEST_F(Lab, VersionAndHelpAnswerAndEnd) {
    // Both are regular expressions. In ECMAScript syntax, [^]* stands for any text, newlines
    // included.
    const std::pair<std::string, std::string> cases[] = {
        {"--version", "tcp9001-lab 1\\.0\\.0( \\(commit [0-9a-f]{12}(-modified)?\\))?\n"
                      "MIT License: see LICENSE \\(installed in share/doc/tcp9001/\\)\n"},
        {"--help", "usage: tcp9001-lab \\[--listen ADDR:PORT\\][^]*\n  --version    [^]*"},
    };
    for (const auto& [option, expected] : cases) {
        ServerProcess lab;
        ServerProcessOptions at_once;
        at_once.ready = ServerReady::at_once;
        ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, option, "--listen", "127.0.0.1:0"}, at_once));
        EXPECT_EQ(lab.exit_status(), 0) << option;
        EXPECT_TRUE(std::regex_match(lab.out(), std::regex(expected))) << lab.out();
        EXPECT_EQ(lab.err(), "") << option;
    }
}

// ---- Fault rules and the journal ring, in-process -----------------------------

class Rules : public ::testing::Test {
protected:
    // The fault rules live in shared process state. Removing every listed rule leaves the next
    // test with an empty list. The ids are collected first and removed afterwards, so nothing is
    // removed while the list is still being walked.
    void TearDown() override {
        std::vector<int> ids;
        lab::fault_list([](const lab::fault_rule& r, void* c) {
            static_cast<std::vector<int>*>(c)->push_back(r.id);
        }, &ids);
        for (const int id : ids) lab::fault_remove(id);
    }
    int add(const std::string& rule) {
        char error[256];
        // Returns the new rule's id, or -1 with the reason in error.
        return lab::fault_add(rule, error, sizeof error);
    }
    // For each of `count` commands named `name`: the action that struck.
    static std::string strikes(std::string_view name, bool is_get, int count) {
        std::string seen;
        for (int i = 0; i < count; ++i)
            seen += lab::fault_action_name(lab::fault_for(name, is_get).action)[0];
        return seen;
    }
};

TEST_F(Rules, RulesThatDoNotParseSayWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"IFC_get_stat", "wants MATCH:ACTION[:WHEN]"},
        {":close", "MATCH is empty"},
        {"IFC get:close", "MATCH holds a blank"},
        {"IFC_get_stat:explode", "ACTION must be"},
        {"IFC_get_stat:delay=", "ACTION must be"},
        {"IFC_get_stat:delay=-5", "ACTION must be"},
        {"IFC_get_stat:delay=600001", "ACTION must be"},
        {"IFC_get_stat:close:", "WHEN is empty"},
        {"IFC_get_stat:close:every=0", "WHEN must be"},
        {"IFC_get_stat:close:p=1.5", "WHEN must be"},
        {"IFC_get_stat:close:twice", "WHEN must be"},
        {"IFC_get_stat:close:once:more", "WHEN must be"},
    };
    for (const auto& [rule, why] : cases) {
        char error[256] = {};
        EXPECT_EQ(lab::fault_add(rule, error, sizeof error), -1) << rule;
        EXPECT_NE(std::string(error).find(why), std::string::npos) << rule << ": " << error;
    }
    // Three forms that must parse: a zero delay, a chance rule and an every rule. Each returns a
    // positive id.
    for (const char* rule : {"IFC_get_*:delay=0", "*:garble:p=0.25", "IFC_hst_set:unknown:every=3"})
        EXPECT_GT(add(rule), 0) << rule;
}

TEST_F(Rules, FirstMatchingRuleDecidesAndItsWhenCounts) {
    add("IFC_get_stat:close:every=2");
    add("IFC_get_*:delay=5:once");
    add("*:garble");
    add("*:unknown:p=0");
    // c close, d delay, g garble, n none
    EXPECT_EQ(strikes("IFC_get_stat", true, 4), "ncnc");
    // After its single strike, the delay rule still matches this name and decides "none". The
    // garble rule behind it never acts.
    EXPECT_EQ(strikes("IFC_get_To_Tw_1", true, 3), "dnn");
    // Only the catch-all garble rule matches OTHER, and it has no WHEN, so it strikes every time.
    EXPECT_EQ(strikes("OTHER", true, 2), "gg");
    // cut and garble never act on a PUT: the next rule decides.
    EXPECT_EQ(strikes("IFC_set_stat", false, 2), "nn");
    // close acts on a PUT; the count goes on from the GETs (5th, 6th).
    EXPECT_EQ(strikes("IFC_get_stat", false, 2), "nc");

    const std::pair<const char*, const char*> no_match[] = {
        {"IFC_get_stat", "IFC_get_sta"}, {"IFC_get_stat", "IFC_get_stat2"}, {"a*b*c", "abcb"}};
    for (const auto& [pattern, name] : no_match) EXPECT_FALSE(lab::name_matches(pattern, name));
    EXPECT_TRUE(lab::name_matches("a*b*c", "aXbYbZc"));
    // A pattern of stars alone matches even an empty name.
    EXPECT_TRUE(lab::name_matches("**", ""));
}

TEST_F(Rules, ChanceRulesRepeatTheirStrikesForTheSameSeed) {
    add("*:close:p=0.5");
    lab::fault_seed(42);
    // Forty draws at p=0.5 are checked below to contain both strikes and misses. Reseeding with 42
    // must repeat the same sequence exactly.
    const std::string first = strikes("IFC_get_stat", true, 40);
    lab::fault_seed(42);
    EXPECT_EQ(strikes("IFC_get_stat", true, 40), first);
    lab::fault_seed(43);
    EXPECT_NE(strikes("IFC_get_stat", true, 40), first);
    EXPECT_NE(first.find('c'), std::string::npos);
    EXPECT_NE(first.find('n'), std::string::npos);
}

TEST_F(Rules, RulesAddedAndRemovedWhileServing) {
    const int first = add("*:close");
    EXPECT_EQ(strikes("IFC_get_stat", true, 1), "c");
    const int second = add("*:delay=1");
    // Removal takes effect for the very next command. A second removal of the same id reports
    // false.
    EXPECT_TRUE(lab::fault_remove(first));
    EXPECT_FALSE(lab::fault_remove(first));
    EXPECT_EQ(strikes("IFC_get_stat", true, 1), "d");
    EXPECT_TRUE(lab::fault_remove(second));
    EXPECT_EQ(strikes("IFC_get_stat", true, 1), "n");
}

TEST(JournalRing, KeepsTheLatestRecordsWithTheirTextsCut) {
    const std::string long_payload(1000, 'p');
    lab::exchange_record record;
    record.verb = "PUT";
    record.payload = long_payload;
    uint64_t last = 0;
    // Adding 100 records beyond the ring's capacity forces it to wrap. last is the id of the final
    // record added.
    for (int i = 0; i < lab::RING_RECORDS + 100; ++i) last = lab::journal_add(record);

    // Each record is visited as a copy, valid for its visit only.
    const auto keep_copy = [](const lab::kept_record& r, void* c) {
        static_cast<std::vector<lab::kept_record>*>(c)->push_back(r);
    };
    std::vector<lab::kept_record> seen;
    lab::journal_since(0, keep_copy, &seen);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(lab::RING_RECORDS));
    // Only the newest RING_RECORDS remain, with consecutive ids ending at last.
    EXPECT_EQ(seen.front().id, last - lab::RING_RECORDS + 1);
    EXPECT_EQ(seen.back().id, last);
    EXPECT_EQ(lab::journal_last_id(), last);
    for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i].id, seen[i - 1].id + 1);
    // The ring keeps the payload's original length (1000) but only its first RING_TEXT bytes.
    EXPECT_EQ(seen.back().payload.full_length, 1000u);
    EXPECT_EQ(seen.back().payload.view(), long_payload.substr(0, lab::RING_TEXT));

    // The record read back from the ring formats as a journal line with its id.
    char buffer[2048];
    // The flush callback does nothing. The 2048-byte buffer must hold the whole line, which is
    // read back through sink.used.
    lab::line_sink sink{buffer, sizeof buffer, 0, [](lab::line_sink&) {}, nullptr};
    lab::exchange_record back = seen.back().view();
    // A one-byte payload keeps the expected line short. The unset time, connection and duration
    // format as the epoch and zeros.
    back.payload = "p";
    lab::format_record(back, last, sink);
    EXPECT_EQ(std::string(buffer, sink.used),
              "{\"id\":" + std::to_string(last) +
                  ",\"at\":\"1970-01-01T00:00:00.000Z\",\"connection\":0,\"verb\":\"PUT\","
                  "\"name\":null,\"payload\":\"p\",\"reply\":null,\"outcome\":\"ok\",\"ms\":0}\n");

    std::vector<lab::kept_record> after;
    // journal_since returns only the ids after the one given. From last - 2 that leaves last - 1
    // and last.
    lab::journal_since(last - 2, keep_copy, &after);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.back().id, last);
}
