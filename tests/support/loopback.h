// LoopbackListener: a TCP socket bound to 127.0.0.1 on an ephemeral port.
//
// open() binds it and, unless told otherwise, listens; port() is the port
// the kernel chose. A socket that is bound but not listening makes a port
// where connecting is refused for as long as the object lives. The
// destructor closes the socket unless release() handed it over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

class LoopbackListener {
public:
    LoopbackListener() = default;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() { close_socket(); }

    // Binds (and listens with `backlog` when `listening`); false on failure.
    bool open(bool listening = true, int backlog = 5) {
        close_socket();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && listen(fd_, backlog) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            close_socket();
            return false;
        }
        port_ = ntohs(address.sin_port);
        return true;
    }

    int fd() const { return fd_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    // Gives up ownership of the socket (the caller closes it).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};
