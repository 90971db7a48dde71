// lab_http_server: connections with time limits and a thread each (see the
// header).
#include "lab_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace lab_http_limits;
using clock_type = std::chrono::steady_clock;

// Set on a connection's thread: why it may ask for the health probe only
// (empty on a full slot), and that it closes after this answer.
thread_local std::string_view health_only_because;
thread_local bool closing_after_answer = false;

constexpr std::string_view OVERLOADED = "the lab has too many connections open; try again";
constexpr std::string_view CLIENT_OVERLOADED =
    "this address has as many connections open to the lab as one client may; close one";

std::mutex open_mutex;
std::set<int> open_sockets;  // under open_mutex

// The slots taken, in all and by each client address (its bytes).
struct slots_taken {
    std::size_t full = 0;
    std::size_t health = 0;
};
std::mutex slots_mutex;
slots_taken slots_in_all;                            // under slots_mutex
std::map<std::string, slots_taken> slots_by_client;  // under slots_mutex

enum class slot { full, health, none };

// How much the connections' threads give way to the protocol loop (a nice
// value: 10 weighs about a tenth of the loop's 0).
constexpr int HTTP_NICENESS = 10;

}  // namespace

void lab_http_give_way() {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), HTTP_NICENESS);
}

namespace {

// The client's address as bytes (the key of its slots); empty when unknown.
std::string client_address(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
    }
    return "";
}

// A full slot when one is free and the client has fewer than its share,
// else a health slot on the same terms, else none.
slot take_slot(const std::string& client, std::string_view* why) {
    std::lock_guard lock(slots_mutex);
    slots_taken& mine = slots_by_client[client];
    const bool client_full = mine.full == MAX_CONNECTIONS_PER_CLIENT;
    *why = client_full ? CLIENT_OVERLOADED : OVERLOADED;
    if (!client_full && slots_in_all.full < MAX_CONNECTIONS) {
        ++mine.full;
        ++slots_in_all.full;
        return slot::full;
    }
    if (mine.health < HEALTH_SLOTS_PER_CLIENT && slots_in_all.health < HEALTH_SLOTS) {
        ++mine.health;
        ++slots_in_all.health;
        return slot::health;
    }
    if (mine.full == 0 && mine.health == 0) slots_by_client.erase(client);
    return slot::none;
}

void give_back(const std::string& client, slot taken) {
    std::lock_guard lock(slots_mutex);
    slots_taken& mine = slots_by_client[client];
    if (taken == slot::full) {
        --mine.full;
        --slots_in_all.full;
    } else {
        --mine.health;
        --slots_in_all.health;
    }
    if (mine.full == 0 && mine.health == 0) slots_by_client.erase(client);
}

}  // namespace

// The library's task queue: its one job per connection (a call of
// process_and_close_socket) runs at once on the listening thread, which
// hands the connection to run() or refuses it. Threads stay for the next
// connection once started; there are never more than there are slots.
class connection_threads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> job) override { job(); }

    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // At the cap, a thread that is just finishing its job takes it.
        if (jobs_.size() > idle_ && threads_.size() < MAX_CONNECTIONS + HEALTH_SLOTS) {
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
        lab_http_give_way();  // many journal readers, say, on every core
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
        }
    }

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;  // the listening thread's only
    std::size_t idle_ = 0;              // threads waiting for a job
    bool shutting_down_ = false;
};

namespace {

// A connection as the library reads and writes it: reads buffered and
// bounded by the request's deadline and by what a request may hold, writes
// by WRITE_TIME_LIMIT.
class connection_stream final : public httplib::Stream {
public:
    explicit connection_stream(int fd) : fd_(fd) {}

    void start_request(std::chrono::milliseconds time_limit) {
        deadline_ = clock_type::now() + time_limit;
        in_header_ = true;
        in_request_line_ = true;
        header_bytes_ = 0;
        body_bytes_ = 0;
        last_bytes_ = 0;
    }
    // True once a request did not arrive whole in time.
    bool late() const { return late_; }
    // The status that refuses the request when it went past a bound (the
    // library's own answer to it is then dropped), or 0.
    int refused() const { return refused_; }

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
        if (!within_bounds(buffer_ + begin_, taken)) return -1;
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (refused_ != 0) return static_cast<ssize_t>(size);  // answered apart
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
    // Counts `n` more bytes of the request as the library takes them (it
    // never reads past the request it is reading); false, with the status
    // that refuses it, once they go past a bound.
    bool within_bounds(const char* bytes, std::size_t n) {
        std::size_t i = 0;
        for (; i < n && in_header_; ++i) {
            ++header_bytes_;
            if (bytes[i] == '\n') in_request_line_ = false;
            // The blank line that ends the header block: CR LF after an LF.
            last_bytes_ = ((last_bytes_ << 8) | static_cast<unsigned char>(bytes[i])) & 0xFFFFFF;
            if (last_bytes_ == 0x0A0D0A) in_header_ = false;
        }
        body_bytes_ += n - i;
        if (header_bytes_ > MAX_HEADER_BLOCK) refused_ = in_request_line_ ? 414 : 431;
        if (body_bytes_ > MAX_REQUEST_BODY) refused_ = 413;
        return refused_ == 0;
    }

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
    int refused_ = 0;
    bool in_header_ = true;
    bool in_request_line_ = true;
    std::size_t header_bytes_ = 0;
    std::size_t body_bytes_ = 0;
    uint32_t last_bytes_ = 0;  // the last three taken, the latest lowest
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A whole answer refusing a request: `status` with {"error": why}, and the
// connection closed after it. Its length, or 0 when `buffer` is too small.
std::size_t refusal(char* buffer, std::size_t size, int status, std::string_view why) {
    const char* reason = status == 413   ? "Content Too Large"
                         : status == 414 ? "URI Too Long"
                         : status == 431 ? "Request Header Fields Too Large"
                                         : "Service Unavailable";
    const int length = std::snprintf(buffer, size,
                                     "HTTP/1.1 %d %s\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: %zu\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "X-Content-Type-Options: nosniff\r\n"
                                     "Connection: close\r\n\r\n"
                                     "{\"error\":\"%.*s\"}",
                                     status, reason, why.size() + 12, static_cast<int>(why.size()),
                                     why.data());
    return length > 0 && static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length)
                                                                  : 0;
}

// Answers 503 without waiting for anything: what the client has sent so
// far is read away first, so that the close does not reset the answer.
void refuse_connection(int fd, std::string_view why) {
    char drain[4096];
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    char answer[512];
    const std::size_t length = refusal(answer, sizeof answer, 503, why);
    const ssize_t sent = send(fd, answer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // a client that cannot take it gets the close alone
    shutdown(fd, SHUT_WR);
    close(fd);
}

// What a request past a bound is told.
std::string_view bound_passed(int status) {
    switch (status) {
        case 413: return "the request body is larger than the lab takes (64 KiB as sent)";
        case 414: return "the request line is longer than the lab takes";
        default: return "the request line and headers are larger than the lab takes (16 KiB)";
    }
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
    new_task_queue = [this] { return threads_ = new connection_threads; };
    // What the library announces in Keep-Alive: the limits kept here.
    set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(REQUEST_TIME_LIMIT).count());
    // A larger Content-Length is refused before its body is read
    // (lab_http_routes.cpp); this is the library's own check of it.
    set_payload_max_length(MAX_REQUEST_BODY);
}

void lab_http_server::widen_backlog() { ::listen(svr_sock_, LISTEN_BACKLOG); }

void lab_http_server::close_after_answer() { closing_after_answer = true; }

std::optional<std::string_view> lab_http_server::health_only() {
    if (health_only_because.empty()) return std::nullopt;
    return health_only_because;
}

void lab_http_server::drop_connections() {
    std::lock_guard lock(open_mutex);
    for (const int fd : open_sockets) shutdown(fd, SHUT_RDWR);
}

bool lab_http_server::process_and_close_socket(socket_t sock) {
    std::string client = client_address(sock);
    std::string_view why;
    const slot taken = take_slot(client, &why);
    if (taken == slot::none) {
        refuse_connection(sock, why);
        return false;
    }
    threads_->run([this, sock, taken, why, client = std::move(client)] {
        health_only_because = taken == slot::health ? why : std::string_view();
        if (taken == slot::health) {
            serve(sock, 1, HEALTH_TIME_LIMIT);
        } else {
            serve(sock, REQUESTS_PER_CONNECTION, REQUEST_TIME_LIMIT);
        }
        give_back(client, taken);
    });
    return true;
}

void lab_http_server::serve(int sock, std::size_t requests, std::chrono::milliseconds time_limit) {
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
    for (std::size_t served = 0; ok && served < requests && is_running(); ++served) {
        stream.start_request(time_limit);
        if (!stream.is_readable()) break;  // nothing came in time
        closing_after_answer = false;
        bool closed = false;
        ok = process_request(stream, served + 1 == requests, closed, nullptr) && !closed &&
             !closing_after_answer && !stream.late() && stream.refused() == 0;
    }
    if (stream.refused() != 0) {
        char answer[512];
        const std::size_t length =
            refusal(answer, sizeof answer, stream.refused(), bound_passed(stream.refused()));
        const ssize_t sent = send(sock, answer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)sent;  // a client that cannot take it gets the close alone
    }
    {
        std::lock_guard lock(open_mutex);
        open_sockets.erase(sock);
    }
    close_gently(sock);
}
