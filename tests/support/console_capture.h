// ConsoleCapture: what code under test writes to standard output or error.
//
// Redirects the stream's descriptor onto a temporary file from construction
// until text() (or destruction), so output written with stdio or write(2)
// is caught alike. text() flushes the stream, restores the descriptor and
// returns the bytes written meanwhile.
//
//   ConsoleCapture out(stdout);
//   MLETOFF_set_btnstat(payload, 1);
//   EXPECT_EQ(out.text(), "1\n");
//
// captured_stdout(f) is the same for the length of one call.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "file_bytes.h"

class ConsoleCapture {
public:
    explicit ConsoleCapture(std::FILE* stream) : stream_(stream), fd_(fileno(stream)) {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    ~ConsoleCapture() { text(); }

    std::string text() {
        if (saved_ < 0) return captured_;
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        captured_ = read_stream(file_);
        return captured_;
    }

private:
    std::FILE* stream_;
    int fd_;
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::string captured_;
};

// What `f()` writes to standard output.
template <typename F>
std::string captured_stdout(F&& f) {
    ConsoleCapture out(stdout);
    f();
    return out.text();
}
