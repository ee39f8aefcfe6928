// GET /api/station-map: the stations of the file for a map of the whole
// area, thinned to one a square of thin_km by thin_km, so that a small map
// does not draw thousands of dots on top of each other.
#pragma once

#include "engine/engine.hpp"
#include "serve/handlers.hpp"

namespace serve {

inline constexpr double max_thin_km = 100;

// 200 {"thin_km", "stations_in_file", "stations": {"station": [...], "lat":
// [...], "lon": [...]}}: of the stations in each square (rows of thin_km in
// latitude, cells of thin_km in longitude at the row's middle latitude, on a
// sphere of 111.19 km a degree) the first in the file; thin_km 0 (the
// default) keeps every station. Codes as /api/stations gives them. 400
// {"error", "parameter"} for another parameter, or a thin_km that is not a
// number from 0 to max_thin_km.
Reply station_map(const engine::StationSet& set, const Params& params);

}  // namespace serve
