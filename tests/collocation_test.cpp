// Collocation: packed matrices, distance and covariance, support-point search
// and prediction.
#include "collocation/collocation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace {

using collocation::cf;
using collocation::dis;
using collocation::dmfsd;
using collocation::dsinv;
using collocation::indexn;
using collocation::predict;

// ============================================================ packed matrices

TEST(Indexn, ExamplesOfThePart) {
    struct Case {
        std::int32_t i, j, want;
    };
    const Case cases[] = {
        {1, 1, 1}, {1, 2, 2}, {2, 1, 2}, {2, 2, 3}, {1, 3, 4}, {2, 3, 5}, {3, 3, 6},
        {1, 4, 7}, {3, 5, 13}, {5, 3, 13}, {49, 50, 1274}, {50, 50, 1275},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.i) + "," + std::to_string(c.j));
        EXPECT_EQ(indexn(c.i, c.j), c.want);
    }
}

TEST(Indexn, SymmetricAndColumnByColumn) {
    std::int32_t next = 1;
    for (std::int32_t j = 1; j <= 50; ++j) {
        for (std::int32_t i = 1; i <= j; ++i) {
            EXPECT_EQ(indexn(i, j), next);
            EXPECT_EQ(indexn(j, i), next);
            ++next;
        }
    }
}

// Worked example: A = [[4, 2], [2, 3]].
TEST(Dmfsd, TwoByTwoExample) {
    std::array<double, 3> a{4, 2, 3};
    std::int32_t ier = 99;
    dmfsd(a, 2, 50, 1e-12, ier);
    EXPECT_EQ(ier, 0);
    EXPECT_EQ(a[0], 2.0);
    EXPECT_EQ(a[1], 1.0);
    EXPECT_EQ(a[2], std::sqrt(2.0));
}

TEST(Dsinv, TwoByTwoExample) {
    std::array<double, 3> a{4, 2, 3};
    std::int32_t ier = 99;
    dsinv(a, 2, 50, ier);
    EXPECT_EQ(ier, 0);
    EXPECT_NEAR(a[0], 0.375, 1e-15);
    EXPECT_NEAR(a[1], -0.25, 1e-15);
    EXPECT_NEAR(a[2], 0.5, 1e-15);
}

TEST(Dmfsd, OrderOne) {
    std::array<double, 1> a{9};
    std::int32_t ier = 99;
    dmfsd(a, 1, 50, 1e-12, ier);
    EXPECT_EQ(ier, 0);
    EXPECT_EQ(a[0], 3.0);

    a = {9};
    dsinv(a, 1, 50, ier);
    EXPECT_EQ(ier, 0);
    EXPECT_DOUBLE_EQ(a[0], 1.0 / 9.0);
}

// A = [[1, 2], [2, 1]]: radicand 1 - 2*2 = -3 at step 2.
TEST(Dmfsd, NonPositivePivotStopsAtOnce) {
    std::array<double, 3> a{1, 2, 1};
    std::int32_t ier = 99;
    dmfsd(a, 2, 50, 1e-12, ier);
    EXPECT_EQ(ier, -1);
    EXPECT_EQ(a[0], 1.0);  // row 1 of T
    EXPECT_EQ(a[1], 2.0);
    EXPECT_EQ(a[2], 1.0);  // row 2 as it was

    a = {1, 2, 1};
    dsinv(a, 2, 50, ier);
    EXPECT_EQ(ier, -1);
}

// A = [[1, 1], [1, 1 + 1e-13]]: radicand about 1e-13, below the tolerance 1e-12.
TEST(Dmfsd, WeakPivotGivesCodeOne) {
    const double a22 = 1.0000000000001;
    std::array<double, 3> a{1, 1, a22};
    std::int32_t ier = 99;
    dmfsd(a, 2, 50, 1e-12, ier);
    EXPECT_EQ(ier, 1);
    EXPECT_EQ(a[2], std::sqrt(a22 - 1.0));
    EXPECT_NEAR(a[2], 3.16e-7, 0.01e-7);

    a = {1, 1, a22};
    dsinv(a, 2, 50, ier);
    EXPECT_EQ(ier, 1);
    // The inverse is delivered: (1/d) * [[a22, -1], [-1, 1]], d = a22 - 1.
    const double d = a22 - 1.0;
    EXPECT_NEAR(a[0] * d / a22, 1.0, 1e-6);
    EXPECT_NEAR(a[1] * d, -1.0, 1e-6);
    EXPECT_NEAR(a[2] * d, 1.0, 1e-6);
}

TEST(Dmfsd, OrderZeroOrBelowLeavesArrayUntouched) {
    for (std::int32_t n : {0, -1}) {
        std::array<double, 3> a{7, 8, 9};
        std::int32_t ier = 99;
        dmfsd(a, n, 50, 1e-12, ier);
        EXPECT_EQ(ier, -1);
        EXPECT_EQ(a, (std::array<double, 3>{7, 8, 9}));
        ier = 99;
        dsinv(a, n, 50, ier);
        EXPECT_EQ(ier, -1);
        EXPECT_EQ(a, (std::array<double, 3>{7, 8, 9}));
    }
}

// The identity with eps = 2: every radicand (1) lies below its tolerance (2).
// Step 1 leaves the code at 0 (k - 1 = 0), step 2 sets 1, step 3 keeps 1.
TEST(Dmfsd, FirstWeakStepSetsTheCodeLaterOnesKeepIt) {
    std::array<double, 6> a{1, 0, 1, 0, 0, 1};
    std::int32_t ier = 99;
    dmfsd(a, 3, 50, 2.0, ier);
    EXPECT_EQ(ier, 1);
    EXPECT_EQ(a, (std::array<double, 6>{1, 0, 1, 0, 0, 1}));

    std::array<double, 1> b{1};
    dmfsd(b, 1, 50, 2.0, ier);
    EXPECT_EQ(ier, 0);  // a weak pivot at step 1 leaves 0
}

// A radicand that equals the single-precision tolerance: the float difference
// is 0, so the pivot is weak (code 1), although in double precision the
// radicand lies above eps * a22. Found by a search over a12 with a11 = 1, so
// that the radicand a22 - a12*a12 is exact.
TEST(Dmfsd, ToleranceTestIsMadeInSinglePrecision) {
    const double a12 = 0x1.02f342a5d4886p+0;
    const double a22 = 0x1.05ef397dd9ae5p+0;
    const double radicand = a22 - a12 * a12;
    const float tol = std::fabs(static_cast<float>(1e-12 * static_cast<double>(static_cast<float>(a22))));
    ASSERT_EQ(static_cast<float>(radicand), tol);
    ASSERT_GT(radicand, 1e-12 * a22);  // a double comparison would accept it

    std::array<double, 3> a{1, a12, a22};
    std::int32_t ier = 99;
    dmfsd(a, 2, 50, 1e-12, ier);
    EXPECT_EQ(ier, 1);
    EXPECT_EQ(a[1], a12);
    EXPECT_EQ(a[2], std::sqrt(radicand));
}

// Inverse of a full matrix by Gauss-Jordan elimination with partial pivoting,
// in long double: an independent reference for dsinv.
std::vector<long double> gauss_jordan_inverse(const std::vector<long double>& m, int n) {
    std::vector<long double> a(m), inv(static_cast<std::size_t>(n * n), 0.0L);
    auto A = [&](int r, int c) -> long double& { return a[static_cast<std::size_t>(r * n + c)]; };
    auto I = [&](int r, int c) -> long double& { return inv[static_cast<std::size_t>(r * n + c)]; };
    for (int r = 0; r < n; ++r) I(r, r) = 1.0L;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(A(r, c)) > std::fabs(A(p, c))) p = r;
        for (int k = 0; k < n; ++k) {
            std::swap(A(c, k), A(p, k));
            std::swap(I(c, k), I(p, k));
        }
        const long double piv = A(c, c);
        for (int k = 0; k < n; ++k) {
            A(c, k) /= piv;
            I(c, k) /= piv;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const long double f = A(r, c);
            for (int k = 0; k < n; ++k) {
                A(r, k) -= f * A(c, k);
                I(r, k) -= f * I(c, k);
            }
        }
    }
    return inv;
}

TEST(Dsinv, RandomOrderFiveMatchesIndependentInverse) {
    constexpr int n = 5;
    std::mt19937 gen(20000919);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        double b[n][n];
        for (auto& row : b)
            for (double& v : row) v = u(gen);
        // A = B B' + 2 I: symmetric, well conditioned.
        std::vector<long double> full(n * n);
        std::array<double, n*(n + 1) / 2> packed{};
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                double s = (i == j) ? 2.0 : 0.0;
                for (int k = 0; k < n; ++k) s += b[i][k] * b[j][k];
                full[static_cast<std::size_t>(i * n + j)] = s;
            }
        }
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j)
                packed[static_cast<std::size_t>(indexn(i + 1, j + 1) - 1)] =
                    static_cast<double>(full[static_cast<std::size_t>(i * n + j)]);
        // Symmetrise the reference from the packed doubles actually inverted.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                full[static_cast<std::size_t>(i * n + j)] =
                    packed[static_cast<std::size_t>(indexn(i + 1, j + 1) - 1)];
        const std::vector<long double> ref = gauss_jordan_inverse(full, n);

        std::int32_t ier = 99;
        dsinv(packed, n, 50, ier);
        ASSERT_EQ(ier, 0);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double got = packed[static_cast<std::size_t>(indexn(i + 1, j + 1) - 1)];
                EXPECT_NEAR(got, static_cast<double>(ref[static_cast<std::size_t>(i * n + j)]), 2e-15);
                // A * Ainv ~ I
                long double s = 0;
                for (int k = 0; k < n; ++k)
                    s += full[static_cast<std::size_t>(i * n + k)] *
                         packed[static_cast<std::size_t>(indexn(k + 1, j + 1) - 1)];
                EXPECT_NEAR(static_cast<double>(s), i == j ? 1.0 : 0.0, 4e-15);
            }
        }
    }
}

// The routines stay inside the first n(n+1)/2 positions of the caller's array.
TEST(Dsinv, TouchesOnlyTheFirstNTriangularPositions) {
    std::array<double, 1275> a{};
    a.fill(-77.0);
    const std::int32_t n = 3;
    const double m[6] = {4, 1, 5, 0.5, 1, 6};
    for (int p = 0; p < 6; ++p) a[static_cast<std::size_t>(p)] = m[p];
    std::int32_t ier = 99;
    dsinv(a, n, 50, ier);
    EXPECT_EQ(ier, 0);
    for (std::size_t p = 6; p < a.size(); ++p) ASSERT_EQ(a[p], -77.0) << p;
}

// ====================================================== distance and covariance

TEST(Dis, TableOfThePart) {
    struct Case {
        const char* name;
        double x0, y0, x1, y1, want, tol;
    };
    const Case cases[] = {
        {"0.1 degree north", 5.0, 52.0, 5.0, 52.1, 0.1, 1e-10},
        {"0.1 degree east", 5.0, 52.0, 5.1, 52.0, 0.061566143, 1e-9},
        {"diagonal", 4.9, 52.0, 5.1, 52.3, 0.32412930, 1e-8},
        {"1 degree east", 5.0, 52.0, 6.0, 52.0, 0.61565662, 1e-8},
        {"1 degree west", 6.0, 52.0, 5.0, 52.0, 0.61565662, 1e-8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(dis(c.x0, c.y0, c.x1, c.y1), c.want, c.tol);
    }
    EXPECT_EQ(dis(5.0, 52.0, 6.0, 52.0), dis(6.0, 52.0, 5.0, 52.0));
}

TEST(Dis, PointWithItselfIsZeroOrTiny) {
    for (double y : {0.0, 30.0, 50.5, 52.0, 53.4}) {
        for (double x : {3.3, 5.0, 7.2}) {
            const double d = dis(x, y, x, y);
            EXPECT_GE(d, 0.0);
            EXPECT_LT(d, 1e-5);
        }
    }
}

TEST(Cf, TableOfThePart) {
    struct Case {
        double dis, want, tol;
    };
    const Case cases[] = {
        {0.0, 30.0, 0.0},          {0.05, 25.887795, 1e-6},   {0.1, 19.446775, 1e-6},
        {0.2, 7.0856724, 1e-7},    {0.288, 0.0, 0.0},         {0.3, -0.65426315, 1e-8},
        {0.5, -3.9211840, 1e-7},   {1.0, -0.25420632, 1e-8},  {2.0, -5.8544912e-6, 1e-13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dis);
        EXPECT_NEAR(cf(c.dis), c.want, c.tol);
    }
    EXPECT_EQ(cf(0.0), 30.0);
    EXPECT_EQ(cf(0.288), 0.0);
    // The smallest value, -30 e^-2, at q = 2.
    EXPECT_NEAR(cf(0.288 * std::cbrt(4.0)), -30.0 * std::exp(-2.0), 1e-12);
}

// ==================================================== search and prediction

std::string bytes_of(std::FILE* fp) {
    std::fflush(fp);
    std::rewind(fp);
    std::string s;
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, got);
    return s;
}

std::string search_record(const std::string& iteraties, const std::string& rp,
                          const std::string& nsup) {
    return "  iteraties = " + iteraties + "\r\n  rp        = " + rp +
           " km\r\n  nsup      = " + nsup + "\r\n";
}

struct Table {
    std::array<double, 800> xi{}, yi{}, zi{}, si{};
    std::int32_t ninp = 0;
    void add(double x, double y, double z = 0.0, double s = 1.0) {
        const auto p = static_cast<std::size_t>(ninp++);
        xi[p] = x;
        yi[p] = y;
        zi[p] = z;
        si[p] = s;
    }
};

constexpr std::int32_t kUnset = -4711;
constexpr double kSentinel = -123.25;

struct Outcome {
    double zo = 0, so = 0;
    std::array<std::int32_t, 50> isup{};
    std::int32_t nsup = kUnset;
    std::array<double, 50> cpi{}, ctmp{};
    std::array<double, 1275> cij{};
    std::int32_t imin = kUnset;
    double psimin = kSentinel;
    std::string console, log;
};

// Gives predict a console and a run log on fresh temporary files, and hands
// back their bytes.
class Predict : public testing::Test {
protected:
    void SetUp() override {
        saved_ = text::console().fp;
        log_.name = "velmora.log";
        fresh();
    }
    void TearDown() override {
        text::console().fp = saved_;
        close_files();
    }

    void close_files() {
        if (console_file_ != nullptr) std::fclose(console_file_);
        if (log_.fp != nullptr) std::fclose(log_.fp);
        console_file_ = nullptr;
        log_.fp = nullptr;
    }

    // Empty console and run log for the next call.
    void fresh() {
        close_files();
        console_file_ = std::tmpfile();
        log_.fp = std::tmpfile();
        ASSERT_NE(console_file_, nullptr);
        ASSERT_NE(log_.fp, nullptr);
        text::console().fp = console_file_;
    }

    void call(const Table& t, double xo, double yo, std::int32_t nsupa, Outcome& o) {
        o.cpi.fill(kSentinel);
        o.ctmp.fill(kSentinel);
        o.cij.fill(kSentinel);
        predict(50, t.xi, t.yi, t.zi, t.si, 800, t.ninp, xo, yo, o.zo, o.so, o.isup, o.nsup, o.cpi,
                o.cij, o.ctmp, nsupa, o.imin, o.psimin, log_);
    }

    Outcome run(const Table& t, double xo, double yo, std::int32_t nsupa) {
        fresh();
        Outcome o;
        call(t, xo, yo, nsupa, o);
        o.console = bytes_of(console_file_);
        o.log = bytes_of(log_.fp);
        return o;
    }

    std::FILE* saved_ = nullptr;
    std::FILE* console_file_ = nullptr;
    text::Unit log_;
};

std::string I6(std::int32_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6d", static_cast<int>(v));
    return buf;
}

// The worked prediction example.
Table worked_example() {
    Table t;
    t.add(5.0, 52.001, 10, 1);
    t.add(5.002, 52.0, 20, 2);
    t.add(5.5, 52.5, 5, 1);
    return t;
}

TEST_F(Predict, WorkedExample) {
    const Outcome o = run(worked_example(), 5.0, 52.0, 2);
    const std::string rec = search_record("     4", "  0.3000", "     2");
    EXPECT_EQ(o.log, rec);  // no inversion notice
    EXPECT_EQ(o.console, rec);
    ASSERT_EQ(o.nsup, 2);
    EXPECT_EQ(o.isup[0], 1);
    EXPECT_EQ(o.isup[1], 2);
    EXPECT_EQ(o.imin, 1);
    EXPECT_NEAR(o.psimin, 0.0010, 1e-9);
    EXPECT_EQ(text::render_fixed(o.psimin * 111.19, 8, 4), "  0.1112");
    EXPECT_NEAR(o.cpi[0], 29.987726, 1e-6);
    EXPECT_NEAR(o.cpi[1], 29.983230, 1e-6);
    EXPECT_NEAR(o.ctmp[0], 0.77713085, 1e-8);
    EXPECT_NEAR(o.ctmp[1], 0.19671641, 1e-8);
    EXPECT_NEAR(o.zo, 11.705637, 1e-6);
    EXPECT_NEAR(o.so, 0.89298361, 1e-8);
    // Nothing beyond the support set is written.
    for (std::size_t i = 2; i < 50; ++i) {
        EXPECT_EQ(o.cpi[i], kSentinel);
        EXPECT_EQ(o.ctmp[i], kSentinel);
    }
    for (std::size_t p = 3; p < o.cij.size(); ++p) ASSERT_EQ(o.cij[p], kSentinel);
}

// The same numbers by the collocation formulas, step by step.
TEST_F(Predict, WorkedExampleFollowsTheFormulas) {
    const Table t = worked_example();
    const Outcome o = run(t, 5.0, 52.0, 2);
    std::array<double, 3> m{};
    m[0] = cf(dis(t.xi[0], t.yi[0], t.xi[0], t.yi[0])) + t.si[0] * t.si[0];
    m[1] = cf(dis(t.xi[0], t.yi[0], t.xi[1], t.yi[1]));
    m[2] = cf(dis(t.xi[1], t.yi[1], t.xi[1], t.yi[1])) + t.si[1] * t.si[1];
    std::int32_t ier = 99;
    dsinv(m, 2, 50, ier);
    ASSERT_EQ(ier, 0);
    EXPECT_EQ(o.cij[0], m[0]);
    EXPECT_EQ(o.cij[1], m[1]);
    EXPECT_EQ(o.cij[2], m[2]);
    const double v0 = cf(dis(5.0, 52.0, t.xi[0], t.yi[0]));
    const double v1 = cf(dis(5.0, 52.0, t.xi[1], t.yi[1]));
    EXPECT_EQ(o.cpi[0], v0);
    EXPECT_EQ(o.cpi[1], v1);
    const double w0 = (0.0 + m[0] * v0) + m[1] * v1;
    const double w1 = (0.0 + m[1] * v0) + m[2] * v1;
    EXPECT_EQ(o.ctmp[0], w0);
    EXPECT_EQ(o.ctmp[1], w1);
    EXPECT_EQ(o.zo, (0.0 + 10.0 * w0) + 20.0 * w1);
    EXPECT_EQ(o.so, std::sqrt(30.0 + ((0.0 - v0 * w0) - v1 * w1)));
}

// One support point: w = cf(psi)/(30 + s^2), so = sqrt(30 - cf(psi)^2/(30 + s^2)).
TEST_F(Predict, OneSupportPoint) {
    Table t;
    t.add(5.0, 52.001, 10, 1);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.log, search_record("     3", "  0.2000", "     1"));
    ASSERT_EQ(o.nsup, 1);
    ASSERT_EQ(dis(5.0, 52.001, 5.0, 52.001), 0.0);  // the formula's premise
    const double v = cf(dis(5.0, 52.0, 5.0, 52.001));
    EXPECT_NEAR(o.ctmp[0], v / 31.0, 1e-15);
    EXPECT_NEAR(o.zo, 10.0 * v / 31.0, 1e-13);
    EXPECT_NEAR(o.so, std::sqrt(30.0 - v * v / 31.0), 1e-13);
    EXPECT_NEAR(o.zo, 9.6734599, 1e-7);
    EXPECT_NEAR(o.so, 0.99573778, 1e-8);
    EXPECT_EQ(o.imin, 1);
}

// nsupa = 0: one pass of radius 0, nothing computed.
TEST_F(Predict, NoPointsAskedGivesEmptySupportSet) {
    const Outcome o = run(worked_example(), 5.0, 52.0, 0);
    EXPECT_EQ(o.log, search_record("     1", "  0.0000", "     0"));
    EXPECT_EQ(o.console, o.log);
    EXPECT_EQ(o.nsup, 0);
    EXPECT_EQ(o.zo, -999.999);
    EXPECT_EQ(o.so, -999.999);
    EXPECT_EQ(o.psimin, 9.9e+50);
    EXPECT_EQ(o.imin, kUnset);
    for (double v : o.cpi) EXPECT_EQ(v, kSentinel);
    for (double v : o.ctmp) EXPECT_EQ(v, kSentinel);
    for (double v : o.cij) ASSERT_EQ(v, kSentinel);
    for (std::int32_t v : o.isup) EXPECT_EQ(v, 0);
}

// The pass counter and radius shown when the search ends at step 7.
struct RadiusCase {
    const char* name;
    double x, y;          // one station, the point at (0, 0)
    const char* iteraties;
    const char* rp;
};

TEST_F(Predict, StrictTestsAndBoxBeforeDistance) {
    const double r1 = 0.000899361;  // the radius of pass 1
    const RadiusCase cases[] = {
        {"latitude difference below r1: pass 1", 0.0, 0.0008993, "     2", "  0.1000"},
        {"latitude difference equal to r1: pass 2", 0.0, r1, "     3", "  0.2000"},
        {"longitude difference equal to r1: pass 2", -r1, 0.0, "     3", "  0.2000"},
        {"south-west, both differences equal to r1", -r1, -r1, "     3", "  0.2000"},
        {"inside the box, distance above r1: pass 2", 0.0008, 0.0008, "     3", "  0.2000"},
        {"at the point: pass 1", 0.0, 0.0, "     2", "  0.1000"},
    };
    for (const RadiusCase& c : cases) {
        SCOPED_TRACE(c.name);
        Table t;
        t.add(c.x, c.y);
        const Outcome o = run(t, 0.0, 0.0, 1);
        EXPECT_EQ(o.log, search_record(c.iteraties, c.rp, "     1"));
        EXPECT_EQ(o.nsup, 1);
    }
}

// Due east at 52 degrees: the distance (0.0012 cos 52 = 0.00074) is below the
// radius of pass 1, the longitude difference is not.
TEST_F(Predict, EastOfThePointWaitsForTheBox) {
    Table t;
    t.add(5.0012, 52.0, 3.0, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 1);
    ASSERT_LT(dis(5.0, 52.0, 5.0012, 52.0), 0.000899361);
    EXPECT_EQ(o.log, search_record("     3", "  0.2000", "     1"));
    EXPECT_NEAR(o.psimin, 0.0012 * std::cos(52.0 * 0.017453292519943295), 1e-9);
}

// The distance test is strict too. An exact tie of distance and radius cannot
// be built: for none of the radii k * 0.000899361, k = 1 .. 1111, does acos of
// any double near cos(radius) give back the radius exactly. So the tie is
// checked on the coordinate differences above, and here the distance test is
// seen to be made and to reject a distance just above the radius.
TEST_F(Predict, StationJustOutsideTheRadiusWaits) {
    // Due north of (0, 0): the largest latitude below the radius of pass k
    // whose distance is not below that radius, taken only in pass k + 1.
    for (std::int32_t k = 2; k <= 40; ++k) {
        const double rp = static_cast<double>(k) * 0.000899361;
        const double y = std::nextafter(rp, 0.0);
        if (!(dis(0.0, 0.0, 0.0, y) >= rp)) continue;
        SCOPED_TRACE(k);
        Table t;
        t.add(0.0, y);
        const Outcome o = run(t, 0.0, 0.0, 1);
        const std::string shown =
            text::render_fixed(static_cast<double>(k + 1) * 0.000899361 * 111.19, 8, 4);
        EXPECT_EQ(o.log, search_record(I6(k + 2), shown, "     1"));
        return;
    }
    GTEST_SKIP() << "no latitude below a radius has its distance at or above it";
}

TEST_F(Predict, SameSmallestDistanceKeepsTheEarlierStation) {
    Table t;
    t.add(5.0, 52.0015);  // farther
    t.add(5.0, 52.0005);  // nearest, twice
    t.add(5.0, 52.0005);
    const Outcome o = run(t, 5.0, 52.0, 3);
    ASSERT_EQ(o.nsup, 3);
    EXPECT_EQ(o.imin, 2);
    EXPECT_EQ(o.psimin, dis(5.0, 52.0, 5.0, 52.0005));
}

// Several stations enter at the same step: the set holds more than asked.
TEST_F(Predict, MoreThanAskedWhenSeveralEnterTogether) {
    Table t;
    t.add(5.0, 52.0005);
    t.add(5.0, 51.9995);
    t.add(5.0005, 52.0);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.log, search_record("     2", "  0.1000", "     3"));
    EXPECT_EQ(o.nsup, 3);
}

// Sixty stations within 0.0003 degrees, the nearest ten last in the table:
// the support set is the first 50 in table order, not the 50 nearest.
TEST_F(Predict, MoreThanFiftyInOnePassTakesTheFirstFifty) {
    Table t;
    for (int k = 0; k < 50; ++k) t.add(5.0 + 0.0002 + 0.000001 * k, 52.0 - 0.0002, k, 1.0);
    for (int k = 0; k < 10; ++k) t.add(5.0 + 0.00001 * k, 52.0, 100 + k, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 10);
    EXPECT_EQ(o.log, search_record("     1", "  0.1000", "    50"));
    ASSERT_EQ(o.nsup, 50);
    for (std::int32_t k = 0; k < 50; ++k) EXPECT_EQ(o.isup[static_cast<std::size_t>(k)], k + 1);
    EXPECT_EQ(o.imin, 1);
    EXPECT_GT(o.so, 0.0);
}

// A pass that ends with exactly 50 stations ends the search without counting
// the pass up; with 49 the pass is counted.
TEST_F(Predict, ExactlyFiftyEndsWithoutCountingThePass) {
    struct Case {
        int stations;
        std::int32_t nsupa;
        std::string want;
    };
    const Case cases[] = {
        {50, 10, search_record("     1", "  0.1000", "    50")},
        {50, 50, search_record("     1", "  0.1000", "    50")},
        {49, 10, search_record("     2", "  0.1000", "    49")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stations) + " stations, nsupa " + std::to_string(c.nsupa));
        Table t;
        for (int k = 0; k < c.stations; ++k) t.add(5.0 + 0.000005 * k, 52.0 + 0.0002, k, 1.0);
        const Outcome o = run(t, 5.0, 52.0, c.nsupa);
        EXPECT_EQ(o.log, c.want);
        EXPECT_EQ(o.nsup, c.stations);
    }
}

// Capacity reached in a later pass, one more station qualifying: the count is
// not raised for that pass either.
TEST_F(Predict, CapacityInALaterPass) {
    Table t;
    for (int k = 0; k < 60; ++k) t.add(5.0 + 0.00001 * k, 52.0 + 0.0012, k, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 20);
    EXPECT_EQ(o.log, search_record("     2", "  0.2000", "    50"));
    EXPECT_EQ(o.nsup, 50);
}

// The box test uses degrees of longitude without a latitude factor; no
// station beyond reach: passes 0 .. 1111, then the stop, nothing written.
TEST_F(Predict, TooSparseTableStopsWithNothingWritten) {
    Table t;
    t.add(5.0, 53.2);  // 1.2 degrees north
    t.add(6.1, 52.0);  // 1.1 degrees of longitude east (0.68 degree of arc)
    Outcome o;
    fresh();
    EXPECT_EXIT(call(t, 5.0, 52.0, 1, o), testing::ExitedWithCode(0), "STOP  rp >>> ");
    EXPECT_EQ(bytes_of(log_.fp), "");
    EXPECT_EQ(bytes_of(console_file_), "");
}

// The last pass that can be made has nit = 1111 (radius 0.999190071 degrees).
TEST_F(Predict, LastPossiblePass) {
    Table t;
    t.add(5.0, 52.0 + 0.9991);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.log, search_record("  1112", "111.0999", "     1"));
}

// Two stations at one place without noise: the covariance matrix is singular
// up to rounding. Which way the rounding goes depends on the covariance, so
// the places are picked by running dsinv on the matrix predict will build.
std::int32_t code_for_twin_stations(double x, double y) {
    const double c = cf(dis(x, y, x, y));
    std::array<double, 3> m{c, c, c};
    std::int32_t ier = 0;
    dsinv(m, 2, 50, ier);
    return ier;
}

bool find_twin_place(bool singular, double& x, double& y) {
    for (int i = 0; i < 400; ++i) {
        x = 4.0 + 0.0123 * i;
        y = 51.0 + 0.00731 * i;
        const std::int32_t ier = code_for_twin_stations(x, y);
        if (singular ? ier < 0 : ier > 0) return true;
    }
    return false;
}

TEST_F(Predict, UnstableInversionIsReportedAndPredictionGoesOn) {
    double x = 0, y = 0;
    if (!find_twin_place(false, x, y)) GTEST_SKIP() << "no place gives a weak pivot here";
    const std::int32_t ier = code_for_twin_stations(x, y);
    Table t;
    t.add(x, y, 10.0, 0.0);
    t.add(x, y, 10.0, 0.0);
    // The point due south, so both stations enter in pass 1.
    const Outcome o = run(t, x, y - 0.0005, 2);
    char notice[64];
    std::snprintf(notice, sizeof notice, " * ier = %4d unstable inversion \r\n", static_cast<int>(ier));
    EXPECT_EQ(o.log, search_record("     2", "  0.1000", "     2") + notice);
    EXPECT_EQ(o.console, o.log);
    EXPECT_EQ(o.nsup, 2);
    EXPECT_NE(o.zo, -999.999);
    EXPECT_TRUE(std::isfinite(o.zo));
}

TEST_F(Predict, SingularMatrixStops) {
    double x = 0, y = 0;
    if (!find_twin_place(true, x, y)) GTEST_SKIP() << "no place gives a singular matrix here";
    Table t;
    t.add(x, y, 10.0, 0.0);
    t.add(x, y, 10.0, 0.0);
    Outcome o;
    fresh();
    EXPECT_EXIT(call(t, x, y - 0.0005, 2, o), testing::ExitedWithCode(0), "STOP  \n");
    const std::string rec = search_record("     2", "  0.1000", "     2") +
                            " * singular matrix in dsinv() \r\n";
    EXPECT_EQ(bytes_of(log_.fp), rec);
    EXPECT_EQ(bytes_of(console_file_), rec);
}

// A computed variance of zero or less is kept without a square root. Without
// noise, a station whose distance to itself comes out a hair above 0 has a
// covariance c below 30; with the point placed so that its distance to the
// station comes out 0, cpi = 30 and the variance 30 - 30 * (30 / c) < 0.
TEST_F(Predict, NonPositiveVarianceIsKept) {
    for (int i = 0; i < 2000; ++i) {
        const double x = 4.0 + 0.0123 * i, y = 51.0 + 0.00731 * i;
        if (!(dis(x, y, x, y) > 0.0)) continue;
        double yo = y;
        for (int step = 0; step < 8 && dis(x, yo, x, y) != 0.0; ++step) yo = std::nextafter(yo, 90.0);
        if (dis(x, yo, x, y) != 0.0) continue;

        SCOPED_TRACE(i);
        Table t;
        t.add(x, y, 7.0, 0.0);
        const Outcome o = run(t, x, yo, 1);
        ASSERT_EQ(o.nsup, 1);
        EXPECT_EQ(o.cpi[0], 30.0);
        // Steps 16 to 18 by hand.
        std::array<double, 1> m{cf(dis(x, y, x, y))};
        std::int32_t ier = 0;
        dsinv(m, 1, 50, ier);
        const double w = 0.0 + m[0] * 30.0;
        const double var = cf(0.0) + (0.0 - 30.0 * w);
        ASSERT_LT(var, 0.0);
        EXPECT_EQ(o.ctmp[0], w);
        EXPECT_EQ(o.so, var);
        EXPECT_EQ(o.zo, 7.0 * w);
        return;
    }
    GTEST_SKIP() << "no place found where the variance comes out negative";
}

}  // namespace
