// lab_http_loop: what the serving thread shares with the HTTP side.
#include "lab_http.h"
#include "lab_http_events.h"
#include "lab_http_settings.h"
#include "lab_http_watch.h"
#include "lab_serve.h"

void lab_http_share_serving(lab::serving_watch& watch) {
    watch.store_lock = &lab_http::store_mutex;
    watch.exchange_ended = [](bool changed_store) { lab_http::exchange_ended(changed_store); };
    watch.tables = &lab_http::serving_tables;
}
