// lab_recording: writing a recording line by line, and loading one for replay.
#include "lab_recording.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "lab_journal.h"

namespace lab {

namespace {

// ---- Writing ------------------------------------------------------------------

char line_buffer[64 * 1024];
int recording_fd = -1;

void put_field(line_sink& sink, std::string_view key, std::optional<std::string_view> value) {
    format_raw(key, sink);
    if (value) {
        format_string(*value, sink);
    } else {
        format_raw("null", sink);
    }
}

// ---- Replay -------------------------------------------------------------------

struct replayed_name {
    std::string name;
    std::vector<std::string> replies;  // kept for the life of the process
    std::vector<replay_answer> answers;
    std::size_t next = 0;
};

std::vector<replayed_name> replayed;
bool replay_loop = false;

constexpr std::array<std::string_view, 5> FIELDS = {"command", "name", "payload", "header", "reply"};

// A recording's string as bytes: each character one byte. False for a
// character above U+00FF, which no byte was written as.
bool to_bytes(const std::string& utf8, std::string* bytes) {
    bytes->clear();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes->push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            const auto next = static_cast<unsigned char>(utf8[++i]);
            bytes->push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
        } else {
            return false;
        }
    }
    return true;
}

// Checks one parsed line; an empty result when it is good.
std::string check_line(const nlohmann::json& line, std::string* name, std::string* header,
                       std::string* reply, bool* is_get) {
    if (!line.is_object()) return "not a JSON object";
    for (const auto& [key, value] : line.items()) {
        if (std::find(FIELDS.begin(), FIELDS.end(), key) == FIELDS.end())
            return "unknown field \"" + key + "\"";
    }
    for (const char* key : {"command", "name", "reply"}) {
        if (!line.contains(key) || !line[key].is_string())
            return std::string("\"") + key + "\" must be a string";
    }
    for (const char* key : {"payload", "header"}) {
        if (line.contains(key) && !line[key].is_string() && !line[key].is_null())
            return std::string("\"") + key + "\" must be a string or null";
    }
    const std::string command = line["command"].get<std::string>();
    if (command != "GET" && command != "PUT")
        return "\"command\" must be GET or PUT, not \"" + command + "\"";
    *is_get = command == "GET";
    std::string ignored;
    if (!to_bytes(line["name"].get<std::string>(), name) ||
        !to_bytes(line["reply"].get<std::string>(), reply) ||
        (line.contains("payload") && line["payload"].is_string() &&
         !to_bytes(line["payload"].get<std::string>(), &ignored)))
        return "a character above \\u00ff, which stands for no byte";
    if (name->empty() || name->size() > 20) return "\"name\" must have 1 to 20 bytes";
    if (!*is_get) return "";

    if (!line.contains("header") || !line["header"].is_string())
        return "a GET needs its length \"header\"";
    *header = line["header"].get<std::string>();
    if (*header == "LEN-000000001") {
        return reply->empty() ? "" : "an unknown name's reply must be empty";
    }
    bool digits = header->size() == 13 && header->starts_with("LEN");
    for (std::size_t i = 3; digits && i < 13; ++i) digits = (*header)[i] >= '0' && (*header)[i] <= '9';
    if (!digits) return "\"header\" must be LEN and ten digits, not \"" + *header + "\"";
    const unsigned long long length = std::stoull(header->substr(3));
    if (length != reply->size())
        return "the reply has " + std::to_string(reply->size()) + " bytes, its header says " +
               std::to_string(length);
    return "";
}

}  // namespace

void recording_open(int fd) { recording_fd = fd; }

void recording_add(const recorded_exchange& exchange) {
    if (recording_fd < 0) return;
    line_sink sink{line_buffer, sizeof line_buffer, 0, spill_to_fd, &recording_fd};
    put_field(sink, "{\"command\":", exchange.command);
    put_field(sink, ",\"name\":", exchange.name);
    put_field(sink, ",\"payload\":", exchange.payload);
    put_field(sink, ",\"header\":", exchange.header);
    put_field(sink, ",\"reply\":", exchange.reply);
    format_raw("}\n", sink);
    spill_to_fd(sink);
}

bool replay_load(const std::string& path, bool loop, std::string* error, std::string* warning) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read the recording " + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    replay_loop = loop;
    std::size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        const bool last_unterminated = end == std::string::npos;
        if (last_unterminated) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded()) {
            if (last_unterminated) {
                *warning = where + "the last line is cut short; replaying the lines before it";
                break;
            }
            *error = where + "not valid JSON";
            return false;
        }
        std::string name, header, reply;
        bool is_get = false;
        const std::string problem = check_line(parsed, &name, &header, &reply, &is_get);
        if (!problem.empty()) {
            *error = where + problem;
            return false;
        }
        if (!is_get) continue;  // a PUT is carried out by the lab's own store
        auto entry = std::find_if(replayed.begin(), replayed.end(),
                                  [&](const replayed_name& r) { return r.name == name; });
        if (entry == replayed.end()) entry = replayed.insert(replayed.end(), {name, {}, {}, 0});
        entry->replies.push_back(reply);
        entry->answers.push_back({header == "LEN-000000001", {}});
    }
    // The views are taken once every string has its final place.
    for (replayed_name& entry : replayed)
        for (std::size_t i = 0; i < entry.answers.size(); ++i) entry.answers[i].reply = entry.replies[i];
    return true;
}

const replay_answer* replay_next(std::string_view name) {
    for (replayed_name& entry : replayed) {
        if (entry.name != name) continue;
        const replay_answer* answer = &entry.answers[entry.next];
        if (entry.next + 1 < entry.answers.size()) {
            ++entry.next;
        } else if (replay_loop) {
            entry.next = 0;
        }
        return answer;
    }
    return nullptr;
}

}  // namespace lab
