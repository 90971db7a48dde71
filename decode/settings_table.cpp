// settings_table: decodes "ifc_set.set" and "valve_fp.set" offline, every
// fault (short, long, no end record, unterminated name) in plain words.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "settings_table.h"

#include "ifc_net.h"
#include "text_table.h"
#include "vfp_ifc.h"

namespace decode {

// The record layout is the file layout (checked in lib_data2.h); decoding
// by memcpy relies on it.

const table_kind& interface_table() {
    // A function-local static gives each kind one fixed address. decode_settings compares kinds by
    // that address to recognise the interface table.
    static const table_kind kind{IFC_SET_FILE, "interface settings",
                                 static_cast<std::size_t>(IFC_TABLE_RECORDS)};
    return kind;
}

const table_kind& valve_table() {
    static const table_kind kind{VFP_SET_FILE, "valve settings",
                                 static_cast<std::size_t>(VFP_TABLE_RECORDS)};
    return kind;
}

namespace {

std::string_view base_name(std::string_view path) {
    // Only '/' counts as a separator: "dir/ifc_set.set" gives "ifc_set.set", and a path without
    // one is returned whole.
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Text of a fixed field up to its first NUL; unprintable bytes as \xNN.
std::string printable_field(const char* field, std::size_t size, bool* unterminated) {
    std::string text;
    std::size_t i = 0;
    for (; i < size && field[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        // The backslash is escaped too, as \x5c, so every \x in the output stands for an escaped
        // byte.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += strprintf("\\x%02x", byte);
        }
    }
    // Unterminated means the loop ran through the whole field without meeting a NUL.
    if (unterminated != nullptr) *unterminated = (i == size);
    return text;
}

// Picks the table: --table first, then the file's base name, then its size.
const table_kind* choose_table(std::size_t size, std::string_view hint, const table_kind* forced,
                               std::string& how) {
    // The order of precedence is a forced kind, then an exact file-name match, then an exact size
    // match, and only then a guess from the size. how records which step decided, and it is
    // printed with the report.
    if (forced != nullptr) {
        how = "chosen with --table";
        return forced;
    }
    const std::string_view base = base_name(hint);
    for (const table_kind* kind : {&interface_table(), &valve_table()}) {
        if (base == kind->file_name) {
            how = "told by its file name";
            return kind;
        }
    }
    const table_kind& ifc = interface_table();
    const table_kind& vfp = valve_table();
    if (size == ifc.bytes() || size == vfp.bytes()) {
        how = "told by its size";
        return size == ifc.bytes() ? &ifc : &vfp;
    }
    // The fallback texts treat the interface table as the shorter one. Below its size the file is
    // read as the interface table; at or above it, when neither size matches exactly, it is read
    // as the valve table.
    if (size < ifc.bytes()) {
        how = "assumed from its size: shorter than either table (--table valve reads it as valve_fp.set)";
        return &ifc;
    }
    if (size > vfp.bytes()) {
        how = "assumed from its size: longer than either table (--table ifc reads it as ifc_set.set)";
        return &vfp;
    }
    how = "assumed from its size: between the two table sizes (--table ifc reads it as a "
          "long ifc_set.set)";
    return &vfp;
}

// The interface record whose columns 1 and 3 are histogram item numbers.
constexpr std::string_view HISTOGRAM_SELECTION = "STAT_2";
// Used instead of the record's own max as the upper bound of the two item-number columns, with 0
// as the lower bound.
constexpr int32_t LAST_HISTOGRAM_ITEM = 11;

bool printable_name(const char* field, std::size_t size) {
    const char* end = static_cast<const char*>(std::memchr(field, '\0', size));
    // Returns false both for an empty name (a NUL first) and for a field with no NUL at all.
    // Otherwise every byte before the NUL must be printable ASCII.
    if (end == nullptr || end == field) return false;
    return std::all_of(field, end, [](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return byte >= 0x20 && byte < 0x7f;
    });
}

}  // namespace

std::string not_a_settings_table(std::string_view image, std::string_view name_hint,
                                 const table_kind* forced) {
    // An empty string means no objection. A forced table or a known file name is accepted without
    // looking at the bytes.
    if (forced != nullptr) return "";
    const std::string_view base = base_name(name_hint);
    if (base == interface_table().file_name || base == valve_table().file_name) return "";
    if (image.empty()) return "it is empty";
    if (image.size() < RECORD_SIZE) return "it is shorter than one 80-byte record";
    i4_entry first;
    std::memcpy(&first, image.data(), RECORD_SIZE);
    // Only the first record is checked. Its type must be 0 to 5, and any type other than 0, the
    // end record, needs a printable NUL-terminated name.
    if (first.type < 0 || first.type > 5 ||
        (first.type != 0 && !printable_name(first.name, sizeof first.name))) {
        return "it does not begin with a settings record (type 0 to 5, then a NUL-terminated "
               "name)";
    }
    return "";
}

settings_report decode_settings(std::string_view image, std::string_view name_hint,
                                const table_kind* forced) {
    // Value-initialised, so the counters start at zero and end_index starts empty.
    settings_report report{};
    report.file_size = image.size();
    report.kind = choose_table(image.size(), name_hint, forced, report.how_chosen);
    const table_kind& kind = *report.kind;
    const std::size_t table_bytes = kind.bytes();

    if (image.size() < table_bytes) {
        report.problems.push_back(strprintf(
            "short: %zu bytes where the table needs %zu; the server would replace this file "
            "with its built-in defaults at the next access, and its content would be lost",
            image.size(), table_bytes));
        // A partial trailing record is reported but never decoded. For example, 250 bytes of
        // 80-byte records gives 3 whole records and 10 bytes left over.
        if (image.size() % RECORD_SIZE != 0) {
            report.problems.push_back(strprintf(
                "the last %zu bytes are part of a record and are not shown",
                image.size() % RECORD_SIZE));
        }
    } else if (image.size() > table_bytes) {
        report.problems.push_back(strprintf(
            "long: %zu bytes, %zu more than the table's %zu; only the first %zu bytes are "
            "used and the rest is ignored (the server's next write cuts the file to %zu bytes)",
            image.size(), image.size() - table_bytes, table_bytes, table_bytes, table_bytes));
    }

    // Counts whole records only, and never reads past the table size, so a long file's extra bytes
    // are not read.
    const std::size_t present = std::min(image.size(), table_bytes) / RECORD_SIZE;
    for (std::size_t i = 0; i < present; ++i) {
        i4_entry entry;
        std::memcpy(&entry, image.data() + i * RECORD_SIZE, RECORD_SIZE);
        // Once the end record is seen, later records are not decoded. Only those holding any
        // non-zero byte are counted.
        if (report.end_index) {
            const auto* raw = reinterpret_cast<const unsigned char*>(image.data() + i * RECORD_SIZE);
            bool zero = true;
            for (std::size_t b = 0; b < RECORD_SIZE; ++b) zero = zero && raw[b] == 0;
            if (!zero) ++report.records_behind_end;
            continue;
        }
        // The first type-0 record ends the table and is not itself added to records.
        if (entry.type == 0) {
            report.end_index = i;
            continue;
        }
        decoded_record record{};
        record.index = i;
        record.entry = entry;
        // type_refused below mirrors the server's unsigned test. Types 1 to 5 give 0 to 4 and
        // pass, while -1 wraps to a huge value and 6 gives 5, so both are refused.
        record.name = printable_field(entry.name, sizeof entry.name, &record.name_unterminated);
        record.group = printable_field(entry.group, sizeof entry.group, nullptr);
        // The server's test: one unsigned comparison of type - 1 against 4.
        record.type_refused = static_cast<uint32_t>(entry.type) - 1u > 4u;
        // STAT_2 columns 1 and 3 hold histogram item numbers (0 to 11), which
        // its stored max of 6 does not cover; the server enforces no bound.
        const bool selection = &kind == &interface_table() &&
                               record.name == HISTOGRAM_SELECTION;
        // Each value is checked against min and max, inclusive. In STAT_2, columns c 0 and 2
        // (shown as 1 and 3) use 0 to 11 instead, so a 9 there with a stored max of 6 is not
        // marked.
        for (int c = 0; c < 6; ++c) {
            const bool item_number = selection && (c == 0 || c == 2);
            const int32_t low = item_number ? 0 : entry.min;
            const int32_t high = item_number ? LAST_HISTOGRAM_ITEM : entry.max;
            record.out_of_bounds[c] = entry.value[c] < low || entry.value[c] > high;
        }
        // One remark is added per STAT_2 record, so a table holding the name twice gets two
        // remarks.
        if (selection) {
            report.remarks.push_back(strprintf(
                "%s columns 1 and 3 are histogram item numbers, checked against 0 to 11, not "
                "against its stored max of %d (the server enforces no bound)",
                record.name.c_str(), entry.max));
        }
        if (record.name_unterminated) {
            report.problems.push_back(strprintf(
                "record %zu: its name field holds no NUL (32 bytes of text); the server "
                "compares no further than the field", i));
        }
        report.records.push_back(record);
    }
    // A short file is described by its whole records alone. A full-size one also notes that the
    // server then searches every record.
    if (!report.end_index) {
        if (image.size() < table_bytes) {
            report.problems.push_back(strprintf(
                "no end record: none of the %zu whole records in the file has type 0", present));
        } else {
            report.problems.push_back(strprintf(
                "no end record: none of the %zu records has type 0, so the server searches "
                "all of them", present));
        }
    }
    if (report.records_behind_end > 0) {
        report.notes.push_back(strprintf(
            "%zu non-zero record%s behind the end record %s never looked at",
            report.records_behind_end, report.records_behind_end == 1 ? "" : "s",
            report.records_behind_end == 1 ? "is" : "are"));
    }
    // Totals cover the decoded records only. Records behind the end record are never counted as
    // refused or out of bounds.
    std::size_t refused = 0;
    std::size_t outside = 0;
    for (const auto& record : report.records) {
        refused += record.type_refused ? 1 : 0;
        for (bool out : record.out_of_bounds) outside += out ? 1 : 0;
    }
    if (refused > 0) {
        report.notes.push_back(strprintf(
            "%zu record%s of a type the server refuses (not 1 to 5), marked !: reads and "
            "writes of %s fail", refused, refused == 1 ? "" : "s", refused == 1 ? "it" : "them"));
    }
    if (outside > 0) {
        report.notes.push_back(strprintf(
            "%zu value%s outside %s bounds, marked *: the server stores and reports %s",
            outside, outside == 1 ? "" : "s", outside == 1 ? "its" : "their",
            outside == 1 ? "it as it is" : "them as they are"));
    }
    return report;
}

std::string settings_text(const settings_report& report, std::string_view path) {
    const table_kind& kind = *report.kind;
    // The path is printed with %.*s and its length because a string_view need not end in a NUL.
    std::string text = strprintf("%.*s: %zu bytes, read as %s (%s: %zu records of %zu bytes = "
                                 "%zu bytes), %s\n",
                                 static_cast<int>(path.size()), path.data(), report.file_size,
                                 kind.file_name, kind.title, kind.records, RECORD_SIZE,
                                 kind.bytes(), report.how_chosen.c_str());
    text_table table;
    table.add({"index", "name", "type", "c1", "c2", "c3", "c4", "c5", "c6", "min", "max",
               "group"});
    for (const auto& record : report.records) {
        const i4_entry& e = record.entry;
        std::vector<std::string> row{
            std::to_string(record.index),
            record.name + (record.name_unterminated ? " (no NUL)" : ""),
            std::to_string(e.type) + (record.type_refused ? "!" : ""),
        };
        for (int c = 0; c < 6; ++c) {
            row.push_back(std::to_string(e.value[c]) + (record.out_of_bounds[c] ? "*" : ""));
        }
        row.push_back(std::to_string(e.min));
        row.push_back(std::to_string(e.max));
        row.push_back(record.group);
        table.add(row);
    }
    // One flag per column, twelve in all, matching the header row. Name and group are the two set
    // false.
    text += table.render({true, false, true, true, true, true, true, true, true, true, true,
                          false});
    if (report.end_index) {
        text += strprintf("end record at index %zu\n", *report.end_index);
    }
    for (const auto& remark : report.remarks) text += remark + "\n";
    for (const auto& note : report.notes) text += "note: " + note + "\n";
    for (const auto& problem : report.problems) text += "problem: " + problem + "\n";
    // Only problems decide the closing line; notes and remarks alone still end in "no problems
    // found".
    if (report.problems.empty()) text += "no problems found\n";
    return text;
}

}  // namespace decode
