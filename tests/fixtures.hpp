// Small builders the unit tests share: station file lines, station tables by
// hand and records rendered into bytes.
#pragma once

#include <string>
#include <string_view>

#include "stations/stations.hpp"
#include "text/text.hpp"

namespace fixtures {

// One line of a station file: latitude - 50, longitude and anomaly + 30 codes
// (0.0001 degree, 0.0001 degree, 0.001 mGal) in five columns each, then the
// seven characters of the station code.
std::string station_line(int iy, int ix, int iz = 30000, std::string_view code = "ABCDEFG");

// Appends a station at table position ninp + 1: longitude x and latitude y
// (degrees), anomaly z and its standard deviation s (mGal), and the 8
// characters of its code, padded with blanks.
void add_station(stations::StationTable& t, double x, double y, double z = 0.0, double s = 1.0,
                 std::string_view code = "");

// The bytes `write_records(unit)` writes to a unit.
template <class Write>
std::string records(Write write_records) {
    std::string bytes;
    text::Unit u;
    u.name = "records";
    u.into = &bytes;
    write_records(u);
    return bytes;
}

}  // namespace fixtures
