// Replies of the built-in defaults, byte for byte as a client receives
// them, stated once for every test that compares against them; and the PUT
// command names, taken from the server's own table.
#pragma once

#include <string>
#include <vector>

#include "ether_parse.h"

// IFC_get_select_item with every switch off: 25 items, 189 bytes.
inline const std::string SELECT_ALL_ZERO =
    "pin:0 abs:0 main:0 tandem:0 stretch:0 sub1:0 sub2:0 sub3:0 sub4:0 sub5:0 sub6:0 "
    "sub7:0 sub8:0 sub9:0 sub10:0 sub11:0 sub12:0 sub13:0 sub14:0 sub15:0 sub16:0 "
    "sub17:0 sub18:0 sub19:0 sub20:0 ";

// IFC_get_hist_cntdatL and IFC_get_hist_cntdatR: the summary, then 46 bins
// (144 bytes, no space at the end). The sides differ in the third figure.
inline const std::string HISTO_LEFT =
    "234 500 4.65 190 500 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
    "10 30 50 120 160 210 250 280 290 300 290 280 250 210 160 120 50 30 10 "
    "0 0 0 0 0 0 0 0 0 0 0 0 0";
inline const std::string HISTO_RIGHT =
    "234 500 4.52 190 500 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
    "10 30 50 120 160 210 250 280 290 300 290 280 250 210 160 120 50 30 10 "
    "0 0 0 0 0 0 0 0 0 0 0 0 0";

// Every IFC_get_on_off_N on the built-in valve table: the fixed first item
// and the 45 timings, 554 bytes, one space behind every item.
inline const std::string VALVE_DEFAULT_REPLY =
    "ATC_TO_DELAY:0 pin_on:70 abs_on:215 abs_off:255 main_on:90 main_off:160 "
    "tandem_on:95 tandem_off:150 stretch_on:0 stretch_off:0 "
    "sub1_on:95 sub1_off:135 sub2_on:115 sub2_off:155 sub3_on:135 sub3_off:175 "
    "sub4_on:150 sub4_off:190 sub5_on:165 sub5_off:205 sub6_on:185 sub6_off:280 "
    "sub7_on:200 sub7_off:300 sub8_on:220 sub8_off:300 sub9_on:0 sub9_off:0 "
    "sub10_on:0 sub10_off:0 sub11_on:0 sub11_off:0 sub12_on:0 sub12_off:0 "
    "sub13_on:0 sub13_off:0 sub14_on:0 sub14_off:0 sub15_on:0 sub15_off:0 "
    "sub16_on:0 sub16_off:0 sub17_on:0 sub17_off:0 sub18_on:0 sub18_off:0 ";

// The PUT command names the server knows, in its table's order.
inline std::vector<std::string> put_names() {
    std::vector<std::string> names;
    for (const auto* row = put_commands; row->name != nullptr; ++row) names.emplace_back(row->name);
    return names;
}
