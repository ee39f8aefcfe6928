// The map of the leave-one-out residuals.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "picture/picture.hpp"
#include "stationtool/stationtool.hpp"

namespace stationtool {
namespace {

constexpr int map_side = 800;  // pixels of the map's longer side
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

// A suspect's ring: larger for a larger |z|, up to 30 pixels.
double ring_radius(double z) { return std::min(5.0 + 2.0 * std::fabs(z), 30.0); }

struct Box {
    double x0, y0, x1, y1;
    // Closer than 6 pixels: two numbers would read as one.
    bool meets(const Box& o) const { return x0 < o.x1 + 6 && o.x0 < x1 + 6 && y0 < o.y1 + 6 && o.y0 < y1 + 6; }
};

// The suspects' rank numbers (1: the largest |z|) beside their rings, in rank
// order each where no earlier number lies: right of the ring, else in another
// of eight directions, else further out with a line back to the ring.
void draw_ranks(cairo_t* cr, const picture::Frame& f, const engine::StationSet& set, const CrossVal& cv) {
    constexpr double size = 12;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    std::vector<Box> taken;
    for (std::size_t k = 0; k < cv.summary.suspects.size(); ++k) {
        const Row& r = cv.rows[static_cast<std::size_t>(cv.summary.suspects[k])];
        const stations::Station s = stations::station(set, r.station);
        const double x = f.px(s.lon), y = f.py(s.lat), radius = ring_radius(r.z);
        const std::string text = std::to_string(k + 1);
        const double w = picture::text_width(cr, text, size), h = size * 0.75;
        // The label's box with its nearest point `gap` pixels from the ring, in direction (dx, dy).
        const auto box_at = [&](double dx, double dy, double gap) {
            const double cx = x + dx * (radius + gap + w / 2), cy = y + dy * (radius + gap + h / 2);
            return Box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
        };
        std::optional<Box> chosen;
        double chosen_gap = 2, dx = 1, dy = 0;
        for (const double gap : {2.0, 14.0, 28.0, 44.0}) {
            for (const auto& [ux, uy] : {std::pair{1.0, 0.0}, {-1.0, 0.0}, {0.0, -1.0}, {0.0, 1.0}, {0.7, -0.7},
                                         {0.7, 0.7}, {-0.7, -0.7}, {-0.7, 0.7}}) {
                const Box b = box_at(ux, uy, gap);
                if (std::any_of(taken.begin(), taken.end(), [&](const Box& t) { return t.meets(b); })) continue;
                chosen = b, chosen_gap = gap, dx = ux, dy = uy;
                break;
            }
            if (chosen) break;
        }
        if (!chosen) chosen = box_at(1, 0, 2);  // crowded beyond reason: over the others
        taken.push_back(*chosen);
        if (chosen_gap > 2) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_set_line_width(cr, 0.8);
            cairo_move_to(cr, x + dx * radius, y + dy * radius);
            cairo_line_to(cr, x + dx * (radius + chosen_gap - 1), y + dy * (radius + chosen_gap - 1));
            cairo_stroke(cr);
        }
        picture::text_with_rim(cr, chosen->x0, chosen->y1, text, size);
    }
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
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
    const picture::Page page = picture::page_for(west, north, east - west, north - south, static_cast<int>(w),
                                                 static_cast<int>(h), 3);
    const picture::Frame& f = page.map;
    const picture::Canvas canvas = picture::blank(page);
    cairo_t* cr = canvas.context.get();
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
        const Row& r = cv.rows[static_cast<std::size_t>(i)];
        const stations::Station s = stations::station(set, r.station);
        cairo_new_path(cr);
        cairo_arc(cr, f.px(s.lon), f.py(s.lat), ring_radius(r.z), 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    draw_ranks(cr, f, set, cv);
    cairo_restore(cr);
    picture::draw_frame(cr, page, picture::Axis{1, "\u00b0E", "\u00b0N"});

    picture::draw_scale_bar(cr, page, metres_per_degree * shrink);
    std::vector<double> residuals;
    for (const Row& r : cv.rows)
        if (r.end == engine::End::complete) residuals.push_back(r.residual);
    const picture::ColourScale colours = picture::fixed_scale(residuals, -limit, limit);
    picture::draw_colour_bar(cr, page, colours, "residual (mGal)", picture::diverging);
    const std::string titles[] = {
        "velmora-stations: leave-one-out residuals (observed - predicted), n = " + std::to_string(n),
        std::to_string(cv.summary.predicted) + " of " + std::to_string(cv.summary.stations) +
            " stations predicted; colours end at +-" + picture::short_number(limit, 3) +
            " mGal (98th percentile of |residual|)",
        "ringed and numbered: the " + std::to_string(cv.summary.suspects.size()) +
            " largest |z|, 1 the largest, the ring larger for a larger |z|"};
    picture::draw_titles(cr, page, titles);
    return picture::write_png(canvas.surface.get(), claims, path, "picture");
}

}  // namespace stationtool
