// Station records, the station set and the adaptive station window.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "stations/stations.hpp"
#include "text/text.hpp"

namespace stations {
namespace {

constexpr std::size_t record_width = 22;  // I5 I5 I5 A7; the rest of a line is never read
constexpr std::int32_t too_few = 64;      // a pass keeping this many or fewer grows the window

// The integer codes of a record; a field of five columns holds at most 99999 in
// magnitude, so no sum or difference below overflows.
struct Codes {
    std::int32_t iy = 0;  // latitude - 50, 0.0001 degree
    std::int32_t ix = 0;  // longitude, 0.0001 degree
    std::int32_t iz = 0;  // anomaly + 30, 0.001 mGal
};

// The three integer fields; false when one is unreadable. `c` is left at the code field.
bool read_codes(text::Columns& c, Codes& k) {
    return c.integer(5, k.iy) && c.integer(5, k.ix) && c.integer(5, k.iz);
}

// The codes and the code field of a record; false when it is unreadable. A full
// record of blanks and digits, the usual form, takes the short road.
bool decode_codes(std::string_view record, Codes& k, std::array<char, 7>& code) {
    using text::detail::blanks_then_digits;
    if (record.size() == record_width && blanks_then_digits(record, 0, 5, k.iy) &&
        blanks_then_digits(record, 5, 5, k.ix) && blanks_then_digits(record, 10, 5, k.iz)) {
        std::copy_n(record.begin() + 15, 7, code.begin());
        return true;
    }
    text::Columns c(record);
    if (!read_codes(c, k)) return false;
    c.chars(7, code);
    return true;
}

double latitude(std::int32_t iy) { return static_cast<double>(iy + 500000) / 10000.0; }
double longitude(std::int32_t ix) { return static_cast<double>(ix) / 10000.0; }
double anomaly(std::int32_t iz) { return static_cast<double>(iz - 30000) / 1000.0; }

// A station into table entry `slot`.
void put(const Codes& k, const std::array<char, 7>& code, std::int32_t slot, StationTable& t) {
    const auto e = static_cast<std::size_t>(slot);
    // Built whole and stored at once: eight bytes, not a call to copy seven.
    t.stat[e] = {'0', code[0], code[1], code[2], code[3], code[4], code[5], code[6]};
    t.yi[e] = latitude(k.iy);
    t.xi[e] = longitude(k.ix);
    t.zi[e] = anomaly(k.iz);
    t.si[e] = 0.3;
}

// The station set's station k into table entry `slot`.
void store(const StationSet& set, std::int32_t k, std::int32_t slot, StationTable& t) {
    const auto s = static_cast<std::size_t>(k);
    put({set.iy(k), set.ix(k), set.iz(k)}, set.code[s], slot, t);
}

// ------------------------------------------------------------------ grid

Grid build_grid(const StationSet& set) {
    Grid g;
    const std::int32_t n = set.size();
    g.start.assign(1, 0);
    if (n == 0) return g;
    std::int32_t ymax = set.iy(0), xmax = set.ix(0);
    g.iy0 = ymax;
    g.ix0 = xmax;
    for (std::int32_t k = 1; k < n; ++k) {
        g.iy0 = std::min(g.iy0, set.iy(k));
        ymax = std::max(ymax, set.iy(k));
        g.ix0 = std::min(g.ix0, set.ix(k));
        xmax = std::max(xmax, set.ix(k));
    }
    const std::int64_t sy = std::int64_t{ymax} - g.iy0 + 1;
    const std::int64_t sx = std::int64_t{xmax} - g.ix0 + 1;
    // Square cells in code units, at most one a station: small cells leave few
    // stations on a window's edge to look at one by one.
    const std::int64_t cells = std::max<std::int64_t>(1, n);
    while (g.shift < 15 && (std::int64_t{1} << (2 * g.shift)) * cells < sy * sx) ++g.shift;
    const std::int64_t side = std::int64_t{1} << g.shift;
    g.ny = static_cast<std::int32_t>((sy + side - 1) / side);
    g.nx = static_cast<std::int32_t>((sx + side - 1) / side);
    const auto cell_of = [&](std::int32_t k) {
        return static_cast<std::size_t>((set.iy(k) - g.iy0) >> g.shift) * static_cast<std::size_t>(g.nx) +
               static_cast<std::size_t>((set.ix(k) - g.ix0) >> g.shift);
    };
    // Counting sort by cell: stable, so each cell lists its stations in file order.
    g.start.assign(static_cast<std::size_t>(g.ny) * static_cast<std::size_t>(g.nx) + 1, 0);
    for (std::int32_t k = 0; k < n; ++k) ++g.start[cell_of(k) + 1];
    for (std::size_t c = 1; c < g.start.size(); ++c) g.start[c] += g.start[c - 1];
    g.members.resize(static_cast<std::size_t>(n));
    g.offsets.resize(static_cast<std::size_t>(n));
    std::vector<std::int32_t> next(g.start.begin(), g.start.end() - 1);
    const std::int32_t within = (1 << g.shift) - 1;
    for (std::int32_t k = 0; k < n; ++k) {
        const auto m = static_cast<std::size_t>(next[cell_of(k)]++);
        g.members[m] = k;
        g.offsets[m] = static_cast<std::uint32_t>((set.iy(k) - g.iy0) & within) |
                       static_cast<std::uint32_t>(set.ix(k) - g.ix0) << 15;
    }
    return g;
}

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

struct CodeRange {
    std::int32_t lo = 0, hi = 0;  // [lo, hi)
};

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

// The window in codes from the grid's corner, clipped to the grid, and the
// cells it touches. The window test depends on a station's codes alone, so it
// is made once for the codes (two runs of codes, found by stepping out from a
// guess and halving) and then compared in integers. Only used for an ordinary window: no operand of the
// test subnormal. Then the test raises no floating-point flag that the stop
// notes (the station values lie between 49 and 60 and between -10 and 10
// degrees), so making it for other codes than a pass over the file would,
// changes nothing the run reports.
struct Window {
    CodeRange ys, xs;                                // codes inside, absolute
    std::int32_t ylo = 0, yhi = 0, xlo = 0, xhi = 0;  // the same from the grid's corner, clipped; [lo, hi)
    std::int32_t r0 = 0, r1 = -1, c0 = 0, c1 = -1;    // rows and columns of cells touched, inclusive
    std::int32_t f0 = 0, f1 = -1;                     // columns wholly inside, inclusive
};

Window window_codes(const StationSet& set, double phi, double lab, double dp, double dl) {
    Window w;
    w.ys = inside_codes(latitude, latitude_code, phi, dp);
    w.xs = inside_codes(longitude, longitude_code, lab, dl);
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

// Where cell (r, c) starts in `members`; the cells of a row follow each other.
std::int32_t cell_start(const Grid& g, std::int32_t r, std::int32_t c) {
    return g.start[static_cast<std::size_t>(r) * static_cast<std::size_t>(g.nx) + static_cast<std::size_t>(c)];
}

// The window test for the members of row r, in integers and without a branch:
// latitude code from the row's corner in [ylo, yhi), longitude code from the
// grid's corner in [xlo, xhi), each as one unsigned comparison.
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

// The stations inside the window, counted until there are `enough` (through the
// grid, perhaps more). Through the grid, the cells of a row wholly inside the
// window are counted from the cell starts, without looking at their stations.
std::int32_t count_window(const StationSet& set, const Window& w, std::int32_t enough) {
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

// Station numbers below `bound` into ascending order, a byte at a time.
void sort_numbers(std::span<std::int32_t> v, std::int32_t bound) {
    std::array<std::int32_t, nmxinp> other;
    std::span<std::int32_t> from = v, to = std::span(other).first(v.size());
    for (int shift = 0; shift < 31 && ((bound - 1) >> shift) > 0; shift += 8) {
        std::array<std::int32_t, 257> bucket{};  // where each byte value's run starts
        const auto byte = [shift](std::int32_t k) { return static_cast<std::size_t>((k >> shift) & 0xFF); };
        for (const std::int32_t k : from) ++bucket[byte(k) + 1];
        for (std::size_t b = 1; b < bucket.size(); ++b) bucket[b] += bucket[b - 1];
        for (const std::int32_t k : from) to[static_cast<std::size_t>(bucket[byte(k)]++)] = k;
        std::swap(from, to);
    }
    if (from.data() != v.data()) std::copy(from.begin(), from.end(), v.begin());
}

// A window whose pass can be decided by codes (see Window).
bool ordinary_window(const StationSet& set, double phi, double lab, double dp, double dl) {
    return set.size() > 0 && !subnormal(phi) && !subnormal(lab) && !subnormal(dp) && !subnormal(dl);
}

// The pass decided by codes.
Pass coded_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t) {
    Pass p;
    const Window w = window_codes(set, phi, lab, dp, dl);
    const bool grid = !set.grid.members.empty();
    // The whole set lies before any unreadable record, so the 800th kept
    // station ends the pass before that record.
    if (grid && count_window(set, w, nmxinp) >= nmxinp) {
        p.end = PassEnd::full;
        p.ninp = nmxinp;
        return p;
    }
    std::array<std::int32_t, nmxinp> kept;
    std::int32_t n = 0;
    if (grid) {
        // Fewer than 800 inside: every member is written at kept[n], which
        // the next one overwrites unless it was inside.
        const Grid& g = set.grid;
        for (std::int32_t r = w.r0; r <= w.r1; ++r) {
            const RowTest test = row_test(g, w, r);
            const auto end = static_cast<std::size_t>(cell_start(g, r, w.c1 + 1));
            for (auto m = static_cast<std::size_t>(cell_start(g, r, w.c0)); m < end; ++m) {
                kept[static_cast<std::size_t>(n)] = g.members[m];
                n += test.inside(g.offsets[m]);
            }
        }
        sort_numbers(std::span(kept).first(static_cast<std::size_t>(n)), set.size());
    } else if (!sweep_window(set, w, [&](std::int32_t k) {
                   kept[static_cast<std::size_t>(n++)] = k;
                   return n < nmxinp;
               })) {
        p.end = PassEnd::full;
        p.ninp = nmxinp;
        return p;
    }
    if (set.unreadable_line != 0) p.end = PassEnd::read_failed;
    for (std::int32_t e = 0; e < n; ++e) store(set, kept[static_cast<std::size_t>(e)], e, t);
    p.ninp = n;
    p.all_inside = p.ninp == set.size();
    return p;
}

// 800 stations or more inside the window.
bool coded_full(const StationSet& set, double phi, double lab, double dp, double dl) {
    return count_window(set, window_codes(set, phi, lab, dp, dl), nmxinp) >= nmxinp;
}

// The pass record by record in file order, with the window test of the pass over
// the file: used when a subnormal operand makes the test itself raise flags.
Pass scan_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t) {
    Pass p;
    for (std::int32_t k = 0; k < set.size(); ++k) {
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

using WindowBits = std::array<std::uint64_t, 2>;  // dp and dl, bit for bit

WindowBits bits(double dp, double dl) { return {std::bit_cast<std::uint64_t>(dp), std::bit_cast<std::uint64_t>(dl)}; }

// Finite and at least 2^-1000: shrinking it by 0.9 gives a normal number.
bool roomy(double v) {
    const auto exponent = (std::bit_cast<std::uint64_t>(v) >> 52) & 0x7FF;
    return exponent >= 23 && exponent != 0x7FF;
}

// After a full pass decided by codes. The windows that follow shrink, so each
// holds no more stations than the one before, and the first that is not full is
// found by stepping out from a guess and halving, rather than by a pass for each
// window. The guess takes the count to shrink with the window's area (0.81 a
// step), as it does where the stations lie evenly. The full windows
// skipped are recorded as passes, each checked against the windows before it as
// its own pass would be; false when one of them came back (the load ends). On
// true, load.dp and load.dl are the next window to pass. The windows are made by
// the same multiplications as pass by pass, and only while they stay normal.
bool skip_full_windows(const StationSet& set, double phi, double lab, Load& load, std::set<WindowBits>& earlier) {
    std::vector<std::array<double, 2>> shrunk;  // shrunk[j - 1]: the window j shrinks on
    const auto window = [&](std::size_t j) -> const std::array<double, 2>* {
        while (shrunk.size() < j) {
            const std::array<double, 2> before = shrunk.empty() ? std::array{load.dp, load.dl} : shrunk.back();
            if (!roomy(before[0]) || !roomy(before[1])) return nullptr;
            shrunk.push_back({before[0] * 0.9, before[1] * 0.9});
        }
        return &shrunk[j - 1];
    };
    const auto full = [&](std::size_t j) {
        const std::array<double, 2>* w = window(j);
        return w != nullptr && coded_full(set, phi, lab, (*w)[0], (*w)[1]);
    };
    // Through the grid the whole count costs little; without it, the guess is the next window.
    std::size_t guess = 1;
    if (!set.grid.members.empty()) {
        const Window w = window_codes(set, phi, lab, load.dp, load.dl);
        for (std::int64_t n = count_window(set, w, std::numeric_limits<std::int32_t>::max()); n * 81 / 100 >= nmxinp;
             n = n * 81 / 100)
            ++guess;
    }
    // Window `lo` is full (window 0 is the one just passed) and window `hi` is
    // not, or too small to make.
    std::size_t lo = 0, hi = guess;
    std::size_t step = 1;
    if (full(guess)) {
        lo = guess;
        while (full(lo + step)) {
            lo += step;
            step *= 2;
        }
        hi = lo + step;
    } else {
        while (hi > step && !full(hi - step)) {
            hi -= step;
            step *= 2;
        }
        if (hi > step) lo = hi - step;
    }
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        (full(mid) ? lo : hi) = mid;
    }
    for (std::size_t j = 1; j < hi; ++j) {
        if (!earlier.insert(bits(shrunk[j - 1][0], shrunk[j - 1][1])).second) {
            load.end = LoadEnd::alternating;
            return false;
        }
        load.passes.push_back(PassEnd::full);
    }
    if (window(hi) == nullptr) {
        // The last full window is too small to shrink here: the plain step.
        const std::array<double, 2> last_full = lo == 0 ? std::array{load.dp, load.dl} : shrunk[lo - 1];
        load.dp = last_full[0] * 0.9;
        load.dl = last_full[1] * 0.9;
        return true;
    }
    load.dp = shrunk[hi - 1][0];
    load.dl = shrunk[hi - 1][1];
    return true;
}

}  // namespace

bool decode_record(std::string_view record, std::int32_t slot, StationTable& t) {
    Codes k;
    std::array<char, 7> code;
    if (!decode_codes(record, k, code)) return false;
    put(k, code, slot, t);
    return true;
}

StationSet read_station_set(const std::string& name, Index index) {
    StationSet set;
    text::Unit file;
    if (!text::open(file, name, text::Mode::must_exist, set.open_failure)) return set;
    set.opened = true;
    // Room for the usual line of 23 bytes or more; pages never written are not used.
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(name, ec);
    const std::size_t expected = ec ? 0 : static_cast<std::size_t>(bytes / 20 + 1);
    set.codes.reserve(expected);
    set.code.reserve(expected);
    text::Input in(file.fp);
    std::string_view record;
    for (std::int64_t line = 1;; ++line) {
        const text::Input::Outcome got = in.next_line(record_width, record);
        if (got == text::Input::Outcome::end_of_file) break;
        Codes k;
        std::array<char, 7> code;
        if (got == text::Input::Outcome::error || !decode_codes(record, k, code)) {
            set.unreadable_line = line;
            break;
        }
        const auto packed = [](std::int32_t v) { return static_cast<std::uint64_t>(v + 10000); };
        set.codes.push_back(packed(k.iy) | packed(k.ix) << 17 | packed(k.iz) << 34);
        set.code.push_back(code);
    }
    // Only read from: nothing is pending, so a failing close loses nothing.
    std::fclose(file.fp);
    if (index == Index::grid) set.grid = build_grid(set);
    return set;
}

Pass window_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t) {
    if (!set.opened) return Pass{PassEnd::open_failed, 0, true};
    if (!ordinary_window(set, phi, lab, dp, dl)) return scan_pass(set, phi, lab, dp, dl, t);
    return coded_pass(set, phi, lab, dp, dl, t);
}

bool position_valid(double phi, double lab) { return std::isfinite(phi) && std::isfinite(lab); }

Load load_window(const StationSet& set, double phi, double lab) {
    Load load;
    load_window_into(set, phi, lab, load);
    return load;
}

void load_window_into(const StationSet& set, double phi, double lab, Load& load) {
    if (!position_valid(phi, lab)) {
        load.end = LoadEnd::position_invalid;
        return;
    }
    // Each pass is decided by its window alone, so a window seen before means
    // the passes repeat for ever.
    std::set<WindowBits> earlier;
    double& dp = load.dp;
    double& dl = load.dl;
    for (;;) {
        if (!earlier.insert(bits(dp, dl)).second) {
            load.end = LoadEnd::alternating;
            return;
        }
        const Pass p = window_pass(set, phi, lab, dp, dl, load.table);
        load.passes.push_back(p.end);
        switch (p.end) {
            case PassEnd::open_failed:
                load.end = LoadEnd::open_failed;
                return;
            case PassEnd::read_failed:
                load.end = LoadEnd::read_failed;
                return;
            case PassEnd::full:
                if (ordinary_window(set, phi, lab, dp, dl)) {
                    if (!skip_full_windows(set, phi, lab, load, earlier)) return;
                    continue;
                }
                dp = dp * 0.9;
                dl = dl * 0.9;
                continue;
            case PassEnd::end_of_file:
                break;
        }
        load.table.ninp = p.ninp;
        if (p.ninp > too_few) return;
        // Every station already lies inside: a larger window cannot add one.
        if (p.all_inside) {
            load.end = LoadEnd::too_few;
            return;
        }
        dp = dp / 0.9;
        dl = dl / 0.9;
    }
}

}  // namespace stations
