// lab_http_json: the HTTP side's JSON in and out (nlohmann-json): answers,
// error answers, and the checks a request body passes before it is used.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lab_http {

// Key order as written: a record's fields in the order of the file.
using json = nlohmann::ordered_json;

// A request body is one flat object: deeper nesting is refused before it
// is parsed (a deep value would be copied and freed by recursion).
inline constexpr std::size_t MAX_JSON_DEPTH = 32;

// Compact and ASCII; bytes that are no UTF-8 (a record name, a forged
// header quoted in an error) become U+FFFD, never an exception.
std::string dump(const json& value);

void send_json(httplib::Response& res, int status, const json& value);

// {"error": message} with `status`.
void send_error(httplib::Response& res, int status, const std::string& message);

// A request body: one JSON object, no member named twice (which one would
// count is a guess). Nothing otherwise. Its nesting is checked before
// (refuse_deep_body).
std::optional<json> body_object(const std::string& body);

// Answers 413 and returns true when the body nests deeper than a request
// body may.
bool refuse_deep_body(const httplib::Request& req, httplib::Response& res);

// A 32-bit integer member, or nothing (a string, a fraction, too large).
std::optional<int> int32_member(const json& object, const char* key);

// The answer to a PUT of a record the settings file named `file_name` (its
// bytes `image`) does not have: "no usable record \"NAME\" in KEY: the
// records are A, B, ...", the names in the file's order.
std::string no_such_record(const std::string& record, const std::string& key, const std::string& image,
                           const char* file_name);

// A plain decimal of at most 18 digits (a path or query part), or nothing.
std::optional<long long> parse_decimal(const std::string& text);

}  // namespace lab_http
