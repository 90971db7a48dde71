// One scenario for a hall: each controller acts its signals out, spread by
// its place in the hall, so that the fleet does not move in lock step.
// Against the real executable, in a network namespace of its own (the hall
// listens on 127.1.0.1 to 127.1.0.3 at port 9001).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

class HallScenario : public ScratchDir {
protected:
    std::string write_scenario(const std::string& text) {
        const std::string path = (dir_ / "hall.yaml").string();
        std::ofstream(path) << text;
        return path;
    }

    std::string get(const char* address, std::string_view name) {
        ifc::Connection c;
        EXPECT_EQ(ifc::connect_to(c, address, 9001), ifc::Result::ok) << address;
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), ifc::Result::ok) << address << " " << name;
        return reply;
    }
};

TEST_F(HallScenario, EachControllerIsSpreadByItsPlace) {
    const std::string file = write_scenario(R"(
signals:
  colour1:
    tw: {kind: constant, value: 242, per_controller: {value: 10}}
  colour2:
    tw: {kind: sine, value: 250, amplitude: 0, period: 1h, per_controller: {amplitude: 4, offset: 15m}}
)");
    ServerProcess hall;
    ASSERT_TRUE(hall.start({TCP9001_LAB_EXE, "--quiet", "--controllers", "3", "--listen", "127.1.0.1:9001",
                            "--dir", (dir_ / "hall").string(), "--scenario", file}));
    EXPECT_EQ(get("127.1.0.1", "IFC_get_To_Tw_1"), "to:92 tw:242 ");
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_1"), "to:92 tw:252 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_1"), "to:92 tw:262 ");
    // Controller 0 swings by 0; controller 1 begins a quarter turn into a
    // swing of 4 (at its top), controller 2 half a turn into one of 8 (at
    // its middle), within seconds of the start.
    EXPECT_EQ(get("127.1.0.1", "IFC_get_To_Tw_2"), "to:92 tw:250 ");
    EXPECT_EQ(get("127.1.0.2", "IFC_get_To_Tw_2"), "to:92 tw:254 ");
    EXPECT_EQ(get("127.1.0.3", "IFC_get_To_Tw_2"), "to:92 tw:250 ");
}

TEST_F(HallScenario, EventsAndAVirtualClockNeedOneController) {
    const std::string with_events = write_scenario("events:\n  - at: 1h\n    restart: 1m\n");
    for (const auto& [args, said] :
         {std::pair<std::vector<std::string>, std::string>{
              {"--scenario", with_events},
              with_events + ": a hall's controllers act out the signals only: events need a lab of one controller"},
          {{"--scenario", with_events, "--clock", "virtual", "--http", "0"},
           "a hall's scenario runs on the real clock: --clock virtual goes without --controllers"}}) {
        std::vector<std::string> command = {TCP9001_LAB_EXE, "--controllers", "3", "--listen", "127.1.0.1:9001",
                                            "--dir", (dir_ / "hall").string()};
        command.insert(command.end(), args.begin(), args.end());
        ServerProcess hall;
        ServerProcessOptions options;
        options.ready = ServerReady::at_once;
        ASSERT_TRUE(hall.start(command, options));
        EXPECT_EQ(hall.exit_status(), 1);
        EXPECT_EQ(hall.err(), "tcp9001-lab: " + said + "\n");
    }
}

}  // namespace
