// tcp9001: the blocking driver of the command server.
//
// The accept loop serves one client at a time for ever; `main` (main.cpp)
// creates the listener on port 9001 and hands it over. The lab's drivers
// run the same loop with a connection driver of their own. For each connection
// the driver runs the exchange machine (exchange.cpp) with blocking calls:
// a read step is one poll for the rest of the wait and one recv straight
// into the machine's buffer, a send step one send, and the command steps
// are answered by the command tables of ether_parse on the controller. The
// driver owns the client socket and the transfer buffer (on its stack: one
// connection at a time). Tests run `tcp9001_serve` on a listener of their
// own; the lab's driver (lab/) uses the same read and send steps.
//
// Standard output is flushed before each accept, after each accept, and on
// the failure paths the machine flushes; nowhere else, so a watcher of the
// console sees the lines of a healthy connection only when the next one of
// these comes.
#include "tcp9001.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include "controller.h"
#include "ether_com.h"
#include "ether_parse.h"
#include "exchange.h"

int16_t deb_tcp9001 = 1;
int32_t tcp9001_break = 0;

int64_t tcp9001_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One read step: waits for the rest of the machine's wait, then receives at
// most what it asked for. Hang-up and error count as readable: recv then
// reports them. poll has no limit on the descriptor number.
void tcp9001_read_step(exchange& x, int client) {
    const int64_t left = x.wait_until() - tcp9001_now_ms();
    const int timeout = left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    pollfd entry{client, POLLIN, 0};
    const int ready = poll(&entry, 1, timeout);
    if (ready <= 0 || (entry.revents & POLLNVAL) != 0) {
        x.waited_out(tcp9001_now_ms());
        return;
    }
    const std::span<char> into = x.read_into();
    const long got = recv(client, into.data(), into.size(), 0);
    x.received(got < 0 ? -1 : static_cast<int>(got), tcp9001_now_ms());
}

// Every send passes MSG_NOSIGNAL: a client that vanished makes the send fail
// with EPIPE, which ends the connection only.
void tcp9001_send_step(exchange& x, int client) {
    const std::span<const char> bytes = x.to_send();
    const long n = send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    x.sent(n == static_cast<long>(bytes.size()), tcp9001_now_ms());
}

void tcp9001_serve_connection(controller& c, std::span<char> transfer, int client) {
    int non_blocking = 1;
    ioctl(client, FIONBIO, &non_blocking);

    exchange x(transfer, c.out,
               {.loop_lines = deb_tcp9001 != 0,
                .framing_lines = deb_ether_com != 0,
                .close_after_header = tcp9001_break != 0});
    x.start(tcp9001_now_ms());
    for (;;) {
        switch (x.step()) {
            case exchange_step::read: tcp9001_read_step(x, client); break;
            case exchange_step::send: tcp9001_send_step(x, client); break;
            case exchange_step::get:
                x.answer(ether_get_data(x.get_name(), transfer.data()), tcp9001_now_ms());
                break;
            case exchange_step::put: x.accept_put(true, tcp9001_now_ms()); break;
            case exchange_step::dispatch:
                if (x.dispatch_wanted()) ether_put_data(x.body(), x.body_length());
                x.proceed(tcp9001_now_ms());
                break;
            case exchange_step::header:
            case exchange_step::refused: x.proceed(tcp9001_now_ms()); break;
            case exchange_step::closed: close(client); return;
        }
    }
}

namespace {

// One blocking accept; a failure is reported and the loop waits again.
int accept_client(int listener) {
    sockaddr_in peer;
    socklen_t peer_size = sizeof peer;
    const int client = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (client < 0 && deb_tcp9001) std::perror("server: accept");
    return client;
}

}  // namespace

void tcp9001_accept_loop(controller& c, int listener, const tcp9001_connection_driver& driver) {
    const controller_scope scope(c);
    // The transfer buffer of the one connection served at a time; it keeps
    // its bytes from one connection to the next (a short header is echoed
    // with what the last exchange left behind it).
    char transfer[TCP9001_TRANSFER_SIZE] = {};
    for (;;) {
        if (deb_tcp9001) c.out.print("waiting... ");
        c.out.flush();

        const int client = driver.accept != nullptr ? driver.accept(listener, driver.context)
                                                    : accept_client(listener);
        if (client < 0) continue;
        if (deb_tcp9001) c.out.print("connected... ");
        c.out.flush();

        driver.serve(c, std::span<char>(transfer), client, driver.context);
    }
}

void tcp9001_serve(controller& c, int listener) {
    tcp9001_accept_loop(c, listener,
                        {.serve = [](controller& served, std::span<char> transfer, int client,
                                     void*) { tcp9001_serve_connection(served, transfer, client); }});
}

void tcp9001_serve(int listener) {
    stdout_console out;
    // The settings folder is where the server was started, opened once; a
    // folder that cannot be opened is reached by name, as before.
    controller opened(".", out);
    if (opened.ok()) tcp9001_serve(opened, listener);
    controller by_name(out);
    tcp9001_serve(by_name, listener);
}
