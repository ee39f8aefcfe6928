// The shared pieces of the map pictures.
#include "picture/picture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "basemap/basemap.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace picture {
namespace {

template <std::size_t N>
Rgb interpolate(const std::array<Rgb, N>& steps, double t) {
    t = std::clamp(t, 0.0, 1.0) * static_cast<double>(N - 1);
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

Rgb viridis(double t) { return interpolate(viridis_steps, t); }
Rgb diverging(double t) { return interpolate(diverging_steps, t); }

std::unique_ptr<OGRCoordinateTransformation> from_degrees(int epsg) {
    OGRSpatialReference wgs, to;
    wgs.importFromEPSG(4326);
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.importFromEPSG(epsg);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return std::unique_ptr<OGRCoordinateTransformation>(OGRCreateCoordinateTransformation(&wgs, &to));
}

void draw_basemap(cairo_t* cr, const Frame& f, OGRCoordinateTransformation& ct) {
    for (const basemap::Line& line : basemap::lines()) {
        std::vector<double> x, y;
        for (const basemap::Point& p : line.points) {
            x.push_back(p.lon);
            y.push_back(p.lat);
        }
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
        }
        cairo_stroke(cr);
    }
}

double round_down(double v) {
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (const double m : {5.0, 2.0, 1.0})
        if (m * p <= v) return m * p;
    return p;
}

std::string short_number(double v, int digits) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

void text_at(cairo_t* cr, double x, double y, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

void draw_scale_bar(cairo_t* cr, const Frame& f, double metres) {
    const double length = round_down(f.width * metres / 4);
    const double px = length / metres / f.width * f.w;
    const double x = f.left, y = f.top + f.h + 24;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, x, y - 5);
    cairo_line_to(cr, x, y);
    cairo_line_to(cr, x + px, y);
    cairo_line_to(cr, x + px, y - 5);
    cairo_stroke(cr);
    text_at(cr, x + px + 8, y + 4, length >= 1000 ? short_number(length / 1000) + " km" : short_number(length) + " m", 12);
}

void draw_colour_bar(cairo_t* cr, double x, double top, double height, double lo, double hi, const std::string& label,
                     Rgb (*colour)(double)) {
    const double w = 18;
    for (int i = 0; i < static_cast<int>(height); ++i) {
        const Rgb c = colour(1.0 - i / height);
        cairo_set_source_rgb(cr, c.r / 255, c.g / 255, c.b / 255);
        cairo_rectangle(cr, x, top + i, w, 1);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x, top, w, height);
    cairo_stroke(cr);
    for (int k = 0; k <= 4; ++k) {
        const double y = top + height * (1.0 - k / 4.0);
        cairo_move_to(cr, x + w, y);
        cairo_line_to(cr, x + w + 5, y);
        cairo_stroke(cr);
        text_at(cr, x + w + 8, y + 4, short_number(lo + (hi - lo) * k / 4.0), 11);
    }
    text_at(cr, x, top - 10, label, 12);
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
        auto* out = static_cast<std::pair<int, outcome::Failure*>*>(closure);
        *out->second = output::write_all(out->first, {reinterpret_cast<const char*>(bytes), length});
        return *out->second ? CAIRO_STATUS_WRITE_ERROR : CAIRO_STATUS_SUCCESS;
    };
    std::pair<int, outcome::Failure*> closure{file.fd(), &write_failed};
    if (cairo_surface_write_to_png_stream(surface, write, &closure) != CAIRO_STATUS_SUCCESS)
        return refused(write_failed ? write_failed->text : "cairo could not write it");
    if (const outcome::Failure f = file.commit()) return refused(f->text);
    return std::nullopt;
}

}  // namespace picture
