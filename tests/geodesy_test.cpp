#include "geodesy/geodesy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using geodesy::Position;

// ------------------------------------------------------------ mode rule

struct ModeCase {
    const char* name;
    double first;
    double second;
    bool grid;
};

TEST(IsGrid, GridOnlyWhenBothNumbersAboveTheirLimits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ModeCase cases[] = {
        {"grid origin", 155000, 463000, true},
        {"just above both limits", 54.000001, 8.000001, true},
        {"latitude and longitude", 52.37, 4.89, false},
        {"first exactly 54", 54, 100000, false},
        {"second exactly 8", 100000, 8, false},
        {"latitude above 54, longitude below 8", 60, 5, false},
        {"negatives", -1, -1, false},
        {"first not a number", nan, 463000, false},
        {"second not a number", 155000, nan, false},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geodesy::is_grid(c.first, c.second), c.grid);
    }
}

// ------------------------------------------------------- grid to WGS84

struct GridCase {
    const char* name;
    double rdx, rdy;      // m
    Position on_datum;    // before the shift, degrees
    Position wgs84;       // degrees
};

// Values given to ten decimals; the longitude update with the unshifted
// latitude is off by about 5.5e-9 degree, so 1e-10 tells the two apart.
TEST(GridToWgs84, WorkedExamplesToTenDecimals) {
    const GridCase cases[] = {
        {"worked example: grid origin", 155000, 463000,
         {52.1561605556, 5.3876388889}, {52.1551740755, 5.3872021828}},
        {"worked example: 121000 487000", 121000, 487000,
         {52.3708387584, 4.8883313142}, {52.3698287318, 4.8879679102}},
        {"worked example: 200000 500000", 200000, 500000,
         {52.4868914641, 6.0502247043}, {52.4858655585, 6.0496941727}},
        {"worked example: 100000 400000", 100000, 400000,
         {51.5871379872, 4.5939181937}, {51.5862185772, 4.5935929147}},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Position d = geodesy::grid_to_datum(c.rdx, c.rdy);
        EXPECT_NEAR(d.phi, c.on_datum.phi, 1e-10);
        EXPECT_NEAR(d.lab, c.on_datum.lab, 1e-10);
        const Position w = geodesy::grid_to_wgs84(c.rdx, c.rdy);
        EXPECT_NEAR(w.phi, c.wgs84.phi, 1e-10);
        EXPECT_NEAR(w.lab, c.wgs84.lab, 1e-10);
    }
}

// Every operation in its order and grouping: the same steps done in python3
// with plain floats (IEEE doubles) give these bits exactly. The points far
// outside the grid area make the higher terms large enough that a term built
// in another grouping, an unshifted latitude in the longitude update, or a
// multiplication by 1e-5 or 1/3600 in place of the division changes the result.
TEST(GridToWgs84, MatchesPython3PlainFloatsBitForBit) {
    const GridCase cases[] = {
        {"python3 floats: 121000 487000", 121000, 487000, {}, {52.36982873178756, 4.887967910204905}},
        {"python3 floats: 250000 600000", 250000, 600000, {}, {53.3778762497397, 6.814759249622004}},
        {"python3 floats: -3000000 -3000000", -3000000, -3000000, {},
         {16.564389200556185, -23.77895011501991}},
        {"python3 floats: -2556000 -2482000", -2556000, -2482000, {},
         {22.28463366164095, -20.603596939165673}},
        {"python3 floats: -1705000 811000", -1705000, 811000, {},
         {52.011918311946594, -22.051469307779165}},
        {"python3 floats: 2809000 -2408000", 2809000, -2408000, {},
         {23.067082377630904, 31.002183427622256}},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Position w = geodesy::grid_to_wgs84(c.rdx, c.rdy);
        EXPECT_EQ(w.phi, c.wgs84.phi);
        EXPECT_EQ(w.lab, c.wgs84.lab);
    }
}

// ---------------------------------------------------- gravity synthesis

// phi of the second grid example, zo 12.345, so 0.5, hnap 2.4 m, sh 0.1 m.
TEST(Synthesize, WorkedExample) {
    const double phi = 52.36982873178756;
    const geodesy::SinePowers p = geodesy::sine_powers(phi);
    EXPECT_NEAR(p.sl, 0.7919682337, 1e-10);
    EXPECT_NEAR(p.s2l, 0.6272136832, 1e-10);
    EXPECT_NEAR(p.s4l, 0.3933970043, 1e-10);

    const geodesy::Synthesis s = geodesy::synthesize(12.345, 0.5, phi, 2.4, 0.1, {});
    EXPECT_NEAR(s.sh, 0.03086, 1e-15);
    EXPECT_NEAR(s.st, 0.5009514344, 1e-10);
    EXPECT_NEAR(s.gamma, 981280.0129857, 5e-8);
    EXPECT_NEAR(s.zw, 981291.6173457, 5e-8);
    EXPECT_NEAR(s.zw / 100000, 9.8129161735, 1e-10);  // gravity in m/s^2
    EXPECT_EQ(s.sumw, 0.0);
    EXPECT_NEAR(geodesy::height_correction(2.4), -0.74064, 1e-15);
}

struct GammaCase {
    const char* name;
    double phi;      // degrees
    double gamma;    // mGal
    double tol;
};

TEST(NormalGravity, Latitudes) {
    const GammaCase cases[] = {
        // 180/pi as the divisor would give 981247.5511033.
        {"worked example: phi 52", 52, 981247.5510643, 5e-8},
        {"worked example: equator, first coefficient", 0, 978032.6772, 0},
        {"worked example: pole, sum of the coefficients", 90, 983218.63688, 1e-9},
    };
    for (const GammaCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(geodesy::normal_gravity(c.phi), c.gamma, c.tol);
    }
    EXPECT_NEAR(geodesy::sine_powers(52).sl, 0.7880107489, 1e-10);
}

TEST(HeightCorrection, SignFollowsHeight) {
    const double zero = geodesy::height_correction(0);
    EXPECT_EQ(zero, 0.0);
    EXPECT_TRUE(std::signbit(zero)) << "0 m gives negative zero";
    EXPECT_GT(geodesy::height_correction(-5), 0.0) << "below NAP";
}

TEST(Synthesize, ZeroHeightLeavesGammaPlusAnomaly) {
    const geodesy::Synthesis s = geodesy::synthesize(-3.25, 0.5, 52, 0, 0.05, {});
    EXPECT_EQ(s.zw, s.gamma + -3.25);
}

struct DeviationCase {
    const char* name;
    double so;    // mGal
    double sh_m;  // m
    double sh;    // mGal
    double st;    // mGal
};

TEST(Synthesize, StandardDeviations) {
    const DeviationCase cases[] = {
        {"sh 0 gives |so|", -0.5, 0, 0, 0.5},
        {"so 0 gives |sh| in mGal; sh keeps its sign", 0, -0.1, -0.03086, 0.03086},
        {"both zero", 0, 0, 0, 0},
    };
    for (const DeviationCase& c : cases) {
        SCOPED_TRACE(c.name);
        const geodesy::Synthesis s = geodesy::synthesize(0, c.so, 52, 0, c.sh_m, {});
        EXPECT_DOUBLE_EQ(s.sh, c.sh);
        EXPECT_DOUBLE_EQ(s.st, c.st);
    }
}

// Only the increasing order loses the 1 against 1e16; the reverse order gives 1.
TEST(Synthesize, WeightsSummedInSupportSetOrder) {
    const std::vector<double> ctmp = {1.0, 1e16, -1e16};
    EXPECT_EQ(geodesy::synthesize(0, 0, 52, 0, 0, ctmp).sumw, 0.0);
}

struct SynthesisCase {
    const char* name;
    double zo, so, phi, hnap, sh_m;
    std::vector<double> ctmp;
    geodesy::Synthesis expected;
};

// Every value as python3 with plain floats gives it; its sine and square root
// agree with mpmath at 200 bits, so both are correctly rounded. The second row
// changes when the square root becomes hypot, the divisor a multiplication by
// its reciprocal, the gamma series is summed from the small end, or the height
// term is subtracted before zo is added.
TEST(Synthesize, MatchesPython3PlainFloatsBitForBit) {
    const SynthesisCase cases[] = {
        {"python3 floats: empty support set markers below NAP", -999.999, -999.999, 53.1, -3.5, 0.2,
         {0.3, 0.25, 0.2, 0.15, 0.1},
         {0.06172, 999.9990019046811, 981343.7810934832, 980344.8621934833, 1.0}},
        {"python3 floats: 200 m up", 39.276, 1.4, 51.7309, 200.76, 0.88, {},
         {0.271568, 1.4260957817145383, 981223.8657082496, 981201.1871722495, 0.0}},
    };
    for (const SynthesisCase& c : cases) {
        SCOPED_TRACE(c.name);
        const geodesy::Synthesis s = geodesy::synthesize(c.zo, c.so, c.phi, c.hnap, c.sh_m, c.ctmp);
        EXPECT_EQ(s.sh, c.expected.sh);
        EXPECT_EQ(s.st, c.expected.st);
        EXPECT_EQ(s.gamma, c.expected.gamma);
        EXPECT_EQ(s.zw, c.expected.zw);
        EXPECT_EQ(s.sumw, c.expected.sumw);
    }
}

}  // namespace
