// compare: replies set against each other by shape (see compare.h).
#include "compare.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>

#include "ifc_net.h"
#include "text_table.h"
#include "vfp_ifc.h"

namespace ifcctl {

using decode::strprintf;

namespace {

// The header of a reply to a name the server does not know; it is valid only with an empty reply.
constexpr std::string_view UNKNOWN_NAME = "LEN-000000001";

// A recording's string as bytes: each character stands for one byte.
bool to_bytes(const std::string& utf8, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// The numeric form is LEN followed by ten decimal digits equal to the reply's size, e.g.
// LEN0000000012 for 12 bytes. UNKNOWN_NAME would fail the digit test on its dash, so it is matched
// first.
bool canonical_header(std::string_view header, std::size_t reply_size) {
    if (header == UNKNOWN_NAME) return reply_size == 0;
    if (header.size() != 13 || header.substr(0, 3) != "LEN") return false;
    for (const char c : header.substr(3)) {
        if (c < '0' || c > '9') return false;
    }
    return std::stoul(std::string(header.substr(3))) == reply_size;
}

// Splits on runs of spaces, tabs, CRs and LFs and never yields an empty word, so leading, trailing
// or doubled separators do not change the items.
std::vector<std::string> words(std::string_view reply) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < reply.size()) {
        while (at < reply.size() && std::strchr(" \t\r\n", reply[at]) != nullptr) ++at;
        const std::size_t start = at;
        while (at < reply.size() && std::strchr(" \t\r\n", reply[at]) == nullptr) ++at;
        if (at > start) out.emplace_back(reply.substr(start, at - start));
    }
    return out;
}

// An empty reply counts as plain values; one item without a colon makes the whole reply plain.
bool key_value_form(const std::vector<std::string>& items) {
    if (items.empty()) return false;
    return std::all_of(items.begin(), items.end(),
                       [](const std::string& item) { return item.find(':') != std::string::npos; });
}

// Anything between items but single spaces.
bool odd_separators(std::string_view reply) {
    // A single trailing space is not counted here; shape_differences compares trailing spaces on
    // their own.
    return reply.find("  ") != std::string_view::npos || reply.find_first_of("\t\r\n") != std::string_view::npos ||
           (!reply.empty() && reply.front() == ' ');
}

enum class value_kind { whole, decimal, word };
// One leading minus is allowed and one dot makes a decimal: -12 is whole and 4.65 decimal. A
// second dot or any other character makes a word, as in 1.2.3, and so do a lone - and the empty
// text.
value_kind kind_of(std::string_view text) {
    std::size_t at = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (at == text.size()) return value_kind::word;
    bool dot = false;
    for (; at < text.size(); ++at) {
        if (text[at] == '.' && !dot) {
            dot = true;
        } else if (text[at] < '0' || text[at] > '9') {
            return value_kind::word;
        }
    }
    return dot ? value_kind::decimal : value_kind::whole;
}
const char* kind_name(value_kind kind) {
    return kind == value_kind::whole ? "a whole number" : kind == value_kind::decimal ? "a decimal" : "a word";
}

struct value_range {
    long low, high;
    std::string why;
};

// Scans up to the first entry of type 0, which ends the table, and returns that record's min and
// max. An unknown record gives no range, so its values go unchecked.
std::optional<value_range> record_bounds(std::span<const i4_entry> table, std::string_view record) {
    for (const i4_entry& entry : table) {
        if (entry.type == 0) break;
        if (record == entry.name) return value_range{entry.min, entry.max, std::string("the bounds of ") + entry.name};
    }
    return std::nullopt;
}

// The command name without its colour digit: "IFC_get_To_Tw_".
std::string family(const std::string& name) {
    // Unlike family_key in command_docs, this drops the colour digit without adding #, giving the
    // form range_of compares against.
    if (name.size() > 2 && name[name.size() - 2] == '_' && name.back() >= '1' && name.back() <= '6')
        return name.substr(0, name.size() - 1);
    return name;
}

// The range a value of `key` in a reply of `name` belongs in: a settings
// record's bounds, or what the simulation draws; std::nullopt when neither
// says.
std::optional<value_range> range_of(const std::string& name, const std::string& key) {
    // Traced: for IFC_get_histo_ave_4 and key tb5, the family matches and tb5 is tb plus a digit 1
    // to 8, so the range is 0..359. The key to there takes the bounds of record Tot instead.
    const std::string f = family(name);
    if (f == "IFC_get_Tot_Twt_" || f == "IFC_get_To_Tw_" || f == "IFC_get_histo_ave_") {
        if (key == "to") return record_bounds(ifc_default_table(), "Tot");
        if (key == "tw") return record_bounds(ifc_default_table(), "Twt");
        if (key == "tbw" || (key.size() == 3 && key.substr(0, 2) == "tb" && key[2] >= '1' && key[2] <= '8'))
            return value_range{0, 359, "the angles the simulation draws"};
    }
    if (f == "IFC_get_on_off_") {
        if (key == "ATC_TO_DELAY") return value_range{0, 0, "always 0 in the simulation"};
        const char* reply_key = nullptr;
        const char* record = nullptr;
        // valve_key_at pairs reply keys with settings records until it returns false; the matching
        // record's bounds come from the default VFP table.
        for (int i = 0; valve_key_at(i, &reply_key, &record); ++i) {
            if (key == reply_key) return record_bounds(vfp_default_table(), record);
        }
    }
    if (f == "IFC_get_stat") {
        if (key == "color") return value_range{1, 6, "the colours"};
        if (key == "mode" || key == "totw_sw") return record_bounds(ifc_default_table(), "STAT_1");
    }
    if (f == "IFC_get_select_item") return value_range{0, 1, "a switch"};
    return std::nullopt;
}

// A value that is not a whole number is reported and its range is not looked up. A whole value is
// compared only when range_of knows a range: ATC_TO_DELAY:3 is reported as outside 0..0.
void check_values(const std::string& name, const std::vector<std::string>& items, const char* side,
                  std::vector<std::string>& out) {
    for (const std::string& item : items) {
        const std::size_t colon = item.find(':');
        const std::string key = item.substr(0, colon), value = item.substr(colon + 1);
        if (kind_of(value) != value_kind::whole) {
            out.push_back(strprintf("%s %s: %s, not a whole number", side, key.c_str(), value.c_str()));
            continue;
        }
        const std::optional<value_range> range = range_of(name, key);
        if (!range) continue;
        const long number = std::strtol(value.c_str(), nullptr, 10);
        if (number < range->low || number > range->high) {
            out.push_back(strprintf("%s %s:%ld outside %ld..%ld (%s)", side, key.c_str(), number, range->low,
                                    range->high, range->why.c_str()));
        }
    }
}

std::string join_keys(const std::vector<std::string>& keys) {
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : " ") + key;
    return text;
}

}  // namespace

// Reads one JSON object per line, skipping blank lines and non-GET commands, and keeps only the
// first GET of each name, in order of first appearance. Returns an empty string on success,
// otherwise the first error prefixed with path and line; a file without any GET is an error too.
std::string load_recorded_gets(const std::string& path,
                               std::vector<std::pair<std::string, get_answer>>& gets) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot read " + path + ": " + std::strerror(errno);
    std::string line;
    std::map<std::string, bool> seen;
    for (std::size_t number = 1; std::getline(file, line); ++number) {
        if (line.empty()) continue;
        const auto where = path + ":" + std::to_string(number) + ": ";
        // With exceptions off, bad JSON parses to a discarded value, which is_object rejects, so a
        // broken line yields a message rather than a throw.
        const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object()) return where + "not a JSON object (is it a recording?)";
        const auto text = [&](const char* field, std::string& out) {
            const auto found = object.find(field);
            return found != object.end() && found->is_string() && to_bytes(found->get<std::string>(), out);
        };
        std::string command, name;
        get_answer answer;
        if (!text("command", command)) return where + "no \"command\" (is it a recording?)";
        if (command != "GET") continue;
        // A field that is missing, not a string, or holding a character above U+00FF makes the
        // line an error.
        if (!text("name", name) || !text("header", answer.header) || !text("reply", answer.reply))
            return where + "a GET needs its \"name\", \"header\" and \"reply\"";
        if (seen[name]) continue;
        seen[name] = true;
        gets.emplace_back(name, answer);
    }
    if (gets.empty()) return path + ": no GET recorded";
    return "";
}

// Lists how the two answers differ in shape; an empty list means they agree. second names the
// other side in messages, and when it is "simulated" that side's values are not range-checked.
std::vector<std::string> shape_differences(const std::string& name, const get_answer& recorded,
                                           const get_answer& simulated, const char* second) {
    const bool simulation = std::string_view(second) == "simulated";
    std::vector<std::string> out;
    const bool recorded_unknown = recorded.header == UNKNOWN_NAME;
    const bool simulated_unknown = simulated.header == UNKNOWN_NAME;
    // If exactly one side has the unknown-name header, nothing else can be compared, so that
    // single framing line is the whole result; if both have it, they agree.
    if (recorded_unknown != simulated_unknown) {
        out.push_back(std::string("framing: LEN-000000001 (unknown name) ") +
                      (recorded_unknown ? "recorded, " : (std::string(second) + ", ").c_str()) +
                      (recorded_unknown ? (simulation ? "the simulation knows it" : std::string("the other knows it"))
                                        : std::string("the recorded machine knows it")));
        return out;
    }
    if (recorded_unknown) return out;
    for (const auto& [side, answer] : {std::pair{"recorded", &recorded}, std::pair{second, &simulated}}) {
        if (!canonical_header(answer->header, answer->reply.size()))
            out.push_back(strprintf("framing: %s length header \"%s\" for %zu bytes", side, answer->header.c_str(),
                                    answer->reply.size()));
    }
    const std::vector<std::string> rec = words(recorded.reply), sim = words(simulated.reply);
    const bool rec_kv = key_value_form(rec), sim_kv = key_value_form(sim);
    // Key:value items against plain values stop here, since the key and value checks below need
    // both replies in the same form.
    if (rec_kv != sim_kv) {
        out.push_back(std::string("form: ") + (rec_kv ? "key:value items" : "plain values") + " recorded, " +
                      (sim_kv ? "key:value items " : "plain values ") + second);
        return out;
    }
    if (rec.size() != sim.size())
        out.push_back(strprintf("items: %zu recorded, %zu %s", rec.size(), sim.size(), second));
    if (odd_separators(recorded.reply) != odd_separators(simulated.reply))
        out.push_back(std::string("separators: ") +
                      (odd_separators(recorded.reply) ? "recorded" : second) + " has others than single spaces");
    const bool rec_trailing = !recorded.reply.empty() && recorded.reply.back() == ' ';
    const bool sim_trailing = !simulated.reply.empty() && simulated.reply.back() == ' ';
    if (rec_trailing != sim_trailing)
        out.push_back(rec_trailing ? std::string("trailing space: recorded, not ") + second
                                   : std::string("trailing space: ") + second + ", not recorded");
    if (rec_kv) {
        std::vector<std::string> rec_keys, sim_keys, missing, extra;
        for (const std::string& item : rec) rec_keys.push_back(item.substr(0, item.find(':')));
        for (const std::string& item : sim) sim_keys.push_back(item.substr(0, item.find(':')));
        // missing holds keys the second reply has and the recorded one lacks, extra the reverse;
        // each keeps its source list's order.
        for (const std::string& key : sim_keys)
            if (std::find(rec_keys.begin(), rec_keys.end(), key) == rec_keys.end()) missing.push_back(key);
        for (const std::string& key : rec_keys)
            if (std::find(sim_keys.begin(), sim_keys.end(), key) == sim_keys.end()) extra.push_back(key);
        if (!missing.empty()) out.push_back("keys missing from the recorded reply: " + join_keys(missing));
        if (!extra.empty()) out.push_back("keys extra in the recorded reply: " + join_keys(extra));
        // Same keys in another order: the first position where they part is named, so recorded
        // "tw:1 to:2" against second "to:2 tw:1" gives tw recorded where second has to.
        if (missing.empty() && extra.empty() && rec_keys != sim_keys) {
            std::size_t first = 0;
            while (rec_keys[first] == sim_keys[first]) ++first;
            out.push_back("keys in another order: " + rec_keys[first] + " recorded where " + second + " has " +
                          sim_keys[first]);
        }
        check_values(name, rec, "recorded", out);
        if (!simulation) check_values(name, sim, second, out);
    } else {
        // Plain values are compared by kind only, position by position up to the shorter reply:
        // 4.65 against 4 is reported, 190 against 500 passes.
        for (std::size_t i = 0; i < std::min(rec.size(), sim.size()); ++i) {
            if (kind_of(rec[i]) != kind_of(sim[i]))
                out.push_back(strprintf("value %zu: %s recorded (%s), %s %s", i + 1, kind_name(kind_of(rec[i])),
                                        rec[i].c_str(), kind_name(kind_of(sim[i])), second));
        }
    }
    return out;
}

}  // namespace ifcctl
