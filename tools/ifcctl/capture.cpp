// capture: a packet capture turned into a recording (see capture.h).
#include "capture.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "text_table.h"

namespace ifcctl {

using decode::strprintf;

namespace {

// Every client header is this many bytes: the verb comes first, then a GET name or a PUT length
// from byte 3 on. A GET's answer opens with "LEN" and ten characters, 13 bytes in all, and its
// reply and a PUT's body move in CHUNK_SIZE pieces, each paired with a 4-byte NEXT.
constexpr std::size_t HEADER_SIZE = 23;
constexpr std::size_t LENGTH_HEADER_SIZE = 13;
constexpr std::size_t CHUNK_SIZE = 1024;
constexpr long BODY_LIMIT = 256000;
constexpr std::string_view NEXT = "NEXT";
constexpr std::string_view FIN = "FIN";
constexpr std::string_view ERR = "ERR!";

// ---- Packets ---------------------------------------------------------------------

struct tcp_segment {
    uint32_t src_ip = 0, dst_ip = 0;  // network order
    uint16_t src_port = 0, dst_port = 0;
    uint32_t seq = 0;
    bool syn = false, fin = false, rst = false;
    std::string_view payload;
    bool cut = false;  // the capture kept only part of its payload
};

// Reads big-endian (network order) fields out of the captured bytes, whatever the host's byte
// order.
uint16_t be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const u_char* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

enum class packet_kind { tcp, other, fragment };

// The IPv4 packet at `ip` (`size` bytes captured) as a TCP segment.
packet_kind parse_ipv4(const u_char* ip, std::size_t size, tcp_segment& out) {
    // The low nibble of byte 0 counts 32-bit words, so 0x45 is version 4 with a 20-byte header.
    // Only protocol 6 (TCP) goes on.
    if (size < 20 || (ip[0] >> 4) != 4) return packet_kind::other;
    const std::size_t ip_header = (ip[0] & 0x0F) * 4u;
    const std::size_t total = be16(ip + 2);
    if (ip[9] != 6 || ip_header < 20 || total < ip_header) return packet_kind::other;
    // The mask 0x3FFF keeps the more-fragments flag and the 13-bit offset but drops
    // don't-fragment, so an unfragmented packet with DF set still reads as TCP.
    if ((be16(ip + 6) & 0x3FFF) != 0) return packet_kind::fragment;  // MF or an offset
    // Both minimal headers must be captured before the TCP data offset at byte 12 can be read.
    if (size < ip_header + 20) return packet_kind::other;
    const u_char* tcp = ip + ip_header;
    const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
    // This check keeps the subtractions below from going negative, both against the IP total
    // length and against what was captured.
    if (tcp_header < 20 || total < ip_header + tcp_header || size < ip_header + tcp_header)
        return packet_kind::other;
    // Addresses are copied unchanged, so they stay in network order for inet_ntop and for the
    // connection key.
    std::memcpy(&out.src_ip, ip + 12, 4);
    std::memcpy(&out.dst_ip, ip + 16, 4);
    out.src_port = be16(tcp);
    out.dst_port = be16(tcp + 2);
    out.seq = be32(tcp + 4);
    out.fin = (tcp[13] & 0x01) != 0;
    out.syn = (tcp[13] & 0x02) != 0;
    out.rst = (tcp[13] & 0x04) != 0;
    // The payload length comes from the IP total length, not from the frame, so link-layer padding
    // after the packet is not taken as data.
    const std::size_t payload = total - ip_header - tcp_header;
    // A snapshot length shorter than the packet leaves only part of the payload. Example: 1000
    // payload bytes with 400 captured give 400 bytes and cut set.
    const std::size_t captured = std::min(payload, size - ip_header - tcp_header);
    out.payload = std::string_view(reinterpret_cast<const char*>(tcp + tcp_header), captured);
    out.cut = captured < payload;
    return packet_kind::tcp;
}

// Where the IPv4 packet starts in a frame of link type `link`, or
// std::nullopt when the frame carries no IPv4.
std::optional<std::size_t> ipv4_offset(int link, const u_char* frame, std::size_t size) {
    switch (link) {
        case DLT_EN10MB: {
            // The EtherType sits after the two 6-byte MAC addresses. Each 802.1Q or 802.1ad tag
            // adds 4 bytes. Example: 0x8100 at 12, then 0x0800 at 16, returns 18.
            std::size_t at = 12;
            while (at + 2 <= size) {
                const uint16_t type = be16(frame + at);
                if (type == 0x8100 || type == 0x88A8) {
                    at += 4;  // a VLAN tag
                    continue;
                }
                if (type == 0x0800) return at + 2;
                return std::nullopt;
            }
            return std::nullopt;
        }
        case DLT_LINUX_SLL:
            // A Linux cooked header is 16 bytes with the protocol at 14. The SLL2 header is 20
            // bytes with the protocol first.
            if (size >= 16 && be16(frame + 14) == 0x0800) return 16;
            return std::nullopt;
        case DLT_LINUX_SLL2:
            if (size >= 20 && be16(frame) == 0x0800) return 20;
            return std::nullopt;
        case DLT_RAW:
        case DLT_IPV4:
            return 0;
        case DLT_NULL:
        case DLT_LOOP: {
            if (size < 4) return std::nullopt;
            // The BSD loopback family is a 4-byte word in the writing host's order, so it is read
            // raw and compared both ways.
            uint32_t family = 0;
            std::memcpy(&family, frame, 4);
            // AF_INET is 2 in either byte order the writer used.
            if (family == 2 || family == 0x02000000) return 4;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Must name the same link types that ipv4_offset handles. read_capture rejects a whole file of any
// other type before reading packets.
bool link_supported(int link) {
    return link == DLT_EN10MB || link == DLT_LINUX_SLL || link == DLT_LINUX_SLL2 ||
           link == DLT_RAW || link == DLT_IPV4 || link == DLT_NULL || link == DLT_LOOP;
}

// ip is in network order, as inet_ntop wants. port is already in host order from be16.
std::string address(uint32_t ip, uint16_t port) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &ip, text, sizeof text);
    return strprintf("%s:%u", text, port);
}

// ---- One direction of a connection ---------------------------------------------------

struct piece {
    uint32_t seq;
    std::string data;
    // Recorded so that assemble can pass it on to starts, which blames warnings on packets and
    // orders the recording.
    std::size_t packet;  // its number in the capture, from 1
};

// The bytes one side sent, put together by sequence number.
struct stream {
    std::optional<uint32_t> isn;  // from the SYN
    std::vector<piece> pieces;
    bool ended = false;           // FIN or RST seen
    // Put together:
    std::string data;
    std::vector<std::pair<std::size_t, std::size_t>> gaps;  // [from, to): missing
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // offset of a segment, its packet
    std::size_t retransmitted = 0;

    void assemble() {
        if (pieces.empty()) return;
        // Offsets from the byte after the SYN; without one, from the lowest
        // sequence number seen (a capture begun within the connection).
        uint32_t base = isn ? *isn + 1 : pieces.front().seq;
        if (!isn) {
            for (const piece& p : pieces) {
                // The signed 32-bit difference follows sequence wraparound. With base 0xFFFFFFF0,
                // a seq of 0x10 is 0x20 ahead, not lower.
                if (static_cast<int32_t>(p.seq - base) < 0) base = p.seq;
            }
        }
        // Sorting by offset and then packet number takes duplicates at the same offset in capture
        // order, so the first copy captured is the one kept.
        std::vector<std::tuple<int64_t, std::size_t, const piece*>> order;
        for (const piece& p : pieces) {
            order.emplace_back(static_cast<int32_t>(p.seq - base), p.packet, &p);
        }
        std::sort(order.begin(), order.end());
        for (const auto& [offset_signed, packet, p] : order) {
            std::size_t offset = 0;
            std::string_view bytes = p->data;
            if (offset_signed < 0) {  // before the first byte: data on a SYN, never ours
                if (static_cast<std::size_t>(-offset_signed) >= bytes.size()) continue;
                bytes.remove_prefix(static_cast<std::size_t>(-offset_signed));
            } else {
                offset = static_cast<std::size_t>(offset_signed);
            }
            // A hole before this piece is filled with NUL bytes and logged as a gap. This keeps
            // every offset in data equal to its offset in the stream.
            if (offset > data.size()) {
                gaps.emplace_back(data.size(), offset);
                data.resize(offset, '\0');
            }
            // Sorting ensures offset is at most data.size() here. Example: 100 bytes held and a
            // 20-byte piece at 90 give known 10, so 10 new bytes are appended and the piece counts
            // as retransmitted.
            const std::size_t known = data.size() - offset;
            // Bytes already held win. A later piece covering them adds nothing, even if its bytes
            // differ.
            if (known >= bytes.size()) {
                ++retransmitted;
                continue;
            }
            if (known > 0) ++retransmitted;
            // starts grows in increasing offset order, which packet_at and resync rely on.
            starts.emplace_back(offset + known, packet);
            data.append(bytes.substr(known));
        }
    }

    // Tests whether the half-open range overlaps any gap. Example: gap [100,200) overlaps (150,23)
    // but not (200,5).
    bool lost(std::size_t from, std::size_t count) const {
        for (const auto& [gap_from, gap_to] : gaps) {
            if (gap_from < from + count && from < gap_to) return true;
        }
        return false;
    }
    // A range can be held yet fall in a NUL-filled gap, so callers test lost as well.
    bool has(std::size_t from, std::size_t count) const { return from + count <= data.size(); }
    std::string_view bytes(std::size_t from, std::size_t count) const {
        return std::string_view(data).substr(from, count);
    }
    // The packet that brought the byte at `offset`.
    std::size_t packet_at(std::size_t offset) const {
        // Returns the packet of the last segment start at or before offset, or 0 when none starts
        // that early.
        std::size_t packet = 0;
        for (const auto& [start, number] : starts) {
            if (start > offset) break;
            packet = number;
        }
        return packet;
    }
};

struct connection {
    // Both streams belong to one key of client and server address and port. The client is the side
    // that is not on the requested port.
    std::string client, controller;  // ADDR:PORT
    std::size_t first_packet = 0;
    stream from_client, from_server;
    bool syn_seen = false;
};

struct recorded {
    // Exchanges from every connection are sorted by this field, so the recording follows the
    // capture's order.
    std::size_t packet;  // of the header: the capture's order
    std::string line;
};

bool starts_with_verb(std::string_view header) {
    // Only resync uses this, to tell a real header from any other bytes at a segment start.
    for (const std::string_view verb : {"GET", "PUT", "PING", "DISCONNECT"}) {
        if (header.substr(0, verb.size()) == verb) return true;
    }
    return false;
}

long put_length(std::string_view header) {
    // Read as the server reads it: white space, a sign, digits up to the first other byte.
    std::size_t at = 3;
    // Skips the space and the characters from tab to carriage return after the 3-byte verb.
    while (at < header.size() && (header[at] == ' ' || (header[at] >= '\t' && header[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < header.size() && (header[at] == '+' || header[at] == '-')) negative = header[at++] == '-';
    long value = 0;
    // Digit reading stops once the value passes 1,000,000,000. Such a value is already far over
    // BODY_LIMIT and is rejected. Example: "PUT  1500" gives 1500.
    while (at < header.size() && header[at] >= '0' && header[at] <= '9' && value <= 1'000'000'000)
        value = value * 10 + (header[at++] - '0');
    return negative ? -value : value;
}

// "LEN%010d" (or LEN-000000001): the length, else std::nullopt.
std::optional<long> length_header(std::string_view header) {
    // The size check keeps digits[0] in range. Example: "LEN0000001500" gives 1500,
    // "LEN-000000001" gives -1, and any non-digit gives nullopt.
    if (header.size() != LENGTH_HEADER_SIZE || header.substr(0, 3) != "LEN") return std::nullopt;
    std::string_view digits = header.substr(3);
    const bool negative = digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    long value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::string json_line(const std::string& controller, std::string_view command,
                      const std::optional<std::string>& name, const std::optional<std::string>& payload,
                      const std::optional<std::string>& header, const std::string& reply) {
    // Absent fields are written as JSON null. command is inserted without escaping, and only "GET"
    // and "PUT" are passed here.
    auto field = [](const std::optional<std::string>& value) {
        return value ? recording_string(*value) : std::string("null");
    };
    return "{\"controller\":" + recording_string(controller) + ",\"command\":\"" +
           std::string(command) + "\",\"name\":" + field(name) + ",\"payload\":" + field(payload) +
           ",\"header\":" + field(header) + ",\"reply\":" + recording_string(reply) + "}";
}

// Bytes outside printable ASCII become \xNN, so a warning line stays one line of plain text.
std::string printable(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7F ? std::string(1, c) : strprintf("\\x%02x", byte);
    }
    return text;
}

// Reads one connection's exchanges in step, the client's stream and the
// server's; appends what it records, and a warning for what it leaves out.
class connection_reader {
  public:
    connection_reader(const connection& c, const std::string& path, std::vector<recorded>& out,
                      std::vector<std::string>& warnings)
        : c_(c), path_(path), out_(out), warnings_(warnings) {}

    void run() {
        const stream& client = c_.from_client;
        // Without the client's SYN, offset 0 may fall inside an exchange. Reading then starts at a
        // segment that opens with a verb.
        bool synced = c_.from_client.isn.has_value();
        if (!synced) {
            warn(0, "the capture begins within this connection: read from the client's first header on");
        }
        while (true) {
            if (!synced && !resync()) return;
            synced = true;
            // With fewer than 23 bytes left, reading stops. The tail is reported only when it
            // overlaps a gap, not when the client simply sent no more.
            if (!client.has(c_pos_, HEADER_SIZE)) {
                if (client.lost(c_pos_, client.data.size() - c_pos_) && c_pos_ < client.data.size())
                    warn(c_pos_, "bytes of the client are missing at the end: whatever they asked is left out");
                return;
            }
            if (client.lost(c_pos_, HEADER_SIZE)) {
                warn(c_pos_, "bytes of a header are missing from the capture: what it asked is left out; "
                             "read again from the client's next header");
                // The unreadable header is stepped over, and resync looks for the next segment
                // start that holds one.
                c_pos_ += HEADER_SIZE;
                synced = false;
                continue;
            }
            const std::string_view header = client.bytes(c_pos_, HEADER_SIZE);
            // Matching is by prefix within the 23 bytes, so "PING" and "DISCONNECT" may be
            // followed by padding.
            const step result = header.substr(0, 3) == "GET" ? get(header)
                                : header.substr(0, 3) == "PUT" ? put(header)
                                : header.substr(0, 4) == "PING" ? ping()
                                : header.substr(0, 10) == "DISCONNECT" ? step::end
                                                                       : no_verb(header);
            if (result == step::end) return;
            if (result == step::lost_sync) synced = false;
        }
    }

  private:
    enum class step { next, end, lost_sync };

    const connection& c_;
    const std::string& path_;
    std::vector<recorded>& out_;
    std::vector<std::string>& warnings_;
    std::size_t c_pos_ = 0;  // the client's next header
    std::size_t s_pos_ = 0;  // the server's next answer

    void warn(std::size_t client_offset, const std::string& what) {
        // Offsets past the client's data, and offsets that no segment covers, fall back to the
        // packet that opened the connection.
        const std::size_t packet = client_offset < c_.from_client.data.size()
                                       ? c_.from_client.packet_at(client_offset)
                                       : 0;
        warnings_.push_back(strprintf("ifcctl: warning: %s: %s -> %s, packet %zu: ", path_.c_str(),
                                      c_.client.c_str(), c_.controller.c_str(),
                                      packet ? packet : c_.first_packet) + what);
    }

    void record(std::string line) {
        // The packet is taken at c_pos_ before the handler moves it, so it is the packet of this
        // exchange's header.
        out_.push_back({c_.from_client.packet_at(c_pos_), std::move(line)});
    }

    // The server ended (or the capture did) before `count` bytes at s_pos_.
    std::string server_ended_why() const {
        return c_.from_server.ended ? "the machine closed the connection" : "the capture ends";
    }

    step get(std::string_view header) {
        const stream& server = c_.from_server;
        // The name is bytes 3 to 22 of the header with trailing spaces trimmed. NULs inside it are
        // kept and checked later.
        std::string name(header.substr(3));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        const std::string what = "GET " + printable(name);
        if (!server.has(s_pos_, LENGTH_HEADER_SIZE)) {
            // A short answer is blamed on missing capture bytes only when the rest of the server
            // data overlaps a gap. Otherwise it is blamed on the close or the end of the capture.
            if (server.lost(s_pos_, server.data.size() - s_pos_) && s_pos_ < server.data.size()) {
                warn(c_pos_, what + " left out: bytes of its answer are missing from the capture");
            } else {
                warn(c_pos_, what + " left out: " + server_ended_why() + " before its length header");
            }
            return step::end;
        }
        if (server.lost(s_pos_, LENGTH_HEADER_SIZE)) {
            warn(c_pos_, what + " left out: bytes of its length header are missing from the capture; "
                                "read again from the client's next header");
            c_pos_ += HEADER_SIZE;
            return step::lost_sync;
        }
        const std::string_view length_text = server.bytes(s_pos_, LENGTH_HEADER_SIZE);
        const std::optional<long> length = length_header(length_text);
        // Only -1 (an unknown name) and 0 to BODY_LIMIT pass. Anything else leaves the server's
        // position unknown, so the connection is abandoned.
        if (!length || *length < -1 || *length > BODY_LIMIT) {
            warn(c_pos_, what + " left out: the machine answered \"" + printable(length_text) +
                             "\", no length header of 0 to 256000; the rest of this connection is left out");
            return step::end;
        }
        // A recording cannot hold a name with a NUL byte, so such a name is recorded only as a
        // warning.
        const bool recordable = name.find('\0') == std::string::npos;
        if (*length == -1) {
            if (recordable) {
                // The unknown-name answer is recorded with its header and an empty reply.
                record(json_line(c_.controller, "GET", name, std::nullopt, std::string(length_text), ""));
            } else {
                warn(c_pos_, what + " left out: a name with a NUL byte, which a recording cannot hold");
            }
            return step::end;  // the machine closes after an unknown name
        }
        const auto reply_length = static_cast<std::size_t>(*length);
        // The number of chunks rounds up. Example: 2500 bytes give 3 chunks, so the client's 3
        // NEXTs take 12 bytes after its header.
        const std::size_t chunks = (reply_length + CHUNK_SIZE - 1) / CHUNK_SIZE;
        const std::size_t reply_at = s_pos_ + LENGTH_HEADER_SIZE;
        // The client's NEXTs: one per chunk. The machine answers a chunk
        // only to a NEXT; anything else there ends the connection.
        const stream& client = c_.from_client;
        for (std::size_t i = 0; i < chunks; ++i) {
            const std::size_t at = c_pos_ + HEADER_SIZE + 4 * i;
            // Only NEXTs that are present and outside gaps are checked. Missing or lost ones do
            // not stop the exchange here.
            if (client.has(at, 4) && !client.lost(at, 4) && client.bytes(at, 4) != NEXT) {
                warn(c_pos_, what + " left out: the client sent \"" + printable(client.bytes(at, 4)) +
                                 "\" where a NEXT belongs, and the machine ends the connection");
                return step::end;
            }
        }
        // The server sends the length header and the reply back to back, so the reply is read
        // straight after the 13 bytes.
        if (!server.has(reply_at, reply_length)) {
            if (server.lost(reply_at, server.data.size() > reply_at ? server.data.size() - reply_at : 0)) {
                warn(c_pos_, what + " left out: bytes of its reply are missing from the capture");
            } else {
                warn(c_pos_, strprintf("%s left out: %s within its reply (%zu of %zu bytes)", what.c_str(),
                                       server_ended_why().c_str(),
                                       server.data.size() > reply_at ? server.data.size() - reply_at : 0,
                                       reply_length));
            }
            return step::end;
        }
        // The client's next header follows its NEXTs, and the server's next answer follows the
        // reply. Both positions move even when the exchange is only warned about.
        const std::size_t next_header = c_pos_ + HEADER_SIZE + 4 * chunks;
        if (server.lost(reply_at, reply_length)) {
            warn(c_pos_, what + " left out: bytes of its reply are missing from the capture");
        } else if (!recordable) {
            warn(c_pos_, what + " left out: a name with a NUL byte, which a recording cannot hold");
        } else {
            record(json_line(c_.controller, "GET", name, std::nullopt, std::string(length_text),
                             std::string(server.bytes(reply_at, reply_length))));
        }
        c_pos_ = next_header;
        s_pos_ = reply_at + reply_length;
        return step::next;
    }

    step put(std::string_view header) {
        const stream& client = c_.from_client;
        const stream& server = c_.from_server;
        const long length = put_length(header);
        // An out-of-range length carries no body. The client moves on by one header, the server by
        // its 4-byte ERR!.
        if (length > BODY_LIMIT || length < 0) {
            // The machine answers ERR! and waits for the next header.
            if (!server.has(s_pos_, 4) || server.lost(s_pos_, 4) || server.bytes(s_pos_, 4) != ERR) {
                warn(c_pos_, strprintf("PUT of %ld bytes: no ERR! from the machine where it belongs; "
                                       "the rest of this connection is left out", length));
                return step::end;
            }
            c_pos_ += HEADER_SIZE;
            s_pos_ += 4;
            return step::next;
        }
        const auto body_length = static_cast<std::size_t>(length);
        const std::size_t chunks = (body_length + CHUNK_SIZE - 1) / CHUNK_SIZE;
        // The server sends one NEXT per chunk, then FIN. Example: 2048 bytes give 2 chunks and 11
        // bytes "NEXTNEXTFIN". A body of 0 gives just "FIN".
        const std::size_t answer = 4 * chunks + FIN.size();
        const std::size_t body_at = c_pos_ + HEADER_SIZE;
        std::string what = strprintf("PUT of %zu bytes", body_length);
        // When the body is readable, the warning names what comes before its first NUL rather than
        // the length.
        if (client.has(body_at, body_length) && !client.lost(body_at, body_length)) {
            const std::string_view body = client.bytes(body_at, body_length);
            const std::size_t nul = body.find('\0');
            if (nul != std::string_view::npos) what = "PUT " + printable(body.substr(0, nul));
        }
        if (!server.has(s_pos_, answer)) {
            warn(c_pos_, what + " left out: " +
                             (server.lost(s_pos_, server.data.size() > s_pos_ ? server.data.size() - s_pos_ : 0)
                                  ? std::string("bytes of the machine's answer are missing from the capture")
                                  : server_ended_why() + " before its FIN"));
            return step::end;
        }
        if (!client.has(body_at, body_length)) {
            warn(c_pos_, what + " left out: the client's body is missing from the capture");
            return step::end;
        }
        bool framed = !server.lost(s_pos_, answer);
        // The answer counts as framed only if it lies outside every gap and holds exactly the
        // expected NEXTs followed by FIN.
        for (std::size_t i = 0; framed && i < chunks; ++i) framed = server.bytes(s_pos_ + 4 * i, 4) == NEXT;
        if (framed && server.bytes(s_pos_ + 4 * chunks, FIN.size()) != FIN) framed = false;
        if (!framed) {
            if (server.lost(s_pos_, answer)) {
                warn(c_pos_, what + " left out: bytes of the machine's answer are missing from the capture; "
                                    "read again from the client's next header");
                // Skipping the body keeps the client's position past the data, so resync starts at
                // a later header.
                c_pos_ = body_at + body_length;
                return step::lost_sync;
            }
            warn(c_pos_, what + " left out: the machine answered \"" +
                             printable(server.bytes(s_pos_, answer)) +
                             "\", not its NEXTs and FIN; the rest of this connection is left out");
            return step::end;
        }
        if (client.lost(body_at, body_length)) {
            warn(c_pos_, what + " left out: bytes of its body are missing from the capture");
        } else if (body_length > 0) {
            const std::string body(client.bytes(body_at, body_length));
            const std::size_t nul = body.find('\0');
            std::optional<std::string> name, payload;
            // A body without a NUL records only a payload, with a null name. Otherwise the bytes
            // before the first NUL are the name and those after it are the payload.
            if (nul == std::string::npos) {
                payload = body;
            } else {
                name = body.substr(0, nul);
                payload = body.substr(nul + 1);
            }
            record(json_line(c_.controller, "PUT", name, payload, std::nullopt, std::string(FIN)));
        }
        c_pos_ = body_at + body_length;
        s_pos_ += answer;
        return step::next;
    }

    step ping() {
        // A PING consumes only its header. No server bytes are taken for it.
        c_pos_ += HEADER_SIZE;
        return step::next;
    }

    step no_verb(std::string_view header) {
        warn(c_pos_, "the client sent \"" + printable(header) +
                         "\", no header of the protocol; the machine ends the connection");
        return step::end;
    }

    // Finds the client's next header at the start of a segment it sent, and
    // the server's answers from the first segment it sent after it.
    bool resync() {
        const stream& client = c_.from_client;
        const stream& server = c_.from_server;
        // Candidates are segment starts at or after c_pos_ whose 23 bytes are held, outside gaps,
        // and open with a known verb.
        for (const auto& [start, packet] : client.starts) {
            if (start < c_pos_ || !client.has(start, HEADER_SIZE) || client.lost(start, HEADER_SIZE))
                continue;
            if (!starts_with_verb(client.bytes(start, HEADER_SIZE))) continue;
            std::optional<std::size_t> answer;
            for (const auto& [server_start, server_packet] : server.starts) {
                // The server resumes at its first segment from a later packet than the client's
                // header, and not before its current position.
                if (server_packet > packet && server_start >= s_pos_) {
                    answer = server_start;
                    break;
                }
            }
            c_pos_ = start;
            // With no such server segment, the position is set to the end of the server data, so
            // the next exchange finds no answer and ends reading.
            s_pos_ = answer.value_or(server.data.size());
            return true;
        }
        // No later header was found, and run stops reading this connection.
        return false;
    }
};

}  // namespace

std::string recording_string(const std::string& bytes) {
    std::string text = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte <= 0x7E) {
            text += c;
        } else {
            text += strprintf("\\u%04x", byte);
        }
    }
    return text + "\"";
}

capture_result read_capture(const capture_request& request) {
    capture_result result;
    const std::string& path = request.path;
    struct stat file_status{};
    // stat comes first, so a missing file is reported with errno's text and a directory or other
    // non-regular file is refused before libpcap sees it.
    if (stat(path.c_str(), &file_status) != 0) {
        result.error = "cannot read " + path + ": " + std::strerror(errno);
        return result;
    }
    if (!S_ISREG(file_status.st_mode)) {
        result.error = path + " is not a file";
        return result;
    }
    char why[PCAP_ERRBUF_SIZE] = "";
    pcap_t* capture = pcap_open_offline(path.c_str(), why);
    if (capture == nullptr) {
        std::string reason = why;
        // libpcap says "PATH: reason" for a file it cannot open.
        if (reason.rfind(path + ": ", 0) == 0) reason = reason.substr(path.size() + 2);
        result.error = path + ": not a capture libpcap can read (pcap or pcapng): " + reason;
        return result;
    }
    const int link = pcap_datalink(capture);
    if (!link_supported(link)) {
        const char* name = pcap_datalink_val_to_name(link);
        result.error = strprintf("%s: its link type %s (%d) is not one ifcctl reads (Ethernet, Linux "
                                 "cooked, raw IPv4, BSD loopback)",
                                 path.c_str(), name ? name : "?", link);
        pcap_close(capture);
        return result;
    }
    // The key is client address and port followed by server address and port, so both directions
    // find the same connection. It maps to an index because pushing to connections can move its
    // elements.
    std::map<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>, std::size_t> current;
    std::vector<connection> connections;
    std::size_t packets = 0, fragments = 0, cut_segments = 0;
    const auto port = static_cast<uint16_t>(request.port);
    pcap_pkthdr* packet_header = nullptr;
    const u_char* frame = nullptr;
    int status = 0;
    // pcap_next_ex returns 1 for each packet read. Other codes end the loop, and PCAP_ERROR is
    // reported below.
    while ((status = pcap_next_ex(capture, &packet_header, &frame)) == 1) {
        ++packets;
        const std::optional<std::size_t> at = ipv4_offset(link, frame, packet_header->caplen);
        // The offset must lie within the captured bytes before the size left after it is worked
        // out.
        if (!at || *at > packet_header->caplen) continue;
        tcp_segment segment;
        const packet_kind kind = parse_ipv4(frame + *at, packet_header->caplen - *at, segment);
        if (kind == packet_kind::fragment) ++fragments;
        if (kind != packet_kind::tcp) continue;
        // A segment to the requested port is the client's. All others must come from that port, or
        // they are ignored.
        const bool to_server = segment.dst_port == port;
        if (!to_server && segment.src_port != port) continue;
        const auto key = to_server ? std::tuple(segment.src_ip, segment.src_port, segment.dst_ip, segment.dst_port)
                                   : std::tuple(segment.dst_ip, segment.dst_port, segment.src_ip, segment.src_port);
        auto found = current.find(key);
        // A SYN of the client after data: the same ports used again, a new connection.
        const bool reused = found != current.end() && to_server && segment.syn &&
                            connections[found->second].from_client.isn != segment.seq &&
                            (!connections[found->second].from_client.pieces.empty() ||
                             connections[found->second].from_client.ended);
        if (found == current.end() || reused) {
            connection c;
            c.client = to_server ? address(segment.src_ip, segment.src_port) : address(segment.dst_ip, segment.dst_port);
            c.controller = to_server ? address(segment.dst_ip, segment.dst_port)
                                     : address(segment.src_ip, segment.src_port);
            c.first_packet = packets;
            connections.push_back(std::move(c));
            // insert_or_assign points the key at the new connection, so later segments of either
            // direction go there.
            found = current.insert_or_assign(key, connections.size() - 1).first;
        }
        connection& c = connections[found->second];
        stream& side = to_server ? c.from_client : c.from_server;
        if (segment.syn) {
            side.isn = segment.seq;
            // A SYN's payload is dropped and its number kept as the ISN. assemble then counts from
            // the byte after it.
            if (!segment.payload.empty()) continue;  // data on a SYN: not this protocol's
        }
        if (segment.fin || segment.rst) side.ended = true;
        if (segment.payload.empty()) continue;
        if (segment.cut) {
            // A segment cut by the snapshot length stores nothing. Its range becomes a gap if
            // later data from that side arrives.
            ++cut_segments;  // what it carried is a gap
            continue;
        }
        // The payload is copied because the frame buffer from pcap_next_ex is only valid until the
        // next call.
        side.pieces.push_back({segment.seq, std::string(segment.payload), packets});
    }
    if (status == PCAP_ERROR) {
        result.error = path + ": the capture is damaged or cut short after packet " + std::to_string(packets) +
                       ": " + pcap_geterr(capture);
        pcap_close(capture);
        return result;
    }
    pcap_close(capture);

    std::vector<recorded> exchanges;
    for (connection& c : connections) {
        // The controller filter compares the ADDR:PORT text exactly.
        if (!request.controller.empty() && c.controller != request.controller) continue;
        // A connection with only handshakes or closes and no data is neither counted nor read.
        if (c.from_client.pieces.empty() && c.from_server.pieces.empty()) continue;
        ++result.connections;
        c.from_client.assemble();
        c.from_server.assemble();
        // Every reader appends to the same list of exchanges. They are put in order only after all
        // connections are read.
        connection_reader(c, path, exchanges, result.warnings).run();
    }
    if (fragments > 0) {
        result.warnings.push_back(strprintf("ifcctl: warning: %s: %zu IP fragments not put together: "
                                            "their bytes count as missing", path.c_str(), fragments));
    }
    if (cut_segments > 0) {
        result.warnings.push_back(strprintf("ifcctl: warning: %s: %zu segments cut short by the capture's "
                                            "snapshot length: their bytes count as missing (capture "
                                            "with tcpdump -s 0)", path.c_str(), cut_segments));
    }
    // The stable sort orders by header packet, so exchanges from the same packet keep the order
    // they were read in.
    std::stable_sort(exchanges.begin(), exchanges.end(),
                     [](const recorded& a, const recorded& b) { return a.packet < b.packet; });
    for (recorded& r : exchanges) result.lines.push_back(std::move(r.line));
    // A capture that holds no recorded exchange is an error, even when connections were found and
    // warnings were made.
    if (result.lines.empty()) {
        result.error = strprintf("%s: no exchange of the protocol on TCP port %d%s (%zu packets, %d "
                                 "connections to the port)",
                                 path.c_str(), request.port,
                                 request.controller.empty() ? "" : (" of " + request.controller).c_str(),
                                 packets, result.connections);
    }
    return result;
}

}  // namespace ifcctl
