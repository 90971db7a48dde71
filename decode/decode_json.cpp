// decode_json: the decoders' JSON (replies, histograms, settings tables),
// built with nlohmann-json and printed compact and ASCII-only.
//
// Kept in one file because the JSON library is a heavy header: the other
// sources build without it. Key order is the order of the reply or record
// (ordered_json). Reply tokens that are decimal numbers become numbers;
// bytes outside ASCII become the characters U+0080 to U+00FF, so any bytes
// give valid JSON.
#include <nlohmann/json.hpp>

#include "reply_text.h"
#include "settings_table.h"

namespace decode {

namespace {

using json = nlohmann::ordered_json;

// Bytes outside ASCII as the characters U+0080 to U+00FF (UTF-8).
json text(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return out;
}

// A number when the token is a decimal number ("007" is 7), else a string.
json value(std::string_view token) {
    if (!is_decimal_number(token)) return text(token);
    const std::size_t sign = token[0] == '-' ? 1 : 0;
    std::size_t first = sign;
    while (first + 1 < token.size() && token[first] == '0' && token[first + 1] != '.') ++first;
    return json::parse(std::string(token.substr(0, sign)) + std::string(token.substr(first)));
}

std::string dump(const json& j) { return j.dump(-1, ' ', true); }

}  // namespace

std::string json_string(std::string_view bytes) { return dump(text(bytes)); }

std::string utf8_text(std::string_view bytes) { return text(bytes).get<std::string>(); }

std::string reply_json(std::string_view reply) {
    const auto items = split_reply(reply);
    bool all_keyed = !items.empty();
    for (const auto& item : items) all_keyed = all_keyed && item.keyed;
    json j = all_keyed ? json::object() : json::array();
    for (const auto& item : items) {
        if (all_keyed) {
            j[text(item.key).get<std::string>()] = value(item.value);
        } else {
            j.push_back(value(item.keyed ? item.key + ":" + item.value : item.value));
        }
    }
    return dump(j);
}

std::string histogram_json(const histogram& h, const char* side_name) {
    json j;
    j["side"] = side_name;
    j["colour"] = h.colour;
    j["item"] = text(h.item);
    json summary = json::object();
    for (int i = 0; i < 5; ++i) summary[HISTOGRAM_SUMMARY_LABELS[i]] = value(h.summary[i]);
    j["summary"] = summary;
    j["bins"] = h.bins;
    return dump(j) + "\n";
}

std::string settings_json(const settings_report& report, std::string_view path) {
    const table_kind& kind = *report.kind;
    json j;
    j["file"] = text(path);
    j["table"] = kind.file_name;
    j["chosen"] = report.how_chosen;
    j["size"] = report.file_size;
    j["table_size"] = kind.bytes();
    j["records"] = json::array();
    for (const auto& record : report.records) {
        const i4_entry& e = record.entry;
        json entry;
        entry["index"] = record.index;
        entry["name"] = record.name;
        entry["name_terminated"] = !record.name_unterminated;
        entry["type"] = e.type;
        entry["type_refused"] = record.type_refused;
        entry["values"] = e.value;
        entry["out_of_bounds"] = record.out_of_bounds;
        entry["min"] = e.min;
        entry["max"] = e.max;
        entry["group"] = record.group;
        j["records"].push_back(entry);
    }
    j["end_record"] = report.end_index ? json(*report.end_index) : json(nullptr);
    j["records_behind_end"] = report.records_behind_end;
    j["problems"] = report.problems;
    j["notes"] = report.notes;
    j["remarks"] = report.remarks;
    return dump(j) + "\n";
}

}  // namespace decode
