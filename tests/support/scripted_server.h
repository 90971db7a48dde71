// ScriptedServer: a fake server on an ephemeral loopback port, played by a
// thread of the test, for clients that must meet every kind of answer.
//
// Three ways to run it:
//   ScriptedServer s({script::expect("GET..."), script::send("LEN0000000003")});
//       plays the script on the first connection; finish() waits for it
//       and returns the mismatches, extra() what the client sent beyond it.
//   ScriptedServer s([](int client) { ... });
//       serves every connection with the function until destroyed.
//   ScriptedServer s;
//       listens but never accepts: connections wait unanswered.
// connections() counts the clients that connected so far, served or
// waiting, so a test can show that a client never connected at all.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

class ScriptedServer {
public:
    // One step of a script: receive exactly `bytes`, send them, or close.
    struct Step {
        enum Kind { expect, send, close } kind;
        std::string bytes;
    };
    using serve_fn = std::function<void(int client)>;

    explicit ScriptedServer(std::vector<Step> script) {
        if (!listen_here()) return;
        thread_ = std::thread([this, script = std::move(script)] { play(script); });
    }
    // An empty `serve` makes the server that never accepts.
    explicit ScriptedServer(serve_fn serve) {
        if (!listen_here() || !serve) return;
        thread_ = std::thread([this, serve = std::move(serve)] { serve_all(serve); });
    }
    ScriptedServer() : ScriptedServer(serve_fn{}) {}
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer() { finish(); }

    int port() const { return listener_.port(); }
    std::string port_text() const { return listener_.port_text(); }

    // Stops serving (a script is played to its end first) and returns the
    // script's mismatches ("" when none).
    std::string finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        drain_backlog();
        listener_.close_socket();
        return errors_;
    }
    // What the client sent after the script ended, until it closed.
    const std::string& extra() const { return extra_; }
    // Clients that connected so far (served, or waiting in the backlog).
    int connections() {
        if (!thread_.joinable()) drain_backlog();
        return connections_;
    }

    // Receives up to `count` bytes, giving up after `timeout_ms` of silence
    // or when the peer closes.
    static std::string receive(int fd, std::size_t count, int timeout_ms = 2000) {
        std::string bytes;
        char buffer[4096];
        while (bytes.size() < count) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, timeout_ms) <= 0) break;
            const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }
    static void send_text(int fd, std::string_view text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

private:
    bool listen_here() {
        if (listener_.open()) return true;
        ADD_FAILURE() << "scripted server: cannot listen on loopback";
        return false;
    }
    // Waits for a client while not told to stop; -1 when stopped.
    int next_client() {
        while (!stop_) {
            pollfd entry{listener_.fd(), POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) continue;
            const int client = accept(listener_.fd(), nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            return client;
        }
        return -1;
    }
    void play(const std::vector<Step>& script) {
        int fd = -1;
        while (fd < 0) {
            pollfd entry{listener_.fd(), POLLIN, 0};
            if (poll(&entry, 1, 10000) <= 0) {
                errors_ += "no client connected\n";
                return;
            }
            fd = accept(listener_.fd(), nullptr, nullptr);
        }
        ++connections_;
        bool open = true;
        for (const Step& step : script) {
            if (step.kind == Step::expect) {
                const std::string got = receive(fd, step.bytes.size());
                if (got != step.bytes) errors_ += "expected [" + step.bytes + "] got [" + got + "]\n";
            } else if (step.kind == Step::send) {
                send_text(fd, step.bytes);
            } else {
                ::close(fd);
                open = false;
            }
        }
        if (open) {
            extra_ = receive(fd, 1 << 20);
            ::close(fd);
        }
    }
    void serve_all(const serve_fn& serve) {
        for (int client; (client = next_client()) >= 0;) {
            serve(client);
            ::close(client);
        }
    }
    // Counts and closes the connections nobody accepted.
    void drain_backlog() {
        if (listener_.fd() < 0) return;
        for (;;) {
            pollfd entry{listener_.fd(), POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) break;
            const int client = accept(listener_.fd(), nullptr, nullptr);
            if (client < 0) break;
            ++connections_;
            ::close(client);
        }
    }

    LoopbackListener listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::string errors_;
    std::string extra_;
};

// Steps of a script: `using namespace script;` then {expect(...), send(...)}.
namespace script {
inline ScriptedServer::Step expect(std::string bytes) {
    return {ScriptedServer::Step::expect, std::move(bytes)};
}
inline ScriptedServer::Step send(std::string bytes) {
    return {ScriptedServer::Step::send, std::move(bytes)};
}
inline ScriptedServer::Step close_connection() { return {ScriptedServer::Step::close, {}}; }
}  // namespace script
