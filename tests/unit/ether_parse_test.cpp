// Dispatch of GET names and PUT bodies to the command handlers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console_capture.h"
#include "ether_parse.h"
#include "ifc_net.h"
#include "scratch_dir.h"
#include "tcp9001.h"
#include "vfp_ifc.h"

namespace {

// The 21-byte name buffer the loop makes from a header's name field.
std::string field(std::string_view name, char fill = ' ') {
    // resize pads a short name with fill up to 20 bytes and cuts a longer one to 20, and c_str()
    // adds the 21st byte, a NUL; for example "IFC_get_stat" (12 characters) gains 8 fill bytes.
    std::string bytes(name);
    bytes.resize(20, fill);
    return bytes;
}

}  // namespace

// Handlers read the settings files: work in a scratch directory.
using GetDispatch = ScratchDir;

// Each row's handler is called directly and then reached through ether_get_data with its
// space-padded name, and the two replies must match in length and bytes.
TEST_F(GetDispatch, SpacePaddedNameCallsItsHandler) {
    // Handlers whose reply depends on the settings only, so that a direct
    // call gives the same bytes.
    struct get_row {
        const char* name;
        get_handler handler;
    };
    const get_row rows[] = {{"IFC_get_select_item", IFC_get_select_item},
                        {"IFC_get_stat", IFC_get_stat},
                        {"IFC_get_Tot_Twt_1", IFC_get_Tot_Twt_1},
                        {"IFC_get_on_off_1", IFC_get_on_off_1}};
    // These buffers are static so that two buffers of the maximum body size stay off the stack.
    static char direct[TCP9001_MAX_BODY + 1];
    static char dispatched[TCP9001_MAX_BODY + 1];
    for (const get_row& row : rows) {
        SCOPED_TRACE(row.name);
        // The direct call comes first. Both calls read the same settings files in the scratch
        // directory, so their replies can only differ if the dispatch picked the wrong handler.
        const int direct_length = row.handler(direct);
        const int length = ether_get_data(field(row.name).c_str(), dispatched);
        ASSERT_EQ(length, direct_length);
        // A negative or zero length has no reply bytes to compare, so only the lengths are
        // checked.
        if (length > 0) {
            EXPECT_EQ(std::string(dispatched, static_cast<std::size_t>(length)),
                      std::string(direct, static_cast<std::size_t>(length)));
        }
    }
}

// NUL padding, a trailing tab, a change of case, a prefix, an extra character, an empty name and
// names that are not rows of the table must all return -1.
TEST_F(GetDispatch, NamesThatMatchNoRow) {
    const std::string cases[] = {
        field("IFC_get_stat", '\0'),  // NUL padding
        field("IFC_get_stat\t"),
        field("ifc_get_stat"),
        field("IFC_GET_STAT"),
        field("IFC_get_sta"),
        field("IFC_get_stat2"),
        field(""),
        field("", '\0'),
        field("IFC_get_hist_cntdat"),
        field("IFC_get_on_off_7"),
    };
    for (const std::string& name : cases) {
        char out[16];
        // The output is prefilled with 'z' so that any byte the dispatch writes on a failed lookup
        // shows up.
        std::memset(out, 'z', sizeof out);
        EXPECT_EQ(ether_get_data(name.c_str(), out), -1) << name;
        // A -1 result must leave the output buffer untouched.
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'z')) << "written";
    }
}

// The body is split at its first NUL into the name and the payload. For
// "MLETOFF_set_btnstat\0ab\0cd" (25 bytes) the name is 19 characters, the payload is "ab\0cd", the
// console shows "ab" up to its NUL, and the handler writes a NUL at byte 25, just past the
// payload. A body with no NUL gives "COMMAND END not found", and a wrong name gives "not found".
TEST(PutDispatch, SplitsAtFirstNulAndHandsOverTheWholePayload) {
    struct Case {
        std::string body;
        std::string console;
        int terminated_at;  // where the let-off handler writes its NUL, or -1
    };
    const Case cases[] = {
        {std::string("MLETOFF_set_btnstat\0" "ab\0cd", 25), "ab\n", 25},
        {std::string("MLETOFF_set_btnstat\0", 20), "\n", 20},
        {std::string("MLETOFF_set_btnstat\0\0", 21), "\n", 21},
        {std::string("\0MLETOFF_set_btnstat\0" "1", 22), "not found\n", -1},
        {std::string("MLETOFF_set_btnstatX\0" "1", 22), "not found\n", -1},
        {std::string("mletoff_set_btnstat\0" "1", 21), "not found\n", -1},
        {std::string("MLETOFF_set_btnsta\0" "1", 20), "not found\n", -1},
        {std::string("MLETOFF_set_btnstat"), "COMMAND END not found\n", -1},
        {std::string("x"), "COMMAND END not found\n", -1},
    };
    for (const Case& c : cases) {
        char body[64];
        // The bytes past the body stay 'z', so a write beyond the given length is visible.
        std::memset(body, 'z', sizeof body);
        std::memcpy(body, c.body.data(), c.body.size());
        // Stdout is captured around the dispatch, because the handlers report on the console.
        ConsoleCapture out(stdout);
        ether_put_data(body, static_cast<int>(c.body.size()));
        EXPECT_EQ(out.text(), c.console) << c.body;
        // From the end of the body up to byte 30, only the let-off handler's terminator may
        // change; every other byte must still be 'z'.
        for (int i = static_cast<int>(c.body.size()); i < 30; ++i) {
            EXPECT_EQ(body[i], i == c.terminated_at ? '\0' : 'z') << c.body << " byte " << i;
        }
    }
}
