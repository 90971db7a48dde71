// lab_http_guard: the checks of who is asking (see the header).
#include "lab_http_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

namespace {

// Names accepted, with case ignored, for a wildcard or loopback bind. The Host's port must still
// equal guard.port.
constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = {"127.0.0.1", "localhost", "[::1]"};
// Token length bounds checked by token_from_file_text. Its error text spells out 16 and 256, so
// both must change together.
constexpr std::size_t MIN_TOKEN = 16;
constexpr std::size_t MAX_TOKEN = 256;

// ASCII case-insensitive equality. The sizes are compared first so std::equal never reads past the
// end of b, and each byte goes through unsigned char so tolower gets a valid argument for bytes
// above 127.
bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A Host value split into its name ("[::1]" keeps its brackets) and port
// (80 when absent). Nothing when it is no host[:port].
struct host_port {
    std::string_view name;
    int port;
};
// Examples: "[::1]:8080" gives {"[::1]", 8080} and "lab" gives {"lab", 80}. "::1" has its colon at
// 0, leaves an empty name, and gives nothing.
std::optional<host_port> split_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        // After a closing bracket only ":PORT" may follow, so "[::1]x" and "[::1]:" are refused.
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        // A second colon means an unbracketed IPv6 address, which is refused.
        if (port.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (name.empty()) return std::nullopt;
    if (port.empty()) return host_port{name, 80};
    int number = 0;
    // The end check refuses trailing text such as "80x", and from_chars refuses a leading '+'.
    // Ports 0 and above 65535 are refused.
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
        return std::nullopt;
    return host_port{name, number};
}

// The text form of an interface address, IPv6 in brackets as in a Host.
std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
    // The brackets match the form split_host keeps, so same_text can compare this with a Host name
    // like "[fe80::1]".
    return std::string("[") + text + "]";
}

// True when `name` is an address of one of the machine's interfaces. Asked
// only for a wildcard bind and a name nothing else matched.
bool is_own_address(std::string_view name) {
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the name is treated as not the machine's own.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        // Entries of other families, such as link-layer ones, are skipped before address_text
        // casts them as IPv4 or IPv6.
        if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
        found = same_text(address_text(i->ifa_addr), name);
    }
    freeifaddrs(list);
    return found;
}

bool names_this_lab(const http_guard& guard, const host_port& host,
                    std::string_view local_address) {
    for (const std::string& given : guard.hosts) {
        const auto named = split_host(given);
        // NAME is any-port when no colon follows its closing bracket, or when it has no colon at
        // all. "lab.local" and "[::1]" match any port, while "lab.local:8080" matches only 8080.
        const bool any_port = given.find(':', given.starts_with('[') ? given.find(']') : 0) ==
                              std::string::npos;
        if (named && same_text(named->name, host.name) && (any_port || named->port == host.port))
            return true;
    }
    if (host.port != guard.port) return false;
    // The wildcard is recognised only by this exact text.
    const bool wildcard = guard.bound_address == "0.0.0.0";
    if (!wildcard && same_text(host.name, guard.bound_address)) return true;
    if (wildcard || is_loopback_address(guard.bound_address)) {
        for (std::string_view name : LOOPBACK_NAMES)
            if (same_text(host.name, name)) return true;
    }
    // A specific bind has no other names; the last checks apply to the wildcard only.
    if (!wildcard) return false;
    // The address the request came to (a probe's pod address), or any other
    // address of the machine.
    return same_text(host.name, local_address) || is_own_address(host.name);
}

// The URI unreserved characters: a token made of them goes into a query string and a header
// unescaped.
bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '~' || c == '-';
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
    // Pairs are split on ';' and only leading spaces are dropped. The name is compared
    // case-sensitively, and the first match wins.
    while (!header.empty()) {
        const std::size_t end = std::min(header.find(';'), header.size());
        std::string_view pair = header.substr(0, end);
        // The min keeps remove_prefix within bounds for the last pair, which has no ';'.
        header.remove_prefix(std::min(end + 1, header.size()));
        while (pair.starts_with(' ')) pair.remove_prefix(1);
        // The '=' must follow the name at once, so cookie "tok2=x" is not taken for "tok".
        if (pair.starts_with(name) && pair.substr(name.size()).starts_with('='))
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

// Only dotted IPv4 text parses, so "localhost" or IPv6 text gives false. The test is on the top
// byte.
bool is_loopback_address(std::string_view ipv4) {
    in_addr address{};
    return inet_pton(AF_INET, std::string(ipv4).c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

std::optional<std::string> host_refusal(const http_guard& guard, std::string_view host,
                                        std::string_view local_address) {
    // A Host that does not parse, including an empty one, is refused.
    const auto parsed = split_host(host);
    if (parsed && names_this_lab(guard, *parsed, local_address)) return std::nullopt;
    return "the Host \"" + std::string(host) +
           "\" does not name this lab; a name it should answer to is given with --http-host NAME";
}

// Method names are compared exactly, with case counted.
bool changes_state(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::string> cross_site_refusal(std::string_view method, std::string_view host,
                                              std::string_view origin,
                                              std::string_view fetch_site) {
    // Other methods pass without Origin or Sec-Fetch-Site being looked at.
    if (!changes_state(method)) return std::nullopt;
    // The page's own origin is its Host under either scheme: https:// when
    // a TLS front serves it. The Host already names this lab, and no one
    // else can serve that name and port, so the scheme adds nothing to tell
    // apart; a front's X-Forwarded-Proto would need a list of trusted fronts.
    const auto own_origin = [&](std::string_view scheme) {
        return origin.size() == scheme.size() + host.size() &&
               same_text(origin.substr(0, scheme.size()), scheme) &&
               same_text(origin.substr(scheme.size()), host);
    };
    // An absent (empty) Origin passes this check.
    if (!origin.empty() && !own_origin("http://") && !own_origin("https://"))
        return "a change from the page of another site (Origin " + std::string(origin) +
               ") is refused: only the lab's own page may change it";
    // "same-site" and "cross-site" are refused; the comparison counts case.
    if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none")
        return "a change from another site (Sec-Fetch-Site " + std::string(fetch_site) +
               ") is refused: only the lab's own page may change it";
    return std::nullopt;
}

bool is_json(std::string_view content_type) {
    // With no ';', substr(0, npos) takes the whole value. Only trailing spaces are trimmed, so
    // "application/json ; charset=utf-8" matches.
    const std::size_t end = content_type.find(';');
    std::string_view type = content_type.substr(0, end);
    while (type.ends_with(' ')) type.remove_suffix(1);
    return same_text(type, "application/json");
}

bool token_matches(const http_guard& guard, std::string_view candidate) {
    // An empty token means the lab has none; everything passes.
    if (guard.token.empty()) return true;
    // Every byte looked at, whatever differs first.
    unsigned char difference = candidate.size() == guard.token.size() ? 0 : 1;
    for (std::size_t i = 0; i < guard.token.size(); ++i)
        difference |= static_cast<unsigned char>(guard.token[i] ^
                                                 (i < candidate.size() ? candidate[i] : 0));
    return difference == 0;
}

bool has_token(const http_guard& guard, std::string_view authorization, std::string_view cookie) {
    if (guard.token.empty()) return true;
    constexpr std::string_view BEARER = "Bearer ";
    // The header must be longer than "Bearer " so an empty credential is never compared. The
    // scheme ignores case, and a failed header falls back to the cookie.
    if (authorization.size() > BEARER.size() &&
        same_text(authorization.substr(0, BEARER.size()), BEARER) &&
        token_matches(guard, authorization.substr(BEARER.size())))
        return true;
    const auto value = cookie_value(cookie, token_cookie_name(guard));
    return value && token_matches(guard, *value);
}

std::string token_cookie_name(const http_guard& guard) {
    // Includes the port so each lab's cookie is distinct.
    return "tcp9001_lab_token_" + std::to_string(guard.port);
}

std::optional<std::string> host_name_problem(std::string_view name) {
    // split_host must accept the name too, so "a:b:c", ":80" and "lab:0" are refused.
    const bool usable =
        !name.empty() && name.size() <= 255 && split_host(name).has_value() &&
        std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_character(c) || c == ':' || c == '[' || c == ']';
        });
    if (usable) return std::nullopt;
    return "--http-host wants a host name or address, optionally with :PORT, not \"" +
           std::string(name) + "\"";
}

std::optional<std::string> token_from_file_text(std::string_view text, std::string* error) {
    // Spaces, tabs, CR and LF are stripped at both ends, such as a file's trailing newline.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.size() < MIN_TOKEN || text.size() > MAX_TOKEN ||
        !std::all_of(text.begin(), text.end(), is_token_character)) {
        *error = "the token must be 16 to 256 characters of A-Z a-z 0-9 . _ ~ -";
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<std::string> read_token_file(const std::string& path, std::string* problem) {
    // A single read of at most 1024 bytes; text past that is not seen.
    char text[1024];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text);  // a directory: EISDIR
    // errno is saved before close can overwrite it.
    const int reason = errno;
    if (fd >= 0) close(fd);
    std::string error;
    const std::optional<std::string> token =
        got < 0 ? std::nullopt : token_from_file_text(std::string_view(text, static_cast<std::size_t>(got)), &error);
    if (!token)
        *problem = "--http-token-file " + path + ": " +
                   (got < 0 ? std::string("cannot read it: ") + std::strerror(reason) : error);
    return token;
}

std::string page_url(const std::string& address, int port, const std::vector<std::string>& hosts,
                     const std::string& token) {
    std::string where;
    if (address != "0.0.0.0") {
        where = address + ":" + std::to_string(port);
    } else if (hosts.empty()) {
        where = "127.0.0.1:" + std::to_string(port);
    } else {
        const std::string& name = hosts.front();
        // This is the same colon-after-bracket test as names_this_lab's any_port.
        const bool has_port = name.find(':', name.starts_with('[') ? name.find(']') : 0) != std::string::npos;
        where = has_port ? name : name + ":" + std::to_string(port);
    }
    // The token is appended unescaped, which token_from_file_text's character set allows.
    return "http://" + where + "/" + (token.empty() ? "" : "?token=" + token);
}
