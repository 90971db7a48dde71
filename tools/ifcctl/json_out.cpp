// ifcctl json_out: the JSON of `ifcctl list`, built with nlohmann-json and
// printed compact and ASCII-only. The other --json outputs are the
// decoders' (decode/decode_json.cpp).
#include <nlohmann/json.hpp>

#include "ifcctl.h"

namespace ifcctl {

namespace {

using json = nlohmann::ordered_json;

std::string dump(const json& j) { return j.dump(-1, ' ', true); }

void list_section(json& list, const char* verb, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const command_doc* doc = find_command_doc(name);
        json entry;
        entry["verb"] = verb;
        entry["name"] = name;
        if (doc != nullptr) {
            entry[verb[0] == 'G' ? "reply" : "payload"] = for_colour(doc->form, name);
            entry["example"] = command_example(*doc, name);
            entry["about"] = for_colour(doc->about, name);
        }
        list.push_back(entry);
    }
}

}  // namespace

std::string list_json() {
    json list = json::array();
    list_section(list, "GET", server_get_names());
    list_section(list, "PUT", server_put_names());
    return dump(list) + "\n";
}

}  // namespace ifcctl
