// A save is durable only if the temporary file reaches the disk before it is
// renamed over the settings file, and the directory after the rename (else a
// crash may leave the new name pointing at an empty file, or the old file
// back). Neither shows in the files themselves, so this binary replaces
// fsync, fdatasync, rename and renameat for the whole process and records, while a
// save runs, which file each flush reached and each rename, in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sim_main.h"

namespace {

bool recording = false;
std::vector<std::string> events;

// The file behind `fd`, relative to the working directory ("." for itself).
std::string name_of(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return "?";
    const std::string path(target, static_cast<size_t>(n));
    const std::string cwd = std::filesystem::current_path().string();
    if (path == cwd) return ".";
    if (path.rfind(cwd + "/", 0) == 0) return path.substr(cwd.size() + 1);
    return path;
}

void record_flush(int fd) {
    if (recording) events.push_back("flush " + name_of(fd));
}

}  // namespace

extern "C" int fsync(int fd) {
    record_flush(fd);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    record_flush(fd);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
    if (recording) events.push_back(std::string("rename ") + from + " " + to);
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

// A save names its files relative to its controller's folder.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    if (recording) events.push_back(std::string("rename ") + from + " " + to);
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

namespace {

class SaveFlush : public ScratchDir {};

}  // namespace

TEST_F(SaveFlush, FlushesTheFileBeforeItIsInPlaceAndTheDirectoryAfter) {
    struct Case {
        const char* name;
        bool file_present;
        bool temporary_name_taken;  // a directory at "f.set.tmp": saved in place
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"new file", false, false, {"flush f.set.tmp", "rename f.set.tmp f.set", "flush ."}},
        {"replaced file", true, false, {"flush f.set.tmp", "rename f.set.tmp f.set", "flush ."}},
        {"created in place", false, true, {"flush f.set", "flush ."}},
        {"rewritten in place", true, true, {"flush f.set"}},
    };
    const std::string image(800, 'n');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove_all("f.set");
        std::filesystem::remove_all("f.set.tmp");
        if (k.file_present) write_file("f.set", std::string(800, 'o'));
        if (k.temporary_name_taken) {
            ASSERT_EQ(mkdir("f.set.tmp", 0755), 0);
        }

        events.clear();
        recording = true;
        const int result = hfp_save_data2("f.set", image.data(), static_cast<int>(image.size()));
        recording = false;

        EXPECT_EQ(result, 0);
        EXPECT_EQ(events, k.expected);
        EXPECT_EQ(read_file("f.set"), image);
    }
}
