// The grid's geometry and the cells of a row.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "grid/grid.hpp"

namespace grid {
namespace {

std::string text_of(double v) { return points::format_number(v); }

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Only the failure is reworded: the points layer's problem is replaced by one that lists the two
// CRSs a grid takes.
Checked<Crs> parse_crs(std::string_view name) {
    const Checked<Crs> crs = points::parse_crs(name);
    if (std::holds_alternative<Crs>(crs)) return crs;
    return Problem{"unknown CRS '" + std::string(name) + "' (" + std::string(crs_name(Crs::rd)) + " or " +
                       std::string(crs_name(Crs::wgs84)) + ")",
                   "crs"};
}

// The checks build on each other: finite, ordered edges and a positive cell size come before the
// divisions, and the counts are bounded before they become integers. The first problem found is
// returned.
Checked<Geometry> make_geometry(Crs crs, std::array<double, 4> te, std::array<double, 2> tr) {
    if (crs == Crs::automatic)
        return Problem{"auto is no CRS for a grid: its extent must be in " + std::string(crs_name(Crs::rd)) + " or " +
                           std::string(crs_name(Crs::wgs84)),
                       "crs"};
    for (const double v : te)
        if (!std::isfinite(v)) return Problem{text_of(v) + " is not a finite number", "extent"};
    // Equal edges are refused too, so both differences below are above zero.
    if (!(te[0] < te[2]) || !(te[1] < te[3]))
        return Problem{"the extent is empty or inverted: XMIN must be below XMAX and YMIN below YMAX", "extent"};
    for (const double v : tr)
        if (!(std::isfinite(v) && v > 0))
            return Problem{"the cell size must be a positive number, not " + text_of(v), "resolution"};
    // Whole cells, the nearest number as gdalwarp counts them.
    const double cols = std::floor((te[2] - te[0]) / tr[0] + 0.5);
    // An extent 1000 high gives 3 rows of 300, leaving out the southern 100, but also 3 rows of
    // 400, reaching 200 past YMIN. Only the west and north edges go into the geometry.
    const double rows = std::floor((te[3] - te[1]) / tr[1] + 0.5);
    if (!(cols >= 1) || !(rows >= 1)) return Problem{"the cell size is larger than the extent", "resolution"};
    // GDAL counts a raster's columns and rows in an int.
    const double most = static_cast<double>(std::numeric_limits<int>::max());
    // Compared as doubles, since converting a value too large for the integer type is undefined. A
    // single row of 2^31 cells passes the first test and fails the second.
    if (cols * rows > static_cast<double>(max_cells) || cols > most || rows > most)
        return Problem{text_of(cols) + " by " + text_of(rows) + " cells, more than 2^31", "resolution"};
    return Geometry{crs, te[0], te[3], tr[0], tr[1], static_cast<std::int64_t>(cols), static_cast<std::int64_t>(rows)};
}

double cell_x(const Geometry& g, std::int64_t col) { return g.xmin + (static_cast<double>(col) + 0.5) * g.xres; }
// Row 0 is the northernmost: with ymax 600000 and yres 1000 its centre is at 599500.
double cell_y(const Geometry& g, std::int64_t row) { return g.ymax - (static_cast<double>(row) + 0.5) * g.yres; }

// The two zeros mean no rotation; the last step is negative because rows run southwards.
std::array<double, 6> geotransform(const Geometry& g) { return {g.xmin, g.xres, 0, g.ymax, 0, -g.yres}; }

std::string status_flag_meanings() {
    std::string words;
    for (int s = 0; s < status_count; ++s) {
        std::string word;
        bool gap = false;
        for (const char c : status_text(static_cast<Status>(s))) {
            // ASCII, whatever the locale (Python sets the user's).
            const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
            if (!kept) {
                // Dropped characters write nothing themselves: in "h: no" the colon and the blank
                // both set the gap, and the n then writes one underscore. Those at the start or
                // end of a text leave none.
                gap = !word.empty();
                continue;
            }
            if (gap) word += '_';
            gap = false;
            word += c;
        }
        words += (s == 0 ? "" : " ") + word;
    }
    return words;
}

// The degree point takes the latitude first, so y and x change places.
engine::Point cell_point(const Geometry& g, std::int64_t col, std::int64_t row) {
    const double x = cell_x(g, col), y = cell_y(g, row);
    return g.crs == Crs::rd ? engine::rd_point(x, y) : engine::degree_point(y, x);
}

namespace {

// Cells [col_begin, col_end) of row `row` of the block, from west to east.
void compute_run(const engine::StationSet& set, const Geometry& g, const Setting& setting, Reuse reuse, Block& block,
                 std::int64_t row, std::int64_t col_begin, std::int64_t col_end, engine::Carry& carry) {
    const auto base = static_cast<std::size_t>(row * block.cols);
    std::array<double*, band_count> band;
    for (int b = 0; b < band_count; ++b) band[static_cast<std::size_t>(b)] = block.band(b) + base;
    // The points layer's figure of each value band but h, which is given.
    std::array<const points::Figure*, 4> figure{};
    // The first four bands are matched by name, but h and the status are reached below as 4 and 5,
    // so a new order of `bands` must keep those places. Each of the four needs a figure of its
    // name, as its pointer is used unchecked.
    for (std::size_t b = 0; b < figure.size(); ++b)
        for (const points::Figure& f : points::figures)
            if (f.name == bands[b].name) figure[b] = &f;
    // A point that ended early gets NaN in the four computed bands; its height stays and its
    // status tells why.
    const auto store = [&](std::size_t i, const engine::Result& r, const engine::Answers& a) {
        const bool complete = r.end == engine::End::complete;
        for (std::size_t b = 0; b < figure.size(); ++b)
            band[b][i] = complete ? std::get<double>(figure[b]->of(r, a)) : nan;
        band[5][i] = status_code(r.end);
    };
    for (std::int64_t col = col_begin; col < col_end; ++col) {
        const auto i = static_cast<std::size_t>(col);
        const double h = band[4][i];
        // The engine is not called here, so the carry stays as the last computed cell left it.
        if (std::isnan(h)) {
            for (std::size_t b = 0; b < 4; ++b) band[b][i] = nan;
            band[5][i] = status_no_height;
            continue;
        }
        engine::Answers a;
        a.hnap = h;
        a.sh = setting.sd_h;
        a.nsupa = setting.n;
        // `col` and `row` count within the block; the point needs them counted within the whole
        // grid.
        const engine::Point p = cell_point(g, block.first_col + col, block.first_row + row);
        if (reuse == Reuse::on) store(i, engine::compute_next(set, p, a, carry), a);
        else store(i, engine::compute_at(set, p, a), a);
    }
}

}  // namespace

void compute_block(const engine::StationSet& set, const Geometry& g, const Setting& setting, Reuse reuse,
                   engine::Workers& workers, Block& block, Counters* counters, const std::atomic<bool>* stop) {
    // A tile's row is at most as many cells as the carry keeps support sets,
    // so the sets of the row above are still held; and narrow enough for
    // every thread to have two.
    const std::int64_t width =
        std::clamp<std::int64_t>(block.cols / (2 * std::int64_t{workers.threads()}), 1, engine::Carry::kept);
    // Rounded up, so the last tile may be narrower: 1000 columns in tiles of 62 make 17, the last
    // of 8. A block without columns makes none.
    const std::int64_t tiles = (block.cols + width - 1) / width;
    // Tiles share no column, so the threads write to the block without a lock.
    workers.run(static_cast<std::size_t>(tiles), [&](std::size_t k, engine::Carry& carry) {
        const std::int64_t c0 = static_cast<std::int64_t>(k) * width, c1 = std::min(block.cols, c0 + width);
        for (std::int64_t row = 0; row < block.rows; ++row) {
            // This leaves one tile only; tiles begun later return here at their first row.
            if (outcome::stop_set(stop)) return;
            compute_run(set, g, setting, reuse, block, row, c0, c1, carry);
            // Cells without a height count too. Relaxed order is enough for a mere tally that
            // guards no other data.
            if (counters != nullptr) counters->cells.fetch_add(c1 - c0, std::memory_order_relaxed);
        }
    });
}

}  // namespace grid
