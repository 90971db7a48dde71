// The real executable on port 9001, in a scratch working directory. These
// tests hold the port (CTest resource lock) and fail at once, saying so,
// when something else is listening on it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

using ifc::Result;

// The executable in the scratch directory, its console in files beside the
// settings files (console.out, console.err); started without waiting for
// the accept, so that the console shows the server's own start-up only.
class RealServer : public ScratchDir {
protected:
    void start() { ASSERT_TRUE(server_.start(port_9001_server(), console_options())); }
    ServerProcessOptions console_options() const {
        ServerProcessOptions options = options_in(dir_);
        options.stdout_path = (dir_ / "console.out").string();
        options.stderr_path = (dir_ / "console.err").string();
        options.ready = ServerReady::at_once;
        return options;
    }
    ServerProcess server_;
};

}  // namespace

TEST_F(RealServer, StartsListeningAndWaits) {
    start();
    EXPECT_EQ(server_.wait_for_out("waiting... "), "waiting... ");
    ASSERT_TRUE(server_.running()) << "the server ended: " << server_.err() << server_.out();
    EXPECT_EQ(server_.err(), "");
}

TEST_F(RealServer, PutAndGetRoundTrip) {
    start();
    ASSERT_EQ(server_.wait_for_out("waiting... "), "waiting... ") << server_.err();
    ifc::Connection c;
    ASSERT_EQ(ifc::connect_to(c, "127.0.0.1", ServerProcess::kPort, 5000), Result::ok);
    EXPECT_EQ(ifc::put(c, "MLETOFF_set_btnstat", "1"), Result::ok);
    EXPECT_EQ(ifc::ping(c), Result::ok);
    std::string reply;
    EXPECT_EQ(ifc::get(c, "NO_SUCH_NAME", reply), Result::unknown_command);
    EXPECT_FALSE(c.is_open()) << "the server closes after an unknown name";

    // Served after the first: its console lines are flushed by now.
    ASSERT_EQ(ifc::connect_to(c, "127.0.0.1", ServerProcess::kPort, 5000), Result::ok);
    EXPECT_EQ(ifc::put(c, "NO_SUCH_NAME", ""), Result::ok);
    EXPECT_EQ(server_.out(),
              "waiting... connected... PUT21\n1\nPING\nGETNO_SUCH_NAME        \n"
              "waiting... connected... ");
    EXPECT_EQ(ifc::disconnect(c), Result::ok);
    EXPECT_EQ(server_.err(), "");
}

TEST_F(RealServer, EndsWhenThePortIsTaken) {
    const int holder = ServerProcess::take_port();
    ASSERT_GE(holder, 0) << ServerProcess::kPortTaken;
    ServerProcessOptions options = console_options();
    options.require_free_port = false;
    ASSERT_TRUE(server_.start(port_9001_server(), options));
    EXPECT_EQ(server_.exit_status(), 1);
    close(holder);
    EXPECT_EQ(server_.err(), "server: bind: Address already in use\n");
    EXPECT_EQ(server_.out(), "Can't initialize sever socket.\n");
}
