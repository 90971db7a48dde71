// tcp9001-lab --controllers: a hall of controllers in one process.
//
// Controller k of a hall of 1,000 is a lone lab on the wire: the sessions of
// the equivalence test (exchange_sessions.h), sent to it and to a lone lab at
// the same time, give the same bytes, closes and files, while the other
// controllers are left alone. Then where the controllers listen (the next
// address each, or a port each), their folders and seeds, and what a hall
// refuses before anything listens: a count that does not fit, and an
// open-file limit it cannot raise. Every test runs in a network namespace of
// its own (own-network.sh), where all of 127.0.0.0/8 is free.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exchange_sessions.h"
#include "file_bytes.h"
#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

using namespace exchange_sessions;
namespace fs = std::filesystem;

class Hall : public ScratchDir {
protected:
    // Runs the lab with `arguments` through sh (for prlimit) and returns its
    // exit status and what it wrote, both streams together.
    static std::pair<int, std::string> run(const std::string& arguments) {
        const std::string command = std::string(TCP9001_LAB_EXE) + " " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        const int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
    }

    // One GET over a connection of its own.
    static std::string get_from(const char* address, int port, const std::string& name) {
        ifc::Connection c;
        if (ifc::connect_to(c, address, port, 5000) != ifc::Result::ok) return "[no connection]";
        std::string reply;
        if (ifc::get(c, name, reply) != ifc::Result::ok) return "[failed]";
        ifc::disconnect(c);
        return reply;
    }

    static bool listening(const char* address, int port) {
        ifc::Connection c;
        const bool ok = ifc::connect_to(c, address, port, 1000) == ifc::Result::ok;
        if (ok) ifc::disconnect(c);
        return ok;
    }

    // Controller 743 of a hall of 1,000 started by `launch` (the lab's
    // arguments follow) and a lone lab get the same sessions.
    void controller_k_answers_as_a_lone_lab(std::vector<std::string> launch) {
        const fs::path hall = dir_ / "hall";
        const fs::path lone = dir_ / "lone";
        ServerProcess hall_lab;
        for (const std::string argument : {"--controllers", "1000", "--listen", "127.1.0.1:9001", "--dir"})
            launch.push_back(argument);
        launch.push_back(hall.string());
        ASSERT_TRUE(hall_lab.start(launch));
        ServerProcess lone_lab;
        ASSERT_TRUE(lone_lab.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir", lone.string()}));

        // Controller 743 is at 127.1.0.1 + 743.
        for (const auto& [name, session] : sessions) {
            SCOPED_TRACE(name);
            std::string hall_transcript, lone_transcript;
            std::thread to_hall([&, &session = session] {
                peer p(9001, "127.1.2.232");
                session(p);
                hall_transcript = p.transcript();
            });
            std::thread to_lone([&, &session = session] {
                peer p(lone_lab.port());
                session(p);
                lone_transcript = p.transcript();
            });
            to_hall.join();
            to_lone.join();
            EXPECT_FALSE(lone_transcript.empty());
            EXPECT_EQ(masked(hall_transcript), masked(lone_transcript));
        }
        for (const char* file : {"ifc_set.set", "valve_fp.set"}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(read_file(hall / "127.1.2.232_9001" / file), read_file(lone / file));
            EXPECT_FALSE(read_file(lone / file).empty());
        }
        // Its neighbours, left alone, have nothing on disk: the only folder
        // is controller 743's.
        EXPECT_FALSE(fs::exists(hall / "127.1.2.231_9001"));
        EXPECT_FALSE(fs::exists(hall / "127.1.2.233_9001"));
        EXPECT_EQ(std::distance(fs::directory_iterator(hall), fs::directory_iterator()), 1);
    }
};

TEST_F(Hall, ControllerKOfAThousandAnswersAsALoneLab) { controller_k_answers_as_a_lone_lab({TCP9001_LAB_EXE}); }

// Under an open-file limit that holds no listener each, the hall listens
// once on its port and tells its controllers apart by the address a client
// came to: on the wire nothing changes.
TEST_F(Hall, BehindOneListenerControllerKStillAnswersAsALoneLab) {
    controller_k_answers_as_a_lone_lab({"/usr/bin/prlimit", "--nofile=1024:1024", TCP9001_LAB_EXE});
}

// The journal's lines without their times and the hall's controller field.
std::string journal_shape(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const std::size_t controller = line.find(",\"controller\":\"");
        if (controller != std::string::npos) line.erase(controller, line.find('"', controller + 15) + 1 - controller);
        line.erase(line.find("\"at\":"), line.find(',', line.find("\"at\":")) + 1 - line.find("\"at\":"));
        line.erase(line.rfind(",\"ms\":"));
        out += line + "\n";
    }
    return out;
}

TEST_F(Hall, FaultRulesAndARecordingActOnAControllerAsOnALoneLab) {
    write_file("r.jsonl", "{\"command\":\"GET\",\"name\":\"IFC_get_select_item\",\"payload\":null,"
                          "\"header\":\"LEN0000000005\",\"reply\":\"saved\"}\n");
    const std::vector<std::string> rules = {"IFC_get_stat:delay=300", "IFC_get_stat:close", "IFC_get_stat:unknown",
                                            "IFC_get_stat:cut",       "IFC_get_stat:garble", "IFC_set_stat:delay=300",
                                            "IFC_set_stat:close",     "IFC_set_stat:unknown"};
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string& rule = rules[i];
        SCOPED_TRACE(rule);
        const fs::path at = dir_ / std::to_string(i);
        fs::create_directories(at);
        ServerProcess hall, lone;
        ASSERT_TRUE(hall.start({TCP9001_LAB_EXE, "--quiet", "--controllers", "20", "--listen", "127.4.0.1:9001",
                                "--fault", rule, "--replay", "r.jsonl", "--journal", (at / "hall.jsonl").string(),
                                "--dir", (at / "hall").string()}));
        ASSERT_TRUE(lone.start({TCP9001_LAB_EXE, "--quiet", "--listen", "127.0.0.1:0", "--fault", rule, "--replay",
                                "r.jsonl", "--journal", (at / "lone.jsonl").string(), "--dir",
                                (at / "lone").string()}));
        const auto session = [](peer& p) {
            get(p, "IFC_get_select_item");
            put(p, "IFC_set_stat", "color:2 mode:1 totw_sw:1");
            // Read as bytes: a garbled length header is no length.
            p.send(get_header("IFC_get_stat"));
            p.read(13);
            p.send("NEXT");
            p.read(25);
            p.send(ifc::header("DISCONNECT"));
            p.until_closed();
        };
        peer to_hall(9001, "127.4.0.12");
        peer to_lone(lone.port());
        session(to_hall);
        session(to_lone);
        EXPECT_EQ(to_hall.transcript(), to_lone.transcript());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(journal_shape(read_file(at / "hall.jsonl")), journal_shape(read_file(at / "lone.jsonl")));
        EXPECT_NE(read_file(at / "hall.jsonl").find("\"controller\":\"127.4.0.12:9001\""), std::string::npos);
    }
}

TEST_F(Hall, EachControllerKeepsItsOwnSettingsAndItsOwnSeed) {
    ServerProcess lab;
    ASSERT_TRUE(lab.start({TCP9001_LAB_EXE, "--quiet", "--controllers", "4", "--listen", "127.0.0.1:9001-9010",
                           "--seed", "40", "--dir", (dir_ / "hall").string()}));
    EXPECT_NE(lab.err().find("tcp9001-lab: a hall of 4 controllers, 127.0.0.1:9001 to 127.0.0.1:9004"),
              std::string::npos)
        << lab.err();
    EXPECT_TRUE(listening("127.0.0.1", 9004));
    EXPECT_FALSE(listening("127.0.0.1", 9005));

    // Seed 40 + index 2 is a lone lab's seed 42.
    EXPECT_EQ(get_from("127.0.0.1", 9003, "IFC_get_histo_ave_3"),
              "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:343 tw:242 ");
    EXPECT_NE(get_from("127.0.0.1", 9002, "IFC_get_histo_ave_3"),
              "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:343 tw:242 ");

    // A PUT to one changes that one's folder and what it answers, no other's.
    ifc::Connection c;
    ASSERT_EQ(ifc::connect_to(c, "127.0.0.1", 9002, 5000), ifc::Result::ok);
    ASSERT_EQ(ifc::put(c, "IFC_set_stat", "color:2 mode:1 totw_sw:1"), ifc::Result::ok);
    ifc::disconnect(c);
    EXPECT_EQ(get_from("127.0.0.1", 9002, "IFC_get_stat"), "color:2 mode:1 totw_sw:1 ");
    EXPECT_EQ(get_from("127.0.0.1", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(get_from("127.0.0.1", 9004, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_NE(read_file(dir_ / "hall/127.0.0.1_9002/ifc_set.set"),
              read_file(dir_ / "hall/127.0.0.1_9001/ifc_set.set"));
    EXPECT_FALSE(fs::exists(dir_ / "hall/127.0.0.1_9003/ifc_set.set"));
}

TEST_F(Hall, OneClientAtATimeEachTheNextWaitingInItsListenQueue) {
    // A listener each, and one for all under a limit that holds no
    // listener each (the next clients then wait accepted but unread).
    const std::vector<std::vector<std::string>> launches = {
        {TCP9001_LAB_EXE},
        {"/usr/bin/prlimit", "--nofile=100:100", TCP9001_LAB_EXE},
    };
    for (std::vector<std::string> launch : launches) {
        SCOPED_TRACE(launch.front());
        const bool limited = launch.size() > 1;
        for (const std::string argument :
             {"--quiet", "--controllers", "200", "--listen", "127.2.0.1:9001", "--dir", "hall"})
            launch.push_back(argument);
        ServerProcess lab;
        ASSERT_TRUE(lab.start(launch));
        EXPECT_EQ(lab.err().find("tcp9001-lab: one listener on port 9001 of the loopback device for all of them "
                                 "(the open-file limit holds no listener each)\n") != std::string::npos,
                  limited)
            << lab.err();
        ifc::Connection first, second;
        ASSERT_EQ(ifc::connect_to(first, "127.2.0.200", 9001, 5000), ifc::Result::ok);
        std::string reply;
        ASSERT_EQ(ifc::get(first, "IFC_get_stat", reply), ifc::Result::ok);
        // The second client's connection is made (the listen queue) but nothing
        // answers it while the first is served; the other controllers answer.
        ASSERT_EQ(ifc::connect_to(second, "127.2.0.200", 9001, 5000), ifc::Result::ok);
        ASSERT_EQ(ifc::send_raw(second, get_header("IFC_get_stat")), ifc::Result::ok);
        std::string early;
        second.set_timeout_ms(500);
        EXPECT_EQ(ifc::recv_exact(second, 13, early), ifc::Result::timed_out);
        EXPECT_EQ(get_from("127.2.0.1", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
        EXPECT_EQ(get_from("127.2.0.199", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
        ifc::disconnect(first);
        std::string header;
        second.set_timeout_ms(5000);
        EXPECT_EQ(ifc::recv_exact(second, 13, header), ifc::Result::ok);
        EXPECT_EQ(header, "LEN0000000025");
        // Past the last controller nobody answers.
        EXPECT_NE(get_from("127.2.0.201", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    }
}

TEST_F(Hall, ACountThatDoesNotFitIsRefusedBeforeAnythingListens) {
    const struct {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"--controllers 3 --listen 127.255.255.254:9001",
         "tcp9001-lab: 3 controllers do not fit the loopback addresses from 127.255.255.254 to 127.255.255.255\n"},
        {"--controllers 2 --listen 255.255.255.255:9001",
         "tcp9001-lab: 2 controllers do not fit the addresses from 255.255.255.255 to 255.255.255.255\n"},
        {"--controllers 5 --listen 127.0.0.1:9001-9004",
         "tcp9001-lab: 5 controllers do not fit the 4 ports 9001-9004\n"},
        {"--controllers 2 --listen 127.0.0.1:9004-9001",
         "tcp9001-lab: --listen wants a port range FIRST-LAST from 1 to 65535, not \"9004-9001\"\n"},
        {"--controllers 2 --listen 127.0.0.1:0-3",
         "tcp9001-lab: --listen wants a port range FIRST-LAST from 1 to 65535, not \"0-3\"\n"},
        {"--controllers 2 --listen 0.0.0.0:9001",
         "tcp9001-lab: the wildcard address 0.0.0.0 holds one controller per port: give a range of ports "
         "(ADDR:FIRST-LAST) or a first address\n"},
        {"--controllers 0", "tcp9001-lab: --controllers wants a whole number from 1 to 16777216, not \"0\"\n"},
        {"--controllers 2 --proxy 127.0.0.1:9", "tcp9001-lab: --proxy serves one controller: it goes without --controllers\n"},
        {"--listen 127.0.0.1:9001-9004",
         "tcp9001-lab: --listen wants an IPv4 address and a port from 0 to 65535 (ADDR:PORT), not "
         "\"127.0.0.1:9001-9004\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto [status, text] = run(c.arguments + " --dir " + (dir_ / "hall").string());
        EXPECT_EQ(status, 1);
        EXPECT_EQ(text, c.line);
        EXPECT_FALSE(fs::exists(dir_ / "hall/127.0.0.1_9001"));
    }
    EXPECT_TRUE(ServerProcess::port_free());
}

TEST_F(Hall, AnOpenFileLimitItCannotRaiseIsRefusedInOneLine) {
    // 100 controllers need 2 * 100 + 64 open files. On a port each they
    // cannot share a listener (on loopback addresses they would).
    const std::string limited = "prlimit --nofile=100:200 " + std::string(TCP9001_LAB_EXE) +
                                " --controllers 100 --listen 127.3.0.1:9001-9100 --dir " + (dir_ / "hall").string() +
                                " 2>&1";
    FILE* pipe = popen(limited.c_str(), "r");
    std::string line;
    char buffer[1024];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) line.append(buffer, n);
    const int exit_status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 1);
    EXPECT_EQ(line,
              "tcp9001-lab: the open-file limit (RLIMIT_NOFILE, hard 200) is below the 264 this hall needs (a "
              "listener and a connection per controller): raise it with \"ulimit -Hn 264\" as root or "
              "LimitNOFILE=264 in its systemd unit, or start fewer --controllers\n");
    EXPECT_FALSE(listening("127.3.0.1", 9001));
    EXPECT_FALSE(listening("127.3.0.1", 9100));
}

TEST_F(Hall, RaisesItsOwnSoftLimitWhenTheHardLimitAllows) {
    ServerProcess lab;
    // prlimit runs the lab with a soft limit of 100: 100 controllers need 264.
    ASSERT_TRUE(lab.start({"/usr/bin/prlimit", "--nofile=100:1000", TCP9001_LAB_EXE, "--quiet", "--controllers",
                           "100", "--listen", "127.3.0.1:9001", "--dir", (dir_ / "hall").string()}));
    EXPECT_TRUE(listening("127.3.0.100", 9001));
    EXPECT_EQ(get_from("127.3.0.100", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
}

// A folder is made on a controller's first save, not at start: `ls` of the
// hall's --dir shows the controllers that were used. A GET of an untouched
// controller answers its defaults and saves them, as a lone lab's does; a
// hall started again over the folder picks up each controller's files.
TEST_F(Hall, AControllersFolderIsMadeOnItsFirstSaveAndFoundAgainAfterARestart) {
    const fs::path hall = dir_ / "hall";
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(hall)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> start = {TCP9001_LAB_EXE, "--quiet", "--controllers", "8",
                                            "--listen", "127.0.0.1:9001-9008", "--dir", hall.string()};
    {
        ServerProcess lab;
        ASSERT_TRUE(lab.start(start));
        EXPECT_TRUE(listed().empty());
        ifc::Connection c;
        ASSERT_EQ(ifc::connect_to(c, "127.0.0.1", 9007, 5000), ifc::Result::ok);
        ASSERT_EQ(ifc::put(c, "IFC_set_stat", "color:2 mode:1 totw_sw:1"), ifc::Result::ok);
        ifc::disconnect(c);
        EXPECT_EQ(get_from("127.0.0.1", 9002, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
        EXPECT_EQ(listed(), (std::vector<std::string>{"127.0.0.1_9002", "127.0.0.1_9007"}));
        // The GET saved the defaults it read, and only the table it touched.
        EXPECT_EQ(read_file(hall / "127.0.0.1_9002/ifc_set.set").size(), 800u);
        EXPECT_FALSE(fs::exists(hall / "127.0.0.1_9002/valve_fp.set"));
        EXPECT_EQ(read_file(hall / "127.0.0.1_9007/ifc_set.set").size(), 800u);
        lab.stop();
    }
    const std::string put_file = read_file(hall / "127.0.0.1_9007/ifc_set.set");
    ServerProcess again;
    ASSERT_TRUE(again.start(start));
    EXPECT_EQ(listed(), (std::vector<std::string>{"127.0.0.1_9002", "127.0.0.1_9007"}));
    EXPECT_EQ(get_from("127.0.0.1", 9007, "IFC_get_stat"), "color:2 mode:1 totw_sw:1 ");
    EXPECT_EQ(get_from("127.0.0.1", 9001, "IFC_get_stat"), "color:1 mode:0 totw_sw:0 ");
    EXPECT_EQ(read_file(hall / "127.0.0.1_9007/ifc_set.set"), put_file);
    EXPECT_EQ(listed(), (std::vector<std::string>{"127.0.0.1_9001", "127.0.0.1_9002", "127.0.0.1_9007"}));
}

}  // namespace
