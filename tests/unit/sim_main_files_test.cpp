// The settings-file primitives: the one-read load, and the save wherever a
// file lives: replaced atomically, behind symbolic links, in place beside a
// squatted temporary name, never into anything but a regular file, never
// with set-id bits, and whole or not at all under a file-size limit.
// (Permission faults are tested once, through the stores.)
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "console_capture.h"
#include "other_user_scratch.h"
#include "scratch_dir.h"
#include "sim_main.h"

namespace {

struct stat lstat_of(const char* path) {
    struct stat st {};
    if (lstat(path, &st) != 0) st.st_ino = 0;
    return st;
}

bool exists(const char* path) { return lstat_of(path).st_ino != 0; }

std::string link_text(const char* path) {
    char text[256];
    const ssize_t n = readlink(path, text, sizeof text);
    return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

int save(const char* path, const std::string& bytes) {
    return hfp_save_data2(path, bytes.data(), static_cast<int>(bytes.size()));
}

class SettingsFiles : public ScratchDir {};

const std::string kOld(8960, 'o');
const std::string kNew = std::string(8959, 'n') + 'N';

}  // namespace

TEST_F(SettingsFiles, LoadMakesOneReadOfAtMostSize) {
    struct Case {
        const char* content;  // nullptr: no file
        int expected;
        const char* buffer_after;
    };
    const Case cases[] = {
        {nullptr, 0, "........"},
        {"", 0, "........"},
        {"abcde", 5, "abcde..."},
        {"abcdefgh", 8, "abcdefgh"},
        {"abcdefghijk", 8, "abcdefgh"},
    };
    for (const Case& k : cases) {
        std::filesystem::remove("f.set");
        if (k.content) write_file("f.set", k.content);
        char buffer[9] = "........";
        EXPECT_EQ(hfp_load_data2("f.set", buffer, 8), k.expected);
        EXPECT_STREQ(buffer, k.buffer_after);
    }
}

// Anything but a regular file at the name (or behind its link) is never
// read, waited on, written or replaced; each save reports it on standard
// error. A FIFO without a writer would block an ordinary open for good.
TEST_F(SettingsFiles, OnlyRegularFilesAreReadOrWritten) {
    ASSERT_EQ(mkdir("dir.set", 0755), 0);
    ASSERT_EQ(mkfifo("fifo.set", 0644), 0);
    ASSERT_EQ(symlink("/dev/null", "null.set"), 0);
    for (const char* name : {"dir.set", "fifo.set", "null.set"}) {
        SCOPED_TRACE(name);
        const auto r = other_user::run_child([name](std::vector<int>& v) {
            alarm(10);  // blocked in open(): ends here instead
            char buffer[8];
            v.push_back(hfp_load_data2(name, buffer, sizeof buffer));
            v.push_back(save(name, kNew));
        });
        ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
        EXPECT_EQ(r.values, (std::vector<int>{-1, -1}));
        ConsoleCapture err(stderr);
        EXPECT_EQ(save(name, kNew), -1);
        EXPECT_EQ(err.text(), std::string("cannot save ") + name + ": not a regular file\n");
        EXPECT_FALSE(exists((std::string(name) + ".tmp").c_str()));
    }
    EXPECT_TRUE(std::filesystem::is_empty("dir.set"));
    EXPECT_TRUE(S_ISFIFO(lstat_of("fifo.set").st_mode));
    EXPECT_EQ(link_text("null.set"), "/dev/null");
}

TEST_F(SettingsFiles, SaveCreatesWithMode0644LessTheUmask) {
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {0, 0644}, {077, 0600}};
    for (const auto& k : cases) {
        std::filesystem::remove("f.set");
        const mode_t old_mask = umask(k.mask);
        const int result = save("f.set", kNew);
        umask(old_mask);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(read_file("f.set"), kNew);
        EXPECT_EQ(lstat_of("f.set").st_mode & 07777, k.mode) << "umask " << k.mask;
        EXPECT_FALSE(exists("f.set.tmp"));
    }
}

// A saved file keeps its permission bits but never set-id or sticky bits,
// whether it is replaced (a new inode) or, with the temporary name squatted,
// rewritten in place (the same inode, a longer file cut to the image). A
// stray temporary file, even a read-only one, is reused.
TEST_F(SettingsFiles, SaveKeepsPermissionBitsButNoSetIdOrStickyBits) {
    const struct {
        mode_t before, after;
    } modes[] = {{0600, 0600}, {04755, 0755}, {02640, 0640}, {01666, 0666}, {06777, 0777}};
    for (const bool in_place : {false, true}) {
        ASSERT_TRUE(std::filesystem::remove_all("f.set.tmp") <= 1);
        if (in_place) {
            ASSERT_EQ(mkdir("f.set.tmp", 0755), 0);
        } else {
            write_file("f.set.tmp", "left by a crash");
            ASSERT_EQ(chmod("f.set.tmp", 0400), 0);
        }
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(in_place ? "in place, " : "replaced, ") + "mode " +
                         std::to_string(m.before));
            write_file("f.set", kOld + "tail");
            ASSERT_EQ(chmod("f.set", m.before), 0);
            const ino_t inode = lstat_of("f.set").st_ino;
            EXPECT_EQ(save("f.set", kNew), 0);
            EXPECT_EQ(read_file("f.set"), kNew);
            EXPECT_EQ(lstat_of("f.set").st_mode & 07777, m.after);
            EXPECT_EQ(lstat_of("f.set").st_ino == inode, in_place);
        }
        EXPECT_EQ(std::filesystem::is_directory("f.set.tmp"), in_place);
        EXPECT_EQ(exists("f.set.tmp"), in_place);
    }
}

// A settings name that is a symbolic link is saved to the file at the end of
// the link (created there when missing), and the link stays as it was.
TEST_F(SettingsFiles, LinkedFileIsSavedToItsTarget) {
    ASSERT_TRUE(std::filesystem::create_directory("fixtures"));
    const std::string absolute = (dir_ / "fixtures" / "abs.set").string();
    const struct {
        const char* link;
        std::string points_to;
        const char* target;  // as seen from here
        bool exists;
    } cases[] = {
        {"same_dir.set", "real.set", "real.set", true},
        {"relative.set", "fixtures/rel.set", "fixtures/rel.set", true},
        {"absolute.set", absolute, "fixtures/abs.set", true},
        {"chained.set", "same_dir.set", "real.set", true},
        {"dangling.set", "fixtures/new.set", "fixtures/new.set", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.link);
        if (k.exists) write_file(k.target, kOld);
        ASSERT_EQ(symlink(k.points_to.c_str(), k.link), 0);
        EXPECT_EQ(save(k.link, kNew), 0);
        EXPECT_EQ(link_text(k.link), k.points_to);
        EXPECT_EQ(read_file(k.target), kNew);
        EXPECT_FALSE(exists((std::string(k.link) + ".tmp").c_str()));
        EXPECT_FALSE(exists((std::string(k.target) + ".tmp").c_str()));
    }
}

// Something squatting on the temporary name never stops a save: a directory
// makes it write in place (creating the file when missing), a link there is
// removed, never followed.
TEST_F(SettingsFiles, SquattedTemporaryName) {
    ASSERT_EQ(mkdir("new.set.tmp", 0755), 0);
    EXPECT_EQ(save("new.set", kNew), 0);
    EXPECT_EQ(read_file("new.set"), kNew);

    write_file("victim", "untouched");
    write_file("f.set", kOld);
    ASSERT_EQ(symlink("victim", "f.set.tmp"), 0);
    EXPECT_EQ(save("f.set", kNew), 0);
    EXPECT_EQ(read_file("f.set"), kNew);
    EXPECT_EQ(read_file("victim"), "untouched");
    EXPECT_FALSE(exists("f.set.tmp"));
}

// A save that runs into the file-size limit fails instead of killing the
// process with SIGXFSZ, and the previous file stays whole, when replaced and
// when written in place (never shorter than it was). 4,096 bytes let a small
// file through but not a full valve table.
TEST_F(SettingsFiles, FileSizeLimitFailsTheSaveAndKeepsTheOldFile) {
    write_file("f.set", kOld);
    write_file("g.set", kOld);
    ASSERT_EQ(mkdir("g.set.tmp", 0755), 0);  // g.set is written in place
    ConsoleCapture err(stderr);
    const auto r = other_user::run_child([](std::vector<int>& v) {
        const rlimit limit{4096, 4096};
        v.push_back(setrlimit(RLIMIT_FSIZE, &limit));
        v.push_back(save("f.set", kNew));
        v.push_back(save("g.set", kNew));
        v.push_back(save("small.set", "fits"));
    });
    ASSERT_TRUE(r.exited) << "ended by signal " << r.signal;
    EXPECT_EQ(r.values, (std::vector<int>{0, -1, -1, 0}));
    EXPECT_EQ(read_file("f.set"), kOld);
    EXPECT_FALSE(exists("f.set.tmp"));
    const std::string in_place = read_file("g.set");
    EXPECT_EQ(in_place.size(), kOld.size());
    EXPECT_EQ(in_place.substr(0, 4096), kNew.substr(0, 4096));
    EXPECT_EQ(in_place.substr(4096), kOld.substr(4096));
    EXPECT_EQ(read_file("small.set"), "fits");
    EXPECT_EQ(err.text(),
              "cannot save f.set: File too large\ncannot save g.set: File too large\n");
}
