// ifc_net: the interface settings table and the interface data commands.
//
// Owns the interface settings ("ifc_set.set": selection switches, status,
// targets, histogram selections), the simulated measurement source, and the
// GET/PUT handlers that report and change them.
#pragma once

#include <cstdint>
#include <span>

#include "lib_data2.h"

// ---- Interface settings store ---------------------------------------------

inline constexpr int IFC_TABLE_RECORDS = 10;
inline constexpr const char* IFC_SET_FILE = "ifc_set.set";

// The built-in table, saved when the file is missing or short.
std::span<const i4_entry> ifc_default_table();

// The functions below work on the store of the current controller (see
// controller.h), whose folder holds the file.
// Copies the default table over the working table.
void I_ifc();
// Loads "ifc_set.set" into the working table, or saves the defaults when the
// file is missing, unreadable or short. Returns the table size when loaded
// whole, else the result of the save.
int i_ifc();
// Loads the file (inside a settings_command: at its first access only), then
// reads colour `c` of record `name` into *out. Returns 0, or -1 with *out
// untouched.
int Ifc_SetRead(const char* name, int* out, int c);
// Loads the file as the read does, stores `value` as colour `c` of `name`
// and saves the table (inside a settings_command: once, at its end, even
// when no usable record has this name). Returns 0, or -1 when no usable
// record has this name.
int Ifc_SetWrite(const char* name, int value, int c);

// ---- Simulated measurement source -------------------------------------------

inline constexpr int INFO_BLOCK_WORDS = 186;
inline constexpr int HISTO_BINS = 46;

struct histo_rec {
    int32_t bins[HISTO_BINS];
    double summary;
    int32_t word1;
    int32_t word2;
    int32_t word3;
    int32_t word4;
};

// Fills the measurement block (the caller zeroes it first) from the current
// controller's generator, seeded for each block with the controller's fixed
// seed, else the clock's current second. Returns 1000.
int INFO_get(int32_t* info_block);
// Fills `h` with the simulated histogram of `side` (0 left, else right).
// Returns 500.
int get_histo(int side, int color, int item_no, histo_rec* h);
// Print their request line on the current controller's console; return its
// length.
int clear_histo(int color, int item_no);
int set_histo(int lcolor, int litem, int lt, int rcolor, int ritem, int rt, int samp);

// ---- GET handlers: write the reply into `out`, return its length ----------

int IFC_get_select_item(char* out);
int IFC_get_stat(char* out);
int IFC_get_Tot_Twt_1(char* out);
int IFC_get_Tot_Twt_2(char* out);
int IFC_get_Tot_Twt_3(char* out);
int IFC_get_Tot_Twt_4(char* out);
int IFC_get_Tot_Twt_5(char* out);
int IFC_get_Tot_Twt_6(char* out);
int IFC_get_To_Tw_1(char* out);
int IFC_get_To_Tw_2(char* out);
int IFC_get_To_Tw_3(char* out);
int IFC_get_To_Tw_4(char* out);
int IFC_get_To_Tw_5(char* out);
int IFC_get_To_Tw_6(char* out);
int IFC_get_histo_ave_1(char* out);
int IFC_get_histo_ave_2(char* out);
int IFC_get_histo_ave_3(char* out);
int IFC_get_histo_ave_4(char* out);
int IFC_get_histo_ave_5(char* out);
int IFC_get_histo_ave_6(char* out);
int IFC_get_hst_select(char* out);
int IFC_get_hist_cntdatL(char* out);
int IFC_get_hist_cntdatR(char* out);

// ---- PUT handlers: payload with one writable byte behind it ---------------

int IFC_set_select_item(char* payload, int length);
int IFC_set_stat(char* payload, int length);
int IFC_set_to_tw_1(char* payload, int length);
int IFC_set_to_tw_2(char* payload, int length);
int IFC_set_to_tw_3(char* payload, int length);
int IFC_set_to_tw_4(char* payload, int length);
int IFC_set_to_tw_5(char* payload, int length);
int IFC_set_to_tw_6(char* payload, int length);
int IFC_hst_select_item(char* payload, int length);
int IFC_hst_clear(char* payload, int length);
int IFC_hst_set(char* payload, int length);
