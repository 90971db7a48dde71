// ether_com: the socket helpers of the command server.
//
// Creates the listener and moves bytes over an accepted client connection:
// exact-count reads with a per-wait time limit, and the "NEXT"-paced chunked
// transfers of PUT bodies (received) and GET replies (sent).
#pragma once

#include <cstdint>
#include <ctime>

// Non-zero: the framing prints its failure lines on standard output.
extern int16_t deb_ether_com;

// The IPv4 address, in network byte order, that ether_init binds. The
// wildcard address unless a program built on the loop sets another first.
extern uint32_t ether_listen_address;

// Creates an IPv4 TCP listener on `port` (address reuse on, the address
// ether_listen_address, backlog 5) and stores its descriptor in *listener.
// Returns 1, or -1 after printing the failure on standard error, with errno
// still that of the call that failed.
int ether_init(int* listener, int port);

// Reads exactly `count` bytes into `dst`, waiting at most `wait_seconds` for
// each piece. Returns count, fewer when the peer closed first, 0 for a count
// of 0 or less, -1 when a wait ran out or the receive failed.
int ether_recv_unit_data(int sock, char* dst, int count, int wait_seconds);

// Receives a body of `length` bytes into `dst`, asking for each chunk of at
// most 1024 bytes with "NEXT" and ending with "FIN". Returns length (0 for a
// length of 0 or less), -1 on failure or when `limit_seconds` passed before
// a wait (at a chunk's start or within it; the time may equal the deadline).
int ether_recv_all_data(int sock, char* dst, int length, int limit_seconds);

// ether_recv_all_data in its two steps, for a loop that acts between them:
// the body without "FIN" (same results), then the 3 bytes "FIN" (a failed
// send is ignored).
int ether_recv_body(int sock, char* dst, int length, int limit_seconds);
void ether_send_fin(int sock);

// Sends the "LEN%010d" header for `length`, then one chunk of at most 1024
// bytes per "NEXT" from the client. Returns length (0 for a length of 0 or
// less), -1 on failure or when `limit_seconds` passed before a wait for a
// "NEXT" or for any of its bytes.
int ether_send_all_data(int sock, const char* src, int length, int limit_seconds);

// ether_send_all_data in its two steps, for a sender that alters one: the
// "LEN%010d" header alone (0, or -1 when not sent whole), then the chunks
// of `length` bytes, one per "NEXT", until `deadline` (a time() value).
// Returns length (0 for 0 or less), or -1.
int ether_send_length(int sock, int length);
int ether_send_chunks(int sock, const char* src, int length, std::time_t deadline);
