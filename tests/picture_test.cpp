// The picture library's sums: the ticks of a colour bar and a frame, their
// labels, and the colour range from percentiles.
#include "picture/picture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct TickCase {
    double lo, hi;
    int most;
    std::vector<std::string> labels;  // worked by hand: the finest 1-2-5 step giving at most `most` ticks
};

// 981232.8 .. 981274.9: a step of 5 gives 8 ticks (981235 .. 981270), 10 gives 4.
// 0.21 .. 5.47: 0.5 gives 10 (0.5 .. 5), 1 gives 5. -1.29 .. 10.99: 1 gives 12, 2 gives 6.
// 0.31 .. 0.87: 0.05 gives 11, 0.1 gives 5. -0.845 .. 0.845: 0.2 gives 9, 0.5 gives 3.
// 0 .. 280 km across 800 pixels (8 labels): 20 gives 15, 50 gives 6. 3.3 .. 7.3 degrees: 0.2 gives 20, 0.5 gives 8.
TEST(Ticks, RoundValuesWithTheDigitsTheStepNeeds) {
    const TickCase cases[] = {
        {981232.8, 981274.9, 6, {"981240", "981250", "981260", "981270"}},
        {0.21, 5.47, 6, {"1", "2", "3", "4", "5"}},
        {-1.29, 10.99, 6, {"0", "2", "4", "6", "8", "10"}},
        {0.31, 0.87, 6, {"0.4", "0.5", "0.6", "0.7", "0.8"}},
        {-0.845, 0.845, 6, {"-0.5", "0.0", "0.5"}},
        {0, 280, 8, {"0", "50", "100", "150", "200", "250"}},
        {3.3, 7.3, 8, {"3.5", "4.0", "4.5", "5.0", "5.5", "6.0", "6.5", "7.0"}},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
        const picture::Ticks t = picture::round_ticks(c.lo, c.hi, c.most);
        std::vector<std::string> labels;
        for (const double v : t.values) {
            EXPECT_GE(v, c.lo);
            EXPECT_LE(v, c.hi);
            labels.push_back(picture::tick_label(v, t.decimals));
        }
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(Ticks, LabelsNeverInExponentFormNorMinusZero) {
    EXPECT_EQ(picture::tick_label(981240, 0), "981240");
    EXPECT_EQ(picture::tick_label(-0.0001, 2), "0.00");
    EXPECT_EQ(picture::tick_label(-0.25, 2), "-0.25");
    EXPECT_TRUE(picture::round_ticks(5, 1, 6).values.empty());
    EXPECT_TRUE(picture::round_ticks(0, std::numeric_limits<double>::infinity(), 6).values.empty());
}

// Land: the values 1 .. 101; sea: 1000 and a cell without a value. The 2nd
// percentile lies at rank 0.02 * 100 = 2 (the value 3), the 98th at rank 98
// (99); the sea lies beyond the top, 1 and 2 below the bottom.
TEST(ColourRange, PercentilesOfTheLandCells) {
    std::vector<double> values;
    std::vector<std::size_t> land;
    for (int v = 1; v <= 101; ++v) {
        land.push_back(values.size());
        values.push_back(v);
        values.push_back(1000);
    }
    values.push_back(std::nan(""));
    const picture::ColourScale s = picture::percentile_scale(values, land);
    EXPECT_DOUBLE_EQ(s.lo, 3);
    EXPECT_DOUBLE_EQ(s.hi, 99);
    EXPECT_TRUE(s.below);
    EXPECT_TRUE(s.above);

    // No land: every value. 0 .. 10 has its 2nd percentile at rank 0.2, between 0 and 1.
    const std::vector<double> eleven = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    const picture::ColourScale all = picture::percentile_scale(eleven, {});
    EXPECT_NEAR(all.lo, 0.2, 1e-12);
    EXPECT_NEAR(all.hi, 9.8, 1e-12);

    // One value: half a unit each way, nothing beyond.
    const std::vector<double> one = {7, 7, 7};
    const picture::ColourScale flat = picture::percentile_scale(one, {});
    EXPECT_EQ(flat.lo, 6.5);
    EXPECT_EQ(flat.hi, 7.5);
    EXPECT_FALSE(flat.below || flat.above);

    const picture::ColourScale given = picture::fixed_scale(eleven, 2, 20);
    EXPECT_TRUE(given.below);
    EXPECT_FALSE(given.above);
}

// A map from the North Sea over the Markermeer and IJsselmeer to Amersfoort:
// land pixels are those in a province and not on the lakes.
TEST(ColourRange, LandPixelsLieInAProvinceOffTheLakes) {
    const auto back = picture::to_degrees(4326);
    ASSERT_TRUE(back);
    // 3.0 .. 6.0 E, 52.0 .. 52.8 N in 30 by 8 pixels of 0.1 degree: pixel (col, row) is centred
    // at 3.05 + 0.1 col E, 52.75 - 0.1 row N.
    const picture::Frame f{3.0, 52.8, 3.0, 0.8, 0, 0, 30, 8};
    const std::vector<std::size_t> land = picture::land_pixels(f, 30, 8, 1, *back);
    const auto on_land = [&](std::size_t col, std::size_t row) {
        return std::find(land.begin(), land.end(), row * 30 + col) != land.end();
    };
    EXPECT_TRUE(on_land(23, 6));   // 5.35 E, 52.15 N: near Amersfoort
    EXPECT_TRUE(on_land(24, 3));   // 5.45 E, 52.45 N: Flevoland
    EXPECT_FALSE(on_land(5, 6));   // 3.55 E: the North Sea
    EXPECT_FALSE(on_land(10, 5));  // 4.05 E, 52.25 N: off the coast of Zuid-Holland
    EXPECT_FALSE(on_land(23, 0));  // 5.35 E, 52.75 N: the IJsselmeer
    EXPECT_FALSE(on_land(22, 2));  // 5.25 E, 52.55 N: the Markermeer
}

}  // namespace
