// The station file, read once into a compact station set, and the adaptive
// station window round the point, taken from that set.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "outcome/outcome.hpp"

namespace stations {

inline constexpr std::int32_t nmxinp = 800;  // capacity of the station table
inline constexpr double station_sd = 0.3;     // standard deviation of every station's anomaly, mGal

// Stations kept in the window; entries 0 .. ninp-1 hold table positions 1 .. ninp
// in file order. The entries from ninp on are never read, so they are left
// as they come: clearing 38 kB for every point would cost more than its search.
struct StationTable {
    std::array<double, nmxinp> xi;  // longitude, degrees
    std::array<double, nmxinp> yi;  // latitude, degrees
    std::array<double, nmxinp> zi;  // gravity anomaly, mGal
    std::array<double, nmxinp> si;  // standard deviation of the anomaly, mGal
    // geodesy::place of the station, for the distances to it.
    std::array<double, nmxinp> sin_yi, cos_yi;
    std::array<std::array<char, 8>, nmxinp> stat;  // station code
    std::int32_t ninp = 0;
};

// Decodes one station record (I5 I5 I5 A7: latitude, longitude and anomaly
// codes, station code) into entry `slot` (table position slot + 1). False when
// the record is unreadable; the entry is then left as it was.
bool decode_record(std::string_view record, std::int32_t slot, StationTable& t);

// One record's codes and code field, as the set keeps them, or why the
// record is unreadable: "the longitude code (columns 6-10) is not a whole
// number", naming the first field that cannot be read.
struct Record {
    std::int32_t iy = 0, ix = 0, iz = 0;  // latitude - 50 and longitude in 0.0001 degree, anomaly + 30 in 0.001 mGal
    std::array<char, 7> code{};
};
outcome::Checked<Record> read_record(std::string_view record);
// The first and last codes a field of five columns holds.
inline constexpr std::int32_t code_min = -9999, code_max = 99999;
// A record's values: degrees and mGal.
double latitude_of(std::int32_t iy);
double longitude_of(std::int32_t ix);
double anomaly_of(std::int32_t iz);

// Buckets of the station set by latitude and longitude code, so that a window
// pass visits only the stations near its window.
struct Grid {
    std::int32_t iy0 = 0, ix0 = 0;  // smallest codes
    int shift = 0;                  // a cell is 2^shift codes wide in both directions, at most 2^15
    std::int32_t ny = 0, nx = 0;    // cells per row and column
    std::vector<std::int32_t> start;     // ny*nx + 1 offsets into `members`
    std::vector<std::int32_t> members;   // station numbers by cell, in file order within a cell
    // Beside each member its latitude code from its cell's corner (low 15 bits)
    // and its longitude code from the grid's corner: a pass reads the stations
    // of a row of cells in one sweep of memory.
    std::vector<std::uint32_t> offsets;
};

// The readable records of a station file, in file order, as their integer codes:
// 15 bytes a station, 8 more for the grid when it is built. Reading stops at the first unreadable
// record, since no window pass reads past it.
struct StationSet {
    bool opened = false;
    std::string open_failure;            // why the file could not be opened
    std::int64_t unreadable_line = 0;    // line (from 1) of the first unreadable record; 0: none
    // The three codes of a station in 17 bits each, offset by 10000 (a field of
    // five columns holds -9999 to 99999): latitude - 50 and longitude in 0.0001
    // degree, anomaly + 30 in 0.001 mGal.
    std::vector<std::uint64_t> codes;
    std::vector<std::array<char, 7>> code;  // station code field
    Grid grid;
    // With the grid: the sine and cosine of each station's latitude
    // (geodesy::place), worked out once for all the points of a run.
    std::vector<double> sin_lat, cos_lat;

    std::int32_t size() const { return static_cast<std::int32_t>(codes.size()); }
    std::int32_t iy(std::int32_t k) const { return field(k, 0); }
    std::int32_t ix(std::int32_t k) const { return field(k, 17); }
    std::int32_t iz(std::int32_t k) const { return field(k, 34); }

private:
    std::int32_t field(std::int32_t k, int shift) const {
        return static_cast<std::int32_t>((codes[static_cast<std::size_t>(k)] >> shift) & 0x1FFFF) - 10000;
    }
};

// With the grid a window pass costs what the stations near its window cost,
// whatever the size of the file; without it a pass sweeps the whole set, which
// is cheaper for a single point than building the grid.
enum class Index { grid, none };

// Reads the station file `name` once, in bounded steps. Never ends the run: a
// file that cannot be opened or holds an unreadable record is recorded in the set.
StationSet read_station_set(const std::string& name, Index index = Index::grid);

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
    bool all_inside = true;  // every record read lay inside the window; not given for a full pass
};

// No station is left out of the passes.
inline constexpr std::int32_t none_left_out = -1;

// One pass over the station set with the outcome of a pass over the file: keeps
// the stations strictly inside the window (phi +- dp, lab +- dl, degrees) in
// entries 0 .. ninp-1 of t, in file order; no other entry is written. A full
// pass leaves the table's contents unspecified. Does not set t.ninp. Station
// `left_out` (from 0) is taken as absent: the outcome of a pass over the file
// without its line.
Pass window_pass(const StationSet& set, double phi, double lab, double dp, double dl, StationTable& t,
                 std::int32_t left_out = none_left_out);

// How a load of the station table ended.
enum class LoadEnd {
    loaded,            // 65 to 799 stations kept
    position_invalid,  // the point is not finite
    open_failed,       // the station file could not be opened
    read_failed,       // a pass reached an unreadable record
    too_few,           // every station lies inside and there are 64 or fewer
    alternating,       // the window came back to one it had before
};

struct Load {
    LoadEnd end = LoadEnd::loaded;
    std::vector<PassEnd> passes;  // every pass in order; a full one shrank the window, a short one grew it
    double dp = 0.25;             // final half-widths, degrees
    double dl = 0.406;
    std::int32_t ninp = 0;        // stations in the final window, when loaded
    // The table holds the stations of the final window that lie less than
    // `reach` degrees from the point in latitude and in longitude, in file
    // order; infinity: all of them, positions 1 .. ninp.
    double reach = std::numeric_limits<double>::infinity();
    // A station of the set (from 0) that every pass of the load takes as
    // absent, as if its line were not in the file; set before the load.
    std::int32_t left_out = none_left_out;
    StationTable table;
};

// A station's values as the window decodes them: degrees and mGal.
struct Station {
    double lat = 0, lon = 0, anomaly = 0;
};
Station station(const StationSet& set, std::int32_t k);

// A point that is not finite lies in no window, however large.
bool position_valid(double phi, double lab);

// Loads the station table from the window 0.25 by 0.406 degrees round the point:
// window passes, shrinking by the float 0.9 when full and growing by it when 64
// or fewer are kept, until 65 to 799 stations are kept. Looks at no station when
// the position is not valid. Writes nothing.
Load load_window(const StationSet& set, double phi, double lab);
// The same into `load`, which must be as a Load is made: a Load that is a
// member of a larger value is filled where it lies, not copied.
void load_window_into(const StationSet& set, double phi, double lab, Load& load);
// The same window, its passes decided by counting where that gives the same
// outcome, and a table of only the window's stations less than `reach` degrees
// from the point in both coordinates: a point's support search never looks
// further than its final radius, so it needs no more than those. Where a pass
// cannot be counted the table is the whole window (reach infinite). `hint`,
// the full passes of a point nearby (0: none), only speeds the load up.
void load_near_into(const StationSet& set, double phi, double lab, double reach, std::int32_t hint, Load& load);
// For a loaded `load` of this point: the table again, with the stations within
// the larger `reach`; infinity gives the whole window.
void widen(const StationSet& set, double phi, double lab, double reach, Load& load);

}  // namespace stations
