// Inside the station layer: a station's values from its codes, and the window
// in codes, which a pass and the load both use. Not for other layers.
#pragma once

#include <cstdint>

#include "stations/stations.hpp"

namespace stations {

inline double latitude(std::int32_t iy) { return static_cast<double>(iy + 500000) / 10000.0; }
inline double longitude(std::int32_t ix) { return static_cast<double>(ix) / 10000.0; }
inline double anomaly(std::int32_t iz) { return static_cast<double>(iz - 30000) / 1000.0; }

// The station set's station k into table entry `slot`.
void store(const StationSet& set, std::int32_t k, std::int32_t slot, StationTable& t);

struct CodeRange {
    std::int32_t lo = 0, hi = 0;  // [lo, hi)
};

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

Window window_codes(const StationSet& set, double phi, double lab, double dp, double dl);

// The stations inside the window but `left_out`, counted until there are
// `enough` (through the grid, perhaps more).
std::int32_t count_window(const StationSet& set, const Window& w, std::int32_t enough,
                          std::int32_t left_out = none_left_out);

// A window whose pass can be decided by codes (see Window).
bool ordinary_window(const StationSet& set, double phi, double lab, double dp, double dl);

// 800 stations or more inside the window. In this and the passes below,
// station `left_out` is taken as absent (see window_pass).
bool coded_full(const StationSet& set, double phi, double lab, double dp, double dl, std::int32_t left_out);

// The outcome window_pass gives for an ordinary window, decided by counting:
// no entry of a table is written.
Pass counted_pass(const StationSet& set, double phi, double lab, double dp, double dl, std::int32_t left_out);

// The stations of an ordinary window that holds fewer than 800 which also lie
// less than `reach` degrees from the point in latitude and in longitude, into
// t in file order; sets t.ninp.
void near_pass(const StationSet& set, double phi, double lab, double dp, double dl, double reach, StationTable& t,
               std::int32_t left_out);

}  // namespace stations
