// Failing disks under the real executable on port 9001: a file-size limit
// (of the settings files, of the console), a console pipe without reader,
// and SIGKILL at random moments during a storm of multi-item changes.
// (Permission faults are tested through the stores.)
//
// In every case the server must keep serving (it never dies of a signal of
// its own making: SIGXFSZ, SIGPIPE, SIGSEGV), never leave a settings file of
// the wrong size, and never fall back to the defaults while a whole earlier
// file existed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ifc_client.h"
#include "scratch_dir.h"
#include "server_process.h"
#include "settings_image.h"

namespace {

using settings_image::value_offset;
using settings_image::word_at;

constexpr size_t kIfcSize = 800;
constexpr size_t kValveSize = 8960;
const std::string kIfcFile = "ifc_set.set";
const std::string kValveFile = "valve_fp.set";

unsigned test_seed() {
    const char* env = std::getenv("TCP9001_SEED");
    return env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10))
               : static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
}

class FailingDisk : public ScratchDir {
protected:
    void TearDown() override {
        server_.kill();
        ScratchDir::TearDown();
    }

    ifc::Connection connect(int timeout_ms = 5000) {
        ifc::Connection c;
        EXPECT_EQ(ifc::connect_to(c, "127.0.0.1", ServerProcess::kPort, timeout_ms),
                  ifc::Result::ok);
        return c;
    }
    std::string get(const std::string& name) {
        ifc::Connection c = connect();
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), ifc::Result::ok) << name;
        ifc::disconnect(c);
        return reply;
    }
    void put(const std::string& name, const std::string& payload) {
        ifc::Connection c = connect();
        EXPECT_EQ(ifc::put(c, name, payload), ifc::Result::ok) << name << " " << payload;
        ifc::disconnect(c);
    }
    // Makes both files with values other than the defaults, through a server
    // run as the test's own user.
    void make_changed_files() {
        ASSERT_TRUE(server_.start(port_9001_server(), options_in(dir_)));
        put("IFC_set_to_tw_1", "to:111 tw:222");
        put("IFC_set_on_off_1", "main_on:123 main_off:234");
        // "FIN" comes before the handler runs; the next answer comes after.
        EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:111 tw:222 ");
        ASSERT_TRUE(server_.running());
        server_.kill();
        ASSERT_EQ(read_file(kIfcFile).size(), kIfcSize);
        ASSERT_EQ(read_file(kValveFile).size(), kValveSize);
    }
    void expect_alive() {
        EXPECT_TRUE(server_.running())
            << "the server ended: " << ServerProcess::describe(server_.status());
    }
    ServerProcess server_;
};

// Under a file-size limit below the valve file's 8,960 bytes: the interface
// file (800 bytes) keeps working, the valve file can never be written, and
// the server answers the valve commands from the defaults without dying of
// SIGXFSZ or leaving a short file behind.
TEST_F(FailingDisk, FileSizeLimitBelowTheValveFile) {
    ServerProcessOptions options = options_in(dir_);
    options.stdout_path = "/dev/null";  // the limit is for the settings files
    options.file_size_limit = 4096;
    ASSERT_TRUE(server_.start(port_9001_server(), options));

    const std::string defaults = get("IFC_get_on_off_2");
    for (int i = 0; i < 20; ++i) {
        put("IFC_set_on_off_2", "main_on:" + std::to_string(300 + i));
        put("IFC_set_to_tw_4", "to:" + std::to_string(60 + i) + " tw:" + std::to_string(200 + i));
        EXPECT_EQ(get("IFC_get_on_off_2"), defaults) << "a value written past the limit is lost";
        EXPECT_EQ(get("IFC_get_Tot_Twt_4"),
                  "to:" + std::to_string(60 + i) + " tw:" + std::to_string(200 + i) + " ");
    }
    expect_alive();
    EXPECT_EQ(read_file(kIfcFile).size(), kIfcSize);
    EXPECT_NE(access(kValveFile.c_str(), F_OK), 0) << "a valve file under the limit is short";
    EXPECT_NE(access((kValveFile + ".tmp").c_str(), F_OK), 0) << "a stray temporary file";
}

// Under a file-size limit whose only victim is the console: the server's
// standard output goes to a file that reaches the limit while no settings
// file is written. Its console lines are lost; the server is not.
TEST_F(FailingDisk, FileSizeLimitReachedByTheConsole) {
    make_changed_files();
    ServerProcessOptions options = options_in(dir_);
    options.file_size_limit = 2048;
    options.stdout_path = (dir_ / "console.out").string();
    ASSERT_TRUE(server_.start(port_9001_server(), options));
    for (int i = 0; i < 300; ++i) {  // each connection prints more than 30 bytes
        EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:111 tw:222 ");
        if (!server_.running()) break;
    }
    expect_alive();
    EXPECT_EQ(read_file("console.out").size(), 2048u);
}

// The console is a pipe whose reader has gone (a terminal pipeline ended,
// a log collector died): the server's console lines are lost, the server
// and its settings are not.
TEST_F(FailingDisk, ConsolePipeWithoutReader) {
    ASSERT_EQ(mkfifo("console.fifo", 0644), 0);
    const int reader = open("console.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ServerProcessOptions options = options_in(dir_);
    options.stdout_path = (dir_ / "console.fifo").string();
    ASSERT_TRUE(server_.start(port_9001_server(), options));
    close(reader);
    for (int i = 0; i < 5; ++i) {
        put("IFC_set_to_tw_2", "to:" + std::to_string(70 + i) + " tw:250");
        EXPECT_EQ(get("IFC_get_Tot_Twt_2"), "to:" + std::to_string(70 + i) + " tw:250 ");
        if (!server_.running()) break;
    }
    expect_alive();
}

// The valve keys of the on/off PUTs and their records.
std::vector<std::pair<std::string, std::string>> valve_keys() {
    std::vector<std::pair<std::string, std::string>> keys = {{"pin_on", "VAL_pin_open"}};
    std::vector<std::string> names = {"abs", "main", "tandem", "stretch"};
    for (int n = 1; n <= 18; ++n) names.push_back("sub" + std::to_string(n));
    for (const std::string& name : names)
        for (const char* edge : {"_on", "_off"}) keys.push_back({name + edge, "VAL_" + name + edge});
    return keys;
}

// `image` with the little-endian `value` at byte `offset`.
std::string with_word(std::string image, size_t offset, int32_t value) {
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
    return image;
}

// SIGKILL at random moments while a client sends multi-item PUTs as fast as
// it can, again and again. Each PUT changes one file: two targets, or up to
// 45 valve timings. After each kill each file is exactly what it was after
// some whole number of that round's PUTs (never a PUT half applied), at
// least all those the server had finished; the restarted server answers
// from the files, never from the defaults.
TEST_F(FailingDisk, KilledAtRandomMomentsDuringAStormOfMultiItemPuts) {
    constexpr int kKills = 40;
    const unsigned seed = test_seed();
    std::printf("failing disks: seed %u (set TCP9001_SEED to replay)\n", seed);
    std::mt19937 rng(seed);
    auto pick = [&rng](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    const auto keys = valve_keys();
    ASSERT_EQ(keys.size(), 45u);

    make_changed_files();
    const std::string files[2] = {kIfcFile, kValveFile};
    std::string image[2] = {read_file(kIfcFile), read_file(kValveFile)};
    int kills_in_a_save = 0;
    int puts_sent = 0;
    int value = 1000;  // every stored value is new: above any default

    for (int round = 1; round <= kKills && !HasFailure(); ++round) {
        ASSERT_TRUE(server_.start(port_9001_server(), options_in(dir_)));
        const size_t to1 = value_offset(image[0], "Tot", 1);
        const size_t tw1 = value_offset(image[0], "Twt", 1);
        ASSERT_NE(to1, std::string::npos);
        ASSERT_NE(tw1, std::string::npos);
        EXPECT_EQ(get("IFC_get_Tot_Twt_1"), "to:" + std::to_string(word_at(image[0], to1)) +
                                                " tw:" + std::to_string(word_at(image[0], tw1)) +
                                                " ");

        // after[f][k]: file f after the round's first k PUTs to it.
        std::vector<std::string> after[2] = {{image[0]}, {image[1]}};
        // Of each file, the PUTs that the server has surely finished: those
        // before a PUT that it went on to answer.
        size_t finished[2] = {0, 0};
        const pid_t pid = server_.pid();
        const int delay_us = pick(0, 150000);
        std::thread killer([pid, delay_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ::kill(pid, SIGKILL);
        });
        size_t sent[2] = {0, 0};  // PUTs to each file sent so far
        for (bool up = true; up;) {
            ifc::Connection c;
            if (ifc::connect_to(c, "127.0.0.1", ServerProcess::kPort, 2000) != ifc::Result::ok)
                break;
            for (int i = 0; i < 20 && up; ++i) {
                const int n = pick(1, 6);
                std::string name, payload;
                const int f = pick(0, 1);
                std::string next = after[f].back();
                if (f == 0) {
                    name = "IFC_set_to_tw_" + std::to_string(n);
                    const int to = value++, tw = value++;
                    payload = "to:" + std::to_string(to) + " tw:" + std::to_string(tw);
                    next = with_word(next, value_offset(next, "Tot", n), to);
                    next = with_word(next, value_offset(next, "Twt", n), tw);
                } else {
                    name = "IFC_set_on_off_" + std::to_string(n);
                    for (int k = pick(2, 45); k > 0; --k) {
                        const auto& [key, record] = keys[static_cast<size_t>(pick(0, 44))];
                        payload += key + ":" + std::to_string(value) + " ";
                        next = with_word(next, value_offset(next, record, n), value++);
                    }
                }
                up = ifc::put(c, name, payload) == ifc::Result::ok;
                if (!up) break;
                // Answered: every PUT before this one is finished.
                finished[0] = sent[0];
                finished[1] = sent[1];
                after[f].push_back(next);
                ++sent[f];
                ++puts_sent;
            }
            ifc::disconnect(c);
        }
        killer.join();
        const int status = server_.kill();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the server ended before the kill: " << ServerProcess::describe(status);
        // A temporary file left behind: the kill came in the middle of a save.
        // Removed here so that the next round counts only its own.
        bool in_a_save = false;
        for (const std::string& f : files) in_a_save = unlink((f + ".tmp").c_str()) == 0 || in_a_save;
        kills_in_a_save += in_a_save ? 1 : 0;

        for (int f = 0; f < 2; ++f) {
            const std::string now = read_file(files[f]);
            size_t k = after[f].size();
            while (k > 0 && after[f][k - 1] != now) --k;
            ASSERT_GT(k, 0u) << files[f] << " is no whole number of PUTs after kill " << round
                             << " (" << now.size() << " bytes)";
            EXPECT_GE(k - 1, finished[f]) << files[f] << " lost a finished PUT in round " << round;
            image[f] = now;
        }
    }
    std::printf("failing disks: %d PUTs sent, %d kills in the middle of a save, seed %u\n",
                puts_sent, kills_in_a_save, seed);
}

}  // namespace
