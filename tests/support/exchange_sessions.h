// The sessions that show two servers to be the same controller on the wire:
// every command of both tables, the waits, the limits, a trickled body. A
// peer records every byte received and every close in its transcript; the
// client's own moves depend only on what it received, so equal transcripts
// mean equal servers.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ether_parse.h"
#include "ifc_client.h"

namespace exchange_sessions {

// One client connection whose every reception goes into a transcript.
class peer {
public:
    explicit peer(int port, const char* address = "127.0.0.1") {
        EXPECT_EQ(ifc::connect_to(c_, address, port, 20000), ifc::Result::ok);
    }
    void send(const std::string& bytes) {
        if (ifc::send_raw(c_, bytes) != ifc::Result::ok) log_ += "[send failed]";
    }
    // Exactly `n` bytes, or what came before the close.
    std::string read(std::size_t n) {
        std::string got;
        const ifc::Result r = ifc::recv_exact(c_, n, got);
        log_ += "<" + got + ">";
        if (r == ifc::Result::closed_by_server) log_ += "[closed]";
        if (r == ifc::Result::timed_out) log_ += "[timed out]";
        return got;
    }
    void until_closed() {
        std::string rest;
        const ifc::Result r = ifc::recv_until_closed(c_, rest);
        log_ += "<" + rest + ">" + (r == ifc::Result::ok ? "[closed]" : "[not closed]");
    }
    const std::string& transcript() const { return log_; }

private:
    ifc::Connection c_;
    std::string log_;
};

inline void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::string get_header(const std::string& name) {
    return "GET" + (name + std::string(20, ' ')).substr(0, 20);
}

inline std::string put_header(int length) { return ifc::header("PUT", std::to_string(length)); }

// A GET as a client does it: the length header, then one NEXT per chunk.
inline void get(peer& p, const std::string& name) {
    p.send(get_header(name));
    const std::string length_header = p.read(13);
    if (length_header.size() != 13 || length_header == "LEN-000000001") return;
    int left = std::stoi(length_header.substr(3));
    while (left > 0) {
        p.send("NEXT");
        const int chunk = left < 1024 ? left : 1024;
        if (p.read(static_cast<std::size_t>(chunk)).size() != static_cast<std::size_t>(chunk)) return;
        left -= chunk;
    }
}

// A PUT as a client does it: NEXT before each chunk, then FIN.
inline void put(peer& p, const std::string& name, const std::string& payload) {
    const std::string body = name + std::string(1, '\0') + payload;
    p.send(put_header(static_cast<int>(body.size())));
    for (std::size_t at = 0; at < body.size(); at += 1024) {
        if (p.read(4) != "NEXT") return;
        p.send(body.substr(at, 1024));
    }
    p.read(3);
}

// A payload for each PUT command that changes something where it can.
inline std::string payload_for(const std::string& name) {
    if (name.rfind("IFC_set_to_tw_", 0) == 0) return "to:101 tw:251";
    if (name.rfind("IFC_set_on_off_", 0) == 0) return "main_on:120 sub3_off:200 nokey:1";
    if (name == "IFC_set_select_item") return "sub7:1";
    if (name == "IFC_set_stat") return "color:2 mode:1 totw_sw:1";
    if (name == "IFC_hst_select_item") return "LEFT 3 tb2";
    if (name == "IFC_hst_clear") return "2 tw";
    if (name == "IFC_hst_set") return "1 to 5 2 tw 6 100";
    return "button 1";
}

// The averages of colours 3 to 6 carry a drawn "tbw" seeded by the clock's
// second, which two servers need not share: masked in both transcripts.
inline std::string masked(std::string text) {
    for (std::size_t at = text.find("tbw:"); at != std::string::npos; at = text.find("tbw:", at)) {
        at += 4;
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        text.replace(at, end - at, std::string(end - at, '#'));
    }
    return text;
}

inline const std::vector<std::pair<std::string, std::function<void(peer&)>>> sessions = {
    {"every PUT of the table, every GET, DISCONNECT",
     [](peer& p) {
         for (const auto* row = put_commands; row->name != nullptr; ++row)
             put(p, row->name, payload_for(row->name));
         for (const auto* row = get_commands; row->name != nullptr; ++row) {
             std::string name(row->name);
             name.erase(name.find_last_not_of(' ') + 1);
             get(p, name);
         }
         p.send(ifc::header("DISCONNECT"));
         p.until_closed();
     }},
    {"a PUT body of two chunks, an unknown PUT name, a PUT without a name",
     [](peer& p) {
         put(p, "MLETOFF_set_btnstat", std::string(2000, 'x'));
         put(p, "NO_SUCH_PUT", "a:1");
         p.send(put_header(5));
         p.read(4);
         p.send("abcde");
         p.read(3);
         p.send(ifc::header("DISCONNECT"));
         p.until_closed();
     }},
    {"an unknown GET name", [](peer& p) {
         get(p, "NO_SUCH_GET");
         p.until_closed();
     }},
    {"the limits: ERR! above 256000 and for a negative length, PING, an unknown verb",
     [](peer& p) {
         p.send(put_header(256001));
         p.read(4);
         p.send(ifc::header("PUT", "-1"));
         p.read(4);
         p.send(ifc::header("PING"));
         p.send(ifc::header("HELLO"));
         p.until_closed();
     }},
    {"a short header and the client's half-close",
     [](peer& p) {
         p.send("GETIFC_get");
         pause_ms(200);
         p.send(get_header("IFC_get_stat").substr(10));
         p.read(13);
         p.send("NEX");
         p.until_closed();
     }},
    {"no header within the wait", [](peer& p) { p.until_closed(); }},
    {"a NEXT later than the piece's wait",
     [](peer& p) {
         p.send(get_header("IFC_get_stat"));
         p.read(13);
         pause_ms(6000);
         p.send("NEXT");
         p.until_closed();
     }},
    {"a body trickled a byte every 4 s: ended by the transfer limit",
     [](peer& p) {
         p.send(put_header(10));
         p.read(4);
         for (int i = 0; i < 4; ++i) {
             pause_ms(4000);
             p.send("x");
         }
         p.until_closed();
     }},
};

}  // namespace exchange_sessions
