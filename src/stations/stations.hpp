// The station file "velmora3.in" and the station window round the point.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "text/text.hpp"

namespace stations {

inline constexpr std::int32_t nmxinp = 800;  // capacity of the station table

// Stations kept in the window; entries 0 .. ninp-1 hold table positions 1 .. ninp
// in file order.
struct StationTable {
    std::array<double, nmxinp> xi{};  // longitude, degrees
    std::array<double, nmxinp> yi{};  // latitude, degrees
    std::array<double, nmxinp> zi{};  // gravity anomaly, mGal
    std::array<double, nmxinp> si{};  // standard deviation of the anomaly, mGal
    std::array<std::array<char, 8>, nmxinp> stat{};  // station code
    std::int32_t ninp = 0;
};

}  // namespace stations
