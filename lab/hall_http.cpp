// hall_http: the HTTP side of a hall.
//
// A request about one controller takes that controller's lock (the loop
// holds it while a command's handler runs) and makes it current on the
// HTTP thread, so the settings code works on it as for a command. The hall's
// figures come from the loop's counters, summed when asked; the metrics have
// no label per controller, so a hall of any size is a few dozen series.
#include "hall_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "controller.h"
#include "hall_loop.h"
#include "ifc_net.h"
#include "lab_http_differences.h"
#include "lab_http_guard.h"
#include "lab_http_json.h"
#include "lab_http_page.h"
#include "lab_http_scenario.h"
#include "lab_http_sources.h"
#include "lab_http_server.h"
#include "lab_journal.h"
#include "lib_data2.h"
#include "settings_table.h"
#include "sim_main.h"
#include "tcp9001.h"
#include "vfp_ifc.h"

namespace lab {

namespace {

using lab_http::json;
using lab_http::send_error;
using lab_http::send_json;

// The hall's controllers, indexed by the {id} in paths. hall_http_start fills this before the
// server thread starts, and the handlers here only read it.
std::vector<hall_http_controller> seats;
// Read only by get_metrics, which takes one snapshot of the loop's summed figures per scrape.
const hall_loop* loop = nullptr;
// Handed to the scenario routes through a lambda, so they read this pointer when a request comes
// in rather than when the routes are added.
scenario_control* scenario = nullptr;
// Set by hall_http_start after binding, so it carries the real port even when port 0 let the
// system choose one. check_request and hall_http_announce read it.
http_guard guard;

// These go on every response as default headers. The policy allows scripts and styles from this
// server only, which is why the page's script and its styles are served as separate files
// (/hall.js, /hall.css) rather than written inline.
const httplib::Headers PAGE_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

// ---- The page --------------------------------------------------------------------

// The lab's page's look: its stylesheet (/lab.css, the same file), and the
// hall's own few rules on top (hall.css).
constexpr std::string_view PAGE = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>tcp9001-lab hall</title>
<link rel="stylesheet" href="/lab.css"><link rel="stylesheet" href="/hall.css"><script src="/hall.js" defer></script></head>
<body>
<header><h1>tcp9001-lab hall</h1><div id="summary" class="status">loading...</div></header>
<main class="hall">
<section class="card">
<h2>Controllers <small id="shown"></small></h2>
<div id="clock" class="clock" hidden></div>
<div class="legend"><span><i class="cell connected"></i>connected</span>
<span><i class="cell failed"></i>failed its last exchange</span>
<span><i class="cell refusing"></i>refusing (a scenario's restart or busy spell)</span>
<span><i class="cell"></i>idle</span></div>
<div id="grid" class="cells"></div>
<form id="pick" class="fault-form"><button id="previous" type="button">&lsaquo; previous</button>
<button id="next" type="button">next &rsaquo;</button>
<input id="which" placeholder="controller: index or ADDR:PORT" autocomplete="off" spellcheck="false">
<button type="submit">Show</button></form>
</section>
<section id="one" class="card" hidden><h2 id="one-title"></h2>
<div class="one"><div><h3>State</h3><pre id="one-state"></pre></div>
<div><h3>Settings</h3><pre id="one-settings"></pre></div></div>
<h3>Latest exchanges</h3><pre id="one-journal"></pre></section>
</main>
</body></html>
)";

// Served at /hall.css. It defines none of the var(--...) colours it uses; the page links it after
// /lab.css, and its rules override that sheet's where they differ.
constexpr std::string_view PAGE_CSS = R"(main.hall { grid-template-columns: 1fr; }
.status { color: #cfd5e1; }
.cells { display: flex; flex-wrap: wrap; gap: 2px; margin: 10px 0; }
.cell { display: inline-block; width: 14px; height: 14px; border-radius: 3px; background: var(--line);
        cursor: pointer; }
.cell:hover { outline: 2px solid var(--accent); }
.cell.connected { background: var(--on); }
.cell.failed { background: var(--bad); }
.cell.refusing { background: #f59e0b; }
.legend { display: flex; flex-wrap: wrap; gap: 18px; color: var(--muted); }
.legend span { display: flex; align-items: center; gap: 6px; }
.legend .cell { cursor: default; }
.legend .cell:hover { outline: none; }
.fault-form button { white-space: nowrap; }
.one { display: grid; grid-template-columns: 1fr 2fr; gap: 14px; }
h3 { font-size: 13px; margin: 10px 0 4px; color: var(--muted); font-weight: 500; }
pre { background: var(--bg); border: 1px solid var(--line); border-radius: 4px; padding: 6px 8px;
      margin: 0; max-height: 22em; overflow: auto; font: 11px/1.4 ui-monospace, monospace; }
)";

// A hall of many thousands is drawn a page of cells at a time, refreshed
// every two seconds. A refusing controller is drawn so whatever else holds.
constexpr std::string_view PAGE_JS = R"(const CELLS = 2048;
let from = 0, total = 0;
async function json(path) { const r = await fetch(path); if (!r.ok) throw new Error(path + ': ' + r.status); return r.json(); }
function state(c) { return c.refusing ? 'refusing' : c.connected ? 'connected' : c.last_failed ? 'failed' : ''; }
async function refresh() {
  const all = await json(`/api/controllers?from=${from}&count=${CELLS}`);
  total = all.total;
  const grid = document.getElementById('grid');
  grid.replaceChildren(...all.controllers.map(c => {
    const cell = document.createElement('span');
    cell.className = ('cell ' + state(c)).trim();
    cell.title = `${c.id} ${c.address}:${c.port}, ${c.exchanges} exchanges` + (state(c) ? `, ${state(c)}` : '');
    cell.onclick = () => show(c.id);
    return cell;
  }));
  const count = s => all.controllers.filter(c => state(c) === s).length;
  document.getElementById('summary').textContent = `${all.total} controllers`;
  document.getElementById('shown').textContent = all.controllers.length === 0 ? 'none shown' :
    `${from} to ${from + all.controllers.length - 1}: ${count('connected')} connected, ` +
    `${count('failed')} failed their last exchange, ${count('refusing')} refusing`;
  document.getElementById('previous').disabled = from === 0;
  document.getElementById('next').disabled = from + CELLS >= total;
  const r = await fetch('/api/clock?points=2');
  const line = document.getElementById('clock');
  line.hidden = !r.ok;
  if (r.ok) {
    const c = await r.json();
    const b = text => { const e = document.createElement('b'); e.textContent = text; return e; };
    const part = (label, value) => { const e = document.createElement('span'); e.append(label + ' ', b(value)); return e; };
    const note = document.createElement('span');
    note.className = c.listening ? '' : 'closed';
    note.textContent = (c.listening ? '' : 'some controllers refusing') + (c.late_ms > 0 ? ` answering up to ${c.late_ms} ms late` : '');
    line.replaceChildren(part('scenario', c.scenario), part(`${c.clock} clock`, c.now), part('t', c.t),
                         part('phase', c.phase ?? '-'), note);
  }
}
async function show(id) {
  const c = await json(`/api/controllers/${encodeURIComponent(id)}`);
  document.getElementById('one').hidden = false;
  document.getElementById('one-title').textContent = `Controller ${c.id}: ${c.address}:${c.port}`;
  document.getElementById('one-state').textContent = JSON.stringify(c, null, 1);
  document.getElementById('one-settings').textContent =
    JSON.stringify(await json(`/api/controllers/${encodeURIComponent(id)}/settings`), null, 1);
  document.getElementById('one-journal').textContent =
    (await json(`/api/controllers/${encodeURIComponent(id)}/journal`)).map(e => JSON.stringify(e)).join('\n');
}
document.getElementById('pick').onsubmit = e => { e.preventDefault(); show(document.getElementById('which').value.trim()); };
document.getElementById('previous').onclick = () => { from = Math.max(0, from - CELLS); refresh(); };
document.getElementById('next').onclick = () => { if (from + CELLS < total) { from += CELLS; refresh(); } };
refresh(); setInterval(refresh, 2000);
)";

// The lab's stylesheet, as the lab serves it.
std::string_view lab_stylesheet() {
    // Scans the lab's embedded page files for /lab.css. If none matches, the empty view makes
    // /lab.css answer 200 with no content.
    for (const lab_page_file& file : lab_page_files())
        if (std::string_view(file.path) == "/lab.css") return {file.content, file.size};
    return {};
}

// ---- Controllers ----------------------------------------------------------------

// The controller of a path's {id}: its index, or its ADDR:PORT.
const hall_http_controller* find_seat(const std::string& id, std::size_t* index) {
    const std::optional<long long> n = lab_http::parse_decimal(id);
    if (n) {
        // The negative check comes first, so the cast to unsigned cannot turn -1 into a huge
        // in-range-looking value.
        if (*n < 0 || static_cast<unsigned long long>(*n) >= seats.size()) return nullptr;
        *index = static_cast<std::size_t>(*n);
        return &seats[*index];
    }
    // A linear scan over every seat. If two seats shared a label, the lower index would win.
    for (std::size_t i = 0; i < seats.size(); ++i) {
        if (id == seats[i].label) {
            *index = i;
            return &seats[i];
        }
    }
    return nullptr;
}

json seat_json(std::size_t i) {
    const hall_http_controller& s = seats[i];
    const std::string_view label = s.label;
    const std::size_t colon = label.rfind(':');
    return json{{"id", i},
                {"address", std::string(label.substr(0, colon))},
                {"port", std::atoi(s.label + colon + 1)},
                {"folder", s.folder},
                {"connected", s.member->connected.load(std::memory_order_relaxed)},
                {"exchanges", s.member->exchanges.load(std::memory_order_relaxed)},
                {"last_failed", s.member->last_failed.load(std::memory_order_relaxed)},
                {"refusing", s.member->refusing.load(std::memory_order_relaxed)}};
}

// One answer lists at most a page of the hall (the page's grid shows as
// many): a hall of 100,000 is never built whole in memory, however many ask
// at once. "next" is where the next page starts, null after the last.
constexpr long long CONTROLLERS_PER_PAGE = 4096;

// from defaults to 0, and count defaults to the page size and is capped at it. With 10,000 seats,
// from=4096 gives entries 4096..8191 and next 8192. from=8192 gives 8192..9999 and next null. A
// from beyond the total gives an empty list, and count=0 gives an empty list with next null. from
// is echoed as given.
void get_controllers(const httplib::Request& req, httplib::Response& res) {
    long long from = 0, count = CONTROLLERS_PER_PAGE;
    if (req.has_param("from")) {
        const auto n = lab_http::parse_decimal(req.get_param_value("from"));
        if (!n) return send_error(res, 400, "from is an index, 0 or more");
        from = *n;
    }
    if (req.has_param("count")) {
        const auto n = lab_http::parse_decimal(req.get_param_value("count"));
        if (!n) return send_error(res, 400, "count is a number, 0 or more");
        count = std::min(*n, CONTROLLERS_PER_PAGE);
    }
    const long long total = static_cast<long long>(seats.size());
    const long long begin = std::min(from, total);
    const long long end = std::min(total, begin + count);
    // The body is built as text, one seat at a time, so a page never exists as one JSON tree, only
    // as its serialized string.
    std::string body = "{\"total\":" + std::to_string(total) + ",\"from\":" + std::to_string(from) +
                       ",\"next\":" + (end < total && count > 0 ? std::to_string(end) : std::string("null")) +
                       ",\"controllers\":[";
    for (long long i = begin; i < end; ++i) {
        // Comma before every entry but the first.
        if (i > begin) body += ',';
        body += lab_http::dump(seat_json(static_cast<std::size_t>(i)));
    }
    body += "]}";
    res.status = 200;
    res.set_content(body.data(), body.size(), "application/json");
}

// Declares index and seat in the handler's own scope and returns a 404 from the handler when no
// controller matches. Every route using it must put the controller's id in its first path capture.
#define WITH_SEAT                                                                          \
    std::size_t index = 0;                                                                 \
    const hall_http_controller* seat = find_seat(req.matches[1].str(), &index);            \
    if (seat == nullptr) return send_error(res, 404, "no controller \"" + req.matches[1].str() + "\"");

void get_controller(const httplib::Request& req, httplib::Response& res) {
    WITH_SEAT
    send_json(res, 200, seat_json(index));
}

// One settings file's handles: key names it in URLs and answers, and kind gives its layout (byte
// size, file name). store picks the controller's store for it. The three functions act on
// whichever controller is current, which is why callers hold a controller_scope. read returning 0
// means the record exists.
struct table {
    const char* key;
    const decode::table_kind& (*kind)();
    settings_store controller::*store;
    int (*load_or_initialise)();
    int (*read)(const char*, int*, int);
    int (*write)(const char*, int, int);
};
// The order here is the order of table_images and of the keys in settings answers. put_setting's
// 404 text names exactly these two keys.
const std::array<table, 2> tables = {{
    {"ifc", decode::interface_table, &controller::ifc, i_ifc, Ifc_SetRead, Ifc_SetWrite},
    {"valve", decode::valve_table, &controller::vfp, i_vfp, VfpRead, VfpWrite},
}};

using table_images = std::array<std::string, tables.size()>;

// One controller's two settings files as they are now.
table_images read_images(const hall_http_controller& seat) {
    // The controller's lock keeps the loop from running a command handler on this controller
    // meanwhile. The scope makes it current so load_or_initialise and the store work on it.
    table_images images;
    const std::lock_guard lock(seat.member->lock);
    const controller_scope scope(*seat.c);
    // A controller no command has touched has no folder yet: it reads as its
    // defaults, as a GET would, and looking at it makes nothing on disk.
    struct stat folder {};
    // Only ENOENT counts as untouched. Any other stat failure, or an existing entry (a symlink
    // included, since it is not followed), goes the normal load path.
    const bool untouched = fstatat(seat.c->ifc.dir, seat.folder, &folder, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const settings_store& store = seat.c->*tables[i].store;
        if (untouched) {
            // The defaults are copied as raw bytes, the same shape a loaded file has, so decoding
            // treats both alike.
            images[i].assign(reinterpret_cast<const char*>(store.defaults.data()), store.defaults.size_bytes());
            continue;
        }
        tables[i].load_or_initialise();  // a missing file gets its defaults, as for a command
        // The buffer is sized to the table's full byte count. It is then cut to what the load
        // returned, or to empty on 0 or a failure, so an image can be shorter than its table;
        // get_events relies on that to spot a file mid-write.
        images[i].assign(tables[i].kind().bytes(), '\0');
        const int got = hfp_load_data2_at(store.dir, store.path, images[i].data(),
                                          static_cast<int>(images[i].size()));
        images[i].resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return images;
}

// The lock is held only inside read_images. Decoding each image and re-parsing it as JSON under
// its key ("ifc", "valve") happens after the lock is released.
void get_settings(const httplib::Request& req, httplib::Response& res) {
    WITH_SEAT
    const table_images images = read_images(*seat);
    json all = json::object();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const char* name = tables[i].kind().file_name;
        all[tables[i].key] =
            json::parse(decode::settings_json(decode::decode_settings(images[i], name, nullptr), name));
    }
    send_json(res, 200, all);
}

// Settings written through this side: an open event stream looks again.
std::atomic<uint64_t> http_writes{0};

// Path captures: 1 the controller, 2 the file key, 3 the record name, 4 the colour. Checks run in
// order: unknown file (404), control characters in the record (404), colour (400), body (400), and
// only then the record itself under the lock.
void put_setting(const httplib::Request& req, httplib::Response& res) {
    WITH_SEAT
    const table* t = nullptr;
    for (const table& candidate : tables)
        if (req.matches[2].str() == candidate.key) t = &candidate;
    if (t == nullptr)
        return send_error(res, 404, "no settings file \"" + req.matches[2].str() + "\": the files are ifc and valve");
    const std::string record = req.matches[3].str();
    // Bytes below 0x20 and DEL are refused before the record reaches the settings functions. They
    // are reported like an unknown record.
    if (std::any_of(record.begin(), record.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }))
        return send_error(res, 404, "no usable record \"" + record + "\" in " + t->key);
    const std::string colour_text = req.matches[4].str();
    // Exactly one character from '1' to '6'. For example, "4" gives 4, while "7", "12" or "" give
    // 7 or 0 and are refused.
    const int colour = colour_text.size() == 1 ? colour_text[0] - '0' : 0;
    if (colour < 1 || colour > 6) return send_error(res, 400, "the colour is 1 to 6");
    // Returns true when it has already written the refusal.
    if (lab_http::refuse_deep_body(req, res)) return;
    const std::optional<json> body = lab_http::body_object(req.body);
    const std::optional<int> value = body ? lab_http::int32_member(*body, "value") : std::nullopt;
    if (!value) return send_error(res, 400, "the body is {\"value\": N}, N a 32-bit integer");
    int stored = 0;
    bool found = false;
    {
        // The write and its read-back happen under one hold of the lock. stored is therefore what
        // the file holds after this write, with no command run in between.
        const std::lock_guard lock(seat->member->lock);
        const controller_scope scope(*seat->c);
        int old = 0;
        // The name must fit i4_entry::name with room for its terminator. Only a record the read
        // finds is written, so this never adds records.
        found = record.size() < sizeof(i4_entry::name) && t->read(record.c_str(), &old, colour) == 0;
        if (found) {
            t->write(record.c_str(), *value, colour);
            t->read(record.c_str(), &stored, colour);
        }
    }
    // read_images takes the same lock itself, so the not-found message is built after the block
    // above has released it. The message is built from the file as it is now.
    if (!found) {
        const table_images images = read_images(*seat);
        // The table's position, found by pointer difference within tables, picks the matching
        // image.
        const std::size_t at = static_cast<std::size_t>(t - tables.data());
        return send_error(res, 404,
                          lab_http::no_such_record(record, t->key, images[at], tables[at].kind().file_name));
    }
    // Counted before the read-back check, so a write that did not stick still makes open streams
    // look again.
    http_writes.fetch_add(1, std::memory_order_relaxed);
    // A read-back that differs from the value sent means the file did not keep it.
    if (stored != *value) return send_error(res, 500, "the settings file could not be saved");
    send_json(res, 200, json{{"controller", seat->label}, {"file", t->key}, {"record", record}, {"colour", colour},
                             {"value", stored}});
}

// ---- One controller's event stream -------------------------------------------

// A stream looks at its own controller only, and only when that controller
// ended an exchange, this side wrote settings or a scenario changed them at
// its machine since it last looked: a
// controller nobody watches costs nothing. Each open stream holds a
// connection's thread, so they are bounded well below the connection limit.
constexpr std::size_t MAX_EVENT_STREAMS = 32;
// Leaves at least 64 connection threads free of streams, so a full set of streams cannot starve
// ordinary requests.
static_assert(MAX_EVENT_STREAMS + 64 < lab_http_limits::MAX_CONNECTIONS);
// The open files a hall asks for count these (hall.cpp's HTTP_FILES).
static_assert(lab_http_limits::MAX_CONNECTIONS + lab_http_limits::HEALTH_SLOTS == 200);
// Each stream wakes 20 times a second but only reads three counters. Both files are reread only
// when one of the counters moved.
constexpr auto STREAM_LOOK_EVERY = std::chrono::milliseconds(50);
// After 15 s with nothing sent, a ": keep-alive" comment line goes out. Event-stream clients
// ignore comment lines, but the write shows whether the client is still there.
constexpr auto KEEP_ALIVE_EVERY = std::chrono::seconds(15);
// Raised when a stream is accepted and lowered by the provider's done callback when it ends.
std::atomic<std::size_t> open_streams{0};

// The events for what differs between two images of one file: one per value
// changed, or one "table" event when records came, went or changed shape.
void add_differences(const char* label, const char* key, const std::string& before, const std::string& after,
                     bool by_machine, std::string& out) {
    // Each change becomes one "settings" event; the blank line ends it.
    for (const std::string& change :
         lab_http::settings_differences(json{{"controller", label}}, key, before, after, by_machine))
        out += "event: settings\ndata: " + change + "\n\n";
}

// What the stream last saw. It lives behind a shared_ptr captured by the provider, so it outlasts
// get_events's return and persists between provider calls.
struct stream_position {
    uint32_t exchanges;
    uint32_t machine_writes;
    uint64_t http_writes;
    table_images images;
    std::chrono::steady_clock::time_point last_write;
};

// A seat without a machine counter always reads 0, so changes made at its machine never start a
// look by themselves.
uint32_t machine_writes(const hall_http_controller& seat) {
    return seat.machine_writes != nullptr ? seat.machine_writes->load(std::memory_order_relaxed) : 0;
}

void get_events(const httplib::Request& req, httplib::Response& res) {
    WITH_SEAT
    (void)index;
    // fetch_add returns the count before this stream. With 32 open, the 33rd sees 32, takes its
    // increment back and gets 503.
    if (open_streams.fetch_add(1) >= MAX_EVENT_STREAMS) {
        --open_streams;
        return send_error(res, 503,
                          "the hall has " + std::to_string(MAX_EVENT_STREAMS) +
                              " event streams open, as many as it serves; close one");
    }
    // The baseline is taken before the stream starts, so its first events report only changes made
    // after it opened.
    auto at = std::make_shared<stream_position>();
    at->exchanges = seat->member->exchanges.load(std::memory_order_relaxed);
    at->http_writes = http_writes.load(std::memory_order_relaxed);
    at->machine_writes = machine_writes(*seat);
    at->images = read_images(*seat);
    // Starting the clock here makes the first keep-alive due 15 s after opening.
    at->last_write = std::chrono::steady_clock::now();
    res.set_chunked_content_provider(
        "text/event-stream",
        [seat, at](std::size_t, httplib::DataSink& sink) {
            // The provider is called again each time it returns true. Sleeping first paces those
            // calls at STREAM_LOOK_EVERY.
            std::this_thread::sleep_for(STREAM_LOOK_EVERY);
            const uint32_t exchanges = seat->member->exchanges.load(std::memory_order_relaxed);
            const uint64_t writes = http_writes.load(std::memory_order_relaxed);
            const uint32_t by_machine = machine_writes(*seat);
            std::string out;
            // exchanges moves on every exchange this controller ends, even a read. The diff then
            // finds nothing, and nothing but a possible keep-alive is sent.
            if (exchanges != at->exchanges || writes != at->http_writes || by_machine != at->machine_writes) {
                // Changes seen after the machine changed something are the
                // machine's.
                const bool machine = by_machine != at->machine_writes;
                at->exchanges = exchanges;
                at->http_writes = writes;
                at->machine_writes = by_machine;
                // Takes the controller's lock from this HTTP thread, like any other request about
                // it.
                table_images now = read_images(*seat);
                for (std::size_t i = 0; i < tables.size(); ++i) {
                    // A file shorter than its table is being written by
                    // another program: keep the last whole image.
                    if (now[i].size() < tables[i].kind().bytes()) continue;
                    add_differences(seat->label, tables[i].key, at->images[i], now[i], machine, out);
                    at->images[i] = std::move(now[i]);
                }
            }
            const auto clock = std::chrono::steady_clock::now();
            // With nothing due, this only reports whether the client is still writable. false ends
            // the stream and runs the done callback.
            if (out.empty() && clock - at->last_write < KEEP_ALIVE_EVERY) return sink.is_writable();
            if (out.empty()) out = ": keep-alive\n\n";
            at->last_write = clock;
            // A failed write returns false, which ends the stream and releases its slot.
            return sink.write(out.data(), out.size());
        },
        [](bool) { --open_streams; });
}

// What a client's GETs of the measurement commands would be answered.
void get_measurements(const httplib::Request& req, httplib::Response& res) {
    // Runs the six colours' getters directly, as a command's GET would, while the controller is
    // locked and current. The lock_guard lives to the end of the function, so it is still held
    // while send_json answers.
    WITH_SEAT
    using get_fn = int (*)(char*);
    constexpr std::array<get_fn, 6> timings = {IFC_get_To_Tw_1, IFC_get_To_Tw_2, IFC_get_To_Tw_3,
                                               IFC_get_To_Tw_4, IFC_get_To_Tw_5, IFC_get_To_Tw_6};
    constexpr std::array<get_fn, 6> averages = {IFC_get_histo_ave_1, IFC_get_histo_ave_2, IFC_get_histo_ave_3,
                                                IFC_get_histo_ave_4, IFC_get_histo_ave_5, IFC_get_histo_ave_6};
    // One buffer of a full transfer's size, reused by all twelve getters. Each getter returns the
    // byte count it wrote, and a non-positive count reads as an empty string.
    std::string buffer(TCP9001_TRANSFER_SIZE, '\0');
    json colours = json::array();
    const std::lock_guard lock(seat->member->lock);
    const controller_scope scope(*seat->c);
    for (int c = 0; c < 6; ++c) {
        const int t = timings[c](buffer.data());
        // Copied out before the averages getter overwrites the same buffer.
        const std::string to_tw(buffer.data(), t > 0 ? static_cast<std::size_t>(t) : 0);
        const int a = averages[c](buffer.data());
        colours.push_back(json{{"colour", c + 1},
                               {"to_tw", to_tw},
                               {"averages", std::string(buffer.data(), a > 0 ? static_cast<std::size_t>(a) : 0)}});
    }
    send_json(res, 200, json{{"controller", seat->label}, {"colours", std::move(colours)}});
}

// Accumulates JSON array text. It starts as "[", so a size above 1 means an entry is already in.
struct journal_filter {
    std::string_view label;
    std::string entries = "[";
};

// Called once per kept record. Records for other controllers are skipped. Formatting goes through
// a 1 KiB line_sink whose spill appends the used bytes to line and empties the buffer, so a record
// longer than the buffer still ends up whole in line.
void collect_for(const kept_record& record, void* context) {
    auto& filter = *static_cast<journal_filter*>(context);
    const exchange_record view = record.view();
    if (view.controller != filter.label) return;
    char buffer[1024];
    std::string line;
    struct into {
        static void spill(line_sink& sink) {
            static_cast<std::string*>(sink.context)->append(sink.buffer, sink.used);
            sink.used = 0;
        }
    };
    line_sink sink{buffer, sizeof buffer, 0, into::spill, &line};
    format_record(view, record.id, sink);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (filter.entries.size() > 1) filter.entries += ',';
    filter.entries += line;
}

void get_journal(const httplib::Request& req, httplib::Response& res) {
    WITH_SEAT
    journal_filter filter{seat->label};
    // Walks the journal from 0, and collect_for keeps only this seat's records. The answer is
    // closed with ']' after the walk.
    journal_since(0, collect_for, &filter);
    filter.entries += ']';
    res.status = 200;
    res.set_content(filter.entries, "application/json");
}

// ---- Fault rules: the hall's, acting on every controller ------------------------

void get_faults(const httplib::Request&, httplib::Response& res) {
    // Each rule is listed with its id, its text and its matched count.
    json rules = json::array();
    for (const lab_fault_rule& r : lab_fault_rules())
        rules.push_back(json{{"id", r.id}, {"rule", r.rule}, {"matched", r.matched}});
    send_json(res, 200, rules);
}

void post_fault(const httplib::Request& req, httplib::Response& res) {
    if (lab_http::refuse_deep_body(req, res)) return;
    const std::optional<json> body = lab_http::body_object(req.body);
    // The default iterator is never compared: the check below tests !body first.
    const auto rule = body ? body->find("rule") : json::const_iterator();
    if (!body || rule == body->end() || !rule->is_string())
        return send_error(res, 400, "the body is {\"rule\": \"MATCH:ACTION[:WHEN]\"}");
    const std::string text = rule->get<std::string>();
    std::string error;
    // On failure, error holds the reason, which is sent back as the 400 text.
    const std::optional<int> id = lab_fault_add(text, &error);
    if (!id) return send_error(res, 400, error);
    send_json(res, 201, json{{"id", *id}, {"rule", text}});
}

void delete_fault(const httplib::Request& req, httplib::Response& res) {
    // A non-decimal id and an unknown id both answer 404. Success is 204 with no body.
    const std::optional<long long> id = lab_http::parse_decimal(req.matches[1].str());
    if (!id || !lab_fault_remove(*id)) return send_error(res, 404, "no fault rule with this id");
    res.status = 204;
}

// ---- Metrics -----------------------------------------------------------------------

void put_histogram(std::string& out, std::string_view name, std::string_view help, const hall_histogram& h) {
    // Writes Prometheus text: HELP and TYPE, then cumulative buckets, then sum and count. Bounds
    // are kept in microseconds and printed in seconds, so 2500 µs prints le="0.0025". Counts {3,
    // 5, 2} print 3, 8, 10.
    char line[256];
    std::snprintf(line, sizeof line, "# HELP %.*s %.*s\n# TYPE %.*s histogram\n", static_cast<int>(name.size()),
                  name.data(), static_cast<int>(help.size()), help.data(), static_cast<int>(name.size()),
                  name.data());
    out += line;
    uint64_t cumulative = 0;
    for (int i = 0; i < HALL_TIME_BUCKETS; ++i) {
        cumulative += h.buckets[i];
        // Buckets past the last bound print as le="+Inf". Its cumulative value is then the total
        // of every bucket.
        if (i < static_cast<int>(HALL_TIME_BOUNDS_US.size())) {
            std::snprintf(line, sizeof line, "%.*s_bucket{le=\"%g\"} %llu\n", static_cast<int>(name.size()),
                          name.data(), static_cast<double>(HALL_TIME_BOUNDS_US[i]) / 1e6,
                          static_cast<unsigned long long>(cumulative));
        } else {
            std::snprintf(line, sizeof line, "%.*s_bucket{le=\"+Inf\"} %llu\n", static_cast<int>(name.size()),
                          name.data(), static_cast<unsigned long long>(cumulative));
        }
        out += line;
    }
    // The sum is converted from microseconds to seconds with six decimals, so no microsecond is
    // lost.
    std::snprintf(line, sizeof line, "%.*s_sum %.6f\n%.*s_count %llu\n", static_cast<int>(name.size()), name.data(),
                  static_cast<double>(h.sum_us) / 1e6, static_cast<int>(name.size()), name.data(),
                  static_cast<unsigned long long>(h.count));
    out += line;
}

// One figures() call per scrape, so every series comes from a single summing. There are no
// per-controller labels: the output is HALL_VERBS × HALL_OUTCOMES counters, three single-line
// series and two histograms, whatever the hall's size.
void get_metrics(const httplib::Request&, httplib::Response& res) {
    const hall_figures f = loop->figures();
    std::string out;
    char line[256];
    out += "# HELP tcp9001_controllers Controllers in the hall.\n# TYPE tcp9001_controllers gauge\n";
    std::snprintf(line, sizeof line, "tcp9001_controllers %zu\n", seats.size());
    out += line;
    out += "# HELP tcp9001_exchanges_total Exchanges ended, by verb and outcome.\n"
           "# TYPE tcp9001_exchanges_total counter\n";
    // Every verb and outcome pair is printed, zeros included, so each series exists from the first
    // scrape.
    for (int v = 0; v < HALL_VERBS; ++v) {
        for (int o = 0; o < HALL_OUTCOMES; ++o) {
            std::snprintf(line, sizeof line, "tcp9001_exchanges_total{verb=\"%s\",outcome=\"%s\"} %llu\n",
                          HALL_VERB_NAMES[v].data(), HALL_OUTCOME_NAMES[o].data(),
                          static_cast<unsigned long long>(f.exchanges[v][o]));
            out += line;
        }
    }
    out += "# HELP tcp9001_open_connections Client connections open now.\n"
           "# TYPE tcp9001_open_connections gauge\n";
    std::snprintf(line, sizeof line, "tcp9001_open_connections %llu\n",
                  static_cast<unsigned long long>(f.open_connections));
    out += line;
    out += "# HELP tcp9001_connections_accepted_total Client connections accepted.\n"
           "# TYPE tcp9001_connections_accepted_total counter\n";
    std::snprintf(line, sizeof line, "tcp9001_connections_accepted_total %llu\n",
                  static_cast<unsigned long long>(f.accepted));
    out += line;
    put_histogram(out, "tcp9001_exchange_seconds", "Time of an exchange, from its header to its end.",
                  f.exchange_time);
    put_histogram(out, "tcp9001_save_seconds",
                  "Time of the commands run on the save threads (PUT dispatches with their flushes, and each "
                  "controller's first GET); its count is the saves.",
                  f.save_time);
    res.status = 200;
    res.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

// ---- The guard --------------------------------------------------------------------

httplib::Server::HandlerResponse refuse(httplib::Response& res, int status, const std::string& why) {
    // Answers with the JSON error and asks the server to close the connection after it. Handled
    // stops the request before any route.
    send_error(res, status, why);
    lab_http_server::close_after_answer();
    return httplib::Server::HandlerResponse::Handled;
}

// Runs before routing on every request, with checks in a fixed order: the cache header, Host,
// health-only mode, cross-site, token, body type, then body size. The first refusal answers.
httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) {
    // Set before any refusal, so refused /api answers are not cached either.
    if (req.path.starts_with("/api/")) res.set_header("Cache-Control", "no-store");
    const std::string host = req.get_header_value("Host");
    if (const auto why = host_refusal(guard, host, req.local_addr)) return refuse(res, 403, *why);
    // In health-only mode, only GET /api/health gets past this point.
    if (const auto why = lab_http_server::health_only(); why && !(req.method == "GET" && req.path == "/api/health"))
        return refuse(res, 503, std::string(*why));
    if (const auto why = cross_site_refusal(req.method, host, req.get_header_value("Origin"),
                                            req.get_header_value("Sec-Fetch-Site")))
        return refuse(res, 403, *why);
    // The page's way in, as the lab's: the URL printed at start sets the
    // token's cookie and is answered with the page.
    if (!guard.token.empty() && req.method == "GET" && req.path == "/" && req.has_param("token")) {
        if (!token_matches(guard, req.get_param_value("token")))
            return refuse(res, 401, "this is not the hall's token");
        res.set_header("Set-Cookie",
                       token_cookie_name(guard) + "=" + guard.token + "; Path=/; HttpOnly; SameSite=Strict");
    } else if (req.path != "/api/health" &&
               !has_token(guard, req.get_header_value("Authorization"), req.get_header_value("Cookie"))) {
        res.set_header("WWW-Authenticate", "Bearer");
        return refuse(res, 401,
                      "this hall wants its token: send Authorization: Bearer TOKEN, or open the page through "
                      "the URL it printed at start");
    }
    // Only POST, PUT and PATCH must declare a body type. The only non-JSON body accepted is YAML
    // on PUT /api/scenario.
    const bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    // A scenario is YAML: no form can send that type either.
    const bool yaml_allowed =
        req.method == "PUT" && req.path == "/api/scenario" && is_yaml(req.get_header_value("Content-Type").c_str());
    if (has_body && !yaml_allowed && !is_json(req.get_header_value("Content-Type")))
        return refuse(res, 415, "a request body is JSON, sent with Content-Type: application/json");
    // The limit is checked against the declared Content-Length, before any body is read by a
    // handler.
    if (req.get_header_value<uint64_t>("Content-Length") > 65536)
        return refuse(res, 413, "the request body is larger than the hall takes (64 KiB)");
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
}

void add_routes(httplib::Server& http) {
    // The answer to the token URL also comes from here, carrying the cookie header that
    // check_request added.
    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(PAGE.data(), PAGE.size(), "text/html; charset=utf-8");
    });
    http.Get("/hall.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(PAGE_JS.data(), PAGE_JS.size(), "text/javascript; charset=utf-8");
    });
    http.Get("/lab.css", [](const httplib::Request&, httplib::Response& res) {
        const std::string_view css = lab_stylesheet();
        res.set_content(css.data(), css.size(), "text/css; charset=utf-8");
    });
    http.Get("/hall.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(PAGE_CSS.data(), PAGE_CSS.size(), "text/css; charset=utf-8");
    });
    http.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, json{{"status", "ok"}});
    });
    http.Get("/api/controllers", get_controllers);
    // Each [^/]+ capture stops at a slash. The id is therefore matches[1], as WITH_SEAT expects.
    http.Get(R"(/api/controllers/([^/]+))", get_controller);
    http.Get(R"(/api/controllers/([^/]+)/settings)", get_settings);
    // Four captures, in the order put_setting reads them: id, file, record, colour.
    http.Put(R"(/api/controllers/([^/]+)/settings/([^/]+)/([^/]+)/([^/]+))", put_setting);
    http.Get(R"(/api/controllers/([^/]+)/measurements)", get_measurements);
    http.Get(R"(/api/controllers/([^/]+)/journal)", get_journal);
    http.Get(R"(/api/controllers/([^/]+)/events)", get_events);
    http.Get("/metrics", get_metrics);
    http.Get("/api/faults", get_faults);
    http.Post("/api/faults", post_fault);
    http.Delete(R"(/api/faults/([^/]+))", delete_fault);
    // The lambda reads scenario when called, after hall_http_start has set it.
    lab_http_add_scenario_routes(http, [] { return scenario; });
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // A body already set, such as by send_error in a handler, is kept. Otherwise the
            // status gets a JSON error body of its own.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            send_error(res, res.status, res.status == 404 ? "no such resource" : "bad request");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // An exception from a handler answers 500 without its details.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "internal error");
    });
    http.set_pre_routing_handler(check_request);
    // Applied to every response, API answers included.
    http.set_default_headers(PAGE_HEADERS);
}

}  // namespace

// Takes ownership of the controllers and binds. Port 0 binds any port and returns the chosen one;
// a failed bind prints and returns -1. The guard is filled after binding and before the listening
// thread starts. The server is heap-allocated and not freed here, since the detached thread keeps
// using it.
int hall_http_start(const hall_http_config& config, std::vector<hall_http_controller> controllers,
                    const hall_loop* hall) {
    seats = std::move(controllers);
    loop = hall;
    scenario = config.scenario;
    auto* http = new lab_http_server;
    add_routes(*http);
    int port = config.port;
    const bool bound = port == 0 ? (port = http->bind_to_any_port(config.address.c_str())) > 0
                                 : http->bind_to_port(config.address.c_str(), port);
    if (!bound) {
        std::fprintf(stderr, "tcp9001-lab: cannot serve http on %s:%d\n", config.address.c_str(), port);
        return -1;
    }
    http->widen_backlog();
    // Built with the bound port, which host and cross-site checks and the printed URL compare
    // against.
    guard = http_guard{config.address, port, config.hosts, config.token};
    std::thread([http] { http->listen_after_bind(); }).detach();
    return port;
}

// Reads the guard that hall_http_start filled, so it must run after it. With a token it prints the
// page URL carrying it; without one it warns only when the address is not loopback.
void hall_http_announce() {
    std::fprintf(stderr, "tcp9001-lab: http on %s:%d\n", guard.bound_address.c_str(), guard.port);
    if (!guard.token.empty()) {
        std::fprintf(stderr, "tcp9001-lab: page at %s\n",
                     page_url(guard.bound_address, guard.port, guard.hosts, guard.token).c_str());
    } else if (!is_loopback_address(guard.bound_address)) {
        std::fprintf(stderr,
                     "tcp9001-lab: warning: http on %s:%d has no --http-token-file: whoever reaches it can read "
                     "and change this hall\n",
                     guard.bound_address.c_str(), guard.port);
    }
    // Flushed so the URL or the warning shows at once.
    std::fflush(stderr);
}

}  // namespace lab
