// What the map pictures of the front ends share: one page layout (titles,
// the map in a frame with coordinate ticks, a scale bar, a colour bar with
// round ticks), the coast and borders, the colour range, and the PNG file
// written through the output writer. Drawn by cairo; nothing here
// writes to standard output or error or ends the process.
#pragma once

#include <cairo.h>
#include <ogr_spatialref.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outcome/outcome.hpp"

namespace output {
class Claims;
}

namespace picture {

struct Rgb {
    double r, g, b;  // 0 to 255
};

// Viridis (perceptual, reads in grey and for colour-blind eyes) at t in [0, 1].
Rgb viridis(double t);
// A diverging scale, blue (0) through white (0.5) to red (1): a value of
// either sign away from a middle.
Rgb diverging(double t);

struct FreeSurface {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct FreeContext {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, FreeSurface>;
using Context = std::unique_ptr<cairo_t, FreeContext>;

// Map coordinates to the picture's pixels.
struct Frame {
    double x0, y1, width, height;  // the map's extent: west edge, north edge, sizes
    double left, top, w, h;        // the map's place in the picture
    double px(double x) const { return left + (x - x0) / width * w; }
    double py(double y) const { return top + (y1 - y) / height * h; }
};

// ------------------------------------------------------------- the page

// The one layout of every map picture: title lines above the map, coordinate
// ticks on its frame, a scale bar below it and the colour bar on its right.
struct Page {
    int width = 0, height = 0;  // of the picture, pixels
    Frame map{};
};

// The page round a map of map_w by map_h pixels showing `extent` (x0, y1,
// width, height of a Frame) under `title_lines` lines of title.
Page page_for(double x0, double y1, double width, double height, int map_w, int map_h, int title_lines);

// A white picture of the page's size and its drawing context.
struct Canvas {
    Surface surface;
    Context context;
};
Canvas blank(const Page& page);

// The title lines, the first larger.
void draw_titles(cairo_t* cr, const Page& page, std::span<const std::string> lines);

// The map's frame and its coordinate ticks at round values: a map unit times
// `per_unit` is the value labelled (0.001: metres as km), `suffix` after the
// x and y labels ("°E", "°N"; empty for none).
struct Axis {
    double per_unit = 1;
    std::string x_suffix, y_suffix;
};
void draw_frame(cairo_t* cr, const Page& page, const Axis& axis);

// Latitude and longitude to EPSG:28992 or EPSG:4326, x first.
std::unique_ptr<OGRCoordinateTransformation> from_degrees(int epsg);

// The coast, the land border, the provincial borders and the lake shores.
void draw_basemap(cairo_t* cr, const Frame& f, OGRCoordinateTransformation& ct);

// 1, 2 or 5 times a power of ten, at most `v`.
double round_down(double v);
// `v` to `digits` significant digits.
std::string short_number(double v, int digits = 4);
void text_at(cairo_t* cr, double x, double y, const std::string& s, double size);
// Dark text with a white rim, readable over the map's colours.
void text_with_rim(cairo_t* cr, double x, double y, const std::string& s, double size);
// The width of `s` at `size`, pixels.
double text_width(cairo_t* cr, const std::string& s, double size);

// A scale bar of about a quarter of the map's width below its ticks; `metres`
// is the ground length of a unit of x.
void draw_scale_bar(cairo_t* cr, const Page& page, double metres);

// ------------------------------------------------------------- ticks

// Values 1, 2 or 5 times a power of ten apart, within [lo, hi]: the finest
// such step that gives at most `most` of them; each labelled with `decimals`
// digits after the point, as many as the step needs.
struct Ticks {
    std::vector<double> values;
    int decimals = 0;
};
Ticks round_ticks(double lo, double hi, int most);
// `v` with `decimals` digits after the point, never in exponent form nor "-0".
std::string tick_label(double v, int decimals);

// ------------------------------------------------------------- colours

// The colours run from lo to hi; below and above: some values lie beyond that
// end, and take its colour.
struct ColourScale {
    double lo = 0, hi = 1;
    bool below = false, above = false;
};

// The p-th quantile (p in [0, 1]) of the values, interpolated linearly between
// the two nearest ranks (rank p * (count - 1) from 0); NaN when there are none.
double quantile(std::vector<double> values, double p);

// From the 2nd to the 98th percentile of the finite values at the indices
// `chosen`, or of every finite value when none of those is finite; a range of
// no width is widened by half a unit each way.
ColourScale percentile_scale(std::span<const double> values, std::span<const std::size_t> chosen);
// From lo to hi as given.
ColourScale fixed_scale(std::span<const double> values, double lo, double hi);

// The indices (row * map_w + col) of the map's pixels, every `step`-th one
// across and down, whose centre lies on land: in a province of the basemap and
// not on its lakes. `to_degrees` takes the map's x, y to longitude, latitude.
std::vector<std::size_t> land_pixels(const Frame& f, int map_w, int map_h, int step,
                                     OGRCoordinateTransformation& to_degrees);

// x, y of EPSG:28992 or EPSG:4326 to longitude, latitude.
std::unique_ptr<OGRCoordinateTransformation> to_degrees(int epsg);

// The colour bar right of the map: `scale` in `colour` with ticks at round
// values, a triangle at an end beyond which values lie, `label` above it.
void draw_colour_bar(cairo_t* cr, const Page& page, const ColourScale& scale, const std::string& label,
                     Rgb (*colour)(double));

// The picture as PNG at `path` through the output writer (a device or a pipe
// directly). Else why not, `option` its subject.
outcome::Failure write_png(cairo_surface_t* surface, output::Claims& claims, const std::string& path,
                           const std::string& subject);

}  // namespace picture
