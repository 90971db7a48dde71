// lab_http_json: a strict reader for flat JSON objects (see the header).
#include "lab_http_json.h"

#include <cstddef>
#include <vector>

namespace {

struct member {
    std::string key;
    enum { text, integer, other } kind;
    std::string string_value;
    long long integer_value;
};

class reader {
public:
    explicit reader(std::string_view s) : s_(s) {}

    // The members of the one object that makes up the text, or nothing.
    std::optional<std::vector<member>> object() {
        std::vector<member> members;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (!take('}')) {
            for (;;) {
                member m{};
                skip_space();
                if (!string(m.key)) return std::nullopt;
                skip_space();
                if (!take(':')) return std::nullopt;
                skip_space();
                if (!value(m)) return std::nullopt;
                members.push_back(std::move(m));
                skip_space();
                if (take('}')) break;
                if (!take(',')) return std::nullopt;
            }
        }
        skip_space();
        if (at_ != s_.size()) return std::nullopt;
        return members;
    }

private:
    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    void skip_space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
            ++at_;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    int code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = hex(s_[at_++]);
                        if (h < 0) return false;
                        code = code * 16 + h;
                    }
                    if (code >= 0x80) return false;  // our texts are ASCII
                    out += static_cast<char>(code);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    bool value(member& m) {
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            m.kind = member::text;
            return string(m.string_value);
        }
        if (word("true") || word("false") || word("null")) {
            m.kind = member::other;
            return true;
        }
        if (c != '-' && (c < '0' || c > '9')) return false;  // no arrays or objects
        return number(m);
    }

    // JSON number grammar; only integers of up to 18 digits keep a value.
    bool number(member& m) {
        const bool negative = take('-');
        const std::size_t digits_at = at_;
        if (take('0')) {
        } else {
            if (at_ >= s_.size() || s_[at_] < '1' || s_[at_] > '9') return false;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        }
        const std::size_t digits = at_ - digits_at;
        bool integer = digits <= 18;
        if (take('.')) {
            integer = false;
            if (!digit_run()) return false;
        }
        if (take('e') || take('E')) {
            integer = false;
            if (!take('+')) take('-');
            if (!digit_run()) return false;
        }
        m.kind = integer ? member::integer : member::other;
        if (integer) {
            long long v = 0;
            for (std::size_t i = digits_at; i < digits_at + digits; ++i) v = v * 10 + (s_[i] - '0');
            m.integer_value = negative ? -v : v;
        }
        return true;
    }
    bool digit_run() {
        const std::size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// The one member named `key`, or nullptr (also when the body is not valid).
std::optional<member> find(std::string_view body, std::string_view key) {
    const auto members = reader(body).object();
    if (!members) return std::nullopt;
    std::optional<member> found;
    for (const member& m : *members) {
        if (m.key != key) continue;
        if (found) return std::nullopt;  // repeated: ambiguous
        found = m;
    }
    return found;
}

}  // namespace

std::optional<long long> json_integer_member(std::string_view body, std::string_view key) {
    const auto m = find(body, key);
    if (!m || m->kind != member::integer) return std::nullopt;
    return m->integer_value;
}

std::optional<std::string> json_string_member(std::string_view body, std::string_view key) {
    const auto m = find(body, key);
    if (!m || m->kind != member::text) return std::nullopt;
    return m->string_value;
}

std::optional<long long> parse_decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}
