// ifcctl offline: the command list, help and usage errors, reply JSON, and
// the histogram and watch views.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <chrono>

#include <nlohmann/json.hpp>

#include "default_replies.h"
#include "ether_parse.h"
#include "ifcctl_run.h"
#include "scripted_server.h"

namespace {

// ---- list ------------------------------------------------------------------------

// The list can never drift from the server: every command in the server's
// tables has a description, and every description belongs to a command.
TEST(IfcctlList, EveryServerCommandIsDescribedAndNoDescriptionIsStale) {
    // The GET names come first and the PUT names are appended. Each list is checked against the
    // server's count first, so a table that grows or shrinks fails here before the description
    // checks run.
    std::vector<std::string> names = ifcctl::server_get_names();
    const auto puts = ifcctl::server_put_names();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(GET_COMMAND_COUNT));
    ASSERT_EQ(puts.size(), static_cast<std::size_t>(PUT_COMMAND_COUNT));
    names.insert(names.end(), puts.begin(), puts.end());
    for (const auto& name : names) {
        EXPECT_NE(ifcctl::find_command_doc(name), nullptr) << name << " has no description";
    }
    // Several names may share one description, so each description is compared by pointer identity
    // with the description found for every name; one that no name returns is reported as stale.
    for (const auto* doc : ifcctl::all_command_docs()) {
        bool used = false;
        for (const auto& name : names) used = used || ifcctl::find_command_doc(name) == doc;
        EXPECT_TRUE(used) << doc->key << " describes no server command";
    }
}

// The counts tie together: 29 GET commands fill indexes 0 to 28 of the JSON list, and the PUT
// commands follow at 29 to 46, 47 entries in all. GET entries carry a reply and PUT entries carry
// a payload.
TEST(IfcctlList, TextAndJsonListEveryCommandInTableOrder) {
    const tool_result text = run_tool({"list"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("GET commands (29):"), std::string::npos);
    EXPECT_NE(text.out.find("\n  IFC_get_hist_cntdatL\n"), std::string::npos);
    EXPECT_NE(text.out.find("    e.g.     ifcctl put IFC_set_on_off_3 'main_on:120 "
                            "main_off:200'\n"),
              std::string::npos);
    // The colour digit replaces '#' in the family's words.
    EXPECT_NE(text.out.find("the targets to and tw of colour 4"), std::string::npos);

    const tool_result json = run_tool({"list", "--json"});
    EXPECT_EQ(json.code, 0);
    const auto list = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(list.is_array()) << json.out;
    ASSERT_EQ(list.size(), 47u);
    EXPECT_EQ(list[0]["name"], "IFC_get_select_item");
    EXPECT_EQ(list[0]["verb"], "GET");
    EXPECT_EQ(list[28]["name"], "IFC_get_on_off_6");
    EXPECT_EQ(list[29]["name"], "MLETOFF_set_btnstat");
    EXPECT_EQ(list[29]["verb"], "PUT");
    EXPECT_EQ(list[46]["name"], "IFC_hst_set");
    for (const auto& item : list) {
        EXPECT_TRUE(item.contains("example")) << item;
        EXPECT_TRUE(item.contains(item["verb"] == "GET" ? "reply" : "payload")) << item;
    }
}

// Each per-colour command shows the example of its own colour: the replies
// of a fresh server, colour by colour.
TEST(IfcctlList, PerColourExamplesAreTheColoursOwn) {
    const auto list = nlohmann::json::parse(run_tool({"list", "--json"}).out, nullptr, false);
    ASSERT_TRUE(list.is_array());
    std::map<std::string, std::string> example;
    for (const auto& item : list) example[item["name"]] = item["example"];
    // The drawn tbw word has no fixed value, so colours 3 to 6 share one example with an R
    // placeholder and a note of its range.
    const std::string ave_3_to_6 =
        "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:R tw:242   (R: random 0-359)";
    const std::pair<const char*, std::string> cases[] = {
        {"IFC_get_To_Tw_1", "to:92 tw:242 "},
        {"IFC_get_To_Tw_2", "to:92 tw:252 "},
        {"IFC_get_To_Tw_5", "to:92 tw:242 "},
        {"IFC_get_histo_ave_1",
         "to:92 tb1:128 tb2:164 tb3:190 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:224 tw:242 "},
        {"IFC_get_histo_ave_2",
         "to:92 tb1:130 tb2:166 tb3:194 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:228 tw:252 "},
        {"IFC_get_histo_ave_3", ave_3_to_6},
        {"IFC_get_histo_ave_6", ave_3_to_6},
        {"IFC_get_Tot_Twt_4", "to:90 tw:240 "},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(example[name], expected) << name;
    // The text list shows the same.
    EXPECT_NE(run_tool({"list"}).out.find("    e.g.     ifcctl get IFC_get_To_Tw_2\n"
                                          "             -> to:92 tw:252 \n"),
              std::string::npos);
}

// ---- help and usage ----------------------------------------------------------------

TEST(IfcctlUsage, HelpForTheToolAndEachCommand) {
    const tool_result tool = run_tool({"--help"});
    EXPECT_EQ(tool.code, 0);
    // rfind(prefix, 0) == 0 is a prefix test: it only looks for a match starting at position 0.
    EXPECT_EQ(tool.out.rfind("usage: ifcctl ", 0), 0u);
    EXPECT_NE(tool.out.find("  7  file: "), std::string::npos) << "exit codes are listed";
    for (const char* command : {"get", "put", "ping", "list", "histo", "watch", "file", "help"}) {
        SCOPED_TRACE(command);
        const std::string prefix = std::string("usage: ifcctl ") + command;
        const tool_result flag = run_tool({command, "--help"});
        EXPECT_EQ(flag.code, 0);
        EXPECT_EQ(flag.out.rfind(prefix, 0), 0u) << flag.out;
        // "help <command>" must print exactly what "<command> --help" prints.
        const tool_result word = run_tool({"help", command});
        EXPECT_EQ(word.out, flag.out);
    }
}

// The executable itself, as an installed copy is asked: the project version,
// the 12-digit commit when it was built from a checkout, and the licence.
TEST(IfcctlUsage, VersionNamesTheReleaseTheCommitAndTheLicence) {
    const tool_result r = run_exe({"--version"}, "");
    EXPECT_EQ(r.code, 0) << r.err;
    // Both the commit part and its -modified suffix are optional, so the pattern holds whether or
    // not the build came from a checkout. --version followed by another word is a usage error.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(
                    "ifcctl 1\\.0\\.0( \\(commit [0-9a-f]{12}(-modified)?\\))?\n"
                    "MIT License: see LICENSE \\(installed in share/doc/tcp9001/\\)\n")))
        << r.out;
    EXPECT_EQ(run_tool({"--version", "list"}).code, 1);
}

TEST(IfcctlUsage, BadCommandLinesExitWithOneAndSendNothing) {
    // Each line is a usage error: a missing or extra word, an unknown option, or one the command
    // does not take. Other errors are a bad value such as port 0, 70000 or x, or timeout 0. The
    // rest are a name too long, a name that is not a PUT command, or a body above the limit.
    const std::vector<std::vector<std::string>> lines{
        {},
        {"frobnicate"},
        {"get"},
        {"get", "A", "B"},
        {"get", "IFC_get_stat", "--count", "2"},
        {"get", "IFC_get_stat_with_a_long_name"},   // 29 characters
        {"--port", "0", "ping"},
        {"--port", "70000", "ping"},
        {"--port", "x", "ping"},
        {"--timeout", "0", "ping"},
        {"--timeout", "soon", "ping"},
        {"--bogus", "ping"},
        {"histo", "up"},
        {"histo", "left", "--size", "0"},
        {"watch", "IFC_get_stat", "--count", "0"},
        {"file", "x", "--table", "other"},
        {"put", "IFC_set_sta", "color:1 mode:0 totw_sw:0"},   // not a PUT command
        {"put", "IFC_set_stat", std::string(256000, 'x')},    // body above the limit
        {"list", "--port", "9001"},
        {"help", "nothing"},
        {"ping", "--color", "sometimes"},
        {"ping", "--wait", "0"},
        {"ping", "--wait", "soon"},
        {"get", "IFC_get_stat", "--wait", "1"},
    };
    // Every line names a listener first (a later --port of the line wins);
    // the tool must refuse before it connects anywhere.
    ScriptedServer listener;
    for (const auto& line : lines) {
        std::string shown;
        // Each word is cut to 40 characters in the trace, so the 256000-byte body does not flood
        // the failure message.
        for (const auto& word : line) shown += word.substr(0, 40) + " ";
        SCOPED_TRACE(shown);
        // The listener's port comes first, so an accepted line without its own --port would reach
        // the listener; connections() staying 0 shows each refusal came before any connect.
        std::vector<std::string> args{"--port", listener.port_text()};
        args.insert(args.end(), line.begin(), line.end());
        const tool_result r = run_tool(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("ifcctl: ", 0), 0u) << r.err;
        EXPECT_EQ(listener.connections(), 0) << "the tool connected";
    }
}

// ---- ping --wait -------------------------------------------------------------------

// A server that comes up late is waited for: the port refuses connections
// (bound, not listening) until the server starts, 0.5 s in.
TEST(IfcctlPingWait, WaitsForAServerThatComesUpLate) {
    LoopbackListener late;
    // Connections to the bound socket are refused until the thread calls listen 500 ms later.
    ASSERT_TRUE(late.open(false));
    std::thread server([&late] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_EQ(listen(late.fd(), 5), 0);
        const int client = accept(late.fd(), nullptr, nullptr);
        ASSERT_GE(client, 0);
        // PING, then DISCONNECT, each a 23-byte header; then the close.
        EXPECT_EQ(ScriptedServer::receive(client, 46).substr(0, 4), "PING");
        close(client);
    });
    const auto start = std::chrono::steady_clock::now();
    const tool_result r = run_tool({"--port", late.port_text(), "ping", "--wait", "10"});
    server.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("127.0.0.1:" + late.port_text() + " is serving: PING and DISCONNECT answered", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
    // An elapsed time of at least 500 ms shows the tool kept retrying until the late listen,
    // rather than succeeding earlier.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// No server within the time: the last try's reason and exit code, once.
TEST(IfcctlPingWait, GivesUpAfterTheTimeWithTheLastReason) {
    LoopbackListener refusing;
    ASSERT_TRUE(refusing.open(false));
    const auto start = std::chrono::steady_clock::now();
    // The port is never listened on, so every try is refused. The expected result is exit code 2,
    // the refusal reason printed once, then the give-up line naming the --wait time.
    const tool_result r = run_tool({"--port", refusing.port_text(), "ping", "--wait", "0.6"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ifcctl: cannot connect to 127.0.0.1:" + refusing.port_text() +
                         ": Connection refused\n"
                         "ifcctl: no answer from 127.0.0.1:" + refusing.port_text() + " within --wait 0.6 s\n");
    // At least 500 ms shows the tool went on retrying for about its --wait time before giving up.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(5));  // a generous bound: it gives up
}

// ---- reply JSON ----------------------------------------------------------------------

TEST(IfcctlReply, JsonOfKeyedAndPlainReplies) {
    // A reply whose words are all key:value pairs becomes an object with numeric values converted,
    // so "007" gives 7. Any other reply becomes an array of its words, with numbers converted. A
    // word starting with ':' has an empty key, which counts as no key. Non-numeric values such as
    // "-" and "" stay strings, and bytes that are not UTF-8 are escaped so the output still
    // parses.
    const struct {
        const char* reply;
        const char* json;
    } cases[] = {
        {"color:1 mode:0 totw_sw:0 ", R"({"color":1,"mode":0,"totw_sw":0})"},
        {"to:-5 tw:007 ", R"({"to":-5,"tw":7})"},
        {"1 tw 2 tw", R"([1,"tw",2,"tw"])"},
        {"234 500 4.65 190 500 0 10", R"([234,500,4.65,190,500,0,10])"},
        {"RIGHT 7 tw_tbw", R"(["RIGHT",7,"tw_tbw"])"},
        {"", "[]"},
        {"a:1 b", R"(["a:1","b"])"},                    // mixed: an array of words
        {"k:x\"y\\ :2", R"(["k:x\"y\\",":2"])"},          // escapes; empty key is no key
        {"t:1.5 u:- v:", R"({"t":1.5,"u":"-","v":""})"},
        {"k:\xe9\x01", R"({"k":"\u00e9\u0001"})"},          // any byte: still valid JSON
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string json = ifcctl::reply_json(c.reply);
        EXPECT_EQ(json, c.json);
        EXPECT_TRUE(nlohmann::json::accept(json));
    }
}

// ---- histogram view -------------------------------------------------------------------

constexpr long BELL[19] = {10, 30, 50, 120, 160, 210, 250, 280, 290, 300,
                           290, 280, 250, 210, 160, 120, 50, 30, 10};

TEST(IfcctlHisto, DefaultHistogramParses) {
    ifcctl::histogram h{};
    // The last argument picks the pair, so 1 takes "2 tb3", the right colour and item. In the
    // data, the third summary word is "4.65" and bins 14 to 32 carry the bell.
    ASSERT_TRUE(ifcctl::parse_histogram("1 tw 2 tb3", HISTO_LEFT, 1, h));
    EXPECT_EQ(h.colour, 2);
    EXPECT_EQ(h.item, "tb3");
    EXPECT_EQ(h.summary[2], "4.65");
    for (int i = 0; i < ifcctl::HISTOGRAM_BINS; ++i) {
        EXPECT_EQ(h.bins[i], (i >= 14 && i <= 32) ? BELL[i - 14] : 0) << "bin " << i;
    }
    // Refused: a selection missing its last item, data with too few words, and a colour that is
    // not a number.
    EXPECT_FALSE(ifcctl::parse_histogram("1 tw 2", HISTO_LEFT, 0, h));
    EXPECT_FALSE(ifcctl::parse_histogram("1 tw 2 tw", "234 500 4.65 190 500 0", 0, h));
    EXPECT_FALSE(ifcctl::parse_histogram("x tw 2 tw", HISTO_LEFT, 0, h));
}

TEST(IfcctlHisto, HorizontalBarsFollowTheBell) {
    ifcctl::histogram h{};
    // Side 0 takes "1 tw". The total of 3100 in the expected footer is the sum of the bell: 2 ×
    // 1400 + 300.
    ASSERT_TRUE(ifcctl::parse_histogram("1 tw 2 tw", HISTO_LEFT, 0, h));
    ifcctl::chart_options options;
    options.ascii = true;
    options.size = 30;   // 300 -> 30 cells, so every bar is a tenth of its bin
    EXPECT_EQ(ifcctl::histogram_chart(h, "left", options),
        "left histogram: colour 1, item tw\n"
        "summary: word2:234 word1:500 value:4.65 word4:190 word3:500\n"
        "  0      0 |\n"
        "  1      0 |\n"
        "  2      0 |\n"
        "  3      0 |\n"
        "  4      0 |\n"
        "  5      0 |\n"
        "  6      0 |\n"
        "  7      0 |\n"
        "  8      0 |\n"
        "  9      0 |\n"
        " 10      0 |\n"
        " 11      0 |\n"
        " 12      0 |\n"
        " 13      0 |\n"
        " 14     10 |#\n"
        " 15     30 |###\n"
        " 16     50 |#####\n"
        " 17    120 |############\n"
        " 18    160 |################\n"
        " 19    210 |#####################\n"
        " 20    250 |#########################\n"
        " 21    280 |############################\n"
        " 22    290 |#############################\n"
        " 23    300 |##############################\n"
        " 24    290 |#############################\n"
        " 25    280 |############################\n"
        " 26    250 |#########################\n"
        " 27    210 |#####################\n"
        " 28    160 |################\n"
        " 29    120 |############\n"
        " 30     50 |#####\n"
        " 31     30 |###\n"
        " 32     10 |#\n"
        " 33      0 |\n"
        " 34      0 |\n"
        " 35      0 |\n"
        " 36      0 |\n"
        " 37      0 |\n"
        " 38      0 |\n"
        " 39      0 |\n"
        " 40      0 |\n"
        " 41      0 |\n"
        " 42      0 |\n"
        " 43      0 |\n"
        " 44      0 |\n"
        " 45      0 |\n"
        "total 3100 in 46 bins; peak 300 at bin 23\n");
}

TEST(IfcctlHisto, VerticalColumnsFollowTheBellInColour) {
    ifcctl::histogram h{};
    // Side 1 takes "3 tbw", so the heading names colour 3, wrapped in an ANSI colour sequence
    // because options.colour is set.
    ASSERT_TRUE(ifcctl::parse_histogram("1 tw 3 tbw", HISTO_LEFT, 1, h));
    ifcctl::chart_options options;
    options.vertical = true;
    options.size = 10;
    options.colour = true;
    const std::string chart = ifcctl::histogram_chart(h, "right", options);
    EXPECT_EQ(chart.rfind("right histogram: \x1b[33mcolour 3\x1b[0m, item tbw\n", 0), 0u);
    // Strip the colour, then read the columns back: the height of each
    // column is its bin scaled to 10 rows (rounded, at least 1 when above 0).
    std::string plain;
    // An escape sequence runs from ESC to the next 'm'. i jumps to that 'm' and the loop's ++i
    // skips it, so plain keeps only the visible text.
    for (std::size_t i = 0; i < chart.size(); ++i) {
        if (chart[i] == '\x1b') {
            i = chart.find('m', i);
            continue;
        }
        plain += chart[i];
    }
    EXPECT_NE(plain.find("\nsummary: word2:234 word1:500 value:4.65 word4:190 word3:500\n"),
              std::string::npos);
    std::vector<std::string> rows;
    // The 10 chart rows, one per unit of options.size, start on the line after the summary line.
    for (std::size_t pos = plain.find('\n', plain.find("summary")) + 1; rows.size() < 10;) {
        const std::size_t end = plain.find('\n', pos);
        rows.push_back(plain.substr(pos, end - pos));
        pos = end + 1;
    }
    // The top row is labelled with the peak, 300, as its scale.
    EXPECT_EQ(rows[0].substr(0, 8), "   300 |");
    // After 8 characters of scale, each row holds a block or a space per bin.
    const std::string block = "\u2588";
    long height[46] = {};
    for (const auto& row : rows) {
        int bin = 0;
        // A filled cell is the 3-byte UTF-8 block and an empty cell is one space, so pos advances
        // by the width of what it found. Counting the filled rows of each bin gives that column's
        // height.
        for (std::size_t pos = 8; pos < row.size() && bin < 46; ++bin) {
            const bool filled = row.compare(pos, block.size(), block) == 0;
            height[bin] += filled ? 1 : 0;
            pos += filled ? block.size() : 1;
        }
    }
    // Bins 14 to 32 of the bell, 10 rows for its peak of 300: rounded to
    // the nearest row, and one row for the smallest bins above 0.
    const long bell_rows[19] = {1, 1, 2, 4, 5, 7, 8, 9, 10, 10, 10, 9, 8, 7, 5, 4, 2, 1, 1};
    for (int bin = 0; bin < 46; ++bin) {
        EXPECT_EQ(height[bin], (bin >= 14 && bin <= 32) ? bell_rows[bin - 14] : 0) << "bin " << bin;
    }
}

// ---- watch view -----------------------------------------------------------------------

TEST(IfcctlWatch, ChangedItemsAreMarkedWithTheirOldValue) {
    const auto first = ifcctl::split_reply("to:92 tbw:97 tw:242 ");
    const auto second = ifcctl::split_reply("to:92 tbw:237 tw:242 new:1 ");
    // watch_frame takes the split reply, the previous split reply or nullptr for the first frame,
    // and whether to use colour. The first frame marks nothing.
    EXPECT_EQ(ifcctl::watch_frame(first, nullptr, false),
              "   to    92\n"
              "   tbw   97\n"
              "   tw   242\n");
    // tbw changed from 97 to 237 and is marked with its old value; "new" has no earlier key and is
    // marked as new. Unchanged items keep a blank mark.
    EXPECT_EQ(ifcctl::watch_frame(second, &first, false),
              "   to    92\n"
              "*  tbw  237  (was 97)\n"
              "   tw   242\n"
              "*  new    1  (new)\n");
    // Plain values are compared by position.
    const auto a = ifcctl::split_reply("1 tw 2 tw");
    const auto b = ifcctl::split_reply("3 tb2 2 tw");
    // With colour on, each changed line is wrapped in bold ANSI sequences, while unchanged lines
    // stay plain.
    EXPECT_EQ(ifcctl::watch_frame(b, &a, true),
              "\x1b[1m*  [0]    3  (was 1)\x1b[0m\n"
              "\x1b[1m*  [1]  tb2  (was tw)\x1b[0m\n"
              "   [2]    2\n"
              "   [3]   tw\n");
}

}  // namespace
