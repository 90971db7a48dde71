// reply_text: GET reply text as items, and the histogram replies.
#include "reply_text.h"

#include <cctype>
#include <cstdlib>

#include "text_table.h"

namespace decode {

// Formats twice. The first vsnprintf runs on a copy of the argument list and only measures the
// length, since a va_list cannot be read twice. The second writes into a string of that size, and
// size()+1 lets its terminating NUL fall on the string's own terminator. A negative result gives
// an empty string.
std::string strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// "-0.5" and "007" pass; "5.", ".5", "-", "+1" and the empty token fail.
bool is_decimal_number(std::string_view token) {
    std::size_t i = (!token.empty() && token[0] == '-') ? 1 : 0;
    const std::size_t int_start = i;
    while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
    if (i == int_start) return false;
    if (i < token.size() && token[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
        if (i == frac_start) return false;
    }
    return i == token.size();
}

std::vector<reply_item> split_reply(std::string_view reply) {
    std::vector<reply_item> items;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        if (reply[pos] == ' ') {
            ++pos;
            continue;
        }
        std::size_t end = reply.find(' ', pos);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view token = reply.substr(pos, end - pos);
        const std::size_t colon = token.find(':');
        // Splits at the first colon only: "a:b:c" is key "a" with value "b:c". A leading colon, as
        // in ":x", keeps the token as a plain value, and "k:" is keyed with an empty value.
        if (colon != std::string_view::npos && colon > 0) {
            items.push_back({std::string(token.substr(0, colon)),
                             std::string(token.substr(colon + 1)), true});
        } else {
            items.push_back({"", std::string(token), false});
        }
        pos = end;
    }
    return items;
}

namespace {

bool parse_long(std::string_view text, long& value) {
    if (text.empty()) return false;
    // strtol needs a NUL-terminated string, hence the copy. The end check rejects trailing text
    // such as "12x".
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtol(copy.c_str(), &end, 10);
    return end != nullptr && *end == '\0';
}

}  // namespace

bool parse_histogram(std::string_view selection, std::string_view data, int side, histogram& h) {
    const auto select = split_reply(selection);
    const auto values = split_reply(data);
    // The selection reply holds four plain values: colour and item for the left side, then for the
    // right. Any side other than 0 reads the right-hand pair. On a false return, h may already be
    // partly filled.
    if (select.size() != 4 || values.size() != 5 + HISTOGRAM_BINS) return false;
    for (const auto& item : select) {
        if (item.keyed) return false;
    }
    long colour = 0;
    if (!parse_long(select[side == 0 ? 0 : 2].value, colour)) return false;
    h.colour = static_cast<int>(colour);
    h.item = select[side == 0 ? 1 : 3].value;
    for (int i = 0; i < 5; ++i) {
        if (values[i].keyed || !is_decimal_number(values[i].value)) return false;
        h.summary[i] = values[i].value;
    }
    for (int i = 0; i < HISTOGRAM_BINS; ++i) {
        if (values[5 + i].keyed || !parse_long(values[5 + i].value, h.bins[i])) return false;
    }
    return true;
}

}  // namespace decode
