// lab_ready: the ready file (tcp9001-lab --ready-file FILE).
//
// A harness waits for the file rather than for a line on standard error:
// it appears, whole, once every option has been checked and the protocol
// side (and the HTTP side, with --http) listens, and never when the lab
// refuses to start. One line of JSON:
//   {"pid":1234,"controllers":1,
//    "protocol":{"address":"127.0.0.1","port":9001,"last_address":"127.0.0.1","last_port":9001},
//    "http":{"address":"127.0.0.1","port":8080},"page":"http://127.0.0.1:8080/"}
// "last_..." is the last controller of a hall (the first's again for one);
// "http" and "page" are null without --http; "page" carries ?token=TOKEN
// with a token.
#pragma once

#include <string>

namespace lab {

struct ready_facts {
    long controllers = 1;
    std::string first_address;
    int first_port = 0;
    std::string last_address;
    int last_port = 0;
    std::string http_address;  // empty: no HTTP side
    int http_port = 0;
    std::string page;  // the page's URL (empty: no HTTP side)
};

// Before anything listens: removes a ready file left by an earlier run (a
// harness must not take it for this one's) and checks that one can be made
// beside it. False with *problem saying why.
bool ready_file_prepare(const std::string& path, std::string* problem);

// Writes the facts to a temporary file beside `path` and renames it there,
// so that a reader sees no file or the whole of it. False with *problem
// saying why.
bool ready_file_write(const std::string& path, const ready_facts& facts, std::string* problem);

// The facts as the file's one line of JSON (with its newline).
std::string ready_json(const ready_facts& facts, long pid);

}  // namespace lab
