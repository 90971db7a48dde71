// lab_ready: the ready file (see the header).
#include "lab_ready.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lab {

namespace {

// A JSON string: the addresses and URLs here hold no control characters,
// but a quote or a backslash is escaped all the same.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Each quote or backslash gets a backslash before it, so a"b becomes "a\"b" once the outer
        // quotes are added around it.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string temporary_beside(const std::string& path) {
    // The process id in the name keeps two runs that write beside the same path from sharing one
    // temporary file, and staying in the path's directory keeps the later rename within one file
    // system.
    return path + ".tmp." + std::to_string(getpid());
}

}  // namespace

std::string ready_json(const ready_facts& facts, long pid) {
    std::string json = "{\"pid\":" + std::to_string(pid) + ",\"controllers\":" + std::to_string(facts.controllers) +
                       ",\"protocol\":{\"address\":" + quoted(facts.first_address) +
                       ",\"port\":" + std::to_string(facts.first_port) +
                       ",\"last_address\":" + quoted(facts.last_address) +
                       ",\"last_port\":" + std::to_string(facts.last_port) + "},\"http\":";
    // An empty HTTP address stands for no HTTP side: both "http" and "page" become JSON null,
    // whatever `page` holds.
    if (facts.http_address.empty()) {
        json += "null,\"page\":null";
    } else {
        json += "{\"address\":" + quoted(facts.http_address) + ",\"port\":" + std::to_string(facts.http_port) +
                "},\"page\":" + quoted(facts.page);
    }
    return json + "}\n";
}

bool ready_file_prepare(const std::string& path, std::string* problem) {
    // A file that is already missing (ENOENT) is fine; any other failure to remove it stops the
    // start.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        *problem = "--ready-file " + path + ": cannot remove the one left from before: " + std::strerror(errno);
        return false;
    }
    const std::string trial = temporary_beside(path);
    // The trial file uses the same flags and mode as the real write and is removed at once, so a
    // directory that refuses new files is found before anything listens.
    const int fd = open(trial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = "--ready-file " + path + ": cannot make a file there: " + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(trial.c_str());
    return true;
}

bool ready_file_write(const std::string& path, const ready_facts& facts, std::string* problem) {
    const std::string text = ready_json(facts, static_cast<long>(getpid()));
    const std::string temporary = temporary_beside(path);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure and is not retried.
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is saved before close can overwrite it, so the message names the failure of the open
    // or the write.
    const int reason = errno;
    if (fd >= 0 && close(fd) != 0) written = false;
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    *problem = "--ready-file " + path + ": cannot write it: " + std::strerror(written ? errno : reason);
    unlink(temporary.c_str());
    return false;
}

}  // namespace lab
