// lab_http_loop: the loop's side of the HTTP side: the lab's observer,
// wrapped in the store lock and the event signals.
#include <mutex>

#include "lab_http.h"
#include "lab_http_events.h"
#include "lab_http_settings.h"
#include "tcp9001.h"

using namespace lab_http;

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
