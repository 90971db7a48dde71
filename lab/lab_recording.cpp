// lab_recording: writing a recording line by line, and loading one for replay.
#include "lab_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab_journal.h"

namespace lab {

namespace {

// ---- Writing ------------------------------------------------------------------

// One line, whole, behind a place for the line feed that ends a cut one.
char line_buffer[1 + RECORDING_LINE_LIMIT];
int recording_fd = -1;
bool last_line_cut = false;  // the file ends in part of a line

// The sink never spills: a line that does not fit is not written.
void refuse_overflow(line_sink& sink) {
    sink.used = 0;
    *static_cast<bool*>(sink.context) = true;
}

void put_field(line_sink& sink, std::string_view key, std::optional<std::string_view> value) {
    format_raw(key, sink);
    if (value) {
        format_string(*value, sink);
    } else {
        format_raw("null", sink);
    }
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A regular file is all a recording can be: anything else (a FIFO, a
// device, a directory) would block, never end or fail later.
std::string not_regular(int fd, const std::string& path) {
    struct stat status{};
    if (fstat(fd, &status) != 0) return system_error("cannot read the recording " + path);
    if (S_ISREG(status.st_mode)) return "";
    const char* kind = S_ISDIR(status.st_mode)    ? "a directory"
                       : S_ISFIFO(status.st_mode) ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "a device";
    return "the recording " + path + " is " + kind + ", not a file";
}

// ---- Replay -------------------------------------------------------------------

struct replayed_name {
    std::vector<replay_answer> answers;  // their replies in `replies`, once loaded
    std::vector<std::size_t> offsets;    // of each reply in `replies`, while loading
    std::size_t next = 0;
};

// Every recorded reply, one after the other, kept for the life of the process.
std::string replies;

// Found by a string_view without making a string: nothing allocates while
// serving.
struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

std::unordered_map<std::string, replayed_name, name_hash, std::equal_to<>> replayed;
bool replay_loop = false;

constexpr std::size_t MAX_GET_NAME = 20;

// "controller" (ADDR:PORT, optional) names the machine that answered, in a
// recording made from a capture of several (ifcctl capture).
enum field : std::size_t { command, name, payload, header, reply, controller, field_count };
constexpr std::array<std::string_view, field_count> FIELDS = {"command", "name", "payload", "header",
                                                              "reply", "controller"};

// One line's fields, gathered as the parser meets them: no tree is built, so
// neither a deep nor a long line costs more than its bytes.
struct line_fields : nlohmann::json_sax<nlohmann::json> {
    std::size_t length = 0;  // of the line
    std::array<bool, field_count> seen{};
    std::array<std::optional<std::string>, field_count> value;
    std::size_t depth = 0;
    std::size_t current = field_count;
    std::string problem;
    bool cut = false;  // the JSON ended with the line: a line cut short

    bool refuse(std::string why) {
        problem = std::move(why);
        return false;
    }
    // A value that is no string (or null) where a field's value is due.
    bool not_text() {
        if (depth == 0) return refuse("not a JSON object");
        const bool may_be_null = current == payload || current == header || current == name;
        return refuse("\"" + std::string(FIELDS[current]) + "\" must be a string" +
                      (may_be_null ? " or null" : ""));
    }
    bool null() override {
        if (depth != 1) return not_text();
        return true;  // value stays empty: null
    }
    bool boolean(bool) override { return not_text(); }
    bool number_integer(number_integer_t) override { return not_text(); }
    bool number_unsigned(number_unsigned_t) override { return not_text(); }
    bool number_float(number_float_t, const string_t&) override { return not_text(); }
    bool binary(binary_t&) override { return not_text(); }
    bool string(string_t& text) override {
        if (depth != 1) return not_text();
        value[current] = std::move(text);
        return true;
    }
    bool start_object(std::size_t) override { return ++depth == 1 || not_text(); }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return not_text(); }
    bool end_array() override { return true; }
    bool key(string_t& text) override {
        const auto* known = std::find(FIELDS.begin(), FIELDS.end(), text);
        if (known == FIELDS.end()) return refuse("unknown field \"" + text + "\"");
        current = static_cast<std::size_t>(known - FIELDS.begin());
        if (seen[current]) return refuse("the field \"" + text + "\" appears twice");
        seen[current] = true;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        cut = position > length;  // the parser ran out of line
        return refuse("not valid JSON");
    }
};

// A recording's string as bytes: each character one byte. False for a
// character above U+00FF, which no byte was written as.
bool to_bytes(std::string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            text[out++] = static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[++i]);
            text[out++] = static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        } else {
            return false;
        }
    }
    text.resize(out);
    return true;
}

// Checks one line's fields, its strings made bytes; "" when it is good.
std::string check_line(line_fields& line) {
    for (const field required : {command, name, reply}) {
        if (!line.seen[required]) return "\"" + std::string(FIELDS[required]) + "\" is missing";
    }
    for (const field text : {command, reply}) {
        if (!line.value[text]) return "\"" + std::string(FIELDS[text]) + "\" must be a string";
    }
    if (line.seen[controller] && !line.value[controller]) return "\"controller\" must be a string";
    const std::string& verb = *line.value[command];
    if (verb != "GET" && verb != "PUT") return "\"command\" must be GET or PUT, not \"" + verb + "\"";
    for (auto& text : line.value) {
        if (text && !to_bytes(*text)) return "a character above \\u00ff, which stands for no byte";
    }
    if (verb == "PUT") return "";  // a PUT's name is any part of its body

    // A GET: its name as the lab matches names, its header and its reply.
    if (!line.value[name]) return "a GET's \"name\" must be a string";
    const std::string& get_name = *line.value[name];
    if (get_name.size() > MAX_GET_NAME) return "a GET's \"name\" has at most 20 bytes";
    if (get_name.find('\0') != std::string::npos)
        return "a GET's \"name\" holds a NUL, where the lab ends every name";
    if (!get_name.empty() && get_name.back() == ' ')
        return "a GET's \"name\" ends in a space, which the lab takes off every name";
    if (!line.value[header]) return "a GET needs its length \"header\"";
    const std::string& length_header = *line.value[header];
    const std::string& text = *line.value[reply];
    int length = 0;
    const protocol::length_header kind = protocol::parse_length(length_header, &length);
    if (kind == protocol::length_header::unknown_name)
        return text.empty() ? "" : "an unknown name's reply must be empty";
    // The reply's size first: a header above 256000 does not parse as a length.
    if (text.size() > static_cast<std::size_t>(protocol::MAX_BODY))
        return "the reply has " + std::to_string(text.size()) + " bytes, more than a reply can have (" +
               std::to_string(protocol::MAX_BODY) + ")";
    if (kind != protocol::length_header::length)
        return "\"header\" must be LEN and ten digits, a length up to 256000, not \"" + length_header + "\"";
    if (static_cast<std::size_t>(length) != text.size())
        return "the reply has " + std::to_string(text.size()) + " bytes, its header says " +
               std::to_string(length);
    return "";
}

// Reads a file a line at a time, no line past RECORDING_LINE_LIMIT kept.
class line_reader {
public:
    explicit line_reader(int fd) : fd_(fd), block_(1 << 20) {}
    // The next line, without its line feed, in *line. False at the end of
    // the file or on a read error (*failed then says so); *too_long when the
    // line is longer than the limit, found before more than the limit is kept.
    bool next(std::string* line, bool* too_long, bool* failed) {
        line->clear();
        *too_long = false;
        for (;;) {
            if (at_ == size_) {
                ssize_t n;
                do n = read(fd_, block_.data(), block_.size());
                while (n < 0 && errno == EINTR);
                if (n < 0) *failed = true;
                if (n <= 0) return !line->empty();
                at_ = 0;
                size_ = static_cast<std::size_t>(n);
            }
            const char* begin = block_.data() + at_;
            const char* end = static_cast<const char*>(std::memchr(begin, '\n', size_ - at_));
            const std::size_t take = (end != nullptr ? end : block_.data() + size_) - begin;
            if (line->size() + take > RECORDING_LINE_LIMIT) {
                *too_long = true;  // the load ends here: no more of it is read
                return true;
            }
            line->append(begin, take);
            at_ += take;
            if (end != nullptr) {
                ++at_;
                return true;
            }
        }
    }

private:
    int fd_;
    std::vector<char> block_;
    std::size_t at_ = 0, size_ = 0;
};

}  // namespace

int recording_file_open(const std::string& path, std::string* error) {
    // Read and write: a cut last line is looked for. Non-blocking: a FIFO
    // without a reader fails here at once, with one, it is refused below.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = system_error("cannot open the recording " + path);
        return -1;
    }
    *error = not_regular(fd, path);
    if (!error->empty()) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

void recording_open(int fd) {
    recording_fd = fd;
    struct stat status{};
    char last = '\n';
    last_line_cut = fstat(fd, &status) == 0 && status.st_size > 0 &&
                    pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

void recording_add(const recorded_exchange& exchange) {
    if (recording_fd < 0) return;
    bool overflow = false;
    line_sink sink{line_buffer + 1, RECORDING_LINE_LIMIT, 0, refuse_overflow, &overflow};
    put_field(sink, "{\"command\":", exchange.command);
    put_field(sink, ",\"name\":", exchange.name);
    put_field(sink, ",\"payload\":", exchange.payload);
    put_field(sink, ",\"header\":", exchange.header);
    put_field(sink, ",\"reply\":", exchange.reply);
    format_raw("}\n", sink);
    if (overflow) return;  // longer than any exchange makes it
    // A cut line before this one gets its line feed in the same write.
    const char* line = last_line_cut ? line_buffer : line_buffer + 1;
    line_buffer[0] = '\n';
    const std::size_t size = sink.used + (last_line_cut ? 1 : 0);
    line_write_begins();
    ssize_t written;
    do written = write(recording_fd, line, size);
    while (written < 0 && errno == EINTR);
    line_write_ends();
    // Nothing written leaves the file as it was; part of the line cuts it.
    if (written > 0) last_line_cut = static_cast<std::size_t>(written) < size;
}

bool replay_load(const std::string& path, bool loop, std::string* error, std::string* warning) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = system_error("cannot read the recording " + path);
        return false;
    }
    *error = not_regular(fd, path);
    if (!error->empty()) {
        close(fd);
        return false;
    }
    replay_loop = loop;
    line_reader reader(fd);
    std::string line;
    bool too_long = false, failed = false;
    std::size_t cut_lines = 0;
    std::string first_controller;  // and its line
    std::size_t first_controller_line = 0;
    for (std::size_t number = 1; reader.next(&line, &too_long, &failed); ++number) {
        auto where = [&] { return path + ":" + std::to_string(number) + ": "; };
        if (too_long) {
            *error = where() + "longer than " + std::to_string(RECORDING_LINE_LIMIT) +
                     " bytes, the longest line a recording holds";
            break;
        }
        if (line.empty()) continue;
        line_fields fields;
        fields.length = line.size();
        if (!nlohmann::json::sax_parse(line, &fields)) {
            if (fields.cut) {
                if (cut_lines++ == 0) *warning = where();
                continue;
            }
            *error = where() + fields.problem;
            break;
        }
        const std::string problem = check_line(fields);
        if (!problem.empty()) {
            *error = where() + problem;
            break;
        }
        if (fields.value[controller]) {
            // The replies of two machines would be mixed under one name.
            const std::string& machine = *fields.value[controller];
            if (first_controller_line == 0) {
                first_controller = machine;
                first_controller_line = number;
            } else if (machine != first_controller) {
                *error = where() + "the controller " + machine + ", where line " +
                         std::to_string(first_controller_line) + " named " + first_controller +
                         ": a lab replays one controller (ifcctl capture --controller picks one)";
                break;
            }
        }
        if (*fields.value[command] != "GET") continue;  // a PUT is carried out by the lab's own store
        const std::string& text = *fields.value[reply];
        replayed_name& entry = replayed[*fields.value[name]];
        entry.answers.push_back(
            {*fields.value[header] == protocol::UNKNOWN_NAME, std::string_view(nullptr, text.size())});
        entry.offsets.push_back(replies.size());
        replies += text;
    }
    if (failed && error->empty()) *error = system_error("cannot read the recording " + path);
    close(fd);
    if (!error->empty()) return false;
    if (cut_lines > 0) {
        *warning += cut_lines == 1 ? "a line cut short, left out"
                                   : "a line cut short, left out, and " + std::to_string(cut_lines - 1) +
                                         " more after it";
        *warning += "; replaying the others";
    }
    // The views are taken once the replies have their final place.
    for (auto& [name_text, entry] : replayed) {
        for (std::size_t i = 0; i < entry.answers.size(); ++i)
            entry.answers[i].reply = std::string_view(replies).substr(entry.offsets[i], entry.answers[i].reply.size());
        entry.offsets = {};
    }
    return true;
}

const replay_answer* replay_next(std::string_view name) {
    const auto found = replayed.find(name);
    if (found == replayed.end()) return nullptr;
    replayed_name& entry = found->second;
    const replay_answer* answer = &entry.answers[entry.next];
    if (entry.next + 1 < entry.answers.size()) {
        ++entry.next;
    } else if (replay_loop) {
        entry.next = 0;
    }
    return answer;
}

}  // namespace lab
