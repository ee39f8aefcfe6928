// velmora-stations: a station file checked line by line, every station
// predicted from its neighbours without it (leave-one-out), a map of the
// residuals, and the file converted to and from GIS vector formats. Nothing
// here writes to standard output or error or ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/workers.hpp"
#include "outcome/outcome.hpp"
#include "points/points.hpp"

namespace output {
class Claims;
}

namespace stationtool {

// ------------------------------------------------------------------ check

enum class Kind { unreadable, short_record, duplicate_code, same_position, outside, fill_value };
inline constexpr std::array<std::string_view, 6> kind_names = {"unreadable", "short record",  "duplicate code",
                                                               "same position", "outside", "fill value"};
inline std::string_view kind_name(Kind k) { return kind_names[static_cast<std::size_t>(k)]; }

struct Finding {
    std::int64_t line = 0;  // from 1
    Kind kind = Kind::unreadable;
    std::string text;       // "the anomaly code (columns 11-15) is not a whole number"
};

// Latitude and longitude bounds, degrees, and what GDAL's database calls them.
struct Area {
    double south = 0, west = 0, north = 0, east = 0;
    std::string name;
};
// The area of use of the CRS of an EPSG code, as GDAL's database gives it;
// the whole world when the database has none.
Area area_of_use(int epsg);
// Where the programs compute: the area of use of the RD grid (EPSG:28992).
Area compute_area();

// Where the check hands each finding as it is found: in line order; for a
// line, in the order of Kind.
using Findings = std::function<void(const Finding&)>;

struct Check {
    std::int64_t records = 0;   // lines read
    std::int64_t readable = 0;
    std::int64_t findings = 0;  // handed over
    // Over the readable records; meaningless when there are none.
    double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;  // degrees
    double anomaly_min = 0, anomaly_max = 0;                    // mGal
};

// Reads the station file at `path` as velmora reads it, every line, and finds
// the unreadable records (with the first of them, velmora reads no station
// after it), station codes that come again, records at the position of an
// earlier one, positions outside `area`, anomaly codes at the ends of their
// field (-9999, 99999), likely fill values, and records that end before their
// last column (velmora reads the columns missing as blanks). Each finding goes
// to `found` at once; the check keeps the code and position of each station,
// none of the findings. A file that cannot be opened or read gives a problem, the path
// its subject. Looks at `stop` every few thousand lines: once set, the problem's subject is stop.
outcome::Checked<Check> check_file(const std::string& path, const Area& area, const Findings& found,
                                   const std::atomic<bool>* stop = nullptr);

// ------------------------------------------------------------- crossval

// One station predicted without it.
struct Row {
    std::int32_t station = 0;  // in the set, from 0: the line is station + 1
    engine::End end = engine::End::complete;
    double predicted = 0, sd_predicted = 0;  // mGal: the prediction and its sd, as velmora-batch gives them
    double residual = 0;                     // observed - predicted
    double z = 0;                            // residual over the sd of the difference
};

// The sd of an observation minus its prediction: the prediction's variance
// (none when velmora gives a variance that is not positive) and the station's
// noise variance.
double difference_sd(double sd_predicted);

struct Summary {
    std::int64_t stations = 0, predicted = 0;
    double mean = 0, rms = 0;             // of the residuals, mGal
    double within_1 = 0, within_2 = 0;    // shares of |z| <= 1 and <= 2 among the predicted
    std::vector<std::int32_t> suspects;   // rows (indices) of the largest |z|, largest first, at most 20
    std::map<points::StatusCode, std::int64_t> not_predicted;  // by status
};
inline constexpr double fair_within_1 = 0.683, fair_within_2 = 0.954;  // a normal variable's shares
inline constexpr std::size_t suspect_count = 20;

struct CrossVal {
    std::vector<Row> rows;  // one per station of the set, in file order
    Summary summary;
};

// Every station of the set predicted at its own position from the others,
// with n support points, on the workers' threads: the doubles velmora-batch
// gives for that position (latitude and longitude, height 0) on the file
// without the station's line. None when `stop` was set before every station
// was done.
std::optional<CrossVal> crossval(const engine::StationSet& set, std::int32_t n, engine::Workers& workers,
                                 const std::atomic<bool>* stop = nullptr);
Summary summarise(std::span<const Row> rows);

// The CSV columns of a row and their texts: code,lat,lon,anomaly,predicted,
// sd_predicted,residual,z,status. Numbers read back to the same double; a
// station whose prediction ended early has its status and no prediction.
inline constexpr std::array<std::string_view, 9> row_columns = {"code",         "lat",      "lon", "anomaly", "predicted",
                                                                "sd_predicted", "residual", "z",   "status"};
std::array<std::string, 9> row_texts(const engine::StationSet& set, const Row& row);
std::string code_text(const engine::StationSet& set, std::int32_t station);

// A map of the residuals on the pictures' shared page: the stations coloured
// on a diverging scale centred on 0, the coast and borders, the suspects
// ringed (the ring larger for a larger |z|) and numbered by rank, 1 the
// largest |z|, as summary.suspects orders them. Written through the output
// writer; else why not (--png its subject).
outcome::Failure draw_residuals(const engine::StationSet& set, const CrossVal& cv, std::int32_t n,
                                output::Claims& claims, const std::string& path);

// ------------------------------------------------------------- convert

// The name of the GDAL driver that opens the regular file at `path` as a
// vector file (a GeoPackage, a shapefile, GeoJSON...), by its own
// identification; nullopt for any other file, a FIFO (its bytes are read
// once, by the station reader) or one that cannot be opened.
std::optional<std::string> vector_format(const std::string& path);

// The names of the fields a vector file holds the stations in.
struct Fields {
    std::string code = "code", anomaly = "anomaly";
};

struct Convert {
    std::string in, out;
    std::string format;  // GDAL driver of a vector output; empty: from OUT's extension
    Fields fields;
};

// A station file (a name ending in .in) to a vector file GDAL/OGR writes, or
// a vector file to a station file: points in EPSG:4326, fields code (text, 7
// characters) and anomaly (mGal). A value that does not fit the fixed columns
// exactly, or a code with a control character, is refused with the line or
// feature that holds it; so are field names the output cannot hold, before
// anything is read. A station file written is read back before it is put in
// place. The output goes through the output writer and must not be the input.
// The stations written, or why not. Looks at `stop` every few thousand stations: once set, nothing is
// written and the problem's subject is stop.
outcome::Checked<std::int64_t> convert(const Convert& c, const std::atomic<bool>* stop = nullptr);

}  // namespace stationtool
