// The program entry of the server executable: creates the listener on port
// 9001 and hands it to the accept loop of tcp9001.cpp, for ever. Kept apart
// from the modules so that the tests, tools and benchmarks link the same
// library without a second main.
#include <csignal>
#include <cstdio>

#include "ether_com.h"
#include "tcp9001.h"

int main() {
    // Console output and saves may fail; the server must not die of it: a
    // write past a file-size limit fails with EFBIG instead of SIGXFSZ, and a
    // console pipe whose reader has gone fails with EPIPE instead of SIGPIPE.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    int listener = -1;
    if (ether_init(&listener, TCP9001_PORT) == -1) {
        std::puts("Can't initialize sever socket.");
        return TCP9001_EXIT_NO_LISTENER;
    }
    tcp9001_serve(listener);
}
