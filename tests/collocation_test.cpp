// Collocation: packed matrices, distance and covariance, support-point search
// and prediction.
#include "collocation/collocation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "engine/engine.hpp"
#include "fixtures.hpp"
#include "reference_matrix.hpp"
#include "report/report.hpp"
#include "text/text.hpp"

namespace {

using collocation::cf;
using collocation::dis;
using collocation::dmfsd;
using collocation::dsinv;
using collocation::indexn;
using collocation::Search;
using collocation::Solution;
using fixtures::add_station;
using stations::StationTable;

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

// Every order from 1 to 50, bit for bit against the routines as first written
// (one sum at a time): covariance matrices of random support sets, some with
// stations close together (unstable), some made indefinite (singular).
TEST(Dsinv, EveryOrderGivesTheDoublesOfTheRoutinesAsFirstWritten) {
    std::mt19937_64 gen(77);
    std::uniform_real_distribution<double> spot(-0.05, 0.05);
    int unstable = 0, singular = 0;
    for (std::int32_t n = 1; n <= 50; ++n) {
        for (int trial = 0; trial < 6; ++trial) {
            SCOPED_TRACE(testing::Message() << "order " << n << ", trial " << trial);
            std::vector<collocation::Place> places;
            for (std::int32_t i = 0; i < n; ++i) {
                const double scale = trial == 1 ? 1e-7 : 1.0;  // close together, no noise: nearly singular
                places.push_back(collocation::place(5.0 + scale * spot(gen), 52.0 + scale * spot(gen)));
            }
            std::array<double, 1275> mine{}, first{};
            for (std::int32_t i = 1; i <= n; ++i)
                for (std::int32_t j = i; j <= n; ++j) {
                    const double c = collocation::cf(*collocation::dis(places[static_cast<std::size_t>(i - 1)],
                                                                       places[static_cast<std::size_t>(j - 1)]));
                    mine[static_cast<std::size_t>(indexn(i, j) - 1)] = c + (i == j && trial != 1 ? 0.09 : 0.0);
                }
            if (trial == 2) mine[static_cast<std::size_t>(indexn(n, n) - 1)] = -1.0;  // not positive definite
            first = mine;
            std::array<double, 1275> factor = mine, factor_first = mine;
            std::int32_t ier = 99, ier_first = 99;
            dmfsd(factor, n, 50, 1e-12, ier);
            reference::dmfsd(factor_first, n, 50, 1e-12, ier_first);
            ASSERT_EQ(ier, ier_first);
            if (ier >= 0) {
                ASSERT_EQ(std::memcmp(factor.data(), factor_first.data(), sizeof factor), 0);
            }
            dsinv(mine, n, 50, ier);
            reference::dsinv(first, n, 50, ier_first);
            ASSERT_EQ(ier, ier_first);
            if (ier < 0) {
                ++singular;
                continue;
            }
            unstable += ier > 0;
            ASSERT_EQ(std::memcmp(mine.data(), first.data(), sizeof mine), 0);
        }
    }
    EXPECT_GT(unstable, 0);
    EXPECT_GT(singular, 0);
}

// The sticky floating-point flags a call raises, the SSE denormal flag with
// them: velmora reports them at its end.
template <class Call>
int flags_raised(Call call) {
    std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__SSE__)
    _mm_setcsr(_mm_getcsr() & ~0x2u);
#endif
    call();
    int raised = std::fetestexcept(FE_ALL_EXCEPT);
#if defined(__SSE__)
    if (_mm_getcsr() & 0x2u) raised |= 0x10000;
#endif
    std::feclearexcept(FE_ALL_EXCEPT);
    return raised;
}

// The sums formed side by side compute in lanes the routines as first written
// have no element for; those lanes must raise no flag of their own.
TEST(Dsinv, RaisesTheFlagsOfTheRoutinesAsFirstWritten) {
    struct Case {
        const char* name;
        std::int32_t n;
        std::vector<std::array<double, 3>> elements;  // i, j (from 1), value; the rest 0
    };
    std::vector<Case> cases;
    // Tridiagonal, factor bidiagonal with pivots 2^-25 under ones: the inverse
    // factor grows by 2^25 a row and overflows.
    Case chain{"overflowing inverse factor", 42, {{1, 1, std::ldexp(1.0, -50)}}};
    for (std::int32_t k = 1; k < 42; ++k) {
        chain.elements.push_back({double(k), double(k + 1), std::ldexp(1.0, -25)});
        chain.elements.push_back({double(k + 1), double(k + 1), 1.0 + std::ldexp(1.0, -50)});
    }
    cases.push_back(chain);
    cases.push_back({"radicand overflows, not positive definite", 5,
                     {{1, 1, 1.0}, {1, 5, 1e300}, {2, 2, 1.0}, {3, 3, 1.0}, {4, 4, 1.0}, {5, 5, 1.0}}});
    cases.push_back({"denormal pivot", 6, {{1, 1, 1e-310}, {2, 2, 1.0}, {3, 3, 2.0}, {4, 4, 3.0}, {5, 5, 4.0},
                                           {6, 6, 5.0}, {2, 6, 0.5}}});
    Case unit{"identity of order 33", 33, {}};
    for (std::int32_t k = 1; k <= 33; ++k) unit.elements.push_back({double(k), double(k), 1.0});
    cases.push_back(unit);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<double, 1275> mine{};
        for (const auto& [i, j, v] : c.elements)
            mine[static_cast<std::size_t>(indexn(std::int32_t(i), std::int32_t(j)) - 1)] = v;
        std::array<double, 1275> first = mine;
        std::int32_t ier = 99, ier_first = 99;
        const int raised = flags_raised([&] { dsinv(mine, c.n, 50, ier); });
        const int raised_first = flags_raised([&] { reference::dsinv(first, c.n, 50, ier_first); });
        EXPECT_EQ(raised, raised_first);
        ASSERT_EQ(ier, ier_first);
        if (ier >= 0) {
            EXPECT_EQ(std::memcmp(mine.data(), first.data(), sizeof mine), 0);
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
        EXPECT_NEAR(dis(c.x0, c.y0, c.x1, c.y1).value(), c.want, c.tol);
    }
    EXPECT_EQ(dis(5.0, 52.0, 6.0, 52.0), dis(6.0, 52.0, 5.0, 52.0));
}

TEST(Dis, PointWithItselfIsZeroOrTiny) {
    for (double y : {0.0, 30.0, 50.5, 52.0, 53.4}) {
        for (double x : {3.3, 5.0, 7.2}) {
            const double d = dis(x, y, x, y).value();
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

std::string search_record(const std::string& iteraties, const std::string& rp,
                          const std::string& nsup) {
    return "  iteraties = " + iteraties + "\r\n  rp        = " + rp +
           " km\r\n  nsup      = " + nsup + "\r\n";
}

struct Outcome {
    Search s;
    Solution sol;
    std::string records;  // the search record and any notice of an unstable inversion
};

// The support search and the prediction from it, with the records velmora
// writes for them (to the console and the run log alike).
Outcome run(const StationTable& t, double xo, double yo, std::int32_t nsupa) {
    Outcome o;
    o.s = collocation::search(t, xo, yo, nsupa);
    EXPECT_EQ(o.s.end, Search::End::done);
    o.sol = collocation::solve(t, o.s);
    o.records = fixtures::records([&](text::Unit& u) {
        report::write_search(u, o.s);
        if (o.sol.ier > 0) report::write_unstable(u, o.sol.ier);
    });
    return o;
}

// The worked prediction example.
StationTable worked_example() {
    StationTable t;
    add_station(t, 5.0, 52.001, 10, 1);
    add_station(t, 5.002, 52.0, 20, 2);
    add_station(t, 5.5, 52.5, 5, 1);
    return t;
}

TEST(Predict, WorkedExample) {
    const Outcome o = run(worked_example(), 5.0, 52.0, 2);
    EXPECT_EQ(o.records, search_record("     4", "  0.3000", "     2"));  // no inversion notice
    EXPECT_EQ(o.sol.end, Solution::End::done);
    EXPECT_EQ(o.sol.ier, 0);
    ASSERT_EQ(o.s.nsup, 2);
    EXPECT_EQ(o.s.isup[0], 1);
    EXPECT_EQ(o.s.isup[1], 2);
    EXPECT_EQ(o.s.imin, 1);
    EXPECT_NEAR(o.s.psimin, 0.0010, 1e-9);
    EXPECT_EQ(text::render_fixed(o.s.psimin * 111.19, 8, 4), "  0.1112");
    EXPECT_NEAR(o.sol.ctmp[0], 0.77713085, 1e-8);
    EXPECT_NEAR(o.sol.ctmp[1], 0.19671641, 1e-8);
    EXPECT_NEAR(o.sol.zo, 11.705637, 1e-6);
    EXPECT_NEAR(o.sol.so, 0.89298361, 1e-8);
    // No weight beyond the support set.
    for (std::size_t i = 2; i < collocation::nmxsup; ++i) EXPECT_EQ(o.sol.ctmp[i], 0.0);
}

// The same numbers by the collocation formulas, step by step.
TEST(Predict, WorkedExampleFollowsTheFormulas) {
    const StationTable t = worked_example();
    const Outcome o = run(t, 5.0, 52.0, 2);
    std::array<double, 3> m{};
    m[0] = cf(dis(t.xi[0], t.yi[0], t.xi[0], t.yi[0]).value()) + t.si[0] * t.si[0];
    m[1] = cf(dis(t.xi[0], t.yi[0], t.xi[1], t.yi[1]).value());
    m[2] = cf(dis(t.xi[1], t.yi[1], t.xi[1], t.yi[1]).value()) + t.si[1] * t.si[1];
    std::int32_t ier = 99;
    dsinv(m, 2, 50, ier);
    ASSERT_EQ(ier, 0);
    const double p0 = dis(5.0, 52.0, t.xi[0], t.yi[0]).value();
    const double p1 = dis(5.0, 52.0, t.xi[1], t.yi[1]).value();
    EXPECT_EQ(o.s.psup[0], p0);
    EXPECT_EQ(o.s.psup[1], p1);
    const double v0 = cf(p0);
    const double v1 = cf(p1);
    EXPECT_NEAR(v0, 29.987726, 1e-6);
    EXPECT_NEAR(v1, 29.983230, 1e-6);
    const double w0 = (0.0 + m[0] * v0) + m[1] * v1;
    const double w1 = (0.0 + m[1] * v0) + m[2] * v1;
    EXPECT_EQ(o.sol.ctmp[0], w0);
    EXPECT_EQ(o.sol.ctmp[1], w1);
    EXPECT_EQ(o.sol.zo, (0.0 + 10.0 * w0) + 20.0 * w1);
    EXPECT_EQ(o.sol.so, std::sqrt(30.0 + ((0.0 - v0 * w0) - v1 * w1)));
}

// One support point: w = cf(psi)/(30 + s^2), so = sqrt(30 - cf(psi)^2/(30 + s^2)).
TEST(Predict, OneSupportPoint) {
    StationTable t;
    add_station(t, 5.0, 52.001, 10, 1);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.records, search_record("     3", "  0.2000", "     1"));
    ASSERT_EQ(o.s.nsup, 1);
    ASSERT_EQ(dis(5.0, 52.001, 5.0, 52.001), 0.0);  // the formula's premise
    const double v = cf(dis(5.0, 52.0, 5.0, 52.001).value());
    EXPECT_NEAR(o.sol.ctmp[0], v / 31.0, 1e-15);
    EXPECT_NEAR(o.sol.zo, 10.0 * v / 31.0, 1e-13);
    EXPECT_NEAR(o.sol.so, std::sqrt(30.0 - v * v / 31.0), 1e-13);
    EXPECT_NEAR(o.sol.zo, 9.6734599, 1e-7);
    EXPECT_NEAR(o.sol.so, 0.99573778, 1e-8);
    EXPECT_EQ(o.s.imin, 1);
}

// nsupa = 0: one pass of radius 0, nothing computed.
TEST(Predict, NoPointsAskedGivesEmptySupportSet) {
    const Outcome o = run(worked_example(), 5.0, 52.0, 0);
    EXPECT_EQ(o.records, search_record("     1", "  0.0000", "     0"));
    EXPECT_EQ(o.s.nsup, 0);
    EXPECT_EQ(o.sol.end, Solution::End::done);
    EXPECT_EQ(o.sol.zo, -999.999);
    EXPECT_EQ(o.sol.so, -999.999);
    EXPECT_EQ(o.s.psimin, 9.9e+50);
    EXPECT_EQ(o.s.imin, 0);
    for (double v : o.sol.ctmp) EXPECT_EQ(v, 0.0);
    for (std::int32_t v : o.s.isup) EXPECT_EQ(v, 0);
}

// The pass counter and radius shown when the search ends at step 7.
struct RadiusCase {
    const char* name;
    double x, y;          // one station, the point at (0, 0)
    const char* iteraties;
    const char* rp;
};

TEST(Predict, StrictTestsAndBoxBeforeDistance) {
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
        StationTable t;
        add_station(t, c.x, c.y);
        const Outcome o = run(t, 0.0, 0.0, 1);
        EXPECT_EQ(o.records, search_record(c.iteraties, c.rp, "     1"));
        EXPECT_EQ(o.s.nsup, 1);
    }
}

// Due east at 52 degrees: the distance (0.0012 cos 52 = 0.00074) is below the
// radius of pass 1, the longitude difference is not.
TEST(Predict, EastOfThePointWaitsForTheBox) {
    StationTable t;
    add_station(t, 5.0012, 52.0, 3.0, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 1);
    ASSERT_LT(dis(5.0, 52.0, 5.0012, 52.0).value(), 0.000899361);
    EXPECT_EQ(o.records, search_record("     3", "  0.2000", "     1"));
    EXPECT_NEAR(o.s.psimin, 0.0012 * std::cos(52.0 * 0.017453292519943295), 1e-9);
}

// The distance test is strict too. An exact tie of distance and radius cannot
// be built: for none of the radii k * 0.000899361, k = 1 .. 1111, does acos of
// any double near cos(radius) give back the radius exactly. So the tie is
// checked on the coordinate differences above, and here the distance test is
// seen to reject a distance just above the radius: a station due north of
// (0, 0) at the largest latitude below the radius of pass k lies inside the
// box of pass k, but python3 (math.acos(math.cos(y * rad)) / rad with the
// program's constant for rad) puts its distance above that radius, by 4.4e-11
// for k = 3 and by 5.9e-14 for k = 17. It enters in pass k + 1.
TEST(Predict, StationJustOutsideTheRadiusWaits) {
    const struct {
        int k;
        const char* iteraties;  // k + 2
        const char* rp;         // (k + 1) * 0.000899361 * 111.19, python3 "%8.4f"
    } cases[] = {{3, "     5", "  0.4000"}, {17, "    19", "  1.8000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const double rp = static_cast<double>(c.k) * 0.000899361;
        const double y = std::nextafter(rp, 0.0);
        ASSERT_GE(dis(0.0, 0.0, 0.0, y).value(), rp);
        StationTable t;
        add_station(t, 0.0, y);
        const Outcome o = run(t, 0.0, 0.0, 1);
        EXPECT_EQ(o.records, search_record(c.iteraties, c.rp, "     1"));
    }
}

TEST(Predict, SameSmallestDistanceKeepsTheEarlierStation) {
    StationTable t;
    add_station(t, 5.0, 52.0015);  // farther
    add_station(t, 5.0, 52.0005);  // nearest, twice
    add_station(t, 5.0, 52.0005);
    const Outcome o = run(t, 5.0, 52.0, 3);
    ASSERT_EQ(o.s.nsup, 3);
    EXPECT_EQ(o.s.imin, 2);
    EXPECT_EQ(o.s.psimin, dis(5.0, 52.0, 5.0, 52.0005));
}

// Several stations enter at the same step: the set holds more than asked.
TEST(Predict, MoreThanAskedWhenSeveralEnterTogether) {
    StationTable t;
    add_station(t, 5.0, 52.0005);
    add_station(t, 5.0, 51.9995);
    add_station(t, 5.0005, 52.0);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.records, search_record("     2", "  0.1000", "     3"));
    EXPECT_EQ(o.s.nsup, 3);
}

// Sixty stations within 0.0003 degrees, the nearest ten last in the table:
// the support set is the first 50 in table order, not the 50 nearest.
TEST(Predict, MoreThanFiftyInOnePassTakesTheFirstFifty) {
    StationTable t;
    for (int k = 0; k < 50; ++k) add_station(t, 5.0 + 0.0002 + 0.000001 * k, 52.0 - 0.0002, k, 1.0);
    for (int k = 0; k < 10; ++k) add_station(t, 5.0 + 0.00001 * k, 52.0, 100 + k, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 10);
    EXPECT_EQ(o.records, search_record("     1", "  0.1000", "    50"));
    ASSERT_EQ(o.s.nsup, 50);
    for (std::int32_t k = 0; k < 50; ++k) EXPECT_EQ(o.s.isup[static_cast<std::size_t>(k)], k + 1);
    EXPECT_EQ(o.s.imin, 1);
    EXPECT_GT(o.sol.so, 0.0);
}

// A pass that ends with exactly 50 stations ends the search without counting
// the pass up; with 49 the pass is counted.
TEST(Predict, ExactlyFiftyEndsWithoutCountingThePass) {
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
        StationTable t;
        for (int k = 0; k < c.stations; ++k) add_station(t, 5.0 + 0.000005 * k, 52.0 + 0.0002, k, 1.0);
        const Outcome o = run(t, 5.0, 52.0, c.nsupa);
        EXPECT_EQ(o.records, c.want);
        EXPECT_EQ(o.s.nsup, c.stations);
    }
}

// Capacity reached in a later pass, one more station qualifying: the count is
// not raised for that pass either.
TEST(Predict, CapacityInALaterPass) {
    StationTable t;
    for (int k = 0; k < 60; ++k) add_station(t, 5.0 + 0.00001 * k, 52.0 + 0.0012, k, 1.0);
    const Outcome o = run(t, 5.0, 52.0, 20);
    EXPECT_EQ(o.records, search_record("     2", "  0.2000", "    50"));
    EXPECT_EQ(o.s.nsup, 50);
}

// The box test uses degrees of longitude without a latitude factor; no
// station within reach: passes 0 .. 1111 (1111 * 0.000899361 = 0.999190071),
// then the radius 1112 * 0.000899361 passes 1 degree and the search ends,
// with the stop text " rp >>> " and no record.
TEST(Predict, TooSparseTableEndsTheSearchAtOneDegree) {
    StationTable t;
    add_station(t, 5.0, 53.2);  // 1.2 degrees north
    add_station(t, 6.1, 52.0);  // 1.1 degrees of longitude east (0.68 degree of arc)
    const Search s = collocation::search(t, 5.0, 52.0, 1);
    EXPECT_EQ(s.end, Search::End::radius);
    EXPECT_EQ(s.nit, 1112);
    EXPECT_GT(s.rp, 1.0);
    EXPECT_EQ(engine::message(engine::End::radius), " rp >>> ");
}

// The last pass that can be made has nit = 1111 (radius 0.999190071 degrees).
TEST(Predict, LastPossiblePass) {
    StationTable t;
    add_station(t, 5.0, 52.0 + 0.9991);
    const Outcome o = run(t, 5.0, 52.0, 1);
    EXPECT_EQ(o.records, search_record("  1112", "111.0999", "     1"));
}

// Stations at one place on the equator without noise: every distance between
// them is acos(0*0 + (1*1)*1) = 0 exactly, so every covariance is cf(0) = 30
// and the point due south brings them all into pass 1. The factorisation of
// the all-30 matrix, followed in python3 with plain floats in the routine's
// order: t11 = sqrt(30), t12 = t13 = 30 * (1/t11); the radicand of step 2 is
// 30 - t12*t12 = 1.0658141036401503e-14, positive but far below the tolerance
// float(1e-12 * 30): a weak pivot, code 1. Then t23 = (30 - t13*t12) * (1/sqrt(that)),
// and the radicand of step 3 is 30 - ((0 + t23*t23) + t13*t13) = 0.0: singular.
StationTable stations_at_one_place(int n) {
    StationTable t;
    for (int k = 0; k < n; ++k) add_station(t, 0.0, 0.0, 10.0, 0.0);
    return t;
}

TEST(Predict, UnstableInversionIsReportedAndPredictionGoesOn) {
    const Outcome o = run(stations_at_one_place(2), 0.0, -0.0005, 2);
    EXPECT_EQ(o.records, search_record("     2", "  0.1000", "     2") + " * ier =    1 unstable inversion \r\n");
    EXPECT_EQ(o.sol.end, Solution::End::done);
    EXPECT_EQ(o.sol.ier, 1);
    EXPECT_EQ(o.s.nsup, 2);
    EXPECT_NE(o.sol.zo, -999.999);
    EXPECT_TRUE(std::isfinite(o.sol.zo));
}

TEST(Predict, SingularMatrixEndsThePrediction) {
    const StationTable t = stations_at_one_place(3);
    const Outcome o = run(t, 0.0, -0.0005, 3);
    EXPECT_EQ(o.records, search_record("     2", "  0.1000", "     3"));
    EXPECT_EQ(o.sol.end, Solution::End::singular);
    EXPECT_LT(o.sol.ier, 0);
    EXPECT_EQ(engine::message(engine::End::singular), " * singular matrix in dsinv() ");
}

// A computed variance of zero or less is kept without a square root. Without
// noise, a station whose distance to itself comes out a hair above 0 has a
// covariance c below 30; with the point placed so that its distance to the
// station comes out 0, cpi = 30 and the variance 30 - 30 * (30 / c) < 0.
// Place and values from python3 with plain floats in the program's operation
// order: the station at 5 E 52.003 N is 8.5e-07 degrees from itself, the point
// two steps north of it (52.003000000000014) none; c = 29.999999693749622,
// m = (0 + (1/sqrt(c))*(1/sqrt(c))), w = 0 + m*30, variance cf(0) + (0 - 30*w).
TEST(Predict, NonPositiveVarianceIsKept) {
    const double x = 5.0, y = 52.003, yo = 52.003000000000014;
    ASSERT_GT(dis(x, y, x, y).value(), 0.0);
    ASSERT_EQ(dis(x, yo, x, y), 0.0);
    StationTable t;
    add_station(t, x, y, 7.0, 0.0);
    const Outcome o = run(t, x, yo, 1);
    ASSERT_EQ(o.s.nsup, 1);
    EXPECT_EQ(o.sol.ctmp[0], 1.0000000102083462);
    EXPECT_EQ(o.sol.so, -3.062503850514986e-07);
    EXPECT_EQ(o.sol.zo, 7.000000071458423);
}

// The search that counts its passes against the scan pass by pass, on random
// tables: clusters of every spread, repeated stations, the point on a station,
// every number asked for, and tables too sparse for 1 degree.
TEST(SearchByCounting, SameAsThePassByPassScan) {
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int radius_ends = 0, full_sets = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        stations::StationTable t;
        t.ninp = static_cast<std::int32_t>(gen() % 800);
        const double spread = 0.001 + 1.5 * (unit(gen) + 1.0) / 2.0;
        double xo = 5.0 + 0.5 * unit(gen), yo = 52.0 + 0.5 * unit(gen);
        for (std::int32_t k = 0; k < t.ninp; ++k) {
            const auto e = static_cast<std::size_t>(k);
            // Codes as a station file gives them; every 17th repeats the one before.
            const int iy = k % 17 == 3 ? static_cast<int>(std::lround(t.yi[e - 1] * 10000)) - 500000
                                       : 20000 + static_cast<int>(spread * 10000 * unit(gen));
            const int ix = k % 17 == 3 ? static_cast<int>(std::lround(t.xi[e - 1] * 10000))
                                       : 50000 + static_cast<int>(spread * 10000 * unit(gen));
            t.yi[e] = static_cast<double>(iy + 500000) / 10000.0;
            t.xi[e] = static_cast<double>(ix) / 10000.0;
            t.si[e] = 0.3;
            const geodesy::Place p = geodesy::place(t.xi[e], t.yi[e]);
            t.sin_yi[e] = p.sin_y;
            t.cos_yi[e] = p.cos_y;
        }
        if (trial % 5 == 0 && t.ninp > 0) {
            xo = t.xi[0];
            yo = t.yi[0];
        }
        const auto nsupa = static_cast<std::int32_t>(gen() % 51);
        const Search a = collocation::search(t, xo, yo, nsupa);
        const Search b = collocation::search_pass_by_pass(t, xo, yo, nsupa);
        SCOPED_TRACE(trial);
        ASSERT_EQ(a.end, b.end);
        ASSERT_EQ(a.nit, b.nit);
        ASSERT_EQ(a.rp, b.rp);
        ASSERT_EQ(a.nsup, b.nsup);
        ASSERT_EQ(a.isup, b.isup);
        ASSERT_EQ(a.psup, b.psup);
        ASSERT_EQ(a.imin, b.imin);
        ASSERT_EQ(a.psimin, b.psimin);
        radius_ends += a.end == Search::End::radius;
        full_sets += a.nsup == 50;
    }
    EXPECT_GT(radius_ends, 0);
    EXPECT_GT(full_sets, 0);
}

}  // namespace
