// lab_http_server: connections with time limits and a thread each (see the
// header).
#include "lab_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace lab_http_limits;
using clock_type = std::chrono::steady_clock;

// Set on the listening thread while it answers a connection past the limit.
thread_local bool refusing = false;
thread_local bool closing_after_answer = false;

constexpr std::string_view OVERLOADED =
    "{\"error\":\"the lab has too many connections open; try again\"}";

std::mutex open_mutex;
std::set<int> open_sockets;  // under open_mutex

// One thread per connection, up to MAX_CONNECTIONS; threads stay for the
// next connection once started. A connection past the limit is run on the
// listening thread with `refusing` set, which answers it 503 at once.
class connection_threads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        if (busy_ == MAX_CONNECTIONS) {
            lock.unlock();
            refusing = true;
            job();
            refusing = false;
            return;
        }
        ++busy_;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_) {
            threads_.emplace_back([this] { work(); });
        } else {
            wanted_.notify_one();
        }
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            shutting_down_ = true;
        }
        wanted_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wanted_.wait(lock, [this] { return shutting_down_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // shutting down
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            --busy_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;  // the listening thread's only
    std::size_t busy_ = 0;              // connections queued or served
    std::size_t idle_ = 0;              // threads waiting for one
    bool shutting_down_ = false;
};

// A connection as the library reads and writes it: reads buffered and
// bounded by the request's deadline, writes by WRITE_TIME_LIMIT.
class connection_stream final : public httplib::Stream {
public:
    explicit connection_stream(int fd) : fd_(fd) {}

    void start_request() { deadline_ = clock_type::now() + REQUEST_TIME_LIMIT; }
    // True once a request did not arrive whole in time.
    bool late() const { return late_; }

    bool is_readable() const override { return begin_ < end_ || wait(POLLIN, time_left()); }

    bool is_writable() const override {
        return wait(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(WRITE_TIME_LIMIT)) &&
               peer_open();
    }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!wait(POLLIN, time_left())) {
                late_ = true;
                return -1;
            }
            ssize_t n;
            do n = recv(fd_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t taken = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!wait(POLLOUT, std::chrono::duration_cast<std::chrono::milliseconds>(WRITE_TIME_LIMIT)))
            return -1;
        ssize_t n;
        do n = send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    std::chrono::milliseconds time_left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_type::now());
    }

    bool wait(short events, std::chrono::milliseconds limit) const {
        if (limit.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        int ready;
        do ready = poll(&p, 1, static_cast<int>(limit.count()));
        while (ready < 0 && errno == EINTR);
        return ready == 1 && (p.revents & events) != 0;
    }

    // False once the client has closed its end (an event stream's client
    // sends nothing more, so a readable socket with nothing in it is closed).
    bool peer_open() const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return true;
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
        char byte;
        return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
    }

    void address_of(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        char text[INET6_ADDRSTRLEN] = "";
        port = -1;
        if (name(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
        if (address.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            port = ntohs(v4.sin_port);
        } else if (address.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
        }
        ip = text;
    }

    int fd_;
    clock_type::time_point deadline_ = clock_type::now();
    bool late_ = false;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Answers 503 without waiting for anything: what the client has sent so
// far is read away first, so that the close does not reset the answer.
void refuse_connection(int fd) {
    char drain[4096];
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    char answer[512];
    const int length = std::snprintf(answer, sizeof answer,
                                     "HTTP/1.1 503 Service Unavailable\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: %zu\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "X-Content-Type-Options: nosniff\r\n"
                                     "Connection: close\r\n\r\n%.*s",
                                     OVERLOADED.size(), static_cast<int>(OVERLOADED.size()),
                                     OVERLOADED.data());
    const ssize_t sent = send(fd, answer, static_cast<std::size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // a client that cannot take it gets the close alone
    shutdown(fd, SHUT_WR);
    close(fd);
}

// Closes a connection without losing the last answer: what the client still
// sends (a refused request's body) is read away for a moment first, since a
// close with unread input resets the connection, and a reset can destroy
// the answer before the client has read it.
void close_gently(int fd) {
    constexpr auto LINGER = std::chrono::milliseconds(500);
    shutdown(fd, SHUT_WR);
    const auto until = clock_type::now() + LINGER;
    char drain[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        if (recv(fd, drain, sizeof drain, MSG_DONTWAIT) <= 0) break;
    }
    close(fd);
}

}  // namespace

lab_http_server::lab_http_server() {
    new_task_queue = [] { return new connection_threads; };
    // What the library announces in Keep-Alive: the limits kept here.
    set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(REQUEST_TIME_LIMIT).count());
}

void lab_http_server::widen_backlog() { ::listen(svr_sock_, LISTEN_BACKLOG); }

void lab_http_server::close_after_answer() { closing_after_answer = true; }

void lab_http_server::drop_connections() {
    std::lock_guard lock(open_mutex);
    for (const int fd : open_sockets) shutdown(fd, SHUT_RDWR);
}

bool lab_http_server::process_and_close_socket(socket_t sock) {
    if (refusing) {
        refuse_connection(sock);
        return false;
    }
    {
        std::lock_guard lock(open_mutex);
        open_sockets.insert(sock);
    }
    // Answers go out in several writes (header, body, chunks): without
    // this, each after the first waits for the client's delayed ACK.
    const int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection_stream stream(sock);
    bool ok = true;
    for (std::size_t served = 0; ok && served < REQUESTS_PER_CONNECTION && is_running(); ++served) {
        stream.start_request();
        if (!stream.is_readable()) break;  // nothing came in time
        closing_after_answer = false;
        bool closed = false;
        ok = process_request(stream, served + 1 == REQUESTS_PER_CONNECTION, closed, nullptr) &&
             !closed && !closing_after_answer && !stream.late();
    }
    {
        std::lock_guard lock(open_mutex);
        open_sockets.erase(sock);
    }
    close_gently(sock);
    return true;
}
