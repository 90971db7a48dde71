// com_ifc: the locations of the 20 sub valves.
//
// Owns the location table `sub`, kept in process memory only: every start
// begins with the initial values. Offers a reply builder with the shape of a
// GET handler and a setter; no command table lists them, so they are reached
// only by callers inside the program.
#include "com_ifc.h"

#include <cstdio>

#include "controller.h"

namespace {

// The table is the current controller's: sub valves 1 to 7 sit 240 apart
// from 210 when it is made, the others at 0.
constexpr int SUB_VALVES = SUB_VALVE_COUNT;

// Twenty items "subN:%d " of at most 12 bytes, and the NUL of snprintf.
constexpr int REPLY_CAPACITY = 252;

}  // namespace

int IFC_get_valve_loc(char* out) {
    const auto& sub = current_controller().valve_locations;
    int length = 0;
    for (int i = 0; i < SUB_VALVES; ++i) {
        length += std::snprintf(out + length, static_cast<std::size_t>(REPLY_CAPACITY - length),
                                "sub%d:%d ", i + 1, sub[i]);
    }
    return length;
}

void IFC_set_valve_loc(int16_t number, int16_t location) {
    if (number >= 1 && number <= SUB_VALVES)
        current_controller().valve_locations[number - 1] = location;
}
