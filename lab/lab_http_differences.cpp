// lab_http_differences: settings events from two images of a file (see
// lab_http_differences.h).
#include "lab_http_differences.h"

#include <cstring>
#include <optional>

#include "lib_data2.h"

namespace lab_http {

namespace {

// Record `index` of a file image, or nothing when the image is shorter.
std::optional<i4_entry> record_at(const std::string& image, std::size_t index) {
    // A trailing partial record counts as absent.
    if ((index + 1) * sizeof(i4_entry) > image.size()) return std::nullopt;
    i4_entry record;
    std::memcpy(&record, image.data() + index * sizeof(i4_entry), sizeof record);
    return record;
}

// Everything of a record but its six values.
bool same_shape(const i4_entry& a, const i4_entry& b) {
    return a.type == b.type && std::memcmp(a.name, b.name, sizeof a.name) == 0 && a.min == b.min &&
           a.max == b.max && std::memcmp(a.group, b.group, sizeof a.group) == 0;
}

}  // namespace

std::vector<std::string> settings_differences(const json& first, std::string_view key, const std::string& before,
                                              const std::string& after, bool by_machine) {
    std::vector<std::string> changes;
    // Alike images give an empty list.
    if (before == after) return changes;
    const auto begin = [&] {
        // A `first` that is not an object is replaced by an empty one, so the fields below can be
        // set.
        json event = first.is_object() ? first : json::object();
        event["file"] = key;
        return event;
    };
    // A size change means records came or went, so only the table event is sent.
    bool reshaped = before.size() != after.size();
    for (std::size_t i = 0; !reshaped && record_at(after, i); ++i) {
        // The sizes are equal here, so `before` has record i too and the dereference holds.
        const i4_entry was = *record_at(before, i);
        const i4_entry now = *record_at(after, i);
        if (!same_shape(was, now)) {
            reshaped = true;
            break;
        }
        for (int c = 0; c < 6; ++c) {
            if (was.value[c] == now.value[c]) continue;
            json event = begin();
            event["index"] = i;
            // The name may fill its array with no NUL, so its length is capped at the array's
            // size.
            event["record"] = std::string(now.name, strnlen(now.name, sizeof now.name));
            // Colours are numbered 1 to 6, one past the index of the value.
            event["colour"] = c + 1;
            event["value"] = now.value[c];
            event["was"] = was.value[c];
            event["out_of_bounds"] = now.value[c] < now.min || now.value[c] > now.max;
            if (by_machine) event["by"] = "machine";
            changes.push_back(dump(event));
        }
    }
    if (reshaped) {
        json event = begin();
        event["table"] = true;
        // One changed shape replaces every value event found so far with the single table event.
        changes.assign(1, dump(event));
    }
    return changes;
}

}  // namespace lab_http
