// The endpoints of velmora-serve as functions of what a request brings:
// check the parameters (the batch tool's names, without regard to case, and
// its rules), call the engine, render JSON, the sheet or CSV. Nothing here
// knows HTTP but the status code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/engine.hpp"

namespace serve {

// Query parameters, decoded, each as often as it was given.
using Params = std::multimap<std::string, std::string>;

struct Reply {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
};

inline constexpr std::size_t max_parameter_bytes = 512;
inline constexpr std::uint64_t max_batch_rows = 10'000;

// GET /api/gravity: 200 with the figures of the batch output row, the point,
// the station window, the support set and the nearest station; 400 {"error",
// "parameter"} for a missing, repeated, unknown, too long or bad parameter,
// with "problems" (each bad point parameter's own) when a value is bad;
// 422 {"error"} with velmora's message for an early end.
Reply gravity(const engine::StationSet& set, const Params& params);

// GET /api/stations: the point, the station window and the stations kept in
// it (up to 799, for the page's map), apart from /api/gravity since they are
// most of the cost of writing its JSON; also when the computation ended early
// after the window was found. 400 as for gravity, 422 when no window was.
Reply kept_stations(const engine::StationSet& set, const Params& params);

// GET /api/sheet: the bytes of velmora.out for these answers, dated `stamp`;
// 400 and 422 as for gravity.
Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp);

// POST /api/batch: the output table of velmora-batch for the points table
// `csv`; 400 for a table it refuses, 413 above max_batch_rows rows.
Reply batch_table(const engine::StationSet& set, std::string_view csv);

// GET /basemap.json: the coast, the land border and the provincial borders
// for the page's maps, each line as {"kind", "lat": [...], "lon": [...]}.
// Made once.
const Reply& basemap_lines();

}  // namespace serve
