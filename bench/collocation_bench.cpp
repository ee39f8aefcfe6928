// Collocation benchmarks: the support-point search at its worst, search and
// solution for a dense network, and the inversion of orders 50 and 25.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "collocation/collocation.hpp"

namespace {

constexpr double xo = 5.2, yo = 52.2;  // the point, degrees
const double coslat = std::cos(yo * std::numbers::pi / 180.0);

struct Table : stations::StationTable {
    void add(double x, double y, double z, double s) {
        const auto p = static_cast<std::size_t>(ninp++);
        xi[p] = x;
        yi[p] = y;
        zi[p] = z;
        si[p] = s;
    }
};

// 800 stations spread at random over the ring from 0.5 to 0.99 degrees of arc
// round the point: about 900 passes, every station tested every pass.
Table sparse_ring() {
    Table t;
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> r(0.5, 0.99), a(0.0, 2.0 * std::numbers::pi), z(-20, 20), s(0.1, 1.0);
    while (t.ninp < 800) {
        const double d = r(gen), th = a(gen);
        t.add(xo + d * std::cos(th) / coslat, yo + d * std::sin(th), z(gen), s(gen));
    }
    return t;
}

// Near the costliest search a valid table allows. 50 stations due north and
// south at 0.990 to 0.998 degrees, so the search runs to about pass 1110, the
// last but one. 750 stations on the diagonals of the box, |dx| = |dy| = D with
// D from 0.857 to 0.865 degrees: they enter the box at radius D but lie at
// about 1.17 D > 1 degree of arc, so every pass from there to the end (about
// 150 passes each) computes their distance. A station lies inside the box
// but outside the circle for at most a sixth of the radii below 1 degree, so
// no table of 800 costs much more.
Table box_corners() {
    Table t;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 750; ++k) {
        const double d = 0.857 + 0.008 * u(gen);
        const double sx = (k % 2) ? 1.0 : -1.0, sy = (k % 4 < 2) ? 1.0 : -1.0;
        t.add(xo + sx * d, yo + sy * d, 10.0 * u(gen), 0.5);
    }
    for (int k = 0; k < 50; ++k) {
        const double d = 0.990 + 0.008 * u(gen);
        t.add(xo + 0.01 * (u(gen) - 0.5), yo + ((k % 2) ? d : -d), 10.0 * u(gen), 0.5);
    }
    return t;
}

// Distances the search computes: stations inside the box, summed over the
// passes 0 .. nit - 1 (near enough for a search that ends at step 7).
long box_hits(const Table& t, int nit) {
    long hits = 0;
    for (int k = 0; k < nit; ++k) {
        const double rp = static_cast<double>(k) * 0.000899361;
        for (std::size_t i = 0; i < static_cast<std::size_t>(t.ninp); ++i)
            if (std::fabs(t.xi[i] - xo) < rp && std::fabs(t.yi[i] - yo) < rp) ++hits;
    }
    return hits;
}

void run_predict(benchmark::State& state, const Table& t) {
    collocation::Search found;
    for (auto _ : state) {
        found = collocation::search(t, xo, yo, 50);
        const collocation::Solution o = collocation::solve(t, found);
        benchmark::DoNotOptimize(o.zo);
        benchmark::DoNotOptimize(o.so);
    }
    state.counters["distances"] = static_cast<double>(box_hits(t, found.nit));
    state.counters["passes"] = found.nit;
    state.counters["nsup"] = found.nsup;
}

void BM_PredictSparseRing(benchmark::State& state) { run_predict(state, sparse_ring()); }
void BM_PredictBoxCorners(benchmark::State& state) { run_predict(state, box_corners()); }

// A dense network: 800 stations within 0.2 degrees, the usual kind of run.
void BM_PredictDense(benchmark::State& state) {
    Table t;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(-0.2, 0.2);
    while (t.ninp < 800) t.add(xo + u(gen) / coslat, yo + u(gen), 5.0 * u(gen), 0.5);
    run_predict(state, t);
}

// Inversion of order n: the covariance matrix of the first n stations of the
// ring plus their noise.
void run_dsinv(benchmark::State& state, std::int32_t n) {
    const Table t = sparse_ring();
    std::array<double, 1275> a0{};
    for (std::int32_t i = 1; i <= n; ++i) {
        const auto pi = static_cast<std::size_t>(i - 1);
        for (std::int32_t j = i; j <= n; ++j) {
            const auto pj = static_cast<std::size_t>(j - 1);
            a0[static_cast<std::size_t>(collocation::indexn(i, j) - 1)] =
                collocation::cf(*collocation::dis(t.xi[pi], t.yi[pi], t.xi[pj], t.yi[pj]));
        }
        a0[static_cast<std::size_t>(collocation::indexn(i, i) - 1)] += t.si[pi] * t.si[pi];
    }
    std::array<double, 1275> a{};
    std::int32_t ier = 0;
    for (auto _ : state) {
        a = a0;
        collocation::dsinv(a, n, 50, ier);
        benchmark::DoNotOptimize(a.data());
        benchmark::ClobberMemory();
    }
    if (ier != 0) state.SkipWithError("dsinv did not report success");
}

// Order 50, the largest support set, and 25, near the usual one.
void BM_Dsinv50(benchmark::State& state) { run_dsinv(state, 50); }
void BM_Dsinv25(benchmark::State& state) { run_dsinv(state, 25); }

BENCHMARK(BM_PredictSparseRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PredictBoxCorners)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PredictDense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dsinv50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dsinv25)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
