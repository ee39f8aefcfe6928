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

// Decodes one station record (I5 I5 I5 A7: latitude, longitude and anomaly
// codes, station code) into entry `slot` (table position slot + 1). False when
// the record is unreadable; the entry is then left as it was.
bool decode_record(std::string_view record, std::int32_t slot, StationTable& t);

// How one window pass ended.
enum class PassEnd {
    end_of_file,  // the whole file was read
    full,         // the 800th station was kept
    open_failed,  // "velmora3.in" could not be opened
    read_failed,  // a record was unreadable or the file failed
};

struct Pass {
    PassEnd end = PassEnd::end_of_file;
    std::int32_t ninp = 0;   // stations kept
    bool all_inside = true;  // every record read lay inside the window
};

// One pass over "velmora3.in" in the working directory: keeps the stations
// strictly inside the window (phi +- dp, lab +- dl, degrees) in entries 0 ..
// ninp-1 of t, in file order; no other entry is written. Opens and closes the
// file itself; writes nothing. Does not set t.ninp.
Pass window_pass(double phi, double lab, double dp, double dl, StationTable& t);

// Loads the station table: window passes, shrinking or growing the half-widths
// dp and dl (degrees) until 65 to 799 stations are kept, then writes the count
// record to the console and to `log`. Stops the run when the file cannot be
// opened or read, and when the load could never end.
void load_window(double phi, double lab, double& dp, double& dl, StationTable& t, text::Unit& log);

}  // namespace stations
