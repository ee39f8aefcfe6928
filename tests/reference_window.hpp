// The window pass as it was made before the station set existed: record by
// record over the station file, stopping at the 800th kept station or the
// first unreadable record. The reference for the pass over the station set.
#pragma once

#include "stations/stations.hpp"

namespace reference {

// One pass over "velmora3.in" in the working directory: keeps the stations
// strictly inside the window (phi +- dp, lab +- dl, degrees) in entries 0 ..
// ninp-1 of t, in file order; no other entry is written. Does not set t.ninp.
stations::Pass window_pass(double phi, double lab, double dp, double dl, stations::StationTable& t);

}  // namespace reference
