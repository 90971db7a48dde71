// The interface data commands of ifc_net, called in process on a scratch
// working directory: selection switches, status, targets, simulated
// measurements and the histogram selection and requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "console_capture.h"
#include "default_replies.h"
#include "ether_parse.h"
#include "ifc_net.h"
#include "scratch_dir.h"
#include "settings_image.h"
#include "tcp9001.h"

namespace {

// The transfer buffer a connection would hand the dispatch.
char transfer[TCP9001_TRANSFER_SIZE];

// Records of "ifc_set.set" by position: record n starts at byte 80n.
enum record { TOT, TWT, STAT_1, STAT_2, V, S1, S2, S3, S4 };

using settings_image::set_value;

// Runs a GET handler on the shared transfer buffer and returns the first n bytes it reports. A
// negative return becomes text such as "<-1>", so a failing handler compares unequal to every
// expected reply and its code shows in the failure message.
std::string get(get_handler handler) {
    const int n = handler(transfer);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(transfer, n);
}

// The payload sits in a buffer with exactly one writable byte behind it.
void put(put_handler handler, std::string_view payload) {
    // The length passed to the handler excludes the '#', so a case in this file that parsed past
    // its payload would take in that byte and could change its result.
    std::vector<char> buffer(payload.begin(), payload.end());
    buffer.push_back('#');
    handler(buffer.data(), static_cast<int>(payload.size()));
}

// The select reply of the defaults with switch `name` at `value`.
std::string select_reply(const std::string& name, int value) {
    // The leading space and the spaces around the item make the search match a whole item only, so
    // "sub1" finds " sub1:0 " and never the start of "sub10:0"; substr(1) drops the added space
    // again. For example, select_reply("pin", 7) is SELECT_ALL_ZERO with "pin:0" turned into
    // "pin:7".
    std::string padded = " " + SELECT_ALL_ZERO;
    const std::string item = " " + name + ":0 ";
    padded.replace(padded.find(item), item.size(), " " + name + ":" + std::to_string(value) + " ");
    return padded.substr(1);
}

// `text` filled with spaces to `length` bytes.
std::string padded(std::string text, std::size_t length) {
    // resize pads short text and would cut longer text; the callers here only grow it, to place a
    // payload exactly at a length limit or one byte past it, e.g. 15 and 16 bytes for "LEFT 3
    // tb2".
    text.resize(length, ' ');
    return text;
}

// Each test removes or rewrites IFC_SET_FILE before every case, so no case depends on what an
// earlier case stored.
class IfcCommands : public ScratchDir {
protected:
    // The default settings file, as the first access creates it.
    std::string fresh_file() {
        // Removing the file makes the next access create it anew; IFC_get_stat is that access, and
        // the image read back is the template most cases restore before each payload.
        std::filesystem::remove(IFC_SET_FILE);
        get(IFC_get_stat);
        std::string image = read_file(IFC_SET_FILE);
        // 800 bytes are ten records of 80 bytes, one more than the record enum names.
        EXPECT_EQ(image.size(), 800u);
        return image;
    }
};

}  // namespace

// Covers every GET handler. Each case removes the settings file first, so each reply is what that
// handler returns when it must create the defaults itself, not what an earlier case left behind.
TEST_F(IfcCommands, RepliesFromFreshDefaults) {
    struct reply_case {
        const char* command;
        get_handler handler;
        std::string reply;
    };
    // All six colours share the default targets to:90 tw:240. The simulated measurements read
    // to:92 tw:242 for every colour except colour 2, which reads tw:252.
    const std::string target = "to:90 tw:240 ";
    const std::string hist_ave_1 = "to:92 tb1:128 tb2:164 tb3:190 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:224 tw:242 ";
    const std::string hist_ave_2 = "to:92 tb1:130 tb2:166 tb3:194 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:228 tw:252 ";
    const reply_case cases[] = {
        {"IFC_get_select_item", IFC_get_select_item, SELECT_ALL_ZERO},
        {"IFC_get_stat", IFC_get_stat, "color:1 mode:0 totw_sw:0 "},
        {"IFC_get_Tot_Twt_1", IFC_get_Tot_Twt_1, target},
        {"IFC_get_Tot_Twt_2", IFC_get_Tot_Twt_2, target},
        {"IFC_get_Tot_Twt_3", IFC_get_Tot_Twt_3, target},
        {"IFC_get_Tot_Twt_4", IFC_get_Tot_Twt_4, target},
        {"IFC_get_Tot_Twt_5", IFC_get_Tot_Twt_5, target},
        {"IFC_get_Tot_Twt_6", IFC_get_Tot_Twt_6, target},
        {"IFC_get_To_Tw_1", IFC_get_To_Tw_1, "to:92 tw:242 "},
        {"IFC_get_To_Tw_2", IFC_get_To_Tw_2, "to:92 tw:252 "},
        {"IFC_get_To_Tw_3", IFC_get_To_Tw_3, "to:92 tw:242 "},
        {"IFC_get_To_Tw_4", IFC_get_To_Tw_4, "to:92 tw:242 "},
        {"IFC_get_To_Tw_5", IFC_get_To_Tw_5, "to:92 tw:242 "},
        {"IFC_get_To_Tw_6", IFC_get_To_Tw_6, "to:92 tw:242 "},
        {"IFC_get_histo_ave_1", IFC_get_histo_ave_1, hist_ave_1},
        {"IFC_get_histo_ave_2", IFC_get_histo_ave_2, hist_ave_2},
        {"IFC_get_hst_select", IFC_get_hst_select, "1 tw 2 tw"},
        {"IFC_get_hist_cntdatL", IFC_get_hist_cntdatL, HISTO_LEFT},
        {"IFC_get_hist_cntdatR", IFC_get_hist_cntdatR, HISTO_RIGHT},
    };
    for (const reply_case& c : cases) {
        std::filesystem::remove(IFC_SET_FILE);
        EXPECT_EQ(get(c.handler), c.reply) << c.command;
    }
}

// The histogram averages of colours 3 to 6 carry a drawn tbw word, so only its shape and range are
// checked: the fixed head with zero tb words, a decimal number, and the fixed " tw:242 " tail.
TEST_F(IfcCommands, RandomTbwInRangeAndSteadyWithinOneSecond) {
    const get_handler hist_ave[] = {IFC_get_histo_ave_3, IFC_get_histo_ave_4, IFC_get_histo_ave_5,
                                    IFC_get_histo_ave_6};
    const std::string head = "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:";
    for (get_handler handler : hist_ave) {
        // Two reads in one clock second must agree. If the clock ticked over between them, the
        // pair proves nothing and the loop reads again.
        for (;;) {
            const std::time_t before = std::time(nullptr);
            const std::string first = get(handler);
            const std::string second = get(handler);
            if (std::time(nullptr) != before) continue;  // a second boundary: try again
            EXPECT_EQ(first, second);
            ASSERT_EQ(first.substr(0, head.size()), head);
            ASSERT_EQ(first.substr(first.size() - 8), " tw:242 ");
            // This is the part between the head and the 8-byte tail. Since only digits are allowed
            // (no '-') and the value is at most 359, it lies in 0 to 359.
            const std::string tbw = first.substr(head.size(), first.size() - head.size() - 8);
            ASSERT_FALSE(tbw.empty());
            ASSERT_EQ(tbw.find_first_not_of("0123456789"), std::string::npos) << tbw;
            EXPECT_LE(std::stoi(tbw), 359);
            break;
        }
    }
}

// Maps each of the 25 switch names to its record and column: pin to stretch fill V columns 2 to 6,
// sub1 to sub18 fill S1 to S3 with six columns each, and sub19 and sub20 take S4 columns 1 and 2.
TEST_F(IfcCommands, EachSwitchHasItsRecordAndColumn) {
    struct switch_case {
        const char* name;
        int rec;
        int colour;
    };
    const switch_case map[] = {
        {"pin", V, 2},       {"abs", V, 3},       {"main", V, 4},      {"tandem", V, 5},
        {"stretch", V, 6},   {"sub1", S1, 1},     {"sub2", S1, 2},     {"sub3", S1, 3},
        {"sub4", S1, 4},     {"sub5", S1, 5},     {"sub6", S1, 6},     {"sub7", S2, 1},
        {"sub8", S2, 2},     {"sub9", S2, 3},     {"sub10", S2, 4},    {"sub11", S2, 5},
        {"sub12", S2, 6},    {"sub13", S3, 1},    {"sub14", S3, 2},    {"sub15", S3, 3},
        {"sub16", S3, 4},    {"sub17", S3, 5},    {"sub18", S3, 6},    {"sub19", S4, 1},
        {"sub20", S4, 2},
    };
    const std::string fresh = fresh_file();
    for (const switch_case& c : map) {
        // Restoring the fresh image before each name makes the expected file differ from it in
        // exactly one value, so a write to the wrong record or column fails the byte comparison.
        write_file(IFC_SET_FILE, fresh);
        put(IFC_set_select_item, std::string(c.name) + ":7");
        std::string expected = fresh;
        set_value(expected, c.rec, c.colour, 7);
        EXPECT_EQ(read_file(IFC_SET_FILE), expected) << c.name;

        // Reported back as stored, under its own name and nowhere else.
        EXPECT_EQ(get(IFC_get_select_item), select_reply(c.name, 7)) << c.name;
    }
}

// Every column 1 to 6 of V and S1 to S4 is set to 5 first, so the cells that no switch owns can be
// seen to survive the clear.
TEST_F(IfcCommands, AllClearsEverySwitchAndNothingElse) {
    std::string set = fresh_file();
    for (int rec : {V, S1, S2, S3, S4})
        for (int colour = 1; colour <= 6; ++colour) set_value(set, rec, colour, 5);
    std::string expected = set;
    for (int colour = 2; colour <= 6; ++colour) set_value(expected, V, colour, 0);
    for (int rec : {S1, S2, S3})
        for (int colour = 1; colour <= 6; ++colour) set_value(expected, rec, colour, 0);
    set_value(expected, S4, 1, 0);
    set_value(expected, S4, 2, 0);
    // V column 1 and S4 columns 3 to 6 belong to no switch and keep their 5.
    for (const char* payload : {"all:1", "all:0", "all:-9", "all:1:2"}) {
        // The value after "all:" plays no part: 1, 0, a negative number and an extra field all
        // give the same cleared file.
        write_file(IFC_SET_FILE, set);
        put(IFC_set_select_item, payload);
        EXPECT_EQ(read_file(IFC_SET_FILE), expected) << payload;
    }
}

// Each payload must leave the settings file byte for byte as it was. The groups are too few
// colons, names that are not whole or differ in case, and first numbers that do not convert or do
// not fit an int.
TEST_F(IfcCommands, PayloadsThatStoreNothing) {
    struct ignored_case {
        put_handler handler;
        std::string payload;
    };
    using namespace std::string_literals;
    // 2147483648 and -2147483649 lie one past INT32_MAX and INT32_MIN, and 4294967296 is 2^32. The
    // s suffix keeps the NUL and ":1" inside the payload's size, so "pin\0:1" is sent as six
    // bytes.
    const ignored_case cases[] = {
        // Too few colons.
        {IFC_set_select_item, ""},
        {IFC_set_select_item, "pin 1"},
        {IFC_set_stat, ""},
        {IFC_set_stat, "color:2 mode:1"},
        {IFC_set_stat, "color 2 mode 1 totw_sw 0"},
        {IFC_set_to_tw_1, ""},
        {IFC_set_to_tw_1, "to:5"},
        {IFC_set_to_tw_1, "to:5 tw 6"},
        // Names are whole and case-sensitive.
        {IFC_set_select_item, "Pin:1"},
        {IFC_set_select_item, "PIN:1"},
        {IFC_set_select_item, "sub21:1"},
        {IFC_set_select_item, "sub0:1"},
        {IFC_set_select_item, "sub1x:1"},
        {IFC_set_select_item, "su:1"},
        {IFC_set_select_item, "stretchy:1"},
        {IFC_set_select_item, "stretchstretch:1"},
        {IFC_set_select_item, "ALL:1"},
        {IFC_set_select_item, "al:1"},
        {IFC_set_stat, "Color:2 mode:1 totw_sw:1"},
        {IFC_set_stat, "colour:2 mode:1 totw_sw:1"},
        {IFC_set_stat, " color:2 mode:1 totw_sw:1"},
        {IFC_set_to_tw_1, "tw:5 to:6"},
        {IFC_set_to_tw_1, "TO:5 TW:6"},
        // A first number that does not convert, or does not fit an int.
        {IFC_set_select_item, "pin:"},
        {IFC_set_select_item, "pin:x"},
        {IFC_set_select_item, "pin:-"},
        {IFC_set_select_item, "pin:2147483648"},
        {IFC_set_select_item, "pin:-2147483649"},
        {IFC_set_select_item, "pin:99999999999999999999999"},
        {IFC_set_select_item, "pin\0:1"s},
        {IFC_set_to_tw_1, "to:4294967296 tw:6"},
    };
    const std::string fresh = fresh_file();
    for (const ignored_case& c : cases) {
        write_file(IFC_SET_FILE, fresh);
        put(c.handler, c.payload);
        EXPECT_EQ(read_file(IFC_SET_FILE), fresh) << '"' << c.payload << '"';
    }
}

TEST_F(IfcCommands, FieldsBeforeTheFirstThatDoesNotConvertAreStored) {
    // A start where every field differs from what the payloads carry: pin
    // and sub20 on, status 7 8 9, colour 2's targets 11 and 22.
    std::string start = fresh_file();
    set_value(start, V, 2, 5);
    set_value(start, S4, 2, 5);
    set_value(start, STAT_1, 1, 7);
    set_value(start, STAT_1, 2, 8);
    set_value(start, STAT_1, 3, 9);
    set_value(start, TOT, 2, 11);
    set_value(start, TWT, 2, 22);
    // The select reply for this start: select_reply sets pin to 5, then the 7 characters of
    // "sub20:0" are replaced by "sub20:5".
    std::string switches_on = select_reply("pin", 5);
    switches_on.replace(switches_on.find("sub20:0"), 7, "sub20:5");
    const std::string stat_start = "color:7 mode:8 totw_sw:9 ";
    const std::string target_start = "to:11 tw:22 ";
    const std::string hst_start = "1 tw 2 tw";

    struct stored_case {
        put_handler handler;
        const char* payload;
        get_handler reader;
        std::string reply;
    };
    // Worked case: "color:4 mode:x totw_sw:1" stores color 4, stops at mode, and leaves mode 8 and
    // totw_sw 9 as stored. Field order is fixed: with totw_sw second, that field is not mode, so
    // only color is stored. For the histogram selection, colours 3 and 5 are taken and 7 is
    // refused, and a colour that does not convert stores nothing, not even a known item.
    const stored_case cases[] = {
        // "all" clears as soon as its name converted.
        {IFC_set_select_item, "all:x", IFC_get_select_item, SELECT_ALL_ZERO},
        {IFC_set_select_item, "all:", IFC_get_select_item, SELECT_ALL_ZERO},
        {IFC_set_select_item, "all:99999999999", IFC_get_select_item, SELECT_ALL_ZERO},
        {IFC_set_select_item, "all 0", IFC_get_select_item, switches_on},  // no colon
        {IFC_set_select_item, "pin:x", IFC_get_select_item, switches_on},  // an item needs its number
        // Status and targets: the fields before the first that does not
        // convert; that one and the later ones keep their stored values.
        {IFC_set_stat, "color:4 mode:x totw_sw:1", IFC_get_stat, "color:4 mode:8 totw_sw:9 "},
        {IFC_set_stat, "color:4 mode:5 totw_sw:", IFC_get_stat, "color:4 mode:5 totw_sw:9 "},
        {IFC_set_stat, "color:4 mode:5 totw_sw:2147483648", IFC_get_stat, "color:4 mode:5 totw_sw:9 "},
        {IFC_set_stat, "color:4 totw_sw:1 mode:5", IFC_get_stat, "color:4 mode:8 totw_sw:9 "},
        {IFC_set_stat, "color:4 mod:5 totw_sw:6", IFC_get_stat, "color:4 mode:8 totw_sw:9 "},
        {IFC_set_stat, "color: mode:5 totw_sw:6", IFC_get_stat, stat_start},
        {IFC_set_stat, "colour:4 mode:5 totw_sw:6", IFC_get_stat, stat_start},
        {IFC_set_stat, "color:4 mode:5 totw_sw 6", IFC_get_stat, stat_start},  // two colons
        {IFC_set_to_tw_2, "to:77 tw:", IFC_get_Tot_Twt_2, "to:77 tw:22 "},
        {IFC_set_to_tw_2, "to:77 tw:-", IFC_get_Tot_Twt_2, "to:77 tw:22 "},
        {IFC_set_to_tw_2, "to:77 TW:5", IFC_get_Tot_Twt_2, "to:77 tw:22 "},
        {IFC_set_to_tw_2, "to:x tw:5", IFC_get_Tot_Twt_2, target_start},
        {IFC_set_to_tw_2, "to:77 tw 5", IFC_get_Tot_Twt_2, target_start},  // one colon
        // Histogram selection: a colour in range with or without a known key,
        // an item whenever its key is known.
        {IFC_hst_select_item, "LEFT 3", IFC_get_hst_select, "3 tw 2 tw"},
        {IFC_hst_select_item, "RIGHT 5 zz", IFC_get_hst_select, "1 tw 5 tw"},
        {IFC_hst_select_item, "LEFT 7 tb2", IFC_get_hst_select, "1 tb2 2 tw"},
        {IFC_hst_select_item, "LEFT 7", IFC_get_hst_select, hst_start},
        {IFC_hst_select_item, "LEFT x tb2", IFC_get_hst_select, hst_start},
        {IFC_hst_select_item, "R 9999999999 to", IFC_get_hst_select, hst_start},
        {IFC_hst_select_item, "LEFT", IFC_get_hst_select, hst_start},
    };
    // Each case starts from the same image and is judged by reading back through the matching GET
    // handler, not the file. This checks the stored value and its report together.
    for (const stored_case& c : cases) {
        write_file(IFC_SET_FILE, start);
        put(c.handler, c.payload);
        EXPECT_EQ(get(c.reader), c.reply) << '"' << c.payload << '"';
    }
}

// Values are stored as sent, whatever the record's limits (Tot 50 to 150,
// Twt 190 to 290, the switches 0 to 1, STAT_1 0 to 6): no clamping on the
// way in or out. One case per command family.
TEST_F(IfcCommands, ValuesStoredAsSentAndReported) {
    struct stored_case {
        put_handler handler;
        const char* payload;
        get_handler reader;
        std::string reply;
    };
    const std::string sub10 = select_reply("sub10", 7);
    // std::to_string renders INT32_MIN as "-2147483648", the smallest value the conversion accepts
    // in the cases below.
    const std::string pin_min = select_reply("pin", INT32_MIN);
    const std::string pin_max = select_reply("pin", INT32_MAX);
    // These cases show what is accepted. Whitespace and a '+' sign around the name and number are
    // allowed, and a field after the first number is ignored. Characters after the digits are
    // dropped, so "2147483647x" stores INT32_MAX. Status fields need no space between them.
    const stored_case cases[] = {
        {IFC_set_select_item, "sub10:7", IFC_get_select_item, sub10},
        {IFC_set_select_item, " sub10 : +7 ", IFC_get_select_item, sub10},
        {IFC_set_select_item, "sub10:7:8", IFC_get_select_item, sub10},
        {IFC_set_select_item, "pin:-2147483648", IFC_get_select_item, pin_min},
        {IFC_set_select_item, "pin:2147483647x", IFC_get_select_item, pin_max},
        {IFC_set_stat, "color:2 mode:1 totw_sw:1", IFC_get_stat, "color:2 mode:1 totw_sw:1 "},
        {IFC_set_stat, "color:9 mode:-3 totw_sw:400", IFC_get_stat, "color:9 mode:-3 totw_sw:400 "},
        {IFC_set_stat, "color:1mode:2totw_sw:3:", IFC_get_stat, "color:1 mode:2 totw_sw:3 "},
        {IFC_set_to_tw_3, "to:200 tw:100", IFC_get_Tot_Twt_3, "to:200 tw:100 "},
        {IFC_set_to_tw_3, "to:-1 tw:0 rest", IFC_get_Tot_Twt_3, "to:-1 tw:0 "},
    };
    const std::string fresh = fresh_file();
    for (const stored_case& c : cases) {
        write_file(IFC_SET_FILE, fresh);
        put(c.handler, c.payload);
        EXPECT_EQ(get(c.reader), c.reply) << c.payload;
    }
}

TEST_F(IfcCommands, TargetsOfOneColourOnly) {
    const put_handler set[] = {IFC_set_to_tw_1, IFC_set_to_tw_2, IFC_set_to_tw_3,
                               IFC_set_to_tw_4, IFC_set_to_tw_5, IFC_set_to_tw_6};
    const get_handler read[] = {IFC_get_Tot_Twt_1, IFC_get_Tot_Twt_2, IFC_get_Tot_Twt_3,
                                IFC_get_Tot_Twt_4, IFC_get_Tot_Twt_5, IFC_get_Tot_Twt_6};
    const std::string fresh = fresh_file();
    for (int n = 1; n <= 6; ++n) {
        write_file(IFC_SET_FILE, fresh);
        // For colour n the payload is "to:1n tw:2n". For example, n = 3 sends "to:13 tw:23", which
        // set_value expects as 10 + n and 20 + n in column n of TOT and TWT. Every other colour
        // must still read to:90 tw:240.
        put(set[n - 1], "to:1" + std::to_string(n) + " tw:2" + std::to_string(n));
        std::string expected = fresh;
        set_value(expected, TOT, n, 10 + n);
        set_value(expected, TWT, n, 20 + n);
        EXPECT_EQ(read_file(IFC_SET_FILE), expected) << "colour " << n;
        for (int m = 1; m <= 6; ++m) {
            const std::string reply = m == n ? "to:1" + std::to_string(n) + " tw:2" + std::to_string(n) + " "
                                             : "to:90 tw:240 ";
            EXPECT_EQ(get(read[m - 1]), reply) << "set " << n << ", read " << m;
        }
    }
}

TEST_F(IfcCommands, HistogramSelection) {
    struct select_case {
        std::string payload;
        std::string reply;
    };
    // Only a first word of exactly "LEFT" selects the left pair; any other word, including "left",
    // "x" and "LEFTOVER", selects the right one. Item keys are whole and case-sensitive, so "TW"
    // and "tw_tbwx" store only the colour. Colours 0 and -1 store only the item, and a payload
    // over 15 bytes stores nothing.
    const select_case cases[] = {
        {"LEFT 3 tb2", "3 tb2 2 tw"},
        {"left 3 tb2", "1 tw 3 tb2"},
        {"RIGHT 7 tw_tbw", "1 tw 2 tw_tbw"},
        {"LEFT 4 xyz", "4 tw 2 tw"},
        {"LEFT 0 tb1", "1 tb1 2 tw"},
        {"LEFT -1 tb8", "1 tb8 2 tw"},
        {"x 6 to", "1 tw 6 to"},
        {"LEFT 6 TW", "6 tw 2 tw"},
        {"LEFT 5 tw_tbwx", "5 tw 2 tw"},
        {"LEFTOVER 5 tb8", "1 tw 5 tb8"},
        {padded("LEFT 3 tb2", 15), "3 tb2 2 tw"},  // the longest accepted
        {padded("LEFT 3 tb2", 16), "1 tw 2 tw"},   // ignored whole
        {"", "1 tw 2 tw"},
    };
    const std::string fresh = fresh_file();
    for (const select_case& c : cases) {
        write_file(IFC_SET_FILE, fresh);
        put(IFC_hst_select_item, c.payload);
        EXPECT_EQ(get(IFC_get_hst_select), c.reply) << '"' << c.payload << '"';
    }

    // Stored in STAT_2: left item, left colour, right item, right colour.
    write_file(IFC_SET_FILE, fresh);
    put(IFC_hst_select_item, "LEFT 3 tb2");
    put(IFC_hst_select_item, "RIGHT 5 tw_tbw");
    std::string expected = fresh;
    // Worked numbers: "LEFT 3 tb2" stores item 2 and colour 3 in columns 1 and 2. "RIGHT 5 tw_tbw"
    // stores item 11 and colour 5 in columns 3 and 4.
    set_value(expected, STAT_2, 1, 2);
    set_value(expected, STAT_2, 2, 3);
    set_value(expected, STAT_2, 3, 11);
    set_value(expected, STAT_2, 4, 5);
    EXPECT_EQ(read_file(IFC_SET_FILE), expected);
    EXPECT_EQ(get(IFC_get_hst_select), "3 tb2 5 tw_tbw");

    // The histogram data depend on the side alone.
    EXPECT_EQ(get(IFC_get_hist_cntdatL), HISTO_LEFT);
    EXPECT_EQ(get(IFC_get_hist_cntdatR), HISTO_RIGHT);
}

// The histogram requests have no effect but their console line; the
// bodies go through the dispatcher, so that the names are checked too.
TEST_F(IfcCommands, HistogramRequestsPrintTheirLine) {
    struct print_case {
        const char* command;
        std::string payload;
        std::string line;
    };
    // The printed lines give the item codes: to is 0, tb1 to tb8 are 1 to 8, tbw is 9, tw is 10
    // and tw_tbw is 11. IFC_hst_clear prints nothing for an unknown or wrongly cased key, a
    // missing field or a payload over 10 bytes. IFC_hst_set prints item 0 for an unknown key and
    // refuses only payloads over 32 bytes.
    const print_case cases[] = {
        {"IFC_hst_clear", "2 tbw", "clear_histo: color=2, item_no=9\n"},
        {"IFC_hst_clear", padded("2 tbw", 10), "clear_histo: color=2, item_no=9\n"},
        {"IFC_hst_clear", padded("2 tbw", 11), ""},
        {"IFC_hst_clear", "-5 tw_tbw", "clear_histo: color=-5, item_no=11\n"},
        {"IFC_hst_clear", "0 to", "clear_histo: color=0, item_no=0\n"},
        {"IFC_hst_clear", "2 xyz", ""},
        {"IFC_hst_clear", "2 TBW", ""},
        {"IFC_hst_clear", "2 tw_tbwxx", ""},
        {"IFC_hst_clear", "x tbw", ""},
        {"IFC_hst_clear", "2", ""},
        {"IFC_hst_clear", "", ""},
        {"IFC_hst_set", "1 tb1 5 2 zz 6 100", "set_histo(L c=1, i=1, t=5, R c=2, i=0, t=6, samp=100)\n"},
        {"IFC_hst_set", "1 tw 5 2 tw_tbw 6 100", "set_histo(L c=1, i=10, t=5, R c=2, i=11, t=6, samp=100)\n"},
        {"IFC_hst_set", padded("-1 tb8 -2 9 tbw -3 -4", 32),
         "set_histo(L c=-1, i=8, t=-2, R c=9, i=9, t=-3, samp=-4)\n"},
        {"IFC_hst_set", padded("-1 tb8 -2 9 tbw -3 -4", 33), ""},
        // Fields that do not convert stay 0.
        {"IFC_hst_set", "1 tb1 5", "set_histo(L c=1, i=1, t=5, R c=0, i=0, t=0, samp=0)\n"},
        {"IFC_hst_set", "", "set_histo(L c=0, i=0, t=0, R c=0, i=0, t=0, samp=0)\n"},
    };
    for (const print_case& c : cases) {
        // A byte behind the payload that no parse may take in.
        const std::string bytes = c.command + std::string(1, '\0') + c.payload + '#';
        // The body is the command name, a NUL and the payload; the length handed to ether_put_data
        // stops before the '#'.
        std::memcpy(transfer, bytes.data(), bytes.size());
        // Collects what is written to stdout while out is alive, so each expected line includes
        // its newline and an empty string means nothing was printed.
        ConsoleCapture out(stdout);
        ether_put_data(transfer, static_cast<int>(bytes.size()) - 1);
        EXPECT_EQ(out.text(), c.line) << '"' << c.payload << '"';
    }
    // Neither command creates the settings file, so the scratch directory still lacks it after all
    // cases.
    EXPECT_FALSE(std::filesystem::exists(IFC_SET_FILE));  // nothing is stored
}

TEST_F(IfcCommands, ForeignSettingsFileNeverReadsOutsideTheKeys) {
    struct foreign_case {
        int32_t left_item;
        int32_t right_item;
        std::string reply;
    };
    // Items in STAT_2 outside 0 to 11, including INT32_MIN and INT32_MAX, are reported as "?",
    // while 11 and 0 still map to tw_tbw and to. The histogram data replies do not change with the
    // stored items.
    const foreign_case cases[] = {
        {12, -1, "1 ? 2 ?"},
        {INT32_MIN, INT32_MAX, "1 ? 2 ?"},
        {11, 0, "1 tw_tbw 2 to"},
    };
    const std::string fresh = fresh_file();
    for (const foreign_case& c : cases) {
        std::string image = fresh;
        set_value(image, STAT_2, 1, c.left_item);
        set_value(image, STAT_2, 3, c.right_item);
        write_file(IFC_SET_FILE, image);
        EXPECT_EQ(get(IFC_get_hst_select), c.reply) << c.left_item;
        EXPECT_EQ(get(IFC_get_hist_cntdatL), HISTO_LEFT);
        EXPECT_EQ(get(IFC_get_hist_cntdatR), HISTO_RIGHT);
    }

    // Records missing from the table read as 0.
    std::string renamed = fresh;
    // Byte 80 * rec + 4 lies inside record rec, so TOT, STAT_1, STAT_2 and V stop being recognised
    // while TWT keeps its 240. The expected replies show those records as zeros, with item 0
    // reported as "to".
    for (int rec : {TOT, STAT_1, STAT_2, V}) renamed[80 * rec + 4] = 'x';
    write_file(IFC_SET_FILE, renamed);
    EXPECT_EQ(get(IFC_get_hst_select), "0 to 0 to");
    EXPECT_EQ(get(IFC_get_stat), "color:0 mode:0 totw_sw:0 ");
    EXPECT_EQ(get(IFC_get_Tot_Twt_1), "to:0 tw:240 ");
    EXPECT_EQ(get(IFC_get_select_item), SELECT_ALL_ZERO);
    EXPECT_EQ(get(IFC_get_hist_cntdatL), HISTO_LEFT);
}

TEST_F(IfcCommands, EveryCommandIsReachedByItsName) {
    struct get_case {
        const char* name;
        get_handler handler;
    };
    const get_case gets[] = {
        {"IFC_get_select_item", IFC_get_select_item}, {"IFC_get_stat", IFC_get_stat},
        {"IFC_get_Tot_Twt_1", IFC_get_Tot_Twt_1},     {"IFC_get_Tot_Twt_2", IFC_get_Tot_Twt_2},
        {"IFC_get_Tot_Twt_3", IFC_get_Tot_Twt_3},     {"IFC_get_Tot_Twt_4", IFC_get_Tot_Twt_4},
        {"IFC_get_Tot_Twt_5", IFC_get_Tot_Twt_5},     {"IFC_get_Tot_Twt_6", IFC_get_Tot_Twt_6},
        {"IFC_get_To_Tw_1", IFC_get_To_Tw_1},         {"IFC_get_To_Tw_2", IFC_get_To_Tw_2},
        {"IFC_get_To_Tw_3", IFC_get_To_Tw_3},         {"IFC_get_To_Tw_4", IFC_get_To_Tw_4},
        {"IFC_get_To_Tw_5", IFC_get_To_Tw_5},         {"IFC_get_To_Tw_6", IFC_get_To_Tw_6},
        {"IFC_get_histo_ave_1", IFC_get_histo_ave_1}, {"IFC_get_histo_ave_2", IFC_get_histo_ave_2},
        {"IFC_get_histo_ave_3", IFC_get_histo_ave_3}, {"IFC_get_histo_ave_4", IFC_get_histo_ave_4},
        {"IFC_get_histo_ave_5", IFC_get_histo_ave_5}, {"IFC_get_histo_ave_6", IFC_get_histo_ave_6},
        {"IFC_get_hst_select", IFC_get_hst_select},   {"IFC_get_hist_cntdatL", IFC_get_hist_cntdatL},
        {"IFC_get_hist_cntdatR", IFC_get_hist_cntdatR},
    };
    // Distinct stored targets tell the colours apart.
    std::string image = fresh_file();
    // Colours 1 to 6 get targets 101 to 106, so a name dispatched to another colour's handler
    // gives a different reply.
    for (int n = 1; n <= 6; ++n) set_value(image, TOT, n, 100 + n);
    write_file(IFC_SET_FILE, image);
    for (const get_case& c : gets) {
        // Each name goes to ether_get_data as a 20-byte field padded with spaces.
        const std::string field = padded(c.name, 20);
        for (;;) {
            const std::time_t before = std::time(nullptr);
            const int n = ether_get_data(field.c_str(), transfer);
            // A failed dispatch shows as "<-1>" whatever its code, so it matches the direct reply
            // only when the handler itself returns -1.
            const std::string dispatched = n < 0 ? "<-1>" : std::string(transfer, n);
            const std::string direct = get(c.handler);
            // The averages of colours 3 to 6 may be drawn anew each second, so a pair read across
            // a second boundary is repeated.
            if (std::time(nullptr) != before) continue;  // random values may differ: again
            EXPECT_EQ(dispatched, direct) << c.name;
            break;
        }
    }

    struct put_case {
        const char* name;
        const char* payload;
        get_handler reader;
        std::string reply;
    };
    const put_case puts[] = {
        {"IFC_set_select_item", "sub20:3", IFC_get_select_item, select_reply("sub20", 3)},
        {"IFC_set_stat", "color:4 mode:5 totw_sw:6", IFC_get_stat, "color:4 mode:5 totw_sw:6 "},
        {"IFC_set_to_tw_1", "to:11 tw:21", IFC_get_Tot_Twt_1, "to:11 tw:21 "},
        {"IFC_set_to_tw_2", "to:12 tw:22", IFC_get_Tot_Twt_2, "to:12 tw:22 "},
        {"IFC_set_to_tw_3", "to:13 tw:23", IFC_get_Tot_Twt_3, "to:13 tw:23 "},
        {"IFC_set_to_tw_4", "to:14 tw:24", IFC_get_Tot_Twt_4, "to:14 tw:24 "},
        {"IFC_set_to_tw_5", "to:15 tw:25", IFC_get_Tot_Twt_5, "to:15 tw:25 "},
        {"IFC_set_to_tw_6", "to:16 tw:26", IFC_get_Tot_Twt_6, "to:16 tw:26 "},
        {"IFC_hst_select_item", "LEFT 6 tb7", IFC_get_hst_select, "6 tb7 2 tw"},
    };
    const std::string fresh = fresh_file();
    for (const put_case& c : puts) {
        write_file(IFC_SET_FILE, fresh);
        // Unlike the histogram requests above, no byte follows the payload here and the length
        // covers the whole body.
        const std::string body = std::string(c.name) + '\0' + c.payload;
        std::memcpy(transfer, body.data(), body.size());
        ether_put_data(transfer, static_cast<int>(body.size()));
        EXPECT_EQ(get(c.reader), c.reply) << c.name;
    }
}
