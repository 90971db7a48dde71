// lab_http_health: GET /api/health, the probe's answer: is the protocol
// listener listening, and can both settings files be loaded whole.
#pragma once

#include <httplib.h>

namespace lab_http {

// The protocol's listening socket the probe looks at.
void health_watch_listener(int protocol_listener);

void get_health(const httplib::Request& req, httplib::Response& res);

}  // namespace lab_http
