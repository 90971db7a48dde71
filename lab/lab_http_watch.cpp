// lab_http_watch: the watcher of the settings files.
#include "lab_http_watch.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lab_http_differences.h"
#include "lab_http_events.h"
#include "lab_http_json.h"
#include "lab_http_server.h"
#include "lab_http_settings.h"
#include "lib_data2.h"

namespace lab_http {

namespace {

using namespace std::chrono_literals;

constexpr auto WATCH_PERIOD = 200ms;

// Publishes what differs between two images of a file: one event per value
// changed, or one "table" event when records came, went or changed shape.
void publish_differences(const settings_file& f, const std::string& before, const std::string& after,
                         bool by_machine) {
    for (std::string& change : settings_differences(json::object(), f.key, before, after, by_machine))
        publish_settings_event(std::move(change));
}

// A table's bytes, as a file image.
template <std::size_t N>
std::string image_of(const std::array<i4_entry, N>& table) {
    return std::string(reinterpret_cast<const char*>(table.data()), sizeof table);
}

// The table of file `index` (0: ifc, 1: valve) in the serving thread's
// snapshot, as bytes.
std::span<i4_entry> snapshot_table(std::size_t index) {
    if (index == 0) return serving_tables.ifc;
    return serving_tables.vfp;
}

// The watcher's last image of each file, as published.
using images = std::array<std::string, files.size()>;

// Publishes what `now` changed since `last[index]`; true when something did.
bool publish_image(images& last, std::size_t index, std::string now, bool by_machine) {
    if (now == last[index]) return false;
    publish_differences(files[index], last[index], now, by_machine);
    last[index] = std::move(now);
    return true;
}

// The files as they are, for changes made by anyone (another program, the
// API, a scenario). Read under the store lock, so they hold every change the
// serving thread has copied into its snapshot meanwhile: the copy of each
// whole file counts as seen, and the file's image becomes the copy the
// serving thread compares with next (so that a PUT that puts back a value
// another writer changed is still told).
bool look_at_files(images& last, bool first, bool by_machine) {
    images now;
    {
        const std::lock_guard store(store_mutex);
        for (std::size_t i = 0; i < files.size(); ++i) now[i] = file_image(files[i]);
        const std::lock_guard copies(serving_tables.lock);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::span<i4_entry> table = snapshot_table(i);
            if (now[i].size() != table.size_bytes()) continue;
            std::memcpy(table.data(), now[i].data(), table.size_bytes());
            (i == 0 ? serving_tables.ifc_new : serving_tables.vfp_new) = false;
        }
    }
    bool published = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A file shorter than its table is missing or still being written
        // by another program: keep the last whole image and look again, so
        // that a rewrite shows as the values it changed.
        if (first) {
            last[i] = std::move(now[i]);
        } else if (now[i].size() >= files[i].kind().bytes()) {
            published = publish_image(last, i, std::move(now[i]), by_machine) || published;
        }
    }
    return published;
}

// The tables a client's PUT changed, from the serving thread's snapshot: no
// file is read.
bool take_snapshot(images& last) {
    std::array<i4_entry, IFC_TABLE_RECORDS> ifc;
    std::array<i4_entry, VFP_TABLE_RECORDS> vfp;
    bool ifc_new = false;
    bool vfp_new = false;
    {
        const std::lock_guard copies(serving_tables.lock);
        ifc_new = std::exchange(serving_tables.ifc_new, false);
        vfp_new = std::exchange(serving_tables.vfp_new, false);
        if (ifc_new) ifc = serving_tables.ifc;
        if (vfp_new) vfp = serving_tables.vfp;
    }
    bool published = false;
    if (ifc_new) published = publish_image(last, 0, image_of(ifc), false);
    if (vfp_new) published = publish_image(last, 1, image_of(vfp), false) || published;
    return published;
}

}  // namespace

lab::tables_snapshot serving_tables;

std::atomic<bool> machine_changed{false};

void watch_settings() {
    // It runs after each PUT that changed a table: beside the serving thread,
    // not in its turn.
    lab_http_give_way();
    images last;
    bool first = true;
    auto next_look = std::chrono::steady_clock::now() + WATCH_PERIOD;
    for (;;) {
        const watcher_news news = watcher_wait(next_look);
        if (news.stopping) return;
        const bool by_machine = machine_changed.exchange(false);
        const auto now = std::chrono::steady_clock::now();
        bool published = false;
        // The files every WATCH_PERIOD, however busy the clients are, and
        // at once when asked; else only what the clients' PUTs changed.
        if (first || news.poked || by_machine || now >= next_look) {
            published = look_at_files(last, first, by_machine);
            first = false;
            next_look = now + WATCH_PERIOD;
        } else if (news.tables_changed) {
            published = take_snapshot(last);
        }
        if (published) settings_events_published();
    }
}

}  // namespace lab_http
