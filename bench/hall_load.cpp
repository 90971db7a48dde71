// hall_load: the client side of scripts/hall-bench.
//
//   hall_load sweep ADDR PORT N       one PUT and one GET to each of N controllers
//                                     in turn (the next address each), each read back
//   hall_load load ADDR PORT N SECS   N clients at once, one per controller, GETs
//                                     for SECS seconds: exchanges per second, p50/p99
//   hall_load pair ADDR1:PORT1 ADDR2:PORT2 COUNT
//                                     GET and PUT latency of two controllers, taken
//                                     in turns (an idle hall's and a lone lab's)
//   hall_load stall ADDR:PORT ADDR:PORT SECS
//                                     GETs on the first while the second takes PUTs
//                                     back to back: the GETs' p50/p99/max beside the
//                                     PUTs' own
//
// Every exchange is the protocol as a client does it: the 23-byte header,
// the length header and one "NEXT" per chunk, or "NEXT", the body and "FIN".
// Prints one line of figures per mode; exits 1 when a controller answers
// wrongly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double us_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::micro>(clock_type::now() - t).count();
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to(uint32_t address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The verb and what follows it, padded with spaces to 23 bytes.
void header(char (&out)[24], const char* verb, const std::string& rest) {
    std::string text = std::string(verb) + rest;
    text.resize(23, ' ');
    std::memcpy(out, text.data(), 23);
    out[23] = '\0';
}

bool get(int fd, const char* name, std::string& reply) {
    char h[24];
    header(h, "GET", name);
    char length[14] = {};
    if (!send_all(fd, h, 23) || !recv_all(fd, length, 13)) return false;
    const int n = std::atoi(length + 3);
    if (n < 0) return false;
    reply.assign(static_cast<std::size_t>(n), '\0');
    for (int at = 0; at < n; at += 1024) {
        const int chunk = std::min(1024, n - at);
        if (!send_all(fd, "NEXT", 4) || !recv_all(fd, reply.data() + at, static_cast<std::size_t>(chunk))) return false;
    }
    return true;
}

bool put(int fd, const char* name, const std::string& payload) {
    std::string body = std::string(name) + '\0' + payload;
    char h[24];
    header(h, "PUT", std::to_string(body.size()));
    if (!send_all(fd, h, 23)) return false;
    char token[5] = {};
    for (std::size_t at = 0; at < body.size(); at += 1024) {
        if (!recv_all(fd, token, 4) || std::memcmp(token, "NEXT", 4) != 0) return false;
        if (!send_all(fd, body.data() + at, std::min<std::size_t>(1024, body.size() - at))) return false;
    }
    return recv_all(fd, token, 3) && std::memcmp(token, "FIN", 3) == 0;
}

void disconnect(int fd) {
    char h[24];
    header(h, "DISCONNECT", "");
    send_all(fd, h, 23);
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    close(fd);
}

bool parse_place(const char* text, uint32_t* address, int* port) {
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return false;
    in_addr a{};
    if (inet_pton(AF_INET, std::string(text, colon).c_str(), &a) != 1) return false;
    *address = ntohl(a.s_addr);
    *port = std::atoi(colon + 1);
    return true;
}

uint32_t address_of(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// A value of its own for each controller (within the record's bounds).
int to_for(long i) { return 50 + static_cast<int>(i % 100); }
std::string to_tw_for(long i) { return "to:" + std::to_string(to_for(i)) + " tw:251"; }

int sweep(uint32_t first, int port, long count) {
    const auto began = clock_type::now();
    long wrong = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = connect_to(first + static_cast<uint32_t>(i), port);
        std::string reply;
        const bool ok = fd >= 0 && put(fd, "IFC_set_to_tw_1", to_tw_for(i)) && get(fd, "IFC_get_Tot_Twt_1", reply);
        if (fd >= 0) disconnect(fd);
        if (!ok || reply != "to:" + std::to_string(to_for(i)) + " tw:251 ") {
            if (wrong++ < 5) std::fprintf(stderr, "controller %ld answered \"%s\"\n", i, reply.c_str());
        }
    }
    const double seconds = us_since(began) / 1e6;
    std::printf("sweep: %ld controllers, one PUT and one GET each, read back: %.1f s (%.2f ms a controller), "
                "%ld wrong\n",
                count, seconds, seconds * 1000 / static_cast<double>(count), wrong);
    return wrong == 0 ? 0 : 1;
}

int load(uint32_t first, int port, long count, int seconds) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(count));
    std::atomic<long> failures{0};
    std::atomic<bool> go{false};
    const auto until = [&] { return clock_type::now() + std::chrono::seconds(seconds); };
    clock_type::time_point end;
    std::vector<std::thread> clients;
    for (long i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            // Connected once all are started: a controller waits 5 s for a
            // header, and starting a thousand threads may take longer.
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int fd = connect_to(first + static_cast<uint32_t>(i), port);
            if (fd < 0) {
                ++failures;
                return;
            }
            auto& mine = times[static_cast<std::size_t>(i)];
            mine.reserve(100000);
            std::string reply;
            while (clock_type::now() < end) {
                const auto t = clock_type::now();
                if (!get(fd, "IFC_get_stat", reply)) {
                    ++failures;
                    break;
                }
                mine.push_back(us_since(t));
            }
            disconnect(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    end = until() + std::chrono::milliseconds(0);
    go.store(true);
    for (auto& c : clients) c.join();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    const double rate = static_cast<double>(all.size()) / seconds;
    const double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
    std::printf("load: %ld clients for %d s: %.0f exchanges/s, p50 %.0f us, p99 %.0f us, %ld failed\n", count,
                seconds, rate, p50, p99, failures.load());
    return failures.load() == 0 ? 0 : 1;
}

// A's latency against B's, taken in turns on one connection each: GETs
// alone first, then PUTs each followed by a GET (a PUT is answered at its
// "FIN", before its save, so the GET after it waits for that save's flushes).
int pair(uint32_t a_address, int a_port, uint32_t b_address, int b_port, int count) {
    std::vector<double> get_a, get_b, put_a, put_b, after_a, after_b;
    const int a = connect_to(a_address, a_port), b = connect_to(b_address, b_port);
    if (a < 0 || b < 0) return 1;
    std::string reply;
    for (int i = 0; i < count; ++i) {
        for (int which = 0; which < 2; ++which) {
            const auto t = clock_type::now();
            if (!get(which == 0 ? a : b, "IFC_get_Tot_Twt_1", reply)) return 1;
            (which == 0 ? get_a : get_b).push_back(us_since(t));
        }
    }
    for (int i = 0; i < count; ++i) {
        for (int which = 0; which < 2; ++which) {
            const int fd = which == 0 ? a : b;
            auto t = clock_type::now();
            if (!put(fd, "IFC_set_to_tw_1", to_tw_for(i))) return 1;
            (which == 0 ? put_a : put_b).push_back(us_since(t));
            t = clock_type::now();
            if (!get(fd, "IFC_get_Tot_Twt_1", reply)) return 1;
            (which == 0 ? after_a : after_b).push_back(us_since(t));
        }
    }
    disconnect(a);
    disconnect(b);
    const auto line = [](const char* what, std::vector<double>& x, std::vector<double>& y) {
        const double mx = percentile(x, 0.5), my = percentile(y, 0.5);
        std::printf("pair: %s median %.0f us against %.0f us (%.2f)\n", what, mx, my, mx / my);
    };
    std::printf("pair: %d of each, taken in turns\n", count);
    line("GET alone", get_a, get_b);
    line("PUT (to its FIN)", put_a, put_b);
    line("GET after a PUT (its save)", after_a, after_b);
    return 0;
}

int stall(uint32_t get_address, int get_port, uint32_t put_address, int put_port, int seconds) {
    std::atomic<bool> stop{false};
    std::vector<double> puts;
    std::thread putter([&] {
        const int fd = connect_to(put_address, put_port);
        if (fd < 0) return;
        for (long i = 0; !stop.load(); ++i) {
            const auto t = clock_type::now();
            if (!put(fd, "IFC_set_to_tw_1", to_tw_for(i))) break;
            puts.push_back(us_since(t));
        }
        disconnect(fd);
    });
    const int fd = connect_to(get_address, get_port);
    if (fd < 0) return 1;
    std::vector<double> gets;
    std::string reply;
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < end) {
        const auto t = clock_type::now();
        if (!get(fd, "IFC_get_stat", reply)) break;
        gets.push_back(us_since(t));
    }
    stop.store(true);
    putter.join();
    disconnect(fd);
    const double get_max = gets.empty() ? 0 : *std::max_element(gets.begin(), gets.end());
    const double put_p50 = percentile(puts, 0.5), put_p99 = percentile(puts, 0.99);
    const double g50 = percentile(gets, 0.5), g99 = percentile(gets, 0.99);
    std::printf("stall: %zu PUTs on one controller (p50 %.0f us, p99 %.0f us) beside %zu GETs on another of "
                "the same loop thread (p50 %.0f us, p99 %.0f us, max %.0f us)\n",
                puts.size(), put_p50, put_p99, gets.size(), g50, g99, get_max);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    uint32_t a = 0, b = 0;
    int pa = 0, pb = 0;
    if (mode == "sweep" && argc == 5) return sweep(address_of(argv[2]), std::atoi(argv[3]), std::atol(argv[4]));
    if (mode == "load" && argc == 6)
        return load(address_of(argv[2]), std::atoi(argv[3]), std::atol(argv[4]), std::atoi(argv[5]));
    if (mode == "pair" && argc == 5 && parse_place(argv[2], &a, &pa) && parse_place(argv[3], &b, &pb))
        return pair(a, pa, b, pb, std::atoi(argv[4]));
    if (mode == "stall" && argc == 5 && parse_place(argv[2], &a, &pa) && parse_place(argv[3], &b, &pb))
        return stall(a, pa, b, pb, std::atoi(argv[4]));
    std::fputs("usage: hall_load sweep ADDR PORT N | load ADDR PORT N SECONDS | pair ADDR:PORT ADDR:PORT COUNT |\n"
               "       stall ADDR:PORT ADDR:PORT SECONDS\n",
               stderr);
    return 2;
}
