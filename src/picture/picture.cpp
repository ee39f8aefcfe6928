// The shared pieces of the map pictures.
#include "picture/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "basemap/basemap.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace picture {
namespace {

// Draws the parts of a map picture with cairo and writes the result as a PNG. page_for fixes the
// sizes, blank makes a white canvas of them, and the draw functions place their parts by the same
// Page, so text, frame and colour bar line up. The Frame in it ties map coordinates to pixels for
// the basemap, the ticks and the sampling of land. land_pixels can feed percentile_scale, whose
// ColourScale then sets the bar's labels and end triangles. The drawing functions leave their
// colour, line width and font size set on the context, so each sets what it needs.
template <std::size_t N>
Rgb interpolate(const std::array<Rgb, N>& steps, double t) {
    // Stretches t over the N - 1 gaps between steps: with nine steps, 0.5 becomes 4.0, exactly the
    // fifth colour.
    t = std::clamp(t, 0.0, 1.0) * static_cast<double>(N - 1);
    // Capped at N - 2 so that steps[k + 1] exists: at t = 1 with nine steps, k is 7 and f is 1,
    // which gives the last colour.
    const auto k = std::min(static_cast<std::size_t>(t), N - 2);
    const double f = t - static_cast<double>(k);
    const Rgb& a = steps[k];
    const Rgb& b = steps[k + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Viridis at nine even steps.
constexpr std::array<Rgb, 9> viridis_steps = {{{68, 1, 84},
                                               {71, 44, 122},
                                               {59, 81, 139},
                                               {44, 113, 142},
                                               {33, 144, 141},
                                               {39, 173, 129},
                                               {92, 200, 99},
                                               {170, 220, 50},
                                               {253, 231, 37}}};

// ColorBrewer's RdBu at eleven steps, blue first: white in the middle, and
// read by colour-blind eyes.
constexpr std::array<Rgb, 11> diverging_steps = {{{5, 48, 97},
                                                  {33, 102, 172},
                                                  {67, 147, 195},
                                                  {146, 197, 222},
                                                  {209, 229, 240},
                                                  {247, 247, 247},
                                                  {253, 219, 199},
                                                  {244, 165, 130},
                                                  {214, 96, 77},
                                                  {178, 24, 43},
                                                  {103, 0, 31}}};

}  // namespace

// Channels run from 0 to 255, so they are divided by 255 before they go to cairo.
Rgb viridis(double t) { return interpolate(viridis_steps, t); }
Rgb diverging(double t) { return interpolate(diverging_steps, t); }

namespace {

// From one EPSG code's CRS to another's, x first in both.
std::unique_ptr<OGRCoordinateTransformation> transformation(int from_epsg, int to_epsg) {
    OGRSpatialReference from, to;
    from.importFromEPSG(from_epsg);
    // Without this, GDAL follows the authority's axis order, which for EPSG:4326 puts latitude
    // first, and x and y would be swapped.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.importFromEPSG(to_epsg);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // Null when GDAL cannot build the transformation; draw_basemap and land_pixels take a
    // reference, so a caller has to check first.
    return std::unique_ptr<OGRCoordinateTransformation>(OGRCreateCoordinateTransformation(&from, &to));
}

}  // namespace

std::unique_ptr<OGRCoordinateTransformation> from_degrees(int epsg) { return transformation(4326, epsg); }

// `ct` must go from degrees, longitude as x, to the CRS the frame is in, as from_degrees makes it.
void draw_basemap(cairo_t* cr, const Frame& f, OGRCoordinateTransformation& ct) {
    for (const basemap::Line& line : basemap::lines()) {
        std::vector<double> x, y;
        for (const basemap::Point& p : line.points) {
            x.push_back(p.lon);
            y.push_back(p.lat);
        }
        // Transforms the points in place. When the call fails, this line is left out and the
        // others are still drawn.
        if (!ct.Transform(static_cast<int>(x.size()), x.data(), y.data())) continue;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (i == 0) cairo_move_to(cr, f.px(x[i]), f.py(y[i]));
            else cairo_line_to(cr, f.px(x[i]), f.py(y[i]));
        }
        switch (line.kind) {
            case basemap::LineKind::coast: cairo_set_source_rgb(cr, 0.05, 0.2, 0.55); cairo_set_line_width(cr, 1.4); break;
            case basemap::LineKind::land_border: cairo_set_source_rgb(cr, 0, 0, 0); cairo_set_line_width(cr, 1.4); break;
            case basemap::LineKind::province_border:
                cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
                cairo_set_line_width(cr, 0.8);
                break;
            case basemap::LineKind::lake_shore: cairo_set_source_rgb(cr, 0.05, 0.2, 0.55); cairo_set_line_width(cr, 1.0); break;
        }
        // Stroking also clears the path, so the next line starts afresh with its own colour and
        // width.
        cairo_stroke(cr);
    }
}

// The largest of 1, 2 or 5 times a power of ten that is not above v, which must be positive: 37000
// has p = 10000, 50000 is too much, so 20000 is returned.
double round_down(double v) {
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (const double m : {5.0, 2.0, 1.0})
        if (m * p <= v) return m * p;
    // Reached when rounding in the logarithm puts p itself just above v.
    return p;
}

// `digits` counts significant digits, not decimals: with 3, 2.5 stays 2.5 but 1234 becomes
// 1.23e+03.
std::string short_number(double v, int digits) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

// x and y are the left end of the baseline, and the text takes the context's current colour.
void text_at(cairo_t* cr, double x, double y, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

namespace {

// The page's margins round the map, pixels.
constexpr int left_margin = 64, right_margin = 136, bottom_margin = 66;
// Baseline of the first title, distance between baselines, and distance from the last one to the
// map's top.
constexpr int title_first = 22, title_step = 18, title_gap = 16;
constexpr double label_size = 11, bar_width = 18, triangle = 12;

void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// The bar's place beside the map: its top (below the label and a triangle) and height.
double bar_x(const Page& p) { return p.map.left + p.map.w + 24; }
double bar_top(const Page& p) { return p.map.top + 22 + triangle; }
// Leaves room for the label and both triangles, within 60 to 320 pixels: a map 200 high gives 154,
// one 400 high gives 320, one 50 high gives 60.
double bar_height(const Page& p) { return std::max(60.0, std::min(p.map.h - 22 - 2 * triangle, 320.0)); }

}  // namespace

// The advance rather than the inked box, so spaces count too. `size` must be the one the text is
// then drawn with.
double text_width(cairo_t* cr, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

void text_with_rim(cairo_t* cr, double x, double y, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_text_path(cr, s.c_str());
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3);
    // The white stroke comes first and keeps the path; the black fill then covers the half of the
    // stroke that lies inside the letters, leaving a rim outside them.
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill(cr);
}

// x0 and y1 are the map's left and top edges in map units, map_w and map_h its size in pixels.
// `title_lines` has to match the lines given to draw_titles, or they run into the map or leave a
// gap.
Page page_for(double x0, double y1, double width, double height, int map_w, int map_h, int title_lines) {
    Page page;
    // Two titles give 22 + 18 + 16 = 56; no title takes the room of one.
    const int top = title_first + title_step * (std::max(1, title_lines) - 1) + title_gap;
    page.map = Frame{x0, y1, width, height, left_margin, static_cast<double>(top), static_cast<double>(map_w),
                     static_cast<double>(map_h)};
    page.width = left_margin + map_w + right_margin;
    // A short map still has room for its colour bar.
    page.height = top + std::max(map_h, 22 + 2 * static_cast<int>(triangle) + 60) + bottom_margin;
    return page;
}

Canvas blank(const Page& page) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.width, page.height));
    Context context(cairo_create(surface.get()));
    // A new image surface starts out as zeros, which is black in RGB24.
    cairo_set_source_rgb(context.get(), 1, 1, 1);
    cairo_paint(context.get());
    return {std::move(surface), std::move(context)};
}

void draw_titles(cairo_t* cr, const Page& page, std::span<const std::string> lines) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (std::size_t k = 0; k < lines.size(); ++k)
        text_at(cr, page.map.left, title_first + title_step * static_cast<double>(k), lines[k], k == 0 ? 15 : 12);
}

void draw_frame(cairo_t* cr, const Page& page, const Axis& axis) {
    const Frame& f = page.map;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_stroke(cr);
    // A label about every 100 pixels across, 60 down.
    const double x0 = f.x0 * axis.per_unit, x1 = (f.x0 + f.width) * axis.per_unit;
    // Ticks are chosen in the labelled unit, so that the labels are round rather than the map
    // coordinates. A map 650 pixels wide gets at most 6, and a narrow one may still have 2.
    const Ticks xs = round_ticks(std::min(x0, x1), std::max(x0, x1), std::max(2, static_cast<int>(f.w / 100)));
    for (const double v : xs.values) {
        // Back to map units, since the frame's px knows only those.
        const double x = f.px(v / axis.per_unit);
        line(cr, x, f.top + f.h, x, f.top + f.h + 5);
        const std::string s = tick_label(v, xs.decimals) + axis.x_suffix;
        text_at(cr, x - text_width(cr, s, label_size) / 2, f.top + f.h + 17, s, label_size);
    }
    // y1 is the top edge, so the bottom is y1 less the height.
    const double y0 = (f.y1 - f.height) * axis.per_unit, y1 = f.y1 * axis.per_unit;
    const Ticks ys = round_ticks(std::min(y0, y1), std::max(y0, y1), std::max(2, static_cast<int>(f.h / 60)));
    for (const double v : ys.values) {
        const double y = f.py(v / axis.per_unit);
        line(cr, f.left - 5, y, f.left, y);
        const std::string s = tick_label(v, ys.decimals) + axis.y_suffix;
        // Moved left by its own width, so that labels of any length end 8 pixels before the frame.
        text_at(cr, f.left - 8 - text_width(cr, s, label_size), y + 4, s, label_size);
    }
}

// `metres` is the length of one map unit in metres.
void draw_scale_bar(cairo_t* cr, const Page& page, double metres) {
    const Frame& f = page.map;
    // At most a quarter of the map: 400000 units of 1 m on 800 pixels allow 100000 m, and the bar
    // is 200 pixels long.
    const double length = round_down(f.width * metres / 4);
    const double px = length / metres / f.width * f.w;
    const double x = f.left, y = f.top + f.h + 44;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, x, y - 5);
    cairo_line_to(cr, x, y);
    cairo_line_to(cr, x + px, y);
    cairo_line_to(cr, x + px, y - 5);
    cairo_stroke(cr);
    text_at(cr, x + px + 8, y + 4, length >= 1000 ? short_number(length / 1000) + " km" : short_number(length) + " m", 12);
}

// At most `most` round values within [lo, hi]. For 0.13 to 0.97 and 5, the step 0.1 would give 8
// ticks, so 0.2 is taken: 0.2, 0.4, 0.6 and 0.8, with one decimal.
Ticks round_ticks(double lo, double hi, int most) {
    Ticks t;
    // Written as a negation so that NaN is refused along with reversed ends; the result then has
    // no ticks.
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi) || most < 1) return t;
    // Equal ends still get a tiny span in proportion to their size, as the logarithm below needs
    // one above zero.
    const double span = std::max(hi - lo, std::max(std::fabs(lo), std::fabs(hi)) * 1e-12);
    if (span == 0) return {{lo}, 0};
    // Steps m * 10^e from a hundredth of the span up: the first that fits.
    for (int e = static_cast<int>(std::floor(std::log10(span))) - 2;; ++e) {
        for (const int m : {1, 2, 5}) {
            // A negative power as a division keeps 0.3 from being 0.30000000000000004.
            const double unit = e >= 0 ? std::pow(10.0, e) : 1 / std::pow(10.0, -e);
            // Each tick comes from its own whole number k, not from adding steps, so rounding
            // errors do not pile up.
            const auto at = [&](double k) { return e >= 0 ? k * m * unit : k * m / std::pow(10.0, -e); };
            const double step = m * unit;
            // The small slack keeps an end that lies on a step, when division puts it a hair to
            // the wrong side.
            const double first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
            if (last - first + 1 > most) continue;
            for (double k = first; k <= last; ++k) t.values.push_back(at(k));
            t.decimals = std::max(0, -e);
            return t;
        }
    }
}

std::string tick_label(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // A small negative that rounds to zero loses its sign: -0.04 with one decimal prints as 0.0,
    // while -0.5 keeps its minus.
    if (s.starts_with('-') && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

// Interpolates between the two nearest ranks: for 10, 20, 30, 40 and p = 0.5 the rank is 1.5 and
// the result 25. Takes its own copy to sort; NaN must be filtered out before, as it has no place
// in the order.
double quantile(std::vector<double> values, double p) {
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const double rank = std::clamp(p, 0.0, 1.0) * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(rank));
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
}

namespace {

// Which ends of [lo, hi] some finite value lies beyond.
ColourScale with_ends(std::span<const double> values, double lo, double hi) {
    ColourScale s{lo, hi, false, false};
    for (const double v : values) {
        // Infinities are passed over too, so they do not bring up a triangle.
        if (!std::isfinite(v)) continue;
        s.below = s.below || v < lo;
        s.above = s.above || v > hi;
    }
    return s;
}

}  // namespace

// Spans the 2nd to the 98th percentile of the chosen values, so that a few outliers do not use up
// the colours.
ColourScale percentile_scale(std::span<const double> values, std::span<const std::size_t> chosen) {
    std::vector<double> kept;
    for (const std::size_t i : chosen)
        if (i < values.size() && std::isfinite(values[i])) kept.push_back(values[i]);
    // With no finite value among the chosen, such as when land_pixels found none, all finite
    // values count.
    if (kept.empty())
        for (const double v : values)
            if (std::isfinite(v)) kept.push_back(v);
    double lo = quantile(kept, 0.02), hi = quantile(kept, 0.98);
    if (!(lo < hi)) {
        // Both ends are NaN when there was no finite value at all, and the scale becomes -0.5 to
        // 0.5. If all values are 3 it becomes 2.5 to 3.5; draw_colour_bar divides by this width,
        // so it must not be zero.
        if (!(lo <= hi)) lo = hi = 0;
        lo -= 0.5;
        hi += 0.5;
    }
    // Tests all values, not only the chosen ones, since a triangle speaks for the whole picture.
    return with_ends(values, lo, hi);
}

// The ends are taken as given, so lo must be less than hi.
ColourScale fixed_scale(std::span<const double> values, double lo, double hi) { return with_ends(values, lo, hi); }

std::unique_ptr<OGRCoordinateTransformation> to_degrees(int epsg) { return transformation(epsg, 4326); }

// Row-major indices, from the top left, of sampled pixels on land and outside lakes. `step` must
// be at least 1; with step 4 and a width of 10, columns 2 and 6 are sampled, and row 2, column 6
// is index 26.
std::vector<std::size_t> land_pixels(const Frame& f, int map_w, int map_h, int step,
                                     OGRCoordinateTransformation& to_degrees) {
    std::vector<std::size_t> at;
    std::vector<double> x, y;
    for (int row = step / 2; row < map_h; row += step)
        for (int col = step / 2; col < map_w; col += step) {
            at.push_back(static_cast<std::size_t>(row) * static_cast<std::size_t>(map_w) + static_cast<std::size_t>(col));
            // The half moves the point from the pixel's edge to its centre.
            x.push_back(f.x0 + (col + 0.5) / f.w * f.width);
            y.push_back(f.y1 - (row + 0.5) / f.h * f.height);
        }
    std::vector<std::size_t> land;
    // All samples go through one call; if it fails, the list is empty.
    if (x.empty() || !to_degrees.Transform(static_cast<int>(x.size()), x.data(), y.data())) return land;
    for (std::size_t k = 0; k < at.size(); ++k)
        if (basemap::province_at({y[k], x[k]}) && !basemap::in_lakes({y[k], x[k]})) land.push_back(at[k]);
    return land;
}

void draw_colour_bar(cairo_t* cr, const Page& page, const ColourScale& scale, const std::string& label,
                     Rgb (*colour)(double)) {
    const double x = bar_x(page), top = bar_top(page), height = bar_height(page);
    for (int i = 0; i < static_cast<int>(height); ++i) {
        // Row 0 is the top and takes the colour of the high end.
        const Rgb c = colour(1.0 - i / height);
        cairo_set_source_rgb(cr, c.r / 255, c.g / 255, c.b / 255);
        cairo_rectangle(cr, x, top + i, bar_width, 1);
        cairo_fill(cr);
    }
    // A triangle past an end: values beyond it take that end's colour.
    for (const auto& [shown, tip, base, t] : {std::tuple{scale.above, top - triangle, top, 1.0},
                                              std::tuple{scale.below, top + height + triangle, top + height, 0.0}}) {
        if (!shown) continue;
        const Rgb c = colour(t);
        cairo_move_to(cr, x, base);
        cairo_line_to(cr, x + bar_width / 2, tip);
        cairo_line_to(cr, x + bar_width, base);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, c.r / 255, c.g / 255, c.b / 255);
        // Keeps the path for the black outline that follows.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x, top, bar_width, height);
    cairo_stroke(cr);
    // At most six labels, and one per 24 pixels on a short bar.
    const Ticks ticks = round_ticks(scale.lo, scale.hi, std::clamp(static_cast<int>(height / 24), 2, 6));
    for (const double v : ticks.values) {
        // The high end is at the top: on a scale of 0 to 10 and a bar 200 high, 2.5 lies 150 below
        // it.
        const double y = top + height * (scale.hi - v) / (scale.hi - scale.lo);
        line(cr, x + bar_width, y, x + bar_width + 5, y);
        text_at(cr, x + bar_width + 8, y + 4, tick_label(v, ticks.decimals), label_size);
    }
    text_at(cr, x - 4, page.map.top + 12, label, 12);
}

outcome::Failure write_png(cairo_surface_t* surface, output::Claims& claims, const std::string& path,
                           const std::string& subject) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), subject}; };
    // Put in place when complete, or streamed to a device or pipe.
    auto opened = output::File::open(claims, path, output::Writer::descriptor);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&opened)) return refused(p->text);
    output::File file = std::move(std::get<output::File>(opened));
    outcome::Failure write_failed;
    const auto write = [](void* closure, const unsigned char* bytes, unsigned int length) {
        // Cairo takes a plain function pointer, so the lambda captures nothing and gets the
        // descriptor and the place for the error through `closure`.
        auto* out = static_cast<std::pair<int, outcome::Failure*>*>(closure);
        *out->second = output::write_all(out->first, {reinterpret_cast<const char*>(bytes), length});
        // An error status makes cairo give up, while the reason stays in write_failed for the
        // message.
        return *out->second ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
    };
    std::pair<int, outcome::Failure*> closure{file.fd(), &write_failed};
    if (cairo_surface_write_to_png_stream(surface, write, &closure) != CAIRO_STATUS_SUCCESS)
        return refused(write_failed ? write_failed->text : "cairo could not write it");
    // Committed only once cairo has delivered the whole picture; the returns above leave before
    // this.
    if (const outcome::Failure f = file.commit()) return refused(f->text);
    return std::nullopt;
}

}  // namespace picture
