// lab_http_routes: the page, the API's routes and the guard before them.
#include "lab_http_routes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ifc_net.h"
#include "reply_text.h"
#include "settings_table.h"
#include "lab_http_events.h"
#include "lab_http_health.h"
#include "lab_http_json.h"
#include "lab_http_page.h"
#include "lab_http_scenario.h"
#include "lab_scenario_run.h"
#include "lab_http_server.h"
#include "lab_http_settings.h"
#include "lab_http_sources.h"
#include "lib_data2.h"
#include "tcp9001.h"
#include "vfp_ifc.h"

namespace lab_http {

namespace {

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

http_guard guard;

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
        // The decoded table, the same as `ifcctl file --json`.
        all[files[i].key] =
            json::parse(decode::settings_json(decode::decode_settings(images[i], name, nullptr), name));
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
            return send_error(res, 404, no_such_record(record, f->key, file_image(*f), f->kind().file_name));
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

// A reply as `ifcctl get --json` shows it: an object of its key:value
// items, numbers as numbers.
json reply_items(const std::string& reply) { return json::parse(decode::reply_json(reply)); }

// A reply token: a number when it is one, else its text.
json token_value(const std::string& token) {
    json number = json::parse(token, nullptr, false);
    return !number.is_discarded() && number.is_number() ? number : json(token);
}

json histogram_json(const std::string& selection, const std::string& data, int side) {
    decode::histogram h{};
    if (!decode::parse_histogram(selection, data, side, h)) return nullptr;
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
    // A scenario is YAML: no form can send that type either.
    const bool yaml_allowed = req.method == "PUT" && req.path == "/api/scenario" &&
                              is_yaml(req.get_header_value("Content-Type").c_str());
    if (has_body && !yaml_allowed && !is_json(req.get_header_value("Content-Type")))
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

}  // namespace

void set_guard(http_guard g) { guard = std::move(g); }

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
    lab_http_add_scenario_routes(http, [] {
        return static_cast<lab::scenario_control*>(dynamic_cast<lab::scenario_run*>(current_controller().source));
    });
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

}  // namespace lab_http
