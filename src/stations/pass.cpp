// One window pass over the station set: through the grid, by a sweep, or
// record by record when the window test itself raises flags.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "stations/pass.hpp"
#include "stations/stations.hpp"

namespace stations {
namespace {

// First code in [lo, hi) where the monotone `pred` (false, then true) holds; hi if none.
template <typename Pred>
std::int32_t first_true(std::int32_t lo, std::int32_t hi, Pred pred) {
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// The same, from a guess `near` of the answer: steps out from it, doubling,
// until the answer is bracketed, then halves. A few tests when the guess is close.
template <typename Pred>
std::int32_t first_true_near(std::int32_t lo, std::int32_t hi, std::int32_t near, Pred pred) {
    if (lo >= hi) return lo;
    std::int32_t g = std::clamp(near, lo, hi - 1);
    const bool at_or_before = pred(g);
    for (std::int64_t step = 1;; step *= 2) {
        if (at_or_before) {
            const std::int64_t probe = g - step;
            if (probe < lo) return first_true(lo, g, pred);
            if (!pred(static_cast<std::int32_t>(probe))) return first_true(static_cast<std::int32_t>(probe) + 1, g, pred);
            g = static_cast<std::int32_t>(probe);
        } else {
            const std::int64_t probe = g + step;
            if (probe >= hi) return first_true(g + 1, hi, pred);
            if (pred(static_cast<std::int32_t>(probe))) return first_true(g + 1, static_cast<std::int32_t>(probe), pred);
            g = static_cast<std::int32_t>(probe);
        }
    }
}

// Zero or of a size between 1e-6 and 1e6: arithmetic on it for a guess raises
// no floating-point flag that the stop notes.
bool plain(double v) { return v == 0.0 || (std::isfinite(v) && std::fabs(v) >= 1e-6 && std::fabs(v) <= 1e6); }

// The codes whose value lies strictly within `half` of `centre`, with the
// window test's own arithmetic. The value grows with the code, so the codes
// passing the test are one run. `code` (the value's inverse, a guess only)
// starts the searches near their answers.
template <typename Value, typename Code>
CodeRange inside_codes(Value value, Code code, double centre, double half) {
    constexpr std::int32_t first = -9999, last = 99999;  // codes of five columns
    std::int32_t near_lo = first, near_split = first, near_hi = first;
    if (plain(centre) && plain(half)) {
        const auto guess = [&](double v) {
            return static_cast<std::int32_t>(std::clamp(code(v), double{first}, double{last}));
        };
        near_lo = guess(centre - half);
        near_split = guess(centre);
        near_hi = guess(centre + half);
    }
    const auto inside = [&](std::int32_t c) { return std::fabs(value(c) - centre) < half; };
    const std::int32_t split =
        first_true_near(first, last + 1, near_split, [&](std::int32_t c) { return value(c) >= centre; });
    return {first_true_near(first, split, near_lo, inside),
            first_true_near(split, last + 1, near_hi, [&](std::int32_t c) { return !inside(c); })};
}

double latitude_code(double v) { return v * 10000.0 - 500000.0; }
double longitude_code(double v) { return v * 10000.0; }

bool subnormal(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits & 0x7FF0000000000000u) == 0 && (bits & 0x000FFFFFFFFFFFFFu) != 0;
}


// Where cell (r, c) starts in `members`; the cells of a row follow each other.
std::int32_t cell_start(const Grid& g, std::int32_t r, std::int32_t c) {
    return g.start[static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(c)];
}

// The window test for the members of row r, in integers and without a branch:
// latitude code from the row's corner in [ylo, yhi), longitude code from the
// grid's corner in [xlo, xhi), each as one unsigned comparison.
// Gain, with the writes in place below: 2.4% fewer instructions in the passes (bench/instructions, country and cluster).
struct RowTest {
    std::uint32_t ylo, ysize, xlo, xsize;
    bool inside(std::uint32_t offset) const {
        return static_cast<bool>(((offset & 0x7FFF) - ylo < ysize) & ((offset >> 15) - xlo < xsize));
    }
};

RowTest row_test(const Grid& g, const Window& w, std::int32_t r) {
    const std::int32_t ylo = w.ylo - (r << g.shift), yhi = w.yhi - (r << g.shift);
    return {static_cast<std::uint32_t>(ylo), static_cast<std::uint32_t>(yhi - ylo), static_cast<std::uint32_t>(w.xlo),
            static_cast<std::uint32_t>(w.xhi - w.xlo)};
}

// Members [from, to) of a row inside the window.
std::int32_t count_members(const Grid& g, std::int32_t from, std::int32_t to, const RowTest& t) {
    std::int32_t n = 0;
    for (auto m = static_cast<std::size_t>(from); m < static_cast<std::size_t>(to); ++m) n += t.inside(g.offsets[m]);
    return n;
}

// The stations inside the window, in file order, until `visit` returns false;
// false when it was stopped. The sweep over the whole set, without the grid.
template <typename Visit>
bool sweep_window(const StationSet& set, const Window& w, Visit visit) {
    for (std::int32_t k = 0; k < set.size(); ++k) {
        const std::int32_t iy = set.iy(k), ix = set.ix(k);
        if (iy < w.ys.lo || iy >= w.ys.hi || ix < w.xs.lo || ix >= w.xs.hi) continue;
        if (!visit(k)) return false;
    }
    return true;
}

// Station k lies in the window's codes.
bool holds(const StationSet& set, const Window& w, std::int32_t k) {
    if (k < 0 || k >= set.size()) return false;
    const std::int32_t iy = set.iy(k), ix = set.ix(k);
    return iy >= w.ys.lo && iy < w.ys.hi && ix >= w.xs.lo && ix < w.xs.hi;
}

// The stations of the set a pass without `left_out` reads.
std::int32_t present(const StationSet& set, std::int32_t left_out) {
    return set.size() - (left_out >= 0 && left_out < set.size() ? 1 : 0);
}

// Room for the stations of a window that holds fewer than 800 without the one
// left out, and with it.
using Kept = std::array<std::int32_t, nmxinp + 1>;

// The stations inside the window but `left_out`, into kept in file order;
// their number. Through the grid the window must hold fewer than 800 without
// `left_out`; without it 800 is as many as are counted.
std::int32_t keep_inside(const StationSet& set, const Window& w, Kept& kept, std::int32_t left_out) {
    std::int32_t n = 0;
    if (set.grid.members.empty()) {
        sweep_window(set, w, [&](std::int32_t k) {
            if (k == left_out) return true;
            kept[static_cast<std::size_t>(n++)] = k;
            return n < nmxinp;
        });
        return n;
    }
    // Every member is written at kept[n], which the next one overwrites
    // unless it was inside.
    const Grid& g = set.grid;
    for (std::int32_t r = w.r0; r <= w.r1; ++r) {
        const RowTest test = row_test(g, w, r);
        const auto end = static_cast<std::size_t>(cell_start(g, r, w.c1 + 1));
        for (auto m = static_cast<std::size_t>(cell_start(g, r, w.c0)); m < end; ++m) {
            kept[static_cast<std::size_t>(n)] = g.members[m];
            n += test.inside(g.offsets[m]);
        }
    }
    std::sort(kept.begin(), kept.begin() + n);  // back into file order
    const auto end = kept.begin() + n;
    const auto gone = std::lower_bound(kept.begin(), end, left_out);
    if (gone == end || *gone != left_out) return n;
    std::copy(gone + 1, end, gone);
    return n - 1;
}

// The pass decided by codes.
Pass coded_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t,
                std::int32_t left_out) {
    const Window w = window_codes(set, phi, lab, dp, dl);
    // The whole set lies before any unreadable record, so the 800th kept
    // station ends the pass before that record.
    const bool grid = !set.grid.members.empty();
    if (grid && count_window(set, w, nmxinp, left_out) >= nmxinp) return Pass{PassEnd::full, nmxinp, true};
    Kept kept;
    const std::int32_t n = keep_inside(set, w, kept, left_out);
    if (n >= nmxinp) return Pass{PassEnd::full, nmxinp, true};
    for (std::int32_t e = 0; e < n; ++e) store(set, kept[static_cast<std::size_t>(e)], e, t);
    Pass p;
    if (set.unreadable_line != 0) p.end = PassEnd::read_failed;
    p.ninp = n;
    p.all_inside = p.ninp == present(set, left_out);
    return p;
}

// The pass record by record in file order, with the window test of the pass over
// the file: used when a subnormal operand makes the test itself raise flags.
Pass scan_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t,
              std::int32_t left_out) {
    Pass p;
    for (std::int32_t k = 0; k < set.size(); ++k) {
        if (k == left_out) continue;
        if (!(std::fabs(latitude(set.iy(k)) - phi) < dp && std::fabs(longitude(set.ix(k)) - lab) < dl)) {
            p.all_inside = false;
            continue;
        }
        store(set, k, p.ninp, t);
        ++p.ninp;
        if (p.ninp == nmxinp) {
            p.end = PassEnd::full;
            return p;
        }
    }
    if (set.unreadable_line != 0) p.end = PassEnd::read_failed;
    return p;
}

// The window of the codes in ys and xs.
Window window_of(const StationSet& set, CodeRange ys, CodeRange xs) {
    Window w;
    w.ys = ys;
    w.xs = xs;
    const Grid& g = set.grid;
    if (g.members.empty()) return w;
    w.ylo = std::max(w.ys.lo - g.iy0, 0);
    w.yhi = std::min(w.ys.hi - g.iy0, g.ny << g.shift);
    w.xlo = std::max(w.xs.lo - g.ix0, 0);
    w.xhi = std::min(w.xs.hi - g.ix0, g.nx << g.shift);
    if (w.ylo >= w.yhi || w.xlo >= w.xhi) return w;
    const std::int32_t side = 1 << g.shift;
    w.r0 = w.ylo >> g.shift;
    w.r1 = (w.yhi - 1) >> g.shift;
    w.c0 = w.xlo >> g.shift;
    w.c1 = (w.xhi - 1) >> g.shift;
    w.f0 = (w.xlo + side - 1) >> g.shift;
    w.f1 = (w.xhi >> g.shift) - 1;
    return w;
}

}  // namespace

Window window_codes(const StationSet& set, double phi, double lab, double dp, double dl) {
    return window_of(set, inside_codes(latitude, latitude_code, phi, dp), inside_codes(longitude, longitude_code, lab, dl));
}

namespace {

// Through the grid, the cells of a row wholly inside the window are counted
// from the cell starts, without looking at their stations.
std::int32_t count_all(const StationSet& set, const Window& w, std::int32_t enough) {
    std::int32_t n = 0;
    const Grid& g = set.grid;
    if (g.members.empty()) {
        sweep_window(set, w, [&](std::int32_t) { return ++n < enough; });
        return n;
    }
    for (std::int32_t r = w.r0; r <= w.r1; ++r) {
        const RowTest t = row_test(g, w, r);
        const std::int32_t row_start = cell_start(g, r, w.c0), row_end = cell_start(g, r, w.c1 + 1);
        const bool whole_row = w.ylo - (r << g.shift) <= 0 && w.yhi - (r << g.shift) >= (1 << g.shift);
        if (!whole_row || w.f0 > w.f1) {
            n += count_members(g, row_start, row_end, t);
        } else {
            const std::int32_t whole_start = cell_start(g, r, w.f0), whole_end = cell_start(g, r, w.f1 + 1);
            n += whole_end - whole_start + count_members(g, row_start, whole_start, t) +
                 count_members(g, whole_end, row_end, t);
        }
        if (n >= enough) return n;
    }
    return n;
}

}  // namespace

std::int32_t count_window(const StationSet& set, const Window& w, std::int32_t enough, std::int32_t left_out) {
    if (!holds(set, w, left_out)) return count_all(set, w, enough);
    // One more, since one of them does not count.
    return count_all(set, w, enough + 1) - 1;
}

bool ordinary_window(const StationSet& set, double phi, double lab, double dp, double dl) {
    return set.size() > 0 && !subnormal(phi) && !subnormal(lab) && !subnormal(dp) && !subnormal(dl);
}

bool coded_full(const StationSet& set, double phi, double lab, double dp, double dl, std::int32_t left_out) {
    return count_window(set, window_codes(set, phi, lab, dp, dl), nmxinp, left_out) >= nmxinp;
}

Pass counted_pass(const StationSet& set, double phi, double lab, double dp, double dl, std::int32_t left_out) {
    const std::int32_t n = count_window(set, window_codes(set, phi, lab, dp, dl), nmxinp, left_out);
    if (n >= nmxinp) return Pass{PassEnd::full, nmxinp, true};
    Pass p;
    if (set.unreadable_line != 0) p.end = PassEnd::read_failed;
    p.ninp = n;
    p.all_inside = n == present(set, left_out);
    return p;
}

void near_pass(const StationSet& set, double phi, double lab, double dp, double dl, double reach, StationTable& t,
               std::int32_t left_out) {
    const Window w = window_codes(set, phi, lab, dp, dl);
    const auto both = [](CodeRange a, CodeRange b) { return CodeRange{std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; };
    const Window near = window_of(set, both(w.ys, inside_codes(latitude, latitude_code, phi, reach)),
                                  both(w.xs, inside_codes(longitude, longitude_code, lab, reach)));
    Kept kept;
    const std::int32_t n =
        near.ys.lo < near.ys.hi && near.xs.lo < near.xs.hi ? keep_inside(set, near, kept, left_out) : 0;
    for (std::int32_t e = 0; e < n; ++e) store(set, kept[static_cast<std::size_t>(e)], e, t);
    t.ninp = n;
}

Pass window_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t,
                 std::int32_t left_out) {
    if (!set.opened) return Pass{PassEnd::open_failed, 0, true};
    if (!ordinary_window(set, phi, lab, dp, dl)) return scan_pass(set, phi, lab, dp, dl, t, left_out);
    return coded_pass(set, phi, lab, dp, dl, t, left_out);
}

}  // namespace stations
