// One point as every front end takes and gives it: the names of its inputs
// and their checks, the figures of a result as one table in output order,
// the statuses, and the texts of numbers. Nothing here reads or writes a
// file or a stream, starts a thread or ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "outcome/outcome.hpp"

namespace points {

// What is wrong with a parameter, a row or an option: text "name: reason"
// (e.g. "n: must be 1 to 50", "x: not a number", "id: same as row 12",
// "-tr: the cell size is larger than the extent"), subject the name, at the
// row or index where the caller knows it.
using outcome::Problem;
template <typename T>
using Checked = outcome::Checked<T>;

// ------------------------------------------------------------- coordinates

// Which coordinates a point's x and y are, spelled the same in every front end.
// Under an EPSG code x is the easting or the longitude and y the northing or
// the latitude, the GIS order. `automatic` is velmora's own rule for its first
// question: x and y are RD when x is above 54 and y above 8, else the latitude
// and the longitude.
enum class Crs { automatic, rd, wgs84 };
// "EPSG:28992", "EPSG:4326" or "auto", in any case; a problem names `crs`.
Checked<Crs> parse_crs(std::string_view name);
std::string_view crs_name(Crs crs);
// Puts (x, y) under `crs` into the answers velmora's dialogue is given for
// that point: rd-x and rd-y, or the latitude then the longitude.
void place(Crs crs, double x, double y, engine::Answers& a);
// The point of the answers under `crs`, as the engine takes it: under an EPSG
// code the point is that CRS's whatever the values; under auto, velmora's rule.
engine::Point point_of(Crs crs, const engine::Answers& a);

// ---------------------------------------------------------------- statuses

// A point's status as a code and a text, the same in every front end:
//   0   ok
//   1-8 velmora's early ends (the text is its closing message)
//   9   no height: the DEM has no value at the point
//   10  an input is refused (the row's text says which and why: "n: must be 1 to 50")
//   11  the figures are complete but the sheet is not written (the row's text says why)
using StatusCode = std::uint8_t;
inline constexpr StatusCode status_ok = 0;
inline constexpr StatusCode status_no_height = 9;
inline constexpr StatusCode status_input = 10;
inline constexpr StatusCode status_sheet = 11;
inline constexpr int status_count = 12;
StatusCode status_code(engine::End end);
// The text of a code: "ok", velmora's closing message without its blanks,
// "h: no value in the DEM", "input refused", "sheet not written".
std::string status_text(StatusCode code);

// ---------------------------------------------------------------- defaults

// What a point's optional inputs are when they are not given, in every front end.
inline constexpr double default_h = 0;         // NAP height, m
inline constexpr double default_sd_h = 0;      // its standard deviation, m
inline constexpr std::int32_t default_n = 25;  // support points

// ------------------------------------------------------------------ inputs

// The inputs of a point. A name is matched without regard to case, in a CSV
// header as in a query.
enum class Column { x, y, h, sd_h, n, id, for_whom, by_whom };
inline constexpr std::array<std::string_view, 8> input_names = {"x", "y", "h", "sd_h", "n", "id", "for", "by"};

inline std::string_view name_of(Column c) { return input_names[static_cast<std::size_t>(c)]; }
// The input called `name` (blanks round it ignored), or none.
std::optional<Column> input_named(std::string_view name);

// Where each column is in a table's header: its field index, or none; and
// the fields velmora does not read, which a table carries to its output.
struct Header {
    std::array<std::optional<std::size_t>, 8> at;
    std::vector<std::size_t> carried;
};
// The header from its names: the column of each input is the one named as
// `called` says (input_names, or another name for some), in any case. A
// problem for a name that is empty, a column given twice, a missing x or y,
// and a column velmora does not read whose name is that of an output column
// (the output could not tell the two apart).
Checked<Header> read_header(std::span<const std::string> names,
                            const std::array<std::string_view, 8>& called = input_names);

// A plain decimal: optional sign, digits with at most one point, optional
// exponent e or E with optional sign. Rounded correctly, as std::from_chars
// does, whatever its length; blanks and tabs round it are ignored. Below the
// smallest double it becomes 0 of its sign. Problems: "not a number", "not a
// finite number" (nan, inf), "out of range" (beyond the largest double).
Checked<double> parse_number(std::string_view s);

// The number of support points: a whole number 1 to engine::nmxsup.
// Problems: "not a whole number", "must be 1 to 50".
Checked<std::int32_t> parse_points(std::string_view s);

// A point's name: 1 to 64 characters from A-Z a-z 0-9 . _ -, not starting
// with a dot, so that ID.out is always a plain file name.
std::optional<Problem> check_id(std::string_view id);

// One point's parameters as text. An optional input that is not there at
// all (none) takes its default; one that is there but blank is missing, as
// an empty x or y is: a table's empty cell, a query's "h=" and Python's NaN
// all say that the value is not known, and no default stands in for it.
struct PointText {
    std::string_view x, y;
    std::optional<std::string_view> h, sd_h, n;
    std::string_view for_whom, by_whom;
};
// The answers of the dialogue for x and y under `crs`, or the first problem in
// the order x, y, h, sd_h, n, for, by, named "name: reason" with the name as
// its subject ("h: missing"). Left out, h and sd_h are default_h and
// default_sd_h, and n is `points`, or default_n when that is 0. The texts keep
// their first 61 bytes, as the dialogue does; a text that holds a line end or
// another control character, or is not UTF-8, is a problem (no answer of the
// dialogue can hold a line end, and the sheet is read as UTF-8 text).
Checked<engine::Answers> answers_from(const PointText& t, std::int32_t points, Crs crs = Crs::automatic);

// ----------------------------------------------------------------- figures

// A figure of a complete computation: a double, a count or a station code
// (which points into the result).
using Value = std::variant<double, std::int32_t, std::string_view>;

struct Figure {
    std::string_view name;
    std::string_view unit;  // empty for counts and codes
    Value (*of)(const engine::Result& r, const engine::Answers& a);
};

// The figures of a complete computation in output order, each the value
// velmora computes: the CSV columns after id and status, the members of the
// web service's answer.
inline constexpr std::array<Figure, 17> figures = {{
    {"phi", "degrees", [](const engine::Result& r, const engine::Answers&) -> Value { return r.point.phi; }},
    {"lab", "degrees", [](const engine::Result& r, const engine::Answers&) -> Value { return r.point.lab; }},
    {"h", "m", [](const engine::Result&, const engine::Answers& a) -> Value { return a.hnap; }},
    {"sd_h", "m", [](const engine::Result&, const engine::Answers& a) -> Value { return a.sh; }},
    {"n", "", [](const engine::Result&, const engine::Answers& a) -> Value { return a.nsupa; }},
    {"support_points", "", [](const engine::Result& r, const engine::Answers&) -> Value { return r.search.nsup; }},
    {"anomaly", "mGal", [](const engine::Result& r, const engine::Answers&) -> Value { return r.solution.zo; }},
    {"sd_anomaly", "mGal", [](const engine::Result& r, const engine::Answers&) -> Value { return r.solution.so; }},
    {"normal_gravity", "mGal",
     [](const engine::Result& r, const engine::Answers&) -> Value { return r.gravity.synthesis.gamma; }},
    {"height_correction", "mGal",
     [](const engine::Result& r, const engine::Answers&) -> Value { return r.gravity.height_correction; }},
    {"sd_height", "mGal", [](const engine::Result& r, const engine::Answers&) -> Value { return r.gravity.synthesis.sh; }},
    {"g", "mGal", [](const engine::Result& r, const engine::Answers&) -> Value { return r.gravity.synthesis.zw; }},
    {"sd_g", "mGal", [](const engine::Result& r, const engine::Answers&) -> Value { return r.gravity.synthesis.st; }},
    {"g_ms2", "m/s^2", [](const engine::Result& r, const engine::Answers&) -> Value { return engine::g_ms2(r.gravity); }},
    {"two_sd_ms2", "m/s^2",
     [](const engine::Result& r, const engine::Answers&) -> Value { return engine::two_sd_ms2(r.gravity); }},
    {"nearest_station", "", [](const engine::Result& r, const engine::Answers&) -> Value { return engine::nearest_code(r); }},
    // The summary's km figure in metres.
    {"nearest_distance", "m",
     [](const engine::Result& r, const engine::Answers&) -> Value { return engine::km(r.search.psimin) * 1000; }},
}};

// Whether a result that ended with `end` gives figure `f`: every figure of a
// complete computation; after an early end the point's own h, sd_h and n.
bool gives(engine::End end, const Figure& f);

// "ok", or the message velmora ends with, without its surrounding blanks.
std::string status(engine::End end);

// The shortest text that reads back to the same double (std::to_chars).
std::string format_number(double v);
// A figure as text: a double as format_number, a count in decimal, a code as it is.
std::string format_value(const Value& v);
// The same text without allocating: in `buf` for a double or a count.
std::string_view format_value(const Value& v, std::array<char, 32>& buf);

// ------------------------------------------------------------- output row

// The columns of an output row: id, status, status_code, then the figures.
inline constexpr std::size_t row_size = 3 + figures.size();
inline constexpr std::array<std::string_view, row_size> column_names = [] {
    std::array<std::string_view, row_size> names{"id", "status", "status_code"};
    for (std::size_t i = 0; i < figures.size(); ++i) names[3 + i] = figures[i].name;
    return names;
}();

using Row = std::array<std::string, row_size>;
// The column texts of a computation: every figure when it is complete; after
// an early end the point's own inputs h, sd_h and n.
Row output_row(std::string_view id, const engine::Result& r, const engine::Answers& a);
// A row without a result: its status text and code.
Row output_row(std::string_view id, std::string_view status, StatusCode code);

}  // namespace points
