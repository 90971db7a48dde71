// tcp9001 and tcp9001-lab without fault rules are the same controller on the
// wire: the same sessions (exchange_sessions.h) sent to each, at the same
// time from two threads, give the same bytes and the same closes, and leave
// the same settings files.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "exchange_sessions.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "server_process.h"

namespace {

using namespace exchange_sessions;

class Equivalence : public ScratchDir {};

TEST_F(Equivalence, TheLabWithoutFaultRulesAnswersAsTcp9001) {
    const std::filesystem::path plain = dir_ / "tcp9001";
    const std::filesystem::path lab = dir_ / "lab";
    std::filesystem::create_directories(plain);
    std::filesystem::create_directories(lab);

    ServerProcess server;
    ServerProcessOptions server_options;
    server_options.dir = plain;
    server_options.ready = ServerReady::accepts_on_9001;
    server_options.require_free_port = true;
    ASSERT_TRUE(server.start({TCP9001_EXE}, server_options));
    ServerProcess lab_server;
    ASSERT_TRUE(lab_server.start({TCP9001_LAB_EXE, "--listen", "127.0.0.1:0", "--dir", lab.string()}));

    for (const auto& [name, session] : sessions) {
        SCOPED_TRACE(name);
        std::string plain_transcript, lab_transcript;
        std::thread to_plain([&, &session = session] {
            peer p(ServerProcess::kPort);
            session(p);
            plain_transcript = p.transcript();
        });
        std::thread to_lab([&, &session = session] {
            peer p(lab_server.port());
            session(p);
            lab_transcript = p.transcript();
        });
        to_plain.join();
        to_lab.join();
        EXPECT_FALSE(plain_transcript.empty());
        EXPECT_EQ(masked(lab_transcript), masked(plain_transcript));
    }
    for (const char* file : {"ifc_set.set", "valve_fp.set"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(read_file(lab / file), read_file(plain / file));
        EXPECT_FALSE(read_file(plain / file).empty());
    }
}

}  // namespace
