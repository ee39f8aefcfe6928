/*
 * Builds test stations in two forms: fixed-column text lines, and rows appended straight to a
 * table with the latitude's sine and cosine filled in.
 */
#include "fixtures.hpp"

#include "geodesy/geodesy.hpp"

#include <algorithm>
#include <cstddef>

namespace fixtures {

std::string station_line(int iy, int ix, int iz, std::string_view code) {
    std::string line;
    for (const int v : {iy, ix, iz}) {
        const std::string digits = std::to_string(v);
        // The cap at 5 keeps the unsigned subtraction from wrapping: 150 gets two blanks, 123456
        // gets none and shifts the later columns.
        line += std::string(5 - std::min<std::size_t>(digits.size(), 5), ' ') + digits;
    }
    return line + std::string(code) + "\n";
}

void add_station(stations::StationTable& t, double x, double y, double z, double s, std::string_view code) {
    // The count before the increment is the new row's zero-based index.
    const auto p = static_cast<std::size_t>(t.ninp++);
    t.xi[p] = x;
    t.yi[p] = y;
    t.zi[p] = z;
    t.si[p] = s;
    const geodesy::Place place = geodesy::place(x, y);
    t.sin_yi[p] = place.sin_y;
    t.cos_yi[p] = place.cos_y;
    t.stat[p].fill(' ');
    std::copy_n(code.begin(), std::min(code.size(), t.stat[p].size()), t.stat[p].begin());
}

}  // namespace fixtures
