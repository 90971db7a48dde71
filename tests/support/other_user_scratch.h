// Running code as another user, for permission faults. Root ignores file
// modes, so when the tests run as root the code under test runs in a child
// that has become user nobody; as any other user it keeps the user.
//
// become_nobody() is the one way to change user (children and the server
// launcher use it). run_child() runs a body in a forked child, optionally
// as nobody, and hands back the integers it reported. OtherUserScratch is a
// scratch working directory that such a child may write to.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "scratch_dir.h"

namespace other_user {

inline constexpr uid_t kNobody = 65534;

// Drops every group and becomes user and group nobody; false on failure.
inline bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

struct ChildResult {
    bool exited = false;   // ended by _exit(0), not by a signal or another status
    int signal = 0;        // the signal that ended it, if any
    std::vector<int> values;
};

// Runs `body(values)` in a forked child, as user nobody when `as_nobody`,
// and returns the integers it pushed. The child's working directory is ours.
template <typename Body>
ChildResult run_child(Body body, bool as_nobody = false) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        close(fds[0]);
        if (as_nobody && !become_nobody()) _exit(2);
        std::vector<int> values;
        body(values);
        for (int v : values) {
            if (write(fds[1], &v, sizeof v) != sizeof v) _exit(3);
        }
        _exit(0);
    }
    close(fds[1]);
    ChildResult result;
    int v;
    while (read(fds[0], &v, sizeof v) == sizeof v) result.values.push_back(v);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

}  // namespace other_user

// A scratch directory for permission faults: handed to nobody when the
// tests run as root, so that a child run by as_other_user() owns it.
class OtherUserScratch : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        as_nobody_ = geteuid() == 0;
        if (as_nobody_) {
            ASSERT_EQ(chown(".", other_user::kNobody, other_user::kNobody), 0);
        }
    }
    // Files the child must be able to write belong to it too.
    void give(const char* path, mode_t mode) {
        if (as_nobody_) {
            ASSERT_EQ(chown(path, other_user::kNobody, other_user::kNobody), 0);
        }
        ASSERT_EQ(chmod(path, mode), 0);
    }
    template <typename Body>
    other_user::ChildResult as_other_user(Body body) {
        return other_user::run_child(body, as_nobody_);
    }
    bool as_nobody_ = false;
};
