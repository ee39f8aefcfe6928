// A raster of gravity: the grid's geometry and its checks, the statuses of a
// cell, a row of cells computed as velmora-batch computes each of them, and the
// raster file written through GDAL a block of rows at a time, and its picture.
// Nothing here
// writes to standard output or error or ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/workers.hpp"
#include "points/points.hpp"

namespace output {
class Claims;
}

namespace grid {

// What is wrong with an option or the input, as the message says it.
using points::Checked;
using points::Problem;

// ------------------------------------------------------------- geometry

// The points layer's CRS. A grid's extent is in a named one, EPSG:28992 (x
// and y in metres) or EPSG:4326 (x the longitude, y the latitude): as GDAL's
// tools, the grid takes no guess, so `automatic` is refused by make_geometry.
using Crs = points::Crs;
using points::crs_name;
// points::parse_crs, its problem named by the parameter crs: "unknown CRS
// 'EPSG:3857' (EPSG:28992 or EPSG:4326)".
Checked<Crs> parse_crs(std::string_view name);

// North up, pixel is area: cell (col, row) covers x from xmin + col*xres and y
// down from ymax - row*yres, and is computed at its centre.
struct Geometry {
    Crs crs = Crs::rd;
    double xmin = 0, ymax = 0;
    double xres = 0, yres = 0;
    std::int64_t cols = 0, rows = 0;
};

// Most cells a grid may have.
inline constexpr std::int64_t max_cells = std::int64_t{1} << 31;

// The grid of extent te (xmin ymin xmax ymax) and cell size tr (xres yres): as
// many whole cells as fit, rounded to the nearest as GDAL's tools do, from the
// extent's west and north edges. Problems: the CRS auto; an extent that is not
// finite, empty or inverted; a cell size that is not a positive finite number,
// larger than the extent, or one that gives more than max_cells cells.
Checked<Geometry> make_geometry(Crs crs, std::array<double, 4> te, std::array<double, 2> tr);

double cell_x(const Geometry& g, std::int64_t col);
double cell_y(const Geometry& g, std::int64_t row);
// GDAL's affine geotransform of the grid.
std::array<double, 6> geotransform(const Geometry& g);
// The CRS as GDAL writes it in a file (WKT 1, the crs_wkt and spatial_ref of
// a netCDF grid mapping), from GDAL's own definition of the EPSG code.
std::string crs_wkt(Crs crs);
// The bounds (west, south, east, north; degrees) of the extent te (xmin ymin
// xmax ymax) in `crs`, its edges followed; nullopt when PROJ cannot place it.
std::optional<std::array<double, 4>> lonlat_bounds(Crs crs, const std::array<double, 4>& te);
// A CRS in WKT (1 or 2): its EPSG code, by its authority or the likeliest
// match in GDAL's database (nullopt for none), and its own name (empty when
// the text is no WKT).
struct WktCrs {
    std::optional<int> epsg;
    std::string name;
};
WktCrs identify_wkt(const std::string& wkt);

// The point of cell (col, row) as the engine takes it, in the grid's CRS.
engine::Point cell_point(const Geometry& g, std::int64_t col, std::int64_t row);

// --------------------------------------------------------------- cells

// A cell's status: the points layer's codes (0 ok, 1-8 velmora's early ends,
// 9 no height in the DEM).
using Status = points::StatusCode;
using points::status_code;
using points::status_no_height;
using points::status_ok;
using points::status_text;
// The codes a cell can have, 0 to 9.
inline constexpr int status_count = points::status_no_height + 1;

// The bands of the raster, in file order: five figures of a point, each with
// the points layer's name and unit, and the status.
inline constexpr int band_count = 6;
struct BandInfo {
    std::string_view name;
    std::string_view unit;
    std::string_view long_name;  // what it holds, in a few words, for a file's readers
};
constexpr BandInfo figure_band(std::string_view name, std::string_view long_name) {
    for (const points::Figure& f : points::figures)
        if (f.name == name) return {f.name, f.unit, long_name};
    return {"", "", ""};
}
inline constexpr std::array<BandInfo, band_count> bands = {
    {figure_band("g", "absolute gravity"), figure_band("sd_g", "standard deviation of g"),
     figure_band("anomaly", "predicted gravity anomaly"), figure_band("sd_anomaly", "standard deviation of the anomaly"),
     figure_band("h", "NAP height of the cell"), {"status", "", "status of the cell"}}};

// The status codes as a flag variable's meanings (CF): each status_text as one
// word of letters, digits, dots and underscores ("rp >>>" is rp, "h: no value
// in the DEM" h_no_value_in_the_DEM), blank-separated, codes 0 .. status_count-1.
std::string status_flag_meanings();

// What every cell is computed with; the height is per cell.
struct Setting {
    double sd_h = 0;       // m
    std::int32_t n = 25;   // support points
};

// A block of cells, rows of `cols` cells from (first_col, first_row), band
// after band: value (band, i) at band*rows*cols + i. The status band holds its
// codes as doubles.
struct Block {
    std::int64_t first_row = 0, first_col = 0;
    std::int64_t rows = 0, cols = 0;
    std::vector<double> values;
    double* band(int b) { return values.data() + static_cast<std::size_t>(b) * static_cast<std::size_t>(rows * cols); }
};

// Work reused from cell to cell (see engine::Carry).
enum class Reuse { on, off };

struct Counters {
    std::atomic<std::int64_t> cells{0};  // cells computed
};

// Computes every cell of the block on the workers' threads: each cell as
// engine::compute_at with the cell's point, the height already in the block's
// h band (NaN: no height) and `setting`. Neighbouring cells share support
// sets, so a thread takes tiles of the block, a few dozen columns wide, row
// after row, with its own carry, kept from block to block. When `stop` is
// set, each thread ends at its next tile's row (at most Carry::kept cells
// on), leaving the block's other cells as they were.
void compute_block(const engine::StationSet& set, const Geometry& g, const Setting& setting, Reuse reuse,
                   engine::Workers& workers, Block& block, Counters* counters = nullptr,
                   const std::atomic<bool>* stop = nullptr);

// ----------------------------------------------------------- the heights

// The NAP heights of a DEM: any raster GDAL reads, in any CRS, resampled
// bilinearly to the grid's cell centres by GDAL's warper (with no
// approximation of the transformation). The warp is done a block of its own at
// a time, so a cell's height does not depend on the window it is read in. A
// cell that the DEM does not reach, or where its value is nodata or not a
// finite number (nor blended from one), has NaN: no height.
class Dem {
public:
    // Problems (text "PATH: why", subject "dem"): the path is empty, the file
    // cannot be read, has no band, no geotransform or no CRS, or cannot be
    // warped to the grid.
    static Checked<Dem> open(const std::string& path, const Geometry& g);
    // The heights of the block's cells into its h band; else GDAL's reason.
    outcome::Failure read(Block& block);

    Dem(Dem&&) noexcept;
    Dem& operator=(Dem&&) noexcept;
    ~Dem();

private:
    struct Warped;
    explicit Dem(std::unique_ptr<Warped> warped);
    std::unique_ptr<Warped> warped_;
};

// ------------------------------------------------------------- the file

struct Output {
    std::string path;
    std::string format = "GTiff";            // a GDAL driver's short name
    std::vector<std::string> creation;       // NAME=VALUE for the driver
};

struct Heights {
    double constant = 0;  // m, when no DEM
    std::optional<std::string> dem;  // a raster of NAP heights GDAL reads; none: the constant
};

struct Options {
    unsigned jobs = 0;  // threads; 0: one per core
    Reuse reuse = Reuse::on;
    Counters* counters = nullptr;
    std::vector<std::pair<std::string, std::string>> metadata;  // more items for the file
    const std::atomic<bool>* stop = nullptr;  // when set, the run ends within a few thousand cells, writing nothing
    output::Claims* claims = nullptr;         // the run's files; none: the output alone is claimed
};

// Cells by status.
using Counts = std::array<std::int64_t, status_count>;

// The cells computed and written at a time, about `cells` of them, for a file
// whose own blocks (tiles or strips) are block_x by block_y cells: whole rows
// of those blocks, or part of one row of them, in whole blocks where they are
// that small, so that GDAL keeps no block half written while it writes others.
struct Window {
    std::int64_t rows = 0, cols = 0;
};
Window block_window(const Geometry& g, std::int64_t block_x, std::int64_t block_y, std::int64_t cells);

// Checks the output, the format and the heights before any cell is computed;
// then computes the grid a block of rows at a time on `jobs` threads and writes
// each block as it is done, to a temporary name in the output's folder that is
// renamed to the output when the file is complete. The cells by status, or why
// not, the subject the parameter it concerns: format, creation, dem, output, or
// stop when Options::stop was set (nothing is then left at the output).
Checked<Counts> write_grid(const engine::StationSet& set, const Geometry& g, const Setting& setting,
                           const Heights& heights, const Output& out, const Options& options);

// ---------------------------------------------------------- the picture

// Every file of the raster at `path` as GDAL opens it, side files too (an ENVI header, GDAL's .aux.xml):
// none when GDAL cannot open it.
std::vector<std::string> raster_files(const std::string& path);

struct Picture {
    std::string path;                // a PNG file
    std::string band = "anomaly";    // a band's name: anomaly, sd_g or g
    bool stations = false;           // the stations as dots
    std::optional<std::array<double, 2>> range;  // the colours' low and high end; none: from the land cells
};

// A range that is not two finite numbers, low below high, is refused, the
// parameter range its subject ("LOW must be below HIGH").
outcome::Failure check_range(const Picture& picture);

// Draws one band of the finished raster at `raster` as a map for people: the
// cells in a perceptual colour scale (viridis from the picture's range, by
// default the 2nd to the 98th percentile of the cells on land, in a province
// of the basemap and not on its lakes; values beyond take the end colours; no
// value light grey), a
// colour bar with round ticks and the unit, the coast and the land and
// provincial borders, the stations if asked, coordinate ticks (km of RD, or
// degrees), a scale bar and a title with the extent, cell size, n, date and
// colour range. The band is read at the picture's size, so memory does not
// grow with the grid. Written through the output writer (a device or a pipe
// directly). Else why not.
outcome::Failure draw_picture(const std::string& raster, const Geometry& g, const Setting& setting,
                              const engine::StationSet& set, const Picture& picture, output::Claims& claims);

}  // namespace grid
