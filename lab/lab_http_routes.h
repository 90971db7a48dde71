// lab_http_routes: the page, the API's routes, and the guard every request
// passes before its route (lab_http_guard).
#pragma once

#include <httplib.h>

#include "lab_http_guard.h"

namespace lab_http {

// Adds the page, the routes, the guard and the answers' headers to `http`.
void add_routes(httplib::Server& http);

// Who the guard lets in: set once the port is bound, before serving.
void set_guard(http_guard guard);

}  // namespace lab_http
