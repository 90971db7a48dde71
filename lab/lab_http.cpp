// lab_http: the web view and HTTP API of the lab.
//
// The HTTP side runs in the threads of the HTTP library (a pool that serves
// requests, one listening thread) and one watcher thread of its own; the
// protocol loop is never one of them. What they share:
//   - the store lock `store_mutex`: held by the loop while a command's
//     handler runs and here around each use of the store, so a command's
//     snapshot of a settings file never mixes with an API write;
//   - the event state under `events_mutex`: a counter of ended exchanges and
//     a short history of settings changes, which each event stream follows.
// The watcher reloads both settings files after every PUT, after every API
// write, and every WATCH_PERIOD otherwise, and turns each value that
// differs from its last image into a settings event, whoever changed it: a
// client, the API, or another program writing the files.
//
// This side may allocate; the protocol loop's side (the observer hooks at
// the end of this file) only locks, counts and signals.
#include "lab_http.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ifc_net.h"
#include "ifcctl.h"
#include "lab_http_json.h"
#include "lab_http_page.h"
#include "lab_http_sources.h"
#include "lib_data2.h"
#include "sim_main.h"
#include "tcp9001.h"
#include "text_table.h"
#include "vfp_ifc.h"

namespace {

using namespace std::chrono_literals;
using ifcctl::json_string;
using ifcctl::strprintf;

constexpr auto WATCH_PERIOD = 200ms;
constexpr auto STREAM_WAIT = 1s;
// An event stream writes at most this often: a busy client's exchanges go
// out in batches, and the stream's thread stays off the loop's core.
constexpr auto STREAM_BATCH = 20ms;
constexpr auto KEEP_ALIVE_EVERY = 15s;
constexpr std::size_t SETTINGS_HISTORY = 4096;  // settings events kept for slow streams
constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024;
// Each open event stream holds one thread of the pool for as long as it is
// open; the rest serve requests.
constexpr std::size_t POOL_THREADS = 16;

// ---- Shared state ----------------------------------------------------------

std::atomic<bool> running{false};
std::mutex store_mutex;

std::mutex events_mutex;
std::condition_variable events_changed;  // the event streams wait on it
// The watcher waits on a variable of its own, woken only when a file may
// have changed: a GET then wakes no thread that has nothing to do.
std::condition_variable watch_wanted;
bool stopping = false;                   // under events_mutex
uint64_t exchanges_ended = 0;            // under events_mutex
uint64_t puts_done = 0;                  // under events_mutex
uint64_t settings_seen_for = 0;          // PUTs the watcher has looked at
struct settings_event {
    uint64_t id;
    std::string json;
};
std::deque<settings_event> settings_events;  // under events_mutex
uint64_t next_settings_event = 1;            // under events_mutex
bool watch_now = false;                      // under events_mutex

httplib::Server* server = nullptr;
std::thread listen_thread;
std::thread watch_thread;

// ---- The two settings files --------------------------------------------------

struct settings_file {
    const char* key;                     // "ifc" or "valve", as in the API paths
    const ifcctl::table_kind& (*kind)();
    int (*load_or_initialise)();
    int (*read)(const char*, int*, int);
    int (*write)(const char*, int, int);
};
const std::array<settings_file, 2> files = {{
    {"ifc", ifcctl::interface_table, i_ifc, Ifc_SetRead, Ifc_SetWrite},
    {"valve", ifcctl::valve_table, i_vfp, VfpRead, VfpWrite},
}};

const settings_file* find_file(std::string_view key) {
    for (const settings_file& f : files)
        if (key == f.key) return &f;
    return nullptr;
}

// The file's bytes as they are now (empty when it cannot be read).
std::string file_image(const settings_file& f) {
    std::string image(f.kind().bytes(), '\0');
    const int got = hfp_load_data2(f.kind().file_name, image.data(), static_cast<int>(image.size()));
    image.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return image;
}

// ---- Responses -------------------------------------------------------------------

void send_json(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, "{\"error\":" + json_string(message) + "}");
}

// ---- Events ------------------------------------------------------------------------

// Wakes the watcher.
void poke_watcher() {
    {
        std::lock_guard lock(events_mutex);
        watch_now = true;
    }
    watch_wanted.notify_one();
}

void publish_settings_event(std::string json) {
    std::lock_guard lock(events_mutex);
    settings_events.push_back({next_settings_event++, std::move(json)});
    if (settings_events.size() > SETTINGS_HISTORY) settings_events.pop_front();
}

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
                         const std::string& after) {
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
            changes.push_back(strprintf("{\"file\":\"%s\",\"index\":%zu,\"record\":", f.key, i) +
                              json_string(name) +
                              strprintf(",\"colour\":%d,\"value\":%d,\"was\":%d,\"out_of_bounds\":%s}",
                                        c + 1, now.value[c], was.value[c],
                                        now.value[c] < now.min || now.value[c] > now.max
                                            ? "true"
                                            : "false"));
        }
    }
    if (reshaped) {
        publish_settings_event(strprintf("{\"file\":\"%s\",\"table\":true}", f.key));
        return;
    }
    for (std::string& change : changes) publish_settings_event(std::move(change));
}

void watch_settings() {
    std::array<std::string, files.size()> last;
    bool first = true;
    for (;;) {
        {
            std::unique_lock lock(events_mutex);
            watch_wanted.wait_for(lock, WATCH_PERIOD, [] {
                return stopping || watch_now || puts_done != settings_seen_for;
            });
            if (stopping) return;
            watch_now = false;
            settings_seen_for = puts_done;
        }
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
                publish_differences(files[i], last[i], now[i]);
                published = true;
            }
            last[i] = std::move(now[i]);
        }
        first = false;
        if (published) events_changed.notify_all();
    }
}

// What one event stream has sent so far.
struct stream_position {
    uint64_t exchanges;
    uint64_t journal_id;
    uint64_t settings_id;
    std::chrono::steady_clock::time_point last_write;
};

bool write_text(httplib::DataSink& sink, const std::string& text) {
    return sink.write(text.data(), text.size());
}

// One turn of an event stream: waits a little for news, then writes every
// journal entry and settings change it has not sent yet. False ends it.
bool stream_turn(stream_position& at, httplib::DataSink& sink) {
    std::this_thread::sleep_for(STREAM_BATCH);
    std::vector<std::string> changes;
    {
        std::unique_lock lock(events_mutex);
        events_changed.wait_for(lock, STREAM_WAIT, [&] {
            return stopping || exchanges_ended != at.exchanges ||
                   (!settings_events.empty() && settings_events.back().id > at.settings_id);
        });
        if (stopping) return false;
        at.exchanges = exchanges_ended;
        for (const settings_event& e : settings_events) {
            if (e.id <= at.settings_id) continue;
            changes.push_back("event: settings\ndata: " + e.json + "\n\n");
            at.settings_id = e.id;
        }
    }
    std::string out;
    for (const std::string& entry : lab_journal_entries_after(at.journal_id, &at.journal_id))
        out += "event: exchange\ndata: " + entry + "\n\n";
    for (const std::string& change : changes) out += change;
    const auto now = std::chrono::steady_clock::now();
    if (out.empty() && now - at.last_write < KEEP_ALIVE_EVERY) return sink.is_writable();
    if (out.empty()) out = ": keep-alive\n\n";
    at.last_write = now;
    return write_text(sink, out);
}

// ---- Routes -------------------------------------------------------------------------

void get_settings(const httplib::Request&, httplib::Response& res) {
    std::string json = "{";
    {
        std::lock_guard store(store_mutex);
        for (const settings_file& f : files) {
            f.load_or_initialise();  // a missing file gets its defaults, as for a command
            const std::string image = file_image(f);
            const auto report = ifcctl::decode_settings(image, f.kind().file_name, nullptr);
            std::string table = ifcctl::settings_json(report, f.kind().file_name);
            while (!table.empty() && table.back() == '\n') table.pop_back();
            json += json_string(f.key) + ":" + table + ",";
        }
    }
    json += "\"valve_keys\":[";
    const char* key = nullptr;
    const char* record = nullptr;
    for (int i = 0; valve_key_at(i, &key, &record); ++i) {
        json += (i ? ",{\"key\":" : "{\"key\":") + json_string(key) +
                ",\"record\":" + json_string(record) + "}";
    }
    send_json(res, 200, json + "]}");
}

void put_setting(const httplib::Request& req, httplib::Response& res) {
    const settings_file* f = find_file(req.matches[1].str());
    if (f == nullptr) return send_error(res, 404, "no settings file \"" + req.matches[1].str() +
                                                      "\": the files are ifc and valve");
    const std::string record = req.matches[2].str();
    const std::string colour_text = req.matches[3].str();
    const long long colour = colour_text.size() == 1 ? colour_text[0] - '0' : 0;
    if (colour < 1 || colour > 6) return send_error(res, 400, "the colour is 1 to 6");
    const std::optional<long long> value = json_integer_member(req.body, "value");
    if (!value || *value < INT32_MIN || *value > INT32_MAX)
        return send_error(res, 400, "the body is {\"value\": N}, N a 32-bit integer");

    int stored = 0;
    {
        std::lock_guard store(store_mutex);
        int old = 0;
        if (record.size() >= sizeof(i4_entry::name) ||
            f->read(record.c_str(), &old, static_cast<int>(colour)) != 0) {
            return send_error(res, 404, "no usable record \"" + record + "\" in " + f->key);
        }
        f->write(record.c_str(), static_cast<int>(*value), static_cast<int>(colour));
        f->read(record.c_str(), &stored, static_cast<int>(colour));
    }
    poke_watcher();
    if (stored != *value) return send_error(res, 500, "the settings file could not be saved");
    send_json(res, 200,
              strprintf("{\"file\":\"%s\",\"record\":", f->key) + json_string(record) +
                  strprintf(",\"colour\":%lld,\"value\":%d}", colour, stored));
}

// A GET handler's reply, as a client would receive it. Called with the
// store lock held; the handlers write into a buffer of the transfer
// buffer's size. With --seed every measurement block is drawn from the same
// seed, so these reads do not change what the next client is answered.
std::string reply_of(int (*handler)(char*)) {
    static char buffer[TCP9001_MAX_BODY + 1];
    const int length = handler(buffer);
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string histogram_json(const std::string& selection, const std::string& data, int side) {
    ifcctl::histogram h{};
    if (!ifcctl::parse_histogram(selection, data, side, h)) return "null";
    std::string json = strprintf("{\"colour\":%d,\"item\":", h.colour) + json_string(h.item) +
                       ",\"summary\":[";
    for (int i = 0; i < 5; ++i) json += (i ? "," : "") + h.summary[i];
    json += "],\"bins\":[";
    for (int i = 0; i < ifcctl::HISTOGRAM_BINS; ++i) json += strprintf(i ? ",%ld" : "%ld", h.bins[i]);
    return json + "]}";
}

void get_measurements(const httplib::Request&, httplib::Response& res) {
    using get_fn = int (*)(char*);
    constexpr std::array<get_fn, 6> targets = {IFC_get_Tot_Twt_1, IFC_get_Tot_Twt_2,
                                               IFC_get_Tot_Twt_3, IFC_get_Tot_Twt_4,
                                               IFC_get_Tot_Twt_5, IFC_get_Tot_Twt_6};
    constexpr std::array<get_fn, 6> timings = {IFC_get_To_Tw_1, IFC_get_To_Tw_2, IFC_get_To_Tw_3,
                                               IFC_get_To_Tw_4, IFC_get_To_Tw_5, IFC_get_To_Tw_6};
    constexpr std::array<get_fn, 6> averages = {IFC_get_histo_ave_1, IFC_get_histo_ave_2,
                                                IFC_get_histo_ave_3, IFC_get_histo_ave_4,
                                                IFC_get_histo_ave_5, IFC_get_histo_ave_6};
    std::array<std::string, 6> target_replies, timing_replies, average_replies;
    std::string selection, left, right;
    {
        std::lock_guard store(store_mutex);
        for (int c = 0; c < 6; ++c) {
            target_replies[c] = reply_of(targets[c]);
            timing_replies[c] = reply_of(timings[c]);
            average_replies[c] = reply_of(averages[c]);
        }
        selection = reply_of(IFC_get_hst_select);
        left = reply_of(IFC_get_hist_cntdatL);
        right = reply_of(IFC_get_hist_cntdatR);
    }
    std::string json = "{\"colours\":[";
    for (int c = 0; c < 6; ++c) {
        json += strprintf("%s{\"colour\":%d,\"targets\":", c ? "," : "", c + 1) +
                ifcctl::reply_json(target_replies[c]) +
                ",\"to_tw\":" + ifcctl::reply_json(timing_replies[c]) +
                ",\"averages\":" + ifcctl::reply_json(average_replies[c]) + "}";
    }
    json += "],\"histograms\":{\"left\":" + histogram_json(selection, left, 0) +
            ",\"right\":" + histogram_json(selection, right, 1) + "}}";
    send_json(res, 200, json);
}

void get_journal(const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since")) {
        const std::optional<long long> n = parse_decimal(req.get_param_value("since"));
        if (!n || *n < 0) return send_error(res, 400, "since is an entry id, 0 or more");
        since = static_cast<uint64_t>(*n);
    }
    uint64_t last = since;
    std::string json = "[";
    bool first = true;
    for (const std::string& entry : lab_journal_entries_after(since, &last)) {
        json += (first ? "" : ",") + entry;
        first = false;
    }
    send_json(res, 200, json + "]");
}

void get_faults(const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, lab_faults_json());
}

void post_fault(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> rule = json_string_member(req.body, "rule");
    if (!rule) return send_error(res, 400, "the body is {\"rule\": \"MATCH:ACTION[:WHEN]\"}");
    std::string error;
    const std::optional<std::string> added = lab_fault_add(*rule, &error);
    if (!added) return send_error(res, 400, error);
    send_json(res, 201, *added);
}

void delete_fault(const httplib::Request& req, httplib::Response& res) {
    const std::optional<long long> id = parse_decimal(req.matches[1].str());
    if (!id || !lab_fault_remove(*id)) return send_error(res, 404, "no fault rule with this id");
    res.status = 204;
}

void get_events(const httplib::Request&, httplib::Response& res) {
    stream_position start{};
    {
        std::lock_guard lock(events_mutex);
        start.settings_id = settings_events.empty() ? 0 : settings_events.back().id;
        start.exchanges = exchanges_ended;
    }
    start.journal_id = lab_journal_last_id();  // only what comes next
    start.last_write = std::chrono::steady_clock::now();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider("text/event-stream",
                                     [at = start](std::size_t, httplib::DataSink& sink) mutable {
                                         if (!stream_turn(at, sink)) {
                                             sink.done();
                                             return false;
                                         }
                                         return true;
                                     });
}

void serve_page_file(httplib::Server& http, const lab_page_file& file) {
    http.Get(file.path, [&file](const httplib::Request&, httplib::Response& res) {
        res.set_content(file.content, file.size, file.type);
    });
}

void add_routes(httplib::Server& http) {
    for (const lab_page_file& file : lab_page_files()) serve_page_file(http, file);
    http.Get("/favicon.ico", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    http.Get("/api/settings", get_settings);
    http.Put(R"(/api/settings/([^/]+)/([^/]+)/([^/]+))", put_setting);
    http.Get("/api/measurements", get_measurements);
    http.Get("/api/journal", get_journal);
    http.Get("/api/faults", get_faults);
    http.Post("/api/faults", post_fault);
    http.Delete(R"(/api/faults/([^/]+))", delete_fault);
    http.Get("/api/events", get_events);
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, res.status, res.status == 404 ? "no such resource" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            send_error(res, 500, "internal error");
        });
    http.set_payload_max_length(MAX_REQUEST_BODY);
    http.new_task_queue = [] { return new httplib::ThreadPool(POOL_THREADS); };
}

}  // namespace

int lab_http_start(const char* address, int port) {
    if (running) return -1;
    auto* http = new httplib::Server;
    add_routes(*http);
    const bool bound = port == 0 ? (port = http->bind_to_any_port(address)) > 0
                                 : http->bind_to_port(address, port);
    if (!bound) {
        std::fprintf(stderr, "tcp9001-lab: cannot serve http on %s:%d\n", address, port);
        delete http;
        return -1;
    }
    server = http;
    {
        std::lock_guard lock(events_mutex);
        stopping = false;
    }
    running = true;
    watch_thread = std::thread(watch_settings);
    listen_thread = std::thread([http] { http->listen_after_bind(); });
    std::fprintf(stderr, "tcp9001-lab: http on %s:%d\n", address, port);
    std::fflush(stderr);
    return port;
}

void lab_http_stop() {
    if (!running) return;
    {
        std::lock_guard lock(events_mutex);
        stopping = true;
    }
    events_changed.notify_all();
    watch_wanted.notify_one();
    server->stop();
    listen_thread.join();
    watch_thread.join();
    delete server;
    server = nullptr;
    running = false;
}

// ---- The loop's side: the lab's observer, wrapped ------------------------------

namespace {

const tcp9001_observer_hooks* lab_hooks = nullptr;
bool loop_holds_store = false;  // the loop's thread only

void hold_store() {
    store_mutex.lock();
    loop_holds_store = true;
}

void release_store() {
    if (!loop_holds_store) return;
    loop_holds_store = false;
    store_mutex.unlock();
}

// Wakes the event streams, and after a PUT the watcher; never waits on a
// reader (nobody holds events_mutex for long).
void exchange_ended(bool was_put = false) {
    {
        std::lock_guard lock(events_mutex);
        ++exchanges_ended;
        if (was_put) ++puts_done;
    }
    events_changed.notify_all();
    if (was_put) watch_wanted.notify_one();
}

void hooked_accepted(int client) { lab_hooks->accepted(client); }

void hooked_header(int client, int count) {
    lab_hooks->header(client, count);
    exchange_ended();  // PING, DISCONNECT and failed headers end here
}

tcp9001_verdict hooked_get(int client, const char* name) {
    const tcp9001_verdict verdict = lab_hooks->get(client, name);
    if (verdict == tcp9001_verdict::serve) hold_store();  // the handler runs next
    return verdict;
}

int hooked_send_reply(int client, const char* reply, int length, int limit_seconds) {
    release_store();  // the reply is made; sending it needs no store
    const int sent = lab_hooks->send_reply(client, reply, length, limit_seconds);
    exchange_ended();
    return sent;
}

void hooked_put_refused(int client) {
    lab_hooks->put_refused(client);
    exchange_ended();
}

tcp9001_verdict hooked_put_body(int client, const char* body, int length) {
    const tcp9001_verdict verdict = lab_hooks->put_body(client, body, length);
    // Unless the connection ends here, "FIN" and the dispatch come next,
    // then put_done.
    if (length >= 0 && verdict != tcp9001_verdict::close) hold_store();
    return verdict;
}

void hooked_put_done(int client) {
    release_store();
    lab_hooks->put_done(client);
    exchange_ended(true);
}

const tcp9001_observer_hooks http_hooks = {hooked_accepted,    hooked_header,
                                           hooked_get,         hooked_send_reply,
                                           hooked_put_refused, hooked_put_body,
                                           hooked_put_done};

}  // namespace

void lab_http_observe_loop() {
    lab_hooks = tcp9001_observer;
    tcp9001_observer = &http_hooks;
}
