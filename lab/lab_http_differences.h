// lab_http_differences: what differs between two images of a settings file,
// as the data of settings events (a lab's /api/events, a hall controller's
// /api/controllers/{id}/events).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lab_http_json.h"

namespace lab_http {

// One event's data for each value that differs between `before` and
// `after`, two images of the file `key` names ("ifc", "valve"): the fields
// of `first` (a hall's "controller"), then file, index, record, colour,
// value, was and out_of_bounds, and "by": "machine" when `by_machine`. When
// records came, went or changed shape, the one {..., "file", "table": true}
// instead. Nothing when the images are alike.
std::vector<std::string> settings_differences(const json& first, std::string_view key, const std::string& before,
                                              const std::string& after, bool by_machine);

}  // namespace lab_http
