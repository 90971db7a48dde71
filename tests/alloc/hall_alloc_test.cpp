// A hall allocates nothing on the heap per exchange: once each loop's pool
// has its slots, every command of the tables, on several controllers at
// once (their saves on the save threads), runs without an allocation. The
// hall runs in a child of this binary, whose malloc counts
// (counting_allocator.h); the child starts counting when the parent, done
// with its warm-up, tells it to through a pipe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "counting_allocator.h"
#include "ether_parse.h"
#include "hall_loop.h"
#include "ifc_client.h"
#include "scratch_dir.h"

namespace {

constexpr int CONTROLLERS = 4;

// Listeners on free ports of 127.0.0.1, one per controller.
std::vector<int> listeners(std::vector<int>* ports) {
    std::vector<int> fds;
    for (int i = 0; i < CONTROLLERS; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 5);
        socklen_t size = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        ports->push_back(ntohs(a.sin_port));
        fds.push_back(fd);
    }
    return fds;
}

// The hall of the child: controllers in folders 0, 1, ... of the scratch
// directory; counts from the byte on `go` on; never returns.
[[noreturn]] void run_hall(const std::vector<int>& fds, int go) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static stdout_console out;
    static std::deque<controller> controllers;
    static hall_member members[CONTROLLERS];
    for (int i = 0; i < CONTROLLERS; ++i) {
        const std::string folder = std::to_string(i);
        mkdir(folder.c_str(), 0755);
        controllers.emplace_back(folder.c_str(), out);
        members[i].c = &controllers.back();
        members[i].listener = fds[static_cast<std::size_t>(i)];
    }
    hall_options options;
    options.threads = 2;
    static hall_loop loop(std::span<hall_member>(members, CONTROLLERS), options);
    std::string problem;
    if (!loop.start(&problem)) _exit(1);
    char byte;
    if (read(go, &byte, 1) != 1) _exit(1);
    alloc_count::arm();
    for (;;) pause();
}

std::string trimmed(const char* padded) {
    std::string name(padded, 20);
    return name.substr(0, name.find(' '));
}

// Every command of both tables on one controller, then a DISCONNECT.
void every_command(int port) {
    ifc::Connection c;
    ASSERT_EQ(ifc::connect_to(c, "127.0.0.1", port), ifc::Result::ok);
    std::string reply;
    for (const auto* row = get_commands; row->name != nullptr; ++row)
        ASSERT_EQ(ifc::get(c, trimmed(row->name), reply), ifc::Result::ok) << row->name;
    for (const auto* row = put_commands; row->name != nullptr; ++row)
        ASSERT_EQ(ifc::put(c, row->name, "button 1"), ifc::Result::ok) << row->name;
    ASSERT_EQ(ifc::put(c, "IFC_set_stat", "color:2 mode:1 totw_sw:1"), ifc::Result::ok);
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    EXPECT_EQ(reply, "color:2 mode:1 totw_sw:1 ");
    ASSERT_EQ(ifc::disconnect(c), ifc::Result::ok);
}

class HallAllocations : public ScratchDir {};

TEST_F(HallAllocations, ServingEveryCommandOnManyControllersAtOnceAllocatesNothing) {
    alloc_count::share();
    std::vector<int> ports;
    const std::vector<int> fds = listeners(&ports);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_hall(fds, go[0]);
    for (const int fd : fds) close(fd);

    // The warm-up: every controller at once, so that each loop's pool has
    // the slots of its controllers and every save thread has run.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> clients;
        for (const int port : ports) clients.emplace_back(every_command, port);
        for (auto& t : clients) t.join();
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int round = 0; round < 2; ++round) {
        std::vector<std::thread> clients;
        for (const int port : ports) clients.emplace_back(every_command, port);
        for (auto& t : clients) t.join();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long counted = alloc_count::total();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(counted, 0) << "first sizes: " << alloc_count::size_of(0) << " " << alloc_count::size_of(1);
}

}  // namespace
