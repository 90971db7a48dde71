// The simulated measurement source of ifc_net: the fixed words of the
// measurement block, the words it leaves alone, and its steadiness within
// a clock second. The drawn words and the histogram show in the replies
// (ifc_net_commands_test).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "ifc_net.h"

namespace {

using block = std::array<int32_t, INFO_BLOCK_WORDS>;

constexpr int32_t UNTOUCHED = -7;

block filled(int32_t start) {
    block b;
    b.fill(start);
    EXPECT_EQ(INFO_get(b.data()), 1000);
    return b;
}

// Two fills from within one clock second (retried across a second boundary).
std::pair<block, block> two_fills_in_one_second() {
    for (;;) {
        const std::time_t before = std::time(nullptr);
        block a = filled(0);
        block b = filled(0);
        if (std::time(nullptr) == before) return {a, b};
    }
}

}  // namespace

TEST(InfoGet, FixedWordsAndUntouchedWords) {
    const block b = filled(UNTOUCHED);
    // Fixed rows: to, tb1..tb3 (colours 1 and 2), row 9, tbw colours 1-2, tw.
    const std::array<std::array<int32_t, 6>, 10> rows = {{
        {92, 92, 92, 92, 92, 92},
        {128, 130, 0, 0, 0, 0},
        {164, 166, 0, 0, 0, 0},
        {190, 194, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    }};
    for (int r = 0; r < 10; ++r)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(b[7 * r + k], rows[r][k]) << "row " << r << " col " << k;
    EXPECT_EQ(b[126], 224);
    EXPECT_EQ(b[127], 228);
    EXPECT_EQ(b[133], 242);
    EXPECT_EQ(b[134], 252);
    for (int w = 135; w <= 138; ++w) EXPECT_EQ(b[w], 242) << w;
    for (int w = 152; w <= 157; ++w) EXPECT_EQ(b[w], 500) << w;
    EXPECT_EQ(b[159], 1000);

    // Words the fill never writes keep what the caller put there.
    std::set<int> untouched = {150, 158, 174, 175, 182, 183, 184, 185};
    for (int r = 0; r < 20; ++r) untouched.insert(7 * r + 6);
    for (int w = 70; w <= 125; ++w) untouched.insert(w);
    for (int w : untouched) EXPECT_EQ(b[w], UNTOUCHED) << "word " << w;
}

TEST(InfoGet, SameSecondSameBlock) {
    const auto [a, b] = two_fills_in_one_second();
    EXPECT_EQ(a, b);
}
