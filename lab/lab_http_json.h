// lab_http_json: reading the small JSON bodies of the HTTP API.
//
// A request body is one flat JSON object ({"value": 120}, {"rule": "*:close"})
// read strictly: anything that is not valid JSON of that shape is refused,
// so a malformed request gets a 400 and never a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The integer member `key` of the flat object `body`. Nothing when the body
// is not a flat object of strings, integers, booleans and nulls, when `key`
// is missing or repeated, or when its value is not an integer (no fraction,
// no exponent, at most 18 digits).
std::optional<long long> json_integer_member(std::string_view body, std::string_view key);

// The string member `key` of the flat object `body`, unescaped; nothing as
// above, or when the string holds an escape of a character outside ASCII.
std::optional<std::string> json_string_member(std::string_view body, std::string_view key);

// A plain decimal: digits only, at most 18 of them. Nothing otherwise.
std::optional<long long> parse_decimal(std::string_view text);
