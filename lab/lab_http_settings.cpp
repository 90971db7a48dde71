// lab_http_settings: the two settings files of the HTTP side.
#include "lab_http_settings.h"

#include "ifc_net.h"
#include "lib_data2.h"
#include "sim_main.h"
#include "vfp_ifc.h"

namespace lab_http {

std::mutex store_mutex;

const std::array<settings_file, 2> files = {{
    {"ifc", decode::interface_table, i_ifc, Ifc_SetRead, Ifc_SetWrite},
    {"valve", decode::valve_table, i_vfp, VfpRead, VfpWrite},
}};

const settings_file* find_file(std::string_view key) {
    for (const settings_file& f : files)
        if (key == f.key) return &f;
    return nullptr;
}

std::string file_image(const settings_file& f) {
    // The string starts at the table's full size; hfp_load_data2 fills at most that many bytes.
    std::string image(f.kind().bytes(), '\0');
    const int got = hfp_load_data2(f.kind().file_name, image.data(), static_cast<int>(image.size()));
    // A failed load (zero or negative) gives an empty image. A short read shortens it, so a caller
    // can tell a partial file by comparing the size with kind().bytes().
    image.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return image;
}

}  // namespace lab_http
