// lab_http_settings: the two settings files as the HTTP side reaches them,
// and the store lock.
//
// The store lock is held by the protocol loop while a command's handler runs
// and by the HTTP side around each use of the store, so a command's snapshot
// of a settings file never mixes with an API write.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "settings_table.h"

namespace lab_http {

extern std::mutex store_mutex;

struct settings_file {
    const char* key;                     // "ifc" or "valve", as in the API paths
    const decode::table_kind& (*kind)();
    int (*load_or_initialise)();
    int (*read)(const char*, int*, int);
    int (*write)(const char*, int, int);
};
extern const std::array<settings_file, 2> files;

// The file of an API path's key, or null.
const settings_file* find_file(std::string_view key);

// The file's bytes as they are now (empty when it cannot be read).
std::string file_image(const settings_file& f);

}  // namespace lab_http
