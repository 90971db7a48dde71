// Fuzz target: arbitrary settings-file contents, then every GET command.
//
// The first input byte chooses what goes on disk: bits 0-1 pick the
// interface file, the valve file, both, or neither (files removed); for
// both, the second byte picks where the rest is split between them. The
// rest is written as the file contents (any length, short, long or exact).
// Then each name of the GET table is dispatched with ether_get_data on the
// transfer buffer, so every GET handler reads whatever the files hold.
// Afterwards each settings file has its table's exact size, or, when the
// input wrote it longer, the size written: reads use a long file as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ether_parse.h"
#include "fuzz_scratch.h"
#include "tcp9001.h"

namespace {

using fuzz_scratch::IFC_FILE;
using fuzz_scratch::IFC_SIZE;
using fuzz_scratch::VALVE_FILE;
using fuzz_scratch::VALVE_SIZE;

void put_file(const char* name, const uint8_t* data, size_t size) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// Exact-size images are the interesting case (anything else is replaced by
// the defaults), so a short input is stretched to the table size with zeros
// when bit 2 of the first byte asks for it. Returns the size written.
off_t put_image(const char* name, const uint8_t* data, size_t size, off_t table_size, bool pad) {
    static uint8_t padded[VALVE_SIZE];
    const auto table = static_cast<size_t>(table_size);
    if (pad && size < table) {
        std::memset(padded, 0, table);
        std::memcpy(padded, data, size);
        put_file(name, padded, table);
        return table_size;
    }
    put_file(name, data, size);
    return static_cast<off_t>(size);
}

// A file the input wrote longer than its table may stay so; any other file
// present has the table's size.
void expect_size_after(const char* name, off_t table_size, off_t written) {
    fuzz_scratch::expect_size(name, written > table_size ? written : table_size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_scratch::enter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned choice = data[0] & 3u;
    const bool pad = (data[0] & 4u) != 0;
    const uint8_t split_byte = data[1];
    data += 2;
    size -= 2;

    fuzz_scratch::fresh_settings();
    off_t ifc_written = 0;
    off_t valve_written = 0;
    switch (choice) {
        case 0:
            ifc_written = put_image(IFC_FILE, data, size, IFC_SIZE, pad);
            break;
        case 1:
            valve_written = put_image(VALVE_FILE, data, size, VALVE_SIZE, pad);
            break;
        case 2: {
            const size_t split = size * split_byte / 255;
            ifc_written = put_image(IFC_FILE, data, split, IFC_SIZE, pad);
            valve_written = put_image(VALVE_FILE, data + split, size - split, VALVE_SIZE, pad);
            break;
        }
        default:
            break;  // neither: the handlers start from the defaults
    }

    for (const auto* row = get_commands; row->name != nullptr; ++row) {
        char name[21];
        std::memcpy(name, row->name, 20);  // the padded 20-byte header field
        name[20] = '\0';
        const int length = ether_get_data(name, fuzz_scratch::transfer().data());
        if (length < 0 || length > TCP9001_MAX_BODY) __builtin_trap();
    }
    expect_size_after(IFC_FILE, IFC_SIZE, ifc_written);
    expect_size_after(VALVE_FILE, VALVE_SIZE, valve_written);
    return 0;
}
