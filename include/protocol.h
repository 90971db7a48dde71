// protocol: the constants and text forms of the command protocol, in one
// place below everything else (the server's exchange, the client, the lab).
//
// A command is a 23-byte header: a verb ("GET", "PUT", "PING",
// "DISCONNECT") and, for GET, a 20-byte name field padded with spaces; for
// PUT, the body's length in decimal. A GET is answered with "LEN%010d" and
// one chunk of at most 1024 bytes per "NEXT" from the client; an unknown
// name gets "LEN-000000001" and the close. A PUT body comes in chunks the
// server asks for with "NEXT" and ends with "FIN"; a length above 256000
// gets "ERR!". Header-only: no state, nothing to link.
#pragma once

#include <cstdio>
#include <string_view>

namespace protocol {

inline constexpr int HEADER_SIZE = 23;       // every command header
inline constexpr int NAME_FIELD = 20;        // a GET's name, space-padded
inline constexpr int VERB_SIZE = 3;          // "GET" / "PUT": the name or length follows
inline constexpr int CHUNK_SIZE = 1024;      // one chunk per "NEXT"
inline constexpr int MAX_BODY = 256000;      // the largest PUT body and GET reply
inline constexpr int LENGTH_HEADER_SIZE = 13;  // "LEN" and ten characters
inline constexpr int TOKEN_SIZE = 4;         // "NEXT"

inline constexpr int PIECE_WAIT_SECONDS = 5;      // each wait for client bytes: a header's or a transfer's piece
inline constexpr int TRANSFER_LIMIT_SECONDS = 10;  // a whole body or reply

inline constexpr std::string_view GET = "GET";
inline constexpr std::string_view PUT = "PUT";
inline constexpr std::string_view PING = "PING";
inline constexpr std::string_view DISCONNECT = "DISCONNECT";
inline constexpr std::string_view NEXT = "NEXT";
inline constexpr std::string_view FIN = "FIN";
inline constexpr std::string_view ERR = "ERR!";
inline constexpr std::string_view UNKNOWN_NAME = "LEN-000000001";

// True when `header` starts with `verb` (the server compares only the verb's
// own bytes: "GETX..." is a GET).
constexpr bool has_verb(std::string_view header, std::string_view verb) {
    return header.substr(0, verb.size()) == verb;
}

// Reads a PUT length at `text` (NUL-terminated) with atoi's rules: leading
// white space, an optional sign, digits up to the first other byte. True
// with *length when it lies from 0 to 256000; false for a negative length
// and anything larger, also numbers too large for an int, which atoi would
// wrap into a small length.
constexpr bool parse_put_length(const char* text, int* length) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > MAX_BODY) return false;
    }
    if (negative && value != 0) return false;
    *length = static_cast<int>(value);
    return true;
}

// Writes "LEN%010d" for `length` into `out` (16 bytes: a negative length of
// ten digits takes one more than 13) and returns its size.
inline int format_length(char (&out)[16], int length) {
    return std::snprintf(out, sizeof out, "LEN%010d", length);
}

// What a 13-byte reply header says.
enum class length_header { length, unknown_name, malformed };

// Reads a reply header: "LEN" and ten digits of a length from 0 to 256000
// (stored in *length), the unknown name's "LEN-000000001", or anything else.
constexpr length_header parse_length(std::string_view header, int* length) {
    if (header.size() != LENGTH_HEADER_SIZE || !has_verb(header, "LEN"))
        return length_header::malformed;
    if (header == UNKNOWN_NAME) return length_header::unknown_name;
    int value = 0;
    for (std::size_t i = 3; i < header.size(); ++i) {
        if (header[i] < '0' || header[i] > '9') return length_header::malformed;
        value = value * 10 + (header[i] - '0');
        if (value > MAX_BODY) return length_header::malformed;
    }
    *length = value;
    return length_header::length;
}

}  // namespace protocol
