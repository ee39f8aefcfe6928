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
    std::string disposition{};  // Content-Disposition; empty: none
};

inline constexpr std::size_t max_parameter_bytes = 512;
inline constexpr std::uint64_t max_batch_rows = 10'000;

// The point endpoints take the batch tool's input columns but its row id, and
// crs (points::parse_crs, default auto), each at most once, named without
// regard to case; h, sd_h and n may be left out (points::default_*). A query
// they refuse is 400 {"error", "parameter", "status", "status_code": 10,
// "problems": [{"parameter", "error"}, ...]}: every parameter that is
// unknown, given twice or too long, and each bad or missing value, one problem
// a parameter, so that a form can mark every field; "error" and "parameter"
// are the first problem's.

// GET /api/gravity: 200 with the point's status and status_code, the figures
// of the batch output row (null where an early end leaves that column empty),
// the point, the station window (null when none was found), the support set
// and the nearest station ([] and null after an early end).
Reply gravity(const engine::StationSet& set, const Params& params);

// GET /api/stations: 200 with the status, the point, the station window and
// the stations kept in it (up to 799, for the page's map), apart from
// /api/gravity since they are most of the cost of writing its JSON; the
// window and the stations are null when no window was found.
Reply kept_stations(const engine::StationSet& set, const Params& params);

// GET /api/sheet: the bytes of velmora.out for these answers, dated `stamp`;
// with format=pdf (format text or pdf, default text) the certificate as an
// attachment, in lang nl (the default) or en, carrying `stations_sha256`;
// after an early end, when there is no sheet, 422 {"error", "status",
// "status_code"}.
Reply sheet(const engine::StationSet& set, const Params& params, const engine::Text& stamp,
            std::string_view stations_sha256 = {});

// POST /api/batch: the output table of velmora-batch for the points table
// `csv`, its x and y under the parameter crs (the only one it takes); 400 for
// a table or a parameter it refuses, 413 above max_batch_rows rows.
Reply batch_table(const engine::StationSet& set, const Params& params, std::string_view csv);

// GET /basemap.json: the coast, the land border and the provincial borders
// for the page's maps, each line as {"kind", "lat": [...], "lon": [...]}.
// Made once.
const Reply& basemap_lines();

}  // namespace serve
