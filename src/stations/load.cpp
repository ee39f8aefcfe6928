// The load of the station table: window passes, shrinking and growing the
// window until it holds 65 to 799 stations.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "stations/pass.hpp"
#include "stations/stations.hpp"

namespace stations {
namespace {

constexpr std::int32_t too_few = 64;  // a pass keeping this many or fewer grows the window

using WindowBits = std::array<std::uint64_t, 2>;  // dp and dl, bit for bit

WindowBits bits(double dp, double dl) { return {std::bit_cast<std::uint64_t>(dp), std::bit_cast<std::uint64_t>(dl)}; }

// The windows a load has passed: a few dozen at most where it ends.
using Windows = std::vector<WindowBits>;

// Records w; false when it was there before.
bool first_time(Windows& seen, const WindowBits& w) {
    if (std::find(seen.begin(), seen.end(), w) != seen.end()) return false;
    seen.push_back(w);
    return true;
}

// Finite and at least 2^-1000: shrinking it by 0.9 gives a normal number.
bool roomy(double v) {
    const auto exponent = (std::bit_cast<std::uint64_t>(v) >> 52) & 0x7FF;
    return exponent >= 23 && exponent != 0x7FF;
}

// After a full pass decided by codes. The windows that follow shrink, so each
// holds no more stations than the one before, and the first that is not full is
// found by stepping out from a guess and halving, rather than by a pass for each
// window. The guess is `hint` when given (the full windows of a point nearby),
// else it takes the count to shrink with the window's area (0.81 a step), as
// it does where the stations lie evenly. The full windows
// skipped are recorded as passes, each checked against the windows before it as
// its own pass would be; false when one of them came back (the load ends). On
// true, load.dp and load.dl are the next window to pass. The windows are made by
// the same multiplications as pass by pass, and only while they stay normal.
bool skip_full_windows(const StationSet& set, double phi, double lab, std::size_t hint, Load& load,
                       Windows& earlier) {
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
        return w != nullptr && coded_full(set, phi, lab, (*w)[0], (*w)[1], load.left_out);
    };
    // Through the grid the whole count costs little; without it, the guess is the next window.
    std::size_t guess = std::max<std::size_t>(hint, 1);
    if (hint == 0 && !set.grid.members.empty()) {
        const Window w = window_codes(set, phi, lab, load.dp, load.dl);
        const std::int32_t all = std::numeric_limits<std::int32_t>::max() - 1;
        for (std::int64_t n = count_window(set, w, all, load.left_out); n * 81 / 100 >= nmxinp; n = n * 81 / 100)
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
    // Each skipped window is smaller than the one before it, so it can only
    // have come back from the windows passed before the skip.
    const auto passed = static_cast<std::ptrdiff_t>(earlier.size());
    for (std::size_t j = 1; j < hi; ++j) {
        const WindowBits w = bits(shrunk[j - 1][0], shrunk[j - 1][1]);
        if (std::find(earlier.begin(), earlier.begin() + passed, w) != earlier.begin() + passed) {
            load.end = LoadEnd::alternating;
            return false;
        }
        earlier.push_back(w);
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

bool position_valid(double phi, double lab) { return std::isfinite(phi) && std::isfinite(lab); }

Station station(const StationSet& set, std::int32_t k) {
    return {latitude(set.iy(k)), longitude(set.ix(k)), anomaly(set.iz(k))};
}

Load load_window(const StationSet& set, double phi, double lab) {
    Load load;
    load_window_into(set, phi, lab, load);
    return load;
}

namespace {

// The load, each ordinary window's pass counted rather than kept when
// `count` is set. True when the table holds the last pass's stations.
bool adapt(const StationSet& set, double phi, double lab, bool count, std::size_t hint, Load& load) {
    bool kept = true;
    if (!position_valid(phi, lab)) {
        load.end = LoadEnd::position_invalid;
        return kept;
    }
    // Each pass is decided by its window alone, so a window seen before means
    // the passes repeat for ever.
    Windows earlier;
    double& dp = load.dp;
    double& dl = load.dl;
    for (;;) {
        if (!first_time(earlier, bits(dp, dl))) {
            load.end = LoadEnd::alternating;
            return kept;
        }
        const bool ordinary = set.opened && ordinary_window(set, phi, lab, dp, dl);
        kept = !(count && ordinary);
        const Pass p = kept ? window_pass(set, phi, lab, dp, dl, load.table, load.left_out)
                            : counted_pass(set, phi, lab, dp, dl, load.left_out);
        load.passes.push_back(p.end);
        switch (p.end) {
            case PassEnd::open_failed:
                load.end = LoadEnd::open_failed;
                return kept;
            case PassEnd::read_failed:
                load.end = LoadEnd::read_failed;
                return kept;
            case PassEnd::full:
                if (ordinary) {
                    if (!skip_full_windows(set, phi, lab, hint, load, earlier)) return kept;
                    continue;
                }
                dp = dp * 0.9;
                dl = dl * 0.9;
                continue;
            case PassEnd::end_of_file:
                break;
        }
        load.ninp = p.ninp;
        load.table.ninp = kept ? p.ninp : 0;
        if (p.ninp > too_few) return kept;
        // Every station already lies inside: a larger window cannot add one.
        if (p.all_inside) {
            load.end = LoadEnd::too_few;
            return kept;
        }
        dp = dp / 0.9;
        dl = dl / 0.9;
    }
}

}  // namespace

void load_window_into(const StationSet& set, double phi, double lab, Load& load) {
    adapt(set, phi, lab, false, 0, load);
    load.reach = std::numeric_limits<double>::infinity();
}

void load_near_into(const StationSet& set, double phi, double lab, double reach, std::int32_t hint, Load& load) {
    if (adapt(set, phi, lab, true, static_cast<std::size_t>(std::max(hint, 0)), load)) {
        load.reach = std::numeric_limits<double>::infinity();
        return;
    }
    if (load.end == LoadEnd::loaded) widen(set, phi, lab, reach, load);
}

void widen(const StationSet& set, double phi, double lab, double reach, Load& load) {
    load.reach = reach;
    // No reach of a search passes 1.001 degrees (the radius stops at 1): the
    // whole window then, kept as its own pass keeps it.
    if (!(reach < 2.0)) {
        load.reach = std::numeric_limits<double>::infinity();
        window_pass(set, phi, lab, load.dp, load.dl, load.table, load.left_out);
        load.table.ninp = load.ninp;
        return;
    }
    near_pass(set, phi, lab, load.dp, load.dl, reach, load.table, load.left_out);
}

}  // namespace stations
