// settings_table: the two settings files decoded offline, as a table of
// records with every fault of the image in plain words.
//
// A settings file is the raw image of a table of 80-byte little-endian
// records; the table ends at the first record of type 0. The decoder never
// refuses an image: it shows what the server would see. Read by ifcctl
// (`ifcctl file`) and by the lab's HTTP side; links only the core's headers
// for the record layout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib_data2.h"

namespace decode {

inline constexpr std::size_t RECORD_SIZE = sizeof(i4_entry);

// The two tables the server keeps on disk.
struct table_kind {
    const char* file_name;   // "ifc_set.set" or "valve_fp.set"
    const char* title;       // "interface settings", "valve settings"
    std::size_t records;     // capacity, end record included
    std::size_t bytes() const { return records * RECORD_SIZE; }
};
const table_kind& interface_table();
const table_kind& valve_table();

// One decoded record before the end record.
struct decoded_record {
    std::size_t index;
    i4_entry entry;
    std::string name;         // printable: bytes up to the NUL, others as \xNN
    std::string group;        // the same for the group tag
    bool name_unterminated;   // no NUL in the 32-byte field
    bool type_refused;        // type outside 1..5
    bool out_of_bounds[6];    // value outside [min, max]
};

struct settings_report {
    const table_kind* kind;
    std::string how_chosen;   // why this table was assumed ("by size", ...)
    std::size_t file_size;
    std::vector<decoded_record> records;
    std::optional<std::size_t> end_index;   // the first record of type 0
    std::size_t records_behind_end;         // non-zero records after it
    std::vector<std::string> problems;      // faults of the image, plain text
    std::vector<std::string> notes;         // what the server makes of it
    std::vector<std::string> remarks;       // how to read the table (no fault)
};

// Why `image` is no settings table at all (a text file, say), or "" when it
// may be one. Only images whose table neither the file name nor --table
// tells are judged: they must begin with a record the server could hold
// (type 0 to 5, a NUL-terminated printable name). Named or forced images are
// always decoded, faults and all.
std::string not_a_settings_table(std::string_view image, std::string_view name_hint,
                                 const table_kind* forced);

// Decodes a file image. `name_hint` is the path (its base name picks the
// table when it is one of the two file names); `forced` overrides both name
// and size. Never fails: every fault becomes a problem line.
settings_report decode_settings(std::string_view image, std::string_view name_hint,
                                const table_kind* forced);
// The readable table, and the same as one JSON object.
std::string settings_text(const settings_report& report, std::string_view path);
std::string settings_json(const settings_report& report, std::string_view path);

}  // namespace decode
