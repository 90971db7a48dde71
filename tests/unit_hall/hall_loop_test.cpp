// The hall's loop, driven in this process: what another thread may ask of a
// member (refuse its clients for a while, drop its connection), and how
// clients of members behind one shared listener are told apart and queued.
// Both ways of listening run each case: a listener per member on a free port
// of 127.0.0.1, and one listener on a free port of the loopback device for
// members at 127.9.0.1, 127.9.0.2, ...
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <optional>
#include <ostream>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "hall_loop.h"
#include "ifc_client.h"
#include "scratch_dir.h"

namespace {

constexpr int MEMBERS = 3;
constexpr uint32_t SHARED_FIRST = 0x7f090001;  // 127.9.0.1

enum class listening { each, shared };

constexpr const char* name_of(listening way) { return way == listening::each ? "Each" : "Shared"; }

// GoogleTest prints a parameter in a skipped or failed test's line; without
// this, an enum shows as its bytes ("4-byte object <01-00 00-00>").
void PrintTo(listening way, std::ostream* out) { *out << name_of(way); }

int listen_on(uint32_t address, bool loopback_device) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // as the lab's listeners: a member that refused listens again at once
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (loopback_device) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 5);
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

std::string dotted(uint32_t address) {
    in_addr a{htonl(address)};
    return inet_ntoa(a);
}

// Whether `condition` holds within two seconds: the loop takes requests
// from other threads at its next wake-up.
bool soon(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Console lines are not what these tests look at.
class quiet_console final : public console {
public:
    int vprint(const char*, std::va_list) override { return 0; }
    void flush() override {}
};

class HallLoop : public ScratchDir, public ::testing::WithParamInterface<listening> {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        hall_options options;
        options.threads = 2;
        if (GetParam() == listening::shared) {
            options.shared = {listen_on(INADDR_ANY, true), SHARED_FIRST};
            for (int i = 0; i < MEMBERS; ++i) places_.push_back({dotted(SHARED_FIRST + i), port_of(options.shared.fd)});
            shared_fd_ = options.shared.fd;
        }
        for (int i = 0; i < MEMBERS; ++i) {
            const std::string folder = std::to_string(i);
            mkdir(folder.c_str(), 0755);
            controllers_.emplace_back(folder.c_str(), out_);
            members_[i].c = &controllers_.back();
            if (GetParam() == listening::each) {
                members_[i].listener = listen_on(INADDR_LOOPBACK, false);
                places_.push_back({"127.0.0.1", port_of(members_[i].listener)});
            }
        }
        loop_.emplace(std::span<hall_member>(members_, MEMBERS), options);
        std::string problem;
        ASSERT_TRUE(loop_->start(&problem)) << problem;
    }
    void TearDown() override {
        loop_.reset();
        for (auto& m : members_)
            if (m.listener >= 0) close(m.listener);
        if (shared_fd_ >= 0) close(shared_fd_);
        ScratchDir::TearDown();
    }

    ifc::Result connect(ifc::Connection& c, int member) {
        return ifc::connect_to(c, places_[member].first.c_str(), places_[member].second, 2000);
    }
    // One GET of IFC_get_stat on a connection of its own: its reply, or why not.
    std::string get(int member) {
        ifc::Connection c;
        if (connect(c, member) != ifc::Result::ok) return "[refused]";
        c.set_timeout_ms(2000);
        std::string reply;
        const ifc::Result r = ifc::get(c, "IFC_get_stat", reply);
        if (r != ifc::Result::ok) return std::string("[") + ifc::result_text(r) + "]";
        ifc::disconnect(c);
        return reply;
    }

    quiet_console out_;
    std::deque<controller> controllers_;
    hall_member members_[MEMBERS];
    std::vector<std::pair<std::string, int>> places_;
    int shared_fd_ = -1;
    std::optional<hall_loop> loop_;
};

constexpr const char* FRESH = "color:1 mode:0 totw_sw:0 ";

TEST_P(HallLoop, ARefusingMemberTurnsItsClientsAwayWhileTheOthersAnswer) {
    ASSERT_EQ(get(1), FRESH);
    loop_->set_refusing(1, true);
    loop_->settle();  // the loop has carried the request out
    // Refused outright with a listener of its own; reset just after the
    // connection behind a shared one. Either way no answer, for as long as
    // it refuses.
    const std::string refused = get(1);
    EXPECT_TRUE(refused == "[refused]" || refused == "[closed by server]" || refused == "[i/o error]") << refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(get(1), FRESH);
    EXPECT_EQ(get(0), FRESH);
    EXPECT_EQ(get(2), FRESH);

    loop_->set_refusing(1, false);
    loop_->settle();
    EXPECT_EQ(get(1), FRESH);
}

TEST_P(HallLoop, AMemberWhoseAddressIsTakenMeanwhileListensOnceItIsFree) {
    if (GetParam() == listening::shared) GTEST_SKIP() << "behind a shared listener nothing is closed";
    loop_->set_refusing(0, true);
    ASSERT_TRUE(soon([&] { return get(0) == "[refused]"; }));
    // Another program listens at the member's address meanwhile.
    const int squatter = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(places_[0].second));
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(squatter, 5), 0);
    loop_->set_refusing(0, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(squatter);
    EXPECT_TRUE(soon([&] { return get(0) == FRESH; }));
}

TEST_P(HallLoop, RefusingLeavesTheOpenConnectionAndTurnsAwayThoseWaiting) {
    ifc::Connection served, waiting;
    ASSERT_EQ(connect(served, 2), ifc::Result::ok);
    std::string reply;
    ASSERT_EQ(ifc::get(served, "IFC_get_stat", reply), ifc::Result::ok);
    ASSERT_EQ(connect(waiting, 2), ifc::Result::ok);
    ASSERT_EQ(ifc::send_raw(waiting, std::string("GETIFC_get_stat        ")), ifc::Result::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    loop_->set_refusing(2, true);
    std::string rest;
    waiting.set_timeout_ms(2000);
    EXPECT_NE(ifc::recv_until_closed(waiting, rest), ifc::Result::timed_out);
    EXPECT_EQ(rest, "");
    ASSERT_EQ(ifc::get(served, "IFC_get_stat", reply), ifc::Result::ok);
    EXPECT_EQ(reply, FRESH);
    EXPECT_EQ(ifc::disconnect(served), ifc::Result::ok);
}

TEST_P(HallLoop, ADroppedConnectionEndsAndTheMemberServesTheNext) {
    ifc::Connection c;
    ASSERT_EQ(connect(c, 0), ifc::Result::ok);
    std::string reply;
    ASSERT_EQ(ifc::get(c, "IFC_get_stat", reply), ifc::Result::ok);
    loop_->drop_connection(1);  // another member's: nothing happens to this one
    loop_->drop_connection(0);
    std::string rest;
    c.set_timeout_ms(2000);
    EXPECT_EQ(ifc::recv_until_closed(c, rest), ifc::Result::ok);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(soon([&] { return !members_[0].connected.load(); }));
    EXPECT_EQ(get(0), FRESH);
}

INSTANTIATE_TEST_SUITE_P(Listening, HallLoop, ::testing::Values(listening::each, listening::shared),
                         [](const auto& info) { return name_of(info.param); });

// Behind a shared listener: clients of one member are served one at a time
// in the order they came; a client of an address that is no member's is reset.
class SharedListener : public HallLoop {};

TEST_P(SharedListener, ClientsOfOneMemberAreServedInTheOrderTheyCame) {
    ifc::Connection first, second, third;
    ASSERT_EQ(connect(first, 1), ifc::Result::ok);
    std::string reply;
    ASSERT_EQ(ifc::get(first, "IFC_get_stat", reply), ifc::Result::ok);
    ASSERT_EQ(connect(second, 1), ifc::Result::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(connect(third, 1), ifc::Result::ok);
    for (ifc::Connection* c : {&second, &third})
        ASSERT_EQ(ifc::send_raw(*c, std::string("GETIFC_get_stat        ")), ifc::Result::ok);
    // Neither is answered while the first is served; another member is.
    std::string header;
    third.set_timeout_ms(300);
    EXPECT_EQ(ifc::recv_exact(third, 13, header), ifc::Result::timed_out);
    EXPECT_EQ(get(0), FRESH);

    ASSERT_EQ(ifc::disconnect(first), ifc::Result::ok);
    second.set_timeout_ms(2000);
    EXPECT_EQ(ifc::recv_exact(second, 13, header), ifc::Result::ok);
    EXPECT_EQ(header, "LEN0000000025");
    third.set_timeout_ms(300);
    EXPECT_EQ(ifc::recv_exact(third, 13, header), ifc::Result::timed_out);
    ASSERT_EQ(ifc::send_raw(second, std::string("DISCONNECT             ")), ifc::Result::ok);
    third.set_timeout_ms(2000);
    EXPECT_EQ(ifc::recv_exact(third, 13, header), ifc::Result::ok);
    EXPECT_EQ(header, "LEN0000000025");
}

TEST_P(SharedListener, AClientOfAnAddressThatIsNoMembersIsReset) {
    // The reset may come before the client's connect has returned, or after.
    ifc::Connection c;
    if (ifc::connect_to(c, dotted(SHARED_FIRST + MEMBERS).c_str(), places_[0].second, 2000) == ifc::Result::ok) {
        std::string reply;
        c.set_timeout_ms(2000);
        const ifc::Result r = ifc::get(c, "IFC_get_stat", reply);
        EXPECT_TRUE(r == ifc::Result::io_error || r == ifc::Result::closed_by_server) << ifc::result_text(r);
    }
    EXPECT_EQ(get(MEMBERS - 1), FRESH);
}

INSTANTIATE_TEST_SUITE_P(Listening, SharedListener, ::testing::Values(listening::shared),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
