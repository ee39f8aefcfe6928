// What the map pictures of the front ends share: a map frame in the
// picture, the coast and borders, texts, a scale bar, a colour bar and the
// PNG file written through the output writer. Drawn by cairo; nothing here
// writes to standard output or error or ends the process.
#pragma once

#include <cairo.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>
#include <string_view>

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

// Latitude and longitude to EPSG:28992 or EPSG:4326, x first.
std::unique_ptr<OGRCoordinateTransformation> from_degrees(int epsg);

// The coast, the land border and the provincial borders.
void draw_basemap(cairo_t* cr, const Frame& f, OGRCoordinateTransformation& ct);

// 1, 2 or 5 times a power of ten, at most `v`.
double round_down(double v);
// `v` to `digits` significant digits.
std::string short_number(double v, int digits = 4);
void text_at(cairo_t* cr, double x, double y, const std::string& s, double size);

// A scale bar of about a quarter of the map's width below it; `metres` is the
// ground length of a unit of x.
void draw_scale_bar(cairo_t* cr, const Frame& f, double metres);

// A vertical colour bar from lo (bottom) to hi (top) in `colour`, with five
// ticks and a label above it.
void draw_colour_bar(cairo_t* cr, double x, double top, double height, double lo, double hi, const std::string& label,
                     Rgb (*colour)(double));

// The picture as PNG at `path` through the output writer (a device or a pipe
// directly). Else why not, `option` its subject.
outcome::Failure write_png(cairo_surface_t* surface, output::Claims& claims, const std::string& path,
                           const std::string& subject);

}  // namespace picture
