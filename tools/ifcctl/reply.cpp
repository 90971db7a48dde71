// ifcctl reply: splits GET reply text into items.
//
// Replies are items separated by spaces: "key:value " for most commands,
// plain values ("1 tw 2 tw") for the histogram ones. Used by `get --json`,
// `watch` and `histo` (cli.cpp, views.cpp, json_out.cpp).
#include <cctype>

#include "ifcctl.h"
#include "text_table.h"

namespace ifcctl {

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

}  // namespace ifcctl
