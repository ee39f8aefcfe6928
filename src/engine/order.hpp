// Points in any order, computed in an order that lets them share work: a
// Morton curve over their positions, so that the points a thread computes one
// after another lie near each other and compute_next's carry holds their
// support sets. Results stay where the caller's indices put them, so a front
// end gives them in input order; the doubles are those of any other order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/engine.hpp"
#include "engine/workers.hpp"

namespace engine {

// What a front end spends on holding points to order, at most: the more points
// are sorted together, the nearer neighbours on the curve lie. velmora-batch
// holds each point's output row too (about 600 bytes a point): with 64 MiB,
// 110,000 random points over the country at a time, a million took 1.44 times
// as long as the Python module on them sorted beforehand; with 256 MiB,
// 450,000 at a time, 1.17 to 1.28 times.
inline constexpr std::size_t order_budget_bytes = std::size_t{256} << 20;
// Points a thread takes at a time along the curve, at least: enough that
// neighbours share its carry.
inline constexpr std::size_t curve_run = 64;
// And at most: a longer run keeps a thread among the support sets its carry
// holds (a million random points took 4-7 % less time in runs of 4,096 than
// of 64), as long as each thread has eight runs or more, so that the threads
// finish together.
inline constexpr std::size_t curve_run_longest = 4096;
// The run for `points` on `threads`: an eighth of a thread's share, within
// curve_run .. curve_run_longest.
std::size_t run_length(std::size_t points, unsigned threads);

// The points to hold and order at once when each costs `bytes_per_point`
// (what the front end keeps of it until its result is given): at least one run.
std::size_t order_window(std::size_t bytes_per_point);

// Where a point lies on the curve: latitude and longitude in 2^32 steps each,
// their bits interleaved. A position that is not finite goes first.
std::uint64_t curve_key(const Point& p);

// A point to compute: its place on the curve and the caller's index of it.
struct Placed {
    std::uint64_t key = 0;
    std::size_t index = 0;
};

// Runs job(index, carry) on `workers` for every point of `points`, in the
// order of their keys (equal keys in the order given), a run of run_length
// points to a thread at a time. `points` is sorted in place.
void run_along_curve(Workers& workers, std::vector<Placed>& points, const Workers::Job& job);

}  // namespace engine
