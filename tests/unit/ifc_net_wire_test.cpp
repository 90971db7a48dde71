// The interface data commands over the wire: the connection loop serving in
// a child process on loopback, a protocol client, replies byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "default_replies.h"
#include "ifc_client.h"
#include "ifc_net.h"
#include "loop_server.h"

namespace {

class IfcWire : public LoopServerTest {
protected:
    std::string get(ifc::Connection& c, const std::string& name) {
        std::string reply;
        EXPECT_EQ(ifc::get(c, name, reply), ifc::Result::ok) << name;
        return reply;
    }
    void put(ifc::Connection& c, const std::string& name, const std::string& payload) {
        EXPECT_EQ(ifc::put(c, name, payload), ifc::Result::ok) << name;
    }
};

}  // namespace

// One command of each family over the wire; every command's reply is
// checked at handler level (ifc_net_commands_test).
TEST_F(IfcWire, RepliesFromFreshDefaults) {
    struct reply_case {
        std::string name;
        std::string reply;
    };
    const reply_case cases[] = {
        {"IFC_get_select_item", SELECT_ALL_ZERO},
        {"IFC_get_stat", "color:1 mode:0 totw_sw:0 "},
        {"IFC_get_Tot_Twt_6", "to:90 tw:240 "},
        {"IFC_get_To_Tw_2", "to:92 tw:252 "},
        {"IFC_get_histo_ave_1", "to:92 tb1:128 tb2:164 tb3:190 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:224 tw:242 "},
        {"IFC_get_hst_select", "1 tw 2 tw"},
        {"IFC_get_hist_cntdatR", HISTO_RIGHT},
    };
    ifc::Connection c = server_.connect();
    for (const reply_case& k : cases) EXPECT_EQ(get(c, k.name), k.reply) << k.name;
    EXPECT_EQ(read_file(IFC_SET_FILE).size(), 800u);
}

TEST_F(IfcWire, ChangesReadBack) {
    ifc::Connection c = server_.connect();
    put(c, "IFC_set_select_item", "sub10:1");
    put(c, "IFC_set_select_item", "Pin:1");  // no such item
    put(c, "IFC_set_stat", "color:2 mode:1");  // too few colons
    put(c, "IFC_set_stat", "color:3 mode:1 totw_sw:1");
    put(c, "IFC_set_to_tw_3", "to:120 tw:250");
    put(c, "IFC_hst_select_item", "LEFT 3 tb2");
    put(c, "IFC_hst_select_item", "RIGHT 7 tw_tbw");

    std::string select = SELECT_ALL_ZERO;
    select.replace(select.find("sub10:0"), 7, "sub10:1");
    EXPECT_EQ(get(c, "IFC_get_select_item"), select);
    EXPECT_EQ(get(c, "IFC_get_stat"), "color:3 mode:1 totw_sw:1 ");
    EXPECT_EQ(get(c, "IFC_get_Tot_Twt_3"), "to:120 tw:250 ");
    EXPECT_EQ(get(c, "IFC_get_Tot_Twt_4"), "to:90 tw:240 ");
    EXPECT_EQ(get(c, "IFC_get_hst_select"), "3 tb2 2 tw_tbw");
    EXPECT_EQ(get(c, "IFC_get_hist_cntdatL"), HISTO_LEFT);
}
