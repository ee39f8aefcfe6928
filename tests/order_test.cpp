// Points computed along a curve over their positions: where a point lies on
// the curve, that each is computed once in the curve's order, and that the
// doubles are those of the points computed one by one in input order.
// Named *Threads* where the suite's ThreadSanitizer build should run them.
#include "engine/order.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "run_program.hpp"

namespace {

using testing_support::source_path;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Keys worked by hand: latitude from -90 and longitude from -180 in 2^32 - 1
// steps, the latitude's bits in the odd places. At (0, 0) both are 0x7FFFFFFF
// (half of 2^32 - 1, rounded down): 0 0 then 62 ones.
struct KeyCase {
    const char* name;
    double phi, lab;
    std::uint64_t key;
};
const KeyCase key_cases[] = {
    {"south-west corner: all steps 0", -90, -180, 0},
    {"north-east corner: all steps 2^32 - 1", 90, 180, ~std::uint64_t{0}},
    {"north-west: latitude's bits only", 90, -180, 0xAAAAAAAAAAAAAAAAull},
    {"south-east: longitude's bits only", -90, 180, 0x5555555555555555ull},
    {"equator at Greenwich: 0x7FFFFFFF each", 0, 0, 0x3FFFFFFFFFFFFFFFull},
    {"beyond the range is clamped to its edge", 100, 200, ~std::uint64_t{0}},
    {"a latitude that is not finite goes first", nan, 5, 0},
    {"a longitude that is not finite goes first", 52, std::numeric_limits<double>::infinity(), 0},
};

TEST(Order, KeysOnTheCurve) {
    for (const KeyCase& c : key_cases)
        EXPECT_EQ(engine::curve_key(engine::degree_point(c.phi, c.lab)), c.key) << c.name;
}

TEST(Order, TheWindowHoldsTheBudgetAndAtLeastARun) {
    EXPECT_EQ(engine::order_window(16), (std::size_t{256} << 20) / 16);
    EXPECT_EQ(engine::order_window(std::size_t{1} << 40), engine::curve_run);
    EXPECT_EQ(engine::order_window(0), engine::order_budget_bytes);
}

// An eighth of a thread's share of the points, within 64 .. 4,096.
TEST(Order, RunLengths) {
    struct Case {
        std::size_t points;
        unsigned threads;
        std::size_t run;
    };
    const Case cases[] = {{0, 2, 64},       {1000, 3, 64},      {20'000, 2, 1250},   {20'000, 1, 2500},
                          {65'536, 2, 4096}, {65'537, 2, 4096}, {1'000'000, 2, 4096}, {100, 0, 64}};
    for (const Case& c : cases)
        EXPECT_EQ(engine::run_length(c.points, c.threads), c.run) << c.points << " points, " << c.threads << " threads";
}

// Each index once, in the order of the keys and, for equal keys, as given; a
// run of run_length points goes to one thread at a time.
TEST(OrderThreads, EveryPointOnceInTheCurvesOrder) {
    std::mt19937_64 random(7);
    std::vector<engine::Placed> points;
    // 20,000 points on 3 threads: runs of 833.
    for (std::size_t i = 0; i < 20'000; ++i) points.push_back({random() % 6000, i});
    std::vector<engine::Placed> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    std::vector<std::size_t> position(points.size());  // on the curve, of each index
    for (std::size_t at = 0; at < sorted.size(); ++at) position[sorted[at].index] = at;

    engine::Workers workers(3);
    const std::size_t run = 833;
    std::mutex m;
    std::vector<std::vector<std::size_t>> runs(points.size());  // by the position of each run's first point
    std::vector<int> times(points.size());
    engine::run_along_curve(workers, points, [&](std::size_t i, engine::Carry&) {
        const std::lock_guard lock(m);
        ++times[i];
        runs[position[i] - position[i] % run].push_back(i);
    });
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1) << "point " << i;
    for (std::size_t first = 0; first < sorted.size(); first += run) {
        std::vector<std::size_t> expected;
        for (std::size_t at = first; at < std::min(sorted.size(), first + run); ++at)
            expected.push_back(sorted[at].index);
        EXPECT_EQ(runs[first], expected) << "the run from curve position " << first;
    }
}

// What the front ends give of a result, as bits.
std::vector<std::uint64_t> bits_of(const engine::Result& r) {
    std::vector<std::uint64_t> b;
    b.push_back(static_cast<std::uint64_t>(r.end));
    for (const double d : {r.point.phi, r.point.lab, r.solution.zo, r.solution.so, r.gravity.synthesis.gamma,
                           r.gravity.synthesis.zw, r.gravity.synthesis.st, r.gravity.synthesis.sh,
                           r.gravity.height_correction, r.search.psimin})
        b.push_back(std::bit_cast<std::uint64_t>(d));
    b.push_back(static_cast<std::uint64_t>(r.search.nsup));
    for (const char c : engine::nearest_code(r)) b.push_back(static_cast<unsigned char>(c));
    return b;
}

// 20,000 random points, three in four round the example stations and the
// rest over the whole country (some of which end early), each with its own n:
// computed along the curve on two threads, each gives the bits of the same
// point computed in input order on one thread.
TEST(Order, TheDoublesDoNotDependOnTheOrder) {
    const engine::StationSet set = engine::read_station_set(source_path("examples/velmora3.in").string());
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> x(125000, 185000), y(433000, 493000), h(-6, 320);
    std::uniform_real_distribution<double> country_x(10000, 280000), country_y(300000, 625000);
    std::uniform_int_distribution<std::int32_t> n(1, 50);
    constexpr std::size_t count = 20000;
    std::vector<engine::Answers> answers(count);
    std::vector<engine::Placed> points;
    for (std::size_t i = 0; i < count; ++i) {
        const bool near = i % 4 != 0;
        answers[i].rdx = near ? x(random) : country_x(random);
        answers[i].rdy = near ? y(random) : country_y(random);
        answers[i].hnap = h(random);
        answers[i].sh = 0.05;
        answers[i].nsupa = n(random);
        points.push_back({engine::curve_key(engine::rd_point(answers[i].rdx, answers[i].rdy)), i});
    }
    std::vector<std::vector<std::uint64_t>> along(count);
    engine::Workers workers(2);
    engine::run_along_curve(workers, points, [&](std::size_t i, engine::Carry& carry) {
        const engine::Answers& a = answers[i];
        along[i] = bits_of(engine::compute_next(set, engine::rd_point(a.rdx, a.rdy), a, carry));
    });
    std::size_t complete = 0;
    const auto carry = std::make_unique<engine::Carry>();
    for (std::size_t i = 0; i < count; ++i) {
        const engine::Answers& a = answers[i];
        const engine::Result r = engine::compute_next(set, engine::rd_point(a.rdx, a.rdy), a, *carry);
        complete += r.end == engine::End::complete ? 1 : 0;
        ASSERT_EQ(along[i], bits_of(r)) << "point " << i << " ends " << engine::trimmed_message(r.end);
    }
    EXPECT_GT(complete, count / 2);
    EXPECT_LT(complete, count);
}

}  // namespace
