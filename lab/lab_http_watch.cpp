// lab_http_watch: the watcher of the settings files.
#include "lab_http_watch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lab_http_events.h"
#include "lab_http_json.h"
#include "lab_http_settings.h"
#include "lib_data2.h"

namespace lab_http {

namespace {

using namespace std::chrono_literals;

constexpr auto WATCH_PERIOD = 200ms;

// Record `index` of a file image, or nothing when the image is shorter.
std::optional<i4_entry> record_at(const std::string& image, std::size_t index) {
    if ((index + 1) * sizeof(i4_entry) > image.size()) return std::nullopt;
    i4_entry record;
    std::memcpy(&record, image.data() + index * sizeof(i4_entry), sizeof record);
    return record;
}

// Everything of a record but its six values.
bool same_shape(const i4_entry& a, const i4_entry& b) {
    return a.type == b.type && std::memcmp(a.name, b.name, sizeof a.name) == 0 &&
           a.min == b.min && a.max == b.max && std::memcmp(a.group, b.group, sizeof a.group) == 0;
}

// Publishes what differs between two images of a file: one event per value
// changed, or one "table" event when records came, went or changed shape.
void publish_differences(const settings_file& f, const std::string& before,
                         const std::string& after, bool by_machine) {
    if (before == after) return;
    bool reshaped = before.size() != after.size();
    std::vector<std::string> changes;
    for (std::size_t i = 0; !reshaped && record_at(after, i); ++i) {
        const i4_entry was = *record_at(before, i);
        const i4_entry now = *record_at(after, i);
        if (!same_shape(was, now)) {
            reshaped = true;
            break;
        }
        for (int c = 0; c < 6; ++c) {
            if (was.value[c] == now.value[c]) continue;
            const std::string name(now.name, strnlen(now.name, sizeof now.name));
            changes.push_back(dump(json{
                {"file", f.key},
                {"index", i},
                {"record", name},
                {"colour", c + 1},
                {"value", now.value[c]},
                {"was", was.value[c]},
                {"out_of_bounds", now.value[c] < now.min || now.value[c] > now.max},
            }));
            if (by_machine) changes.back().insert(changes.back().size() - 1, ",\"by\":\"machine\"");
        }
    }
    if (reshaped) {
        publish_settings_event(dump(json{{"file", f.key}, {"table", true}}));
        return;
    }
    for (std::string& change : changes) publish_settings_event(std::move(change));
}

}  // namespace

std::atomic<bool> machine_changed{false};

void watch_settings() {
    std::array<std::string, files.size()> last;
    bool first = true;
    for (;;) {
        if (!watcher_wait(WATCH_PERIOD)) return;
        const bool by_machine = machine_changed.exchange(false);
        std::array<std::string, files.size()> now;
        {
            std::lock_guard store(store_mutex);
            for (std::size_t i = 0; i < files.size(); ++i) now[i] = file_image(files[i]);
        }
        bool published = false;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // A file shorter than its table is missing or still being
            // written by another program: keep the last whole image and look
            // again, so that a rewrite shows as the values it changed.
            if (!first && now[i].size() < files[i].kind().bytes()) continue;
            if (!first && now[i] != last[i]) {
                publish_differences(files[i], last[i], now[i], by_machine);
                published = true;
            }
            last[i] = std::move(now[i]);
        }
        first = false;
        if (published) settings_events_published();
    }
}

}  // namespace lab_http
