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
// Every request passes the guard (lab_http_guard) before its route, and
// every connection the limits of lab_http_server. JSON is read and written
// with nlohmann-json.
//
// This side may allocate; the protocol loop's side (the observer hooks at
// the end of this file) only locks, counts and signals.
#include "lab_http.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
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

#include <nlohmann/json.hpp>

#include "ifc_net.h"
#include "ifcctl.h"
#include "lab_http_guard.h"
#include "lab_http_page.h"
#include "lab_http_server.h"
#include "lab_http_sources.h"
#include "lib_data2.h"
#include "sim_main.h"
#include "tcp9001.h"
#include "vfp_ifc.h"

namespace {

using namespace std::chrono_literals;
// Key order as written: a record's fields in the order of the file.
using json = nlohmann::ordered_json;

constexpr auto WATCH_PERIOD = 200ms;
constexpr auto STREAM_WAIT = 1s;
// An event stream writes at most this often: a busy client's exchanges go
// out in batches, and the stream's thread stays off the loop's core.
constexpr auto STREAM_BATCH = 20ms;
constexpr auto KEEP_ALIVE_EVERY = 15s;
constexpr std::size_t SETTINGS_HISTORY = 4096;  // settings events kept for slow streams
// A request body is one flat object: deeper nesting is refused before it
// is parsed (a deep value would be copied and freed by recursion).
constexpr std::size_t MAX_JSON_DEPTH = 32;
// Each open event stream holds a connection's thread for as long as it is
// open: bounded well below the connection limit, so that requests always
// find a thread.
constexpr std::size_t MAX_EVENT_STREAMS = 96;
static_assert(MAX_EVENT_STREAMS + 64 < lab_http_limits::MAX_CONNECTIONS);

// What every answer carries: the page runs only its own script and style,
// in no frame, and tells no other site where it was.
const httplib::Headers PAGE_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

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

std::atomic<std::size_t> open_streams{0};

lab_http_server* server = nullptr;
std::thread listen_thread;
std::thread watch_thread;
http_guard guard;
int protocol_listener = -1;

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

// ---- JSON in and out ---------------------------------------------------------------

// Compact and ASCII; bytes that are no UTF-8 (a record name, a forged
// header quoted in an error) become U+FFFD, never an exception.
std::string dump(const json& value) {
    return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

void send_json(httplib::Response& res, int status, const json& value) {
    res.status = status;
    res.set_content(dump(value), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"error", message}});
}

// True when no array or object in `text` lies more than `limit` deep,
// brackets inside strings not counted. Looks at the bytes only: what is no
// JSON is left to the parser.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// A request body: one JSON object, no member named twice (which one would
// count is a guess). Nothing otherwise. Its nesting is checked before
// (refuse_deep_body).
std::optional<json> body_object(const std::string& body) {
    bool repeated = false;
    std::vector<std::string> keys;
    json value = json::parse(
        body,
        [&](int depth, json::parse_event_t event, json& parsed) {
            if (event == json::parse_event_t::key && depth == 1) {
                const std::string key = parsed.get<std::string>();
                repeated = repeated || std::find(keys.begin(), keys.end(), key) != keys.end();
                keys.push_back(key);
            }
            return true;
        },
        false);
    if (value.is_discarded() || !value.is_object() || repeated) return std::nullopt;
    return std::optional<json>(std::move(value));
}

// Answers 413 and returns true when the body nests deeper than a request
// body may.
bool refuse_deep_body(const httplib::Request& req, httplib::Response& res) {
    if (nesting_within(req.body, MAX_JSON_DEPTH)) return false;
    send_error(res, 413,
               "the request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) +
                   " levels; it is one flat object");
    return true;
}

// A 32-bit integer member, or nothing (a string, a fraction, too large).
std::optional<int> int32_member(const json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_number_integer()) return std::nullopt;
    if (member->is_number_unsigned())
        return member->get<uint64_t>() <= INT32_MAX ? std::optional<int>(member->get<int>())
                                                    : std::nullopt;
    const int64_t value = member->get<int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// A plain decimal of at most 18 digits (a path or query part), or nothing.
std::optional<long long> parse_decimal(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.size() > 18 || text[0] == '-' || error != std::errc() ||
        end != text.data() + text.size())
        return std::nullopt;
    return value;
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
            changes.push_back(dump(json{
                {"file", f.key},
                {"index", i},
                {"record", name},
                {"colour", c + 1},
                {"value", now.value[c]},
                {"was", was.value[c]},
                {"out_of_bounds", now.value[c] < now.min || now.value[c] > now.max},
            }));
        }
    }
    if (reshaped) {
        publish_settings_event(dump(json{{"file", f.key}, {"table", true}}));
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
    std::array<std::string, files.size()> images;
    {
        std::lock_guard store(store_mutex);
        for (std::size_t i = 0; i < files.size(); ++i) {
            files[i].load_or_initialise();  // a missing file gets its defaults, as for a command
            images[i] = file_image(files[i]);
        }
    }
    json all = json::object();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const char* name = files[i].kind().file_name;
        // ifcctl's view of a settings file, the same as `ifcctl file --json`.
        all[files[i].key] =
            json::parse(ifcctl::settings_json(ifcctl::decode_settings(images[i], name, nullptr), name));
    }
    json keys = json::array();
    const char* key = nullptr;
    const char* record = nullptr;
    for (int i = 0; valve_key_at(i, &key, &record); ++i)
        keys.push_back(json{{"key", key}, {"record", record}});
    all["valve_keys"] = std::move(keys);
    send_json(res, 200, all);
}

void put_setting(const httplib::Request& req, httplib::Response& res) {
    const settings_file* f = find_file(req.matches[1].str());
    if (f == nullptr) return send_error(res, 404, "no settings file \"" + req.matches[1].str() +
                                                      "\": the files are ifc and valve");
    const std::string record = req.matches[2].str();
    // A name goes to the settings code as a C string: a NUL or a control
    // byte in it would name another record than the one asked for.
    if (std::any_of(record.begin(), record.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return send_error(res, 404, "no usable record \"" + record + "\" in " + f->key);
    const std::string colour_text = req.matches[3].str();
    const long long colour = colour_text.size() == 1 ? colour_text[0] - '0' : 0;
    if (colour < 1 || colour > 6) return send_error(res, 400, "the colour is 1 to 6");
    if (refuse_deep_body(req, res)) return;
    const std::optional<json> body = body_object(req.body);
    const std::optional<int> value = body ? int32_member(*body, "value") : std::nullopt;
    if (!value) return send_error(res, 400, "the body is {\"value\": N}, N a 32-bit integer");

    int stored = 0;
    {
        std::lock_guard store(store_mutex);
        int old = 0;
        if (record.size() >= sizeof(i4_entry::name) ||
            f->read(record.c_str(), &old, static_cast<int>(colour)) != 0) {
            return send_error(res, 404, "no usable record \"" + record + "\" in " + f->key);
        }
        f->write(record.c_str(), *value, static_cast<int>(colour));
        f->read(record.c_str(), &stored, static_cast<int>(colour));
    }
    poke_watcher();
    if (stored != *value) return send_error(res, 500, "the settings file could not be saved");
    send_json(res, 200, json{{"file", f->key}, {"record", record}, {"colour", colour}, {"value", stored}});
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

// A reply as ifcctl shows it: an object of its key:value items, numbers as
// numbers.
json reply_items(const std::string& reply) { return json::parse(ifcctl::reply_json(reply)); }

// A reply token: a number when it is one, else its text.
json token_value(const std::string& token) {
    json number = json::parse(token, nullptr, false);
    return !number.is_discarded() && number.is_number() ? number : json(token);
}

json histogram_json(const std::string& selection, const std::string& data, int side) {
    ifcctl::histogram h{};
    if (!ifcctl::parse_histogram(selection, data, side, h)) return nullptr;
    json summary = json::array();
    for (const std::string& field : h.summary) summary.push_back(token_value(field));
    json histogram = {{"colour", h.colour}, {"item", h.item}, {"summary", std::move(summary)}};
    histogram["bins"] = h.bins;
    return histogram;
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
    json colours = json::array();
    for (int c = 0; c < 6; ++c) {
        colours.push_back(json{{"colour", c + 1},
                               {"targets", reply_items(target_replies[c])},
                               {"to_tw", reply_items(timing_replies[c])},
                               {"averages", reply_items(average_replies[c])}});
    }
    send_json(res, 200,
              json{{"colours", std::move(colours)},
                   {"histograms", {{"left", histogram_json(selection, left, 0)},
                                   {"right", histogram_json(selection, right, 1)}}}});
}

void get_journal(const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since")) {
        const std::optional<long long> n = parse_decimal(req.get_param_value("since"));
        if (!n || *n < 0) return send_error(res, 400, "since is an entry id, 0 or more");
        since = static_cast<uint64_t>(*n);
    }
    uint64_t last = since;
    // Each entry as the journal writes it: lab_journal's own formatter
    // writes compact, ASCII-only JSON, so the entries are joined as they are.
    std::string entries = "[";
    for (const std::string& entry : lab_journal_entries_after(since, &last)) {
        if (entries.size() > 1) entries += ',';
        entries += entry;
    }
    entries += ']';
    res.status = 200;
    res.set_content(entries, "application/json");
}

void get_faults(const httplib::Request&, httplib::Response& res) {
    json rules = json::array();
    for (const lab_fault_rule& r : lab_fault_rules())
        rules.push_back(json{{"id", r.id}, {"rule", r.rule}, {"matched", r.matched}});
    send_json(res, 200, rules);
}

void post_fault(const httplib::Request& req, httplib::Response& res) {
    if (refuse_deep_body(req, res)) return;
    const std::optional<json> body = body_object(req.body);
    const auto rule = body ? body->find("rule") : json::const_iterator();
    if (!body || rule == body->end() || !rule->is_string())
        return send_error(res, 400, "the body is {\"rule\": \"MATCH:ACTION[:WHEN]\"}");
    const std::string text = rule->get<std::string>();
    std::string error;
    const std::optional<int> id = lab_fault_add(text, &error);
    if (!id) return send_error(res, 400, error);
    send_json(res, 201, json{{"id", *id}, {"rule", text}});
}

void delete_fault(const httplib::Request& req, httplib::Response& res) {
    const std::optional<long long> id = parse_decimal(req.matches[1].str());
    if (!id || !lab_fault_remove(*id)) return send_error(res, 404, "no fault rule with this id");
    res.status = 204;
}

void get_events(const httplib::Request&, httplib::Response& res) {
    if (open_streams.fetch_add(1) >= MAX_EVENT_STREAMS) {
        --open_streams;
        return send_error(res, 503,
                          "the lab has " + std::to_string(MAX_EVENT_STREAMS) +
                              " event streams open, as many as it serves; close one");
    }
    stream_position start{};
    {
        std::lock_guard lock(events_mutex);
        start.settings_id = settings_events.empty() ? 0 : settings_events.back().id;
        start.exchanges = exchanges_ended;
    }
    start.journal_id = lab_journal_last_id();  // only what comes next
    start.last_write = std::chrono::steady_clock::now();
    res.set_chunked_content_provider(
        "text/event-stream",
        [at = start](std::size_t, httplib::DataSink& sink) mutable {
            if (!stream_turn(at, sink)) {
                sink.done();
                return false;
            }
            return true;
        },
        [](bool) { --open_streams; });
}

// ---- Health --------------------------------------------------------------------------

std::string protocol_problem() {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(protocol_listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0)
        return "the protocol listener is not listening";
    return "";
}

// Why a settings file cannot be loaded whole, or "". Called with the store
// lock held. A missing file gets its defaults, as at a command's first use;
// one that is there is never written here (another program may be writing
// it just now).
std::string settings_problem(const settings_file& f) {
    const std::string name = f.kind().file_name;
    const std::size_t size = file_image(f).size();
    if (size == f.kind().bytes()) return "";
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        if (errno != ENOENT) return name + " cannot be read: " + std::strerror(errno);
        f.load_or_initialise();
        return file_image(f).size() == f.kind().bytes()
                   ? ""
                   : name + " is missing and cannot be created";
    }
    if (!S_ISREG(st.st_mode)) return name + " is not a regular file";
    if (access(name.c_str(), R_OK) != 0) return name + " cannot be read: " + std::strerror(errno);
    return name + " holds " + std::to_string(size) + " of its " +
           std::to_string(f.kind().bytes()) + " bytes";
}

// Asked every few seconds by probes: two small file reads and a socket
// option, nothing else.
void get_health(const httplib::Request&, httplib::Response& res) {
    std::string problem = protocol_problem();
    if (problem.empty()) {
        std::lock_guard store(store_mutex);
        for (const settings_file& f : files)
            if (problem.empty()) problem = settings_problem(f);
    }
    if (problem.empty()) return send_json(res, 200, json{{"status", "ok"}});
    send_json(res, 503, json{{"status", "failing"}, {"error", problem}});
}

// ---- The guard --------------------------------------------------------------------------

httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                        const std::string& why) {
    send_error(res, status, why);
    // A refused request's body was never read: nothing after it on this
    // connection can be told apart from it.
    lab_http_server::close_after_answer();
    return httplib::Server::HandlerResponse::Handled;
}

// Runs before every route (see lab_http_guard.h).
httplib::Server::HandlerResponse check_request(const httplib::Request& req,
                                               httplib::Response& res) {
    if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
    const std::string host = req.get_header_value("Host");
    if (const auto why = host_refusal(guard, host, req.local_addr)) return refuse(res, 403, *why);
    // A connection past the connection bounds: the probe only.
    if (const auto why = lab_http_server::health_only();
        why && !(req.method == "GET" && req.path == "/api/health"))
        return refuse(res, 503, std::string(*why));
    if (const auto why = cross_site_refusal(req.method, host, req.get_header_value("Origin"),
                                            req.get_header_value("Sec-Fetch-Site")))
        return refuse(res, 403, *why);
    // The page's way in: the URL printed at start sets the token's cookie
    // (HttpOnly: no script reads it; Strict: no other site's request
    // carries it) and is answered with the page itself.
    if (!guard.token.empty() && req.method == "GET" && req.path == "/" && req.has_param("token")) {
        if (!token_matches(guard, req.get_param_value("token")))
            return refuse(res, 401, "this is not the lab's token");
        res.set_header("Set-Cookie", token_cookie_name(guard) + "=" + guard.token +
                                         "; Path=/; HttpOnly; SameSite=Strict");
    } else if (req.path != "/api/health" &&
               !has_token(guard, req.get_header_value("Authorization"),
                          req.get_header_value("Cookie"))) {
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(res, 401,
                      "this lab wants its token: send Authorization: Bearer TOKEN, or open the "
                      "page through the URL it printed at start");
    }
    const bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (has_body && !is_json(req.get_header_value("Content-Type")))
        return refuse(res, 415, "a request body is JSON, sent with Content-Type: application/json");
    // Refused before the body is read (a chunked body is bounded as it is
    // read, lab_http_server).
    if (req.get_header_value<uint64_t>("Content-Length") > lab_http_limits::MAX_REQUEST_BODY)
        return refuse(res, 413, "the request body is larger than the lab takes (64 KiB as sent)");
    return httplib::Server::HandlerResponse::Unhandled;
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
    http.Get("/api/health", get_health);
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
    http.set_pre_routing_handler(check_request);
    http.set_default_headers(PAGE_HEADERS);
}

// The token in `path`, or nothing after saying why on standard error.
std::optional<std::string> read_token(const std::string& path) {
    char text[1024];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : read(fd, text, sizeof text);  // a directory: EISDIR
    if (fd >= 0) close(fd);
    std::string error = "cannot read it";
    const std::optional<std::string> token =
        got < 0 ? std::nullopt
                : token_from_file_text(std::string_view(text, static_cast<std::size_t>(got)), &error);
    if (!token)
        std::fprintf(stderr, "tcp9001-lab: --http-token-file %s: %s\n", path.c_str(), error.c_str());
    return token;
}

// Where the page is opened from: the bound address, or for every address
// the first --http-host name (else loopback).
std::string page_address(const lab_http_config& config, int port) {
    if (config.address != "0.0.0.0") return config.address + ":" + std::to_string(port);
    if (config.hosts.empty()) return "127.0.0.1:" + std::to_string(port);
    const std::string& name = config.hosts.front();
    const bool has_port = name.find(':', name.starts_with('[') ? name.find(']') : 0) != std::string::npos;
    return has_port ? name : name + ":" + std::to_string(port);
}

}  // namespace

int lab_http_start(const lab_http_config& config) {
    if (running) return -1;
    for (const std::string& name : config.hosts) {
        if (const auto problem = host_name_problem(name)) {
            std::fprintf(stderr, "tcp9001-lab: %s\n", problem->c_str());
            return -1;
        }
    }
    std::string token;
    if (!config.token_file.empty()) {
        const auto read = read_token(config.token_file);
        if (!read) return -1;
        token = *read;
    }
    const char* address = config.address.c_str();
    int port = config.port;
    auto* http = new lab_http_server;
    add_routes(*http);
    const bool bound = port == 0 ? (port = http->bind_to_any_port(address)) > 0
                                 : http->bind_to_port(address, port);
    if (!bound) {
        std::fprintf(stderr, "tcp9001-lab: cannot serve http on %s:%d\n", address, port);
        delete http;
        return -1;
    }
    http->widen_backlog();
    guard = http_guard{config.address, port, config.hosts, token};
    protocol_listener = config.protocol_listener;
    server = http;
    {
        std::lock_guard lock(events_mutex);
        stopping = false;
    }
    running = true;
    watch_thread = std::thread(watch_settings);
    listen_thread = std::thread([http] { http->listen_after_bind(); });
    std::fprintf(stderr, "tcp9001-lab: http on %s:%d\n", address, port);
    if (!token.empty()) {
        std::fprintf(stderr, "tcp9001-lab: page at http://%s/?token=%s\n",
                     page_address(config, port).c_str(), token.c_str());
    } else if (!is_loopback_address(config.address)) {
        std::fprintf(stderr,
                     "tcp9001-lab: warning: http on %s:%d has no --http-token-file: whoever reaches "
                     "it can read and change this lab\n",
                     address, port);
    }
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
    server->drop_connections();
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

void hooked_header(int client, const char* bytes, int count) {
    lab_hooks->header(client, bytes, count);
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
