// The map of the leave-one-out residuals.
#include <algorithm>
#include <cmath>
#include <vector>

#include "picture/picture.hpp"
#include "stationtool/stationtool.hpp"

namespace stationtool {
namespace {

constexpr int map_side = 800;  // pixels of the map's longer side
constexpr int margin = 20, title_height = 56, bottom = 56, bar_width = 120;
constexpr double metres_per_degree = 111320.0;  // of latitude, and of longitude at the equator

// The colour scale's half-width: the 98th percentile of |residual|, so that a
// few outliers (ringed anyway) do not wash out the others.
double scale_limit(const CrossVal& cv) {
    std::vector<double> sizes;
    for (const Row& r : cv.rows)
        if (r.end == engine::End::complete) sizes.push_back(std::fabs(r.residual));
    if (sizes.empty()) return 1;
    const auto at = static_cast<std::size_t>(0.98 * static_cast<double>(sizes.size() - 1));
    std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(at), sizes.end());
    return sizes[at] > 0 ? sizes[at] : 1;
}

}  // namespace

outcome::Failure draw_residuals(const engine::StationSet& set, const CrossVal& cv, std::int32_t n,
                                output::Claims& claims, const std::string& path) {
    // The stations' extent with a margin, in degrees, drawn with the shape it has on the ground.
    double south = 90, north = -90, west = 180, east = -180;
    for (std::int32_t k = 0; k < set.size(); ++k) {
        const stations::Station s = stations::station(set, k);
        south = std::min(south, s.lat), north = std::max(north, s.lat);
        west = std::min(west, s.lon), east = std::max(east, s.lon);
    }
    if (set.size() == 0) south = north = 52, west = east = 5;
    const double pad = 0.1;
    south -= pad, north += pad, west -= pad, east += pad;
    const double shrink = std::cos((south + north) / 2 * M_PI / 180.0);
    const double ground_x = (east - west) * shrink, ground_y = north - south;
    const double scale = map_side / std::max(ground_x, ground_y);
    const double w = std::round(ground_x * scale), h = std::round(ground_y * scale);
    const int pw = static_cast<int>(margin + w + margin + bar_width), ph = static_cast<int>(title_height + h + bottom);

    const picture::Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph));
    const picture::Context context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const picture::Frame f{west, north, east - west, north - south, margin, title_height, w, h};
    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_clip(cr);
    if (const auto ct = picture::from_degrees(4326)) picture::draw_basemap(cr, f, *ct);
    const double limit = scale_limit(cv);
    for (const Row& r : cv.rows) {
        const stations::Station s = stations::station(set, r.station);
        cairo_new_path(cr);
        cairo_arc(cr, f.px(s.lon), f.py(s.lat), 2.2, 0, 2 * M_PI);
        if (r.end != engine::End::complete) {
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);  // not predicted
        } else {
            const picture::Rgb c = picture::diverging(0.5 + r.residual / limit / 2);
            cairo_set_source_rgb(cr, c.r / 255, c.g / 255, c.b / 255);
        }
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.5);
    for (const std::int32_t i : cv.summary.suspects) {
        const stations::Station s = stations::station(set, cv.rows[static_cast<std::size_t>(i)].station);
        cairo_new_path(cr);
        cairo_arc(cr, f.px(s.lon), f.py(s.lat), 7, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_stroke(cr);

    picture::draw_scale_bar(cr, f, metres_per_degree * shrink);
    picture::draw_colour_bar(cr, f.left + f.w + margin, f.top + 20, std::min(f.h - 20, 300.0), -limit, limit,
                             "residual (mGal)", picture::diverging);
    cairo_set_source_rgb(cr, 0, 0, 0);
    picture::text_at(cr, margin, 22,
                     "velmora-stations: leave-one-out residuals (observed - predicted), n = " + std::to_string(n), 15);
    picture::text_at(cr, margin, 42,
                     std::to_string(cv.summary.predicted) + " of " + std::to_string(cv.summary.stations) +
                         " stations predicted; colours end at +-" + picture::short_number(limit, 3) +
                         " mGal; ringed: the " + std::to_string(cv.summary.suspects.size()) + " largest |z|",
                     12);
    return picture::write_png(surface.get(), claims, path, "picture");
}

}  // namespace stationtool
