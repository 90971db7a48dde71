// lab_http_guard: who may ask the lab's HTTP side, and what.
//
// A web page in any tab of the user's browser can send requests to the lab,
// and a name that an attacker points at 127.0.0.1 (DNS rebinding) lets it
// read the answers too. So, before any route runs:
//   - the Host must name this lab: a loopback name with the lab's port for a
//     loopback bind, the bound address, one of the machine's own addresses
//     for a wildcard bind, or a name given with --http-host;
//   - a request that changes something (POST, PUT, PATCH, DELETE) must not
//     come from another site: an Origin other than the lab's own (http:// or,
//     through a TLS front, https:// with the Host that names it), or a
//     Sec-Fetch-Site other than same-origin or none, is refused; its body
//     must be JSON, which no plain form can send;
//   - with a token, every request but the health probe carries it (a Bearer
//     header, or the cookie the page gets from the URL printed at start).
// Requests without Origin and Sec-Fetch-Site (curl, scripts, tests) pass
// the cross-site check: only browsers send those headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct http_guard {
    std::string bound_address;       // the IPv4 address of --http
    int port = 0;                    // the port actually bound
    std::vector<std::string> hosts;  // --http-host: NAME (any port) or NAME:PORT
    std::string token;               // empty: none
};

// Why `host` (the Host header) does not name this lab, or nothing when it
// does. `local_address` is the address the request came in on.
std::optional<std::string> host_refusal(const http_guard& guard, std::string_view host,
                                        std::string_view local_address);

// Why a request with this method, Origin and Sec-Fetch-Site (empty when
// absent) is refused as coming from another site, or nothing. `host` is the
// Host header, already found to name this lab.
std::optional<std::string> cross_site_refusal(std::string_view method, std::string_view host,
                                              std::string_view origin,
                                              std::string_view fetch_site);

// True for a method that changes something.
bool changes_state(std::string_view method);

// True when `content_type` is application/json, parameters allowed.
bool is_json(std::string_view content_type);

// True when the Authorization header or the lab's cookie in the Cookie
// header carries the token (always true without a token).
bool has_token(const http_guard& guard, std::string_view authorization, std::string_view cookie);

// True when `candidate` is the token, compared in constant time.
bool token_matches(const http_guard& guard, std::string_view candidate);

// The name of the cookie that carries the token: one per port, so that labs
// on one machine do not overwrite each other's.
std::string token_cookie_name(const http_guard& guard);

// Why `name` cannot be a --http-host value, or nothing.
std::optional<std::string> host_name_problem(std::string_view name);

// The token in the text of a token file, or nothing with *error saying why
// it is unusable: surrounding white space is dropped; the rest must be 16
// to 256 characters of A-Z a-z 0-9 . _ ~ - (it goes into a URL and a header
// as it is).
std::optional<std::string> token_from_file_text(std::string_view text, std::string* error);

// The token in the file at `path`, or nothing with *problem saying why: the
// system's reason when it cannot be read, else what is wrong with its text.
// Read before anything listens, so that a bad file is refused at once.
std::optional<std::string> read_token_file(const std::string& path, std::string* problem);

// The URL a browser opens the page with: the bound address, or for every
// address (0.0.0.0) the first --http-host name (else loopback), and
// ?token=TOKEN when there is a token.
std::string page_url(const std::string& address, int port, const std::vector<std::string>& hosts,
                     const std::string& token);

// True for an address in 127.0.0.0/8.
bool is_loopback_address(std::string_view ipv4);
