// lab_http_json: JSON in and out of the HTTP side.
#include "lab_http_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "settings_table.h"

namespace lab_http {

namespace {

// True when no array or object in `text` lies more than `limit` deep,
// brackets inside strings not counted. Looks at the bytes only: what is no
// JSON is left to the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

// Compact and ASCII; bytes that are no UTF-8 (a record name, a forged
// header quoted in an error) become U+FFFD, never an exception.
std::string dump(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(dump(value), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// A request body: one JSON object, no member named twice (which one would
// count is a guess). Nothing otherwise. Its nesting is checked before
// (refuse_deep_body).
std::optional<json> body_object(const std::string& body) {
    bool repeated = false;
    std::vector<std::string> keys;
    json value = json::parse(
        body,
        [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1) {
                const std::string key = parsed.get<std::string>();
                repeated = repeated || std::find(keys.begin(), keys.end(), key) != keys.end();
                keys.push_back(key);
            }
            return true;
        },
        false);
    if (value.is_discarded() || !value.is_object() || repeated) return std::nullopt;
    return std::optional<json>(std::move(value));
}

// Answers 413 and returns true when the body nests deeper than a request
// body may.
bool refuse_deep_body(const httplib::Request& req, httplib::Response& res) {
    if (nesting_within(req.body, MAX_JSON_DEPTH)) return false;
    send_error(res, 413,
               "the request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) +
                   " levels; it is one flat object");
    return true;
}

// A 32-bit integer member, or nothing (a string, a fraction, too large).
std::optional<int> int32_member(const json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number_integer()) return std::nullopt;
    if (member->is_number_unsigned())
        return member->get<uint64_t>() <= INT32_MAX ? std::optional<int>(member->get<int>())
                                                    : std::nullopt;
    const int64_t value = member->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// A plain decimal of at most 18 digits (a path or query part), or nothing.
std::optional<long long> parse_decimal(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.size() > 18 || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string no_such_record(const std::string& record, const std::string& key, const std::string& image,
                           const char* file_name) {
    const decode::settings_report report = decode::decode_settings(image, file_name, nullptr);
    std::string names;
    for (const decode::decoded_record& r : report.records) names += (names.empty() ? "" : ", ") + r.name;
    return "no usable record \"" + record + "\" in " + key + ": the records are " + names;
}

}  // namespace lab_http
