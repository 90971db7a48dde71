// The CGI log and the simulated machine state of sim_main.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "other_user_scratch.h"
#include "scratch_dir.h"
#include "controller.h"
#include "sim_main.h"

namespace {

using CgiLog = ScratchDir;
using CgiLogAsOtherUser = OtherUserScratch;

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

TEST_F(CgiLog, ZeroBytesCreateAnEmptyLogOrLeaveItAlone) {
    const mode_t old_mask = umask(022);
    EXPECT_EQ(append_log("ignored", 0), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat("cgi.log", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);

    write_file("cgi.log", "kept");
    EXPECT_EQ(append_log("ignored", 0), 0);
    EXPECT_EQ(read_file("cgi.log"), "kept");
}

TEST_F(CgiLog, AppendsRawBytesAsGiven) {
    struct Case {
        const char* what;
        const char* existing;   // nullptr: no file yet
    };
    for (const Case& c : {Case{"new file", nullptr}, Case{"existing file", "x\n"}}) {
        SCOPED_TRACE(c.what);
        unlink("cgi.log");
        std::string expected;
        if (c.existing != nullptr) {
            write_file("cgi.log", c.existing);
            expected = c.existing;
        }
        EXPECT_EQ(append_log("ab", 2), 0);
        EXPECT_EQ(append_log("cd", 2), 0);
        EXPECT_EQ(append_log("e\0f\n", 4), 0);  // a NUL is a byte like any other
        expected += std::string("abcde\0f\n", 8);
        EXPECT_EQ(read_file("cgi.log"), expected);
    }
}

// The directory is closed to the user who appends (nobody when run as root).
TEST_F(CgiLogAsOtherUser, UnwritableDirectoryGivesNegativeResultAndNoFile) {
    ASSERT_EQ(chmod(".", 0555), 0);
    const other_user::ChildResult r =
        as_other_user([](std::vector<int>& v) { v.push_back(append_log("ab", 2)); });
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_LT(r.values[0], 0);
    EXPECT_FALSE(exists("cgi.log"));
}

// What a caller reads after initialisation, set again by every call.
TEST(SimMain, InitialisationSetsTheMachineState) {
    stdout_console out;
    controller c(out);
    const controller_scope scope(c);
    c.machine = {.status = -7, .kakudo = -7, .color_num = -7};
    i_sim_main();
    EXPECT_EQ(c.machine.status, 4);
    EXPECT_EQ(c.machine.kakudo, 300);
    EXPECT_EQ(c.machine.color_num, 1);
}

}  // namespace
