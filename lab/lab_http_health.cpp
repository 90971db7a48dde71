// lab_http_health: the health probe's answer.
#include "lab_http_health.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "lab_http_json.h"
#include "lab_http_settings.h"

namespace lab_http {

namespace {

int protocol_listener = -1;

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

}  // namespace

void health_watch_listener(int listener) { protocol_listener = listener; }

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

}  // namespace lab_http
