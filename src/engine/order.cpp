/*
 * Sorts points by a Morton key and hands them to the workers in contiguous runs, so that one carry
 * meets neighbouring points in succession. Keys are made before the sort, which moves only key and
 * index pairs; the job gets the caller's index back.
 */
#include "engine/order.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

std::size_t order_window(std::size_t bytes_per_point) {
    return std::max(curve_run, order_budget_bytes / std::max<std::size_t>(1, bytes_per_point));
}

namespace {

// The bits of v spread to the even positions of a 64-bit word.
std::uint64_t spread(std::uint32_t v) {
    // Each step halves the groups of bits and moves them apart: 3 (binary 11) becomes 5 (binary
    // 101).
    std::uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}

// A coordinate from lo to lo + span in 2^32 steps.
std::uint32_t step(double v, double lo, double span) {
    // The clamp keeps the product within 32 bits, since converting a larger or negative double
    // would be undefined.
    return static_cast<std::uint32_t>(std::clamp((v - lo) / span, 0.0, 1.0) * 4294967295.0);
}

}  // namespace

std::uint64_t curve_key(const Point& p) {
    if (!position_valid(p)) return 0;
    return spread(step(p.phi, -90, 180)) << 1 | spread(step(p.lab, -180, 360));
}

std::size_t run_length(std::size_t points, unsigned threads) {
    return std::clamp<std::size_t>(points / (8 * std::size_t{std::max(1u, threads)}), curve_run, curve_run_longest);
}

void run_along_curve(Workers& workers, std::vector<Placed>& points, const Workers::Job& job) {
    std::sort(points.begin(), points.end(),
              [](const Placed& a, const Placed& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
    const std::size_t run = run_length(points.size(), workers.threads());
    // Rounded up: 130 points in runs of 64 make 3 runs, the last of 2 points; no points make none.
    const std::size_t runs = (points.size() + run - 1) / run;
    workers.run(runs, [&](std::size_t k, Carry& carry) {
        const std::size_t end = std::min(points.size(), (k + 1) * run);
        for (std::size_t i = k * run; i < end; ++i) job(points[i].index, carry);
    });
}

}  // namespace engine
