// The computation of gravity at one point, as a value: the one header a front
// end includes. Nothing here writes to a stream, reads standard input or ends the
// process, and no state is kept between calls, so many calls may run at once on
// one station set. The floating-point exception flags are neither cleared nor
// restored: a front end that wants them per call saves and clears them itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "collocation/collocation.hpp"
#include "geodesy/geodesy.hpp"
#include "outcome/outcome.hpp"
#include "stations/stations.hpp"

namespace engine {

using stations::StationSet;
using stations::PassEnd;
// Reads a station file once; records a file that cannot be opened and the line
// of the first unreadable record instead of failing. With Index::grid (the
// default) the cost of a point does not grow with the size of the file.
using stations::Index;
using stations::read_station_set;

// A station file as a front end loads it: the set, and what to tell the user
// when a line cannot be read.
struct StationFile {
    StationSet set;
    std::optional<std::string> warning;  // "FILE: line N cannot be read; points whose ..."
};
// The station file at `path` read once (read_station_set), or why it cannot
// be opened: "cannot open the station file FILE: reason", the path its subject.
outcome::Checked<StationFile> load_station_file(const std::string& path);

inline constexpr std::int32_t nmxsup = collocation::nmxsup;  // most support points asked for

// A text of the sheet: 61 characters, padded with blanks.
using Text = std::array<char, 61>;
// The first 61 characters of `s`, padded with blanks.
Text make_text(std::string_view s);

// The six answers of the dialogue.
struct Answers {
    double rdx = 0;  // RD x (m), or the latitude (degrees)
    double rdy = 0;  // RD y (m), or the longitude (degrees)
    double hnap = 0;          // NAP height, m
    double sh = 0;            // its standard deviation, m
    std::int32_t nsupa = 0;   // support points asked for, 1 .. nmxsup
    Text stropd = make_text("");  // for whom
    Text strrek = make_text("");  // by whom
};

// The point as computed with: RD grid input is converted, other input is
// latitude and longitude as entered.
struct Point {
    bool grid = true;
    double rdx = 0;  // as the sheet shows it: -1 after latitude/longitude input
    double rdy = 0;
    double phi = 0;  // latitude, degrees WGS84
    double lab = 0;  // longitude, degrees WGS84, east positive
};
Point locate(double rdx, double rdy);
// A point whose kind is known (a grid in a stated CRS): RD x and y in metres,
// or latitude and longitude in degrees, whatever their values.
Point rd_point(double rdx, double rdy);
Point degree_point(double phi, double lab);
// A point that is not finite lies in no station window; its run ends before the
// station file is needed.
bool position_valid(const Point& p);

// How a computation ended.
enum class End {
    complete,
    position_invalid,  // the point is not finite
    open_failed,       // the station file could not be opened
    read_failed,       // a window pass reached an unreadable record
    too_few,           // fewer than 65 stations in the whole file
    alternating,       // the window alternates between too few and too many
    radius,            // the support search passed 1 degree
    distance,          // a cosine above 1 in the search or the covariances
    singular,          // the covariance matrix is singular
};

// The text velmora writes for an early end: its console message, or for
// End::radius the stop text. Empty for End::complete.
std::string_view message(End end);
// The same without its surrounding blanks.
std::string_view trimmed_message(End end);

struct Gravity {
    geodesy::Synthesis synthesis;  // normal gravity, gravity, standard deviations
    double height_correction = 0;  // mGal
};

// The factors velmora prints with: km of a spherical distance in degrees, and
// mGal in a m/s^2.
inline constexpr double km_per_degree = 111.19;
inline constexpr double mgal_per_ms2 = 100000;

inline double km(double degrees) { return degrees * km_per_degree; }
// Gravity and twice its standard deviation in m/s^2, as the sheet shows them.
inline double g_ms2(const Gravity& g) { return g.synthesis.zw / mgal_per_ms2; }
inline double two_sd_ms2(const Gravity& g) { return (g.synthesis.st + g.synthesis.st) / mgal_per_ms2; }

// Everything the records and the sheet of one point need. Each stage is filled
// when the computation got that far: `load` always (empty for an invalid point),
// `search` once the load succeeded, `solution` once the search was done,
// `gravity` when complete.
struct Result {
    End end = End::complete;
    Point point;
    stations::Load load;
    collocation::Search search;
    collocation::Solution solution;
    Gravity gravity;

    bool loaded() const { return load.end == stations::LoadEnd::loaded; }
    bool searched() const { return loaded() && end != End::radius && search.end == collocation::Search::End::done; }
};

Result compute(const StationSet& set, const Answers& answers);
// The same from a point already located; answers.rdx and rdy are not read.
Result compute_at(const StationSet& set, const Point& point, const Answers& answers);

// What computations leave for the next ones round points nearby, as along the
// rows of a block of grid cells: the inverses of the covariances of the last
// support sets, the one made or used last among them, the covariances of the
// station pairs met, and how far the last search looked. About 2 MB: one for
// a thread, not one for a point.
struct Carry {
    // Support sets come back along the row before, so a thread keeps as many
    // as a row of a grid's tile of cells meets. Round Amersfoort on the
    // example stations, a grid of 40,000 cells at 100 m then makes an inverse
    // for 30% of its cells (26% have a support set no cell before had),
    // against 66% with the last inverse alone.
    static constexpr std::size_t kept = 64;
    std::array<collocation::Inverse, kept> inverses;
    std::array<std::uint64_t, kept> keys{};  // support_key of each held inverse
    std::size_t held = 0;     // inverses[0 .. held) hold support sets
    std::size_t current = 0;  // the last one made or used
    std::size_t oldest = 0;   // the next one to make over, once all are held
    collocation::PairCovariances pairs;
    double reach = 0;         // degrees; 0: no search yet
    std::int32_t shrinks = 0; // full passes of the last load
};
// compute_at, with the station table holding only the window's stations near
// the point, and with the inverse of the covariances taken from `carry` when
// it holds one of the same support set, station for station; otherwise made
// with the covariances of the station pairs the carry holds. The same
// doubles as compute_at; the support set's positions (search.isup, imin) are
// those of the smaller table.
Result compute_next(const StationSet& set, const Point& point, const Answers& answers, Carry& carry);
// compute_next with station `left_out` of the set (from 0) taken as absent by
// the window and so by the support search: the doubles compute_next gives on
// the set of a copy of the file without that station's line.
Result compute_without(const StationSet& set, std::int32_t left_out, const Point& point, const Answers& answers,
                       Carry& carry);
// Leave-one-out: compute_without at the station's own position (its decoded
// latitude and longitude, as a latitude/longitude point), without it.
Result compute_left_out(const StationSet& set, std::int32_t station, const Answers& answers, Carry& carry);

// The station code (8 characters) of table position `pos` (from 1); blanks
// when the position names no station.
inline std::string_view station_code(const Result& r, std::int32_t pos) {
    const stations::StationTable& t = r.load.table;
    if (pos < 1 || pos > t.ninp) return "        ";
    const auto& code = t.stat[static_cast<std::size_t>(pos - 1)];
    return {code.data(), code.size()};
}

// The code of the nearest support point; blanks when there is none.
inline std::string_view nearest_code(const Result& r) {
    return r.search.nsup < 1 ? "        " : station_code(r, r.search.imin);
}

// The run stamp "dd-mm-yyyy   hh:mm", blank to its end: a month or minute below
// 10 gets a leading zero, a day or hour below 10 a leading blank.
Text make_stamp(int iday, int imon, int iyr, int ihr, int imun);
// The stamp of the current local time (thread-safe).
Text stamp_now();

}  // namespace engine
