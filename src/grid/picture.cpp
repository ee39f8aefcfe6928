// The map picture: one band of the finished raster in a perceptual colour
// scale, read back through GDAL at the picture's size, with the coast and
// borders, the stations, a colour bar, a scale bar and a title, drawn by cairo.
#include <cairo.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "basemap/basemap.hpp"
#include "grid/gdal_messages.hpp"
#include "grid/grid.hpp"
#include "output/output.hpp"
#include "text/text.hpp"

namespace grid {
namespace {

constexpr int map_side = 800;                  // pixels of the map's longer side
constexpr int margin = 20, title_height = 56, bottom = 56, bar_width = 110;

struct Rgb {
    double r, g, b;
};

// Viridis at nine even steps: lightness grows evenly and it reads in grey and
// for colour-blind eyes.
constexpr std::array<Rgb, 9> viridis = {{{68, 1, 84},
                                         {71, 44, 122},
                                         {59, 81, 139},
                                         {44, 113, 142},
                                         {33, 144, 141},
                                         {39, 173, 129},
                                         {92, 200, 99},
                                         {170, 220, 50},
                                         {253, 231, 37}}};

Rgb colour(double t) {
    t = std::clamp(t, 0.0, 1.0) * static_cast<double>(viridis.size() - 1);
    const auto k = std::min(static_cast<std::size_t>(t), viridis.size() - 2);
    const double f = t - static_cast<double>(k);
    const Rgb& a = viridis[k];
    const Rgb& b = viridis[k + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

struct CloseDataset {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};
struct FreeSurface {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct FreeContext {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Grid coordinates to the picture's pixels.
struct Frame {
    double x0, y1, width, height;  // the grid's extent
    double left, top, w, h;        // the map's place in the picture
    double px(double x) const { return left + (x - x0) / width * w; }
    double py(double y) const { return top + (y1 - y) / height * h; }
};

// Latitude and longitude to the grid's CRS.
std::unique_ptr<OGRCoordinateTransformation> from_degrees(Crs crs) {
    OGRSpatialReference wgs, to;
    wgs.importFromEPSG(4326);
    wgs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.importFromEPSG(crs == Crs::rd ? 28992 : 4326);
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

void draw_stations(cairo_t* cr, const Frame& f, OGRCoordinateTransformation& ct, const engine::StationSet& set) {
    std::vector<double> x, y;
    for (std::int32_t k = 0; k < set.size(); ++k) {
        x.push_back(set.ix(k) / 10000.0);
        y.push_back(50.0 + set.iy(k) / 10000.0);
    }
    if (x.empty() || !ct.Transform(static_cast<int>(x.size()), x.data(), y.data())) return;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.8);
    for (std::size_t i = 0; i < x.size(); ++i) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, f.px(x[i]), f.py(y[i]), 1.3, 0, 2 * M_PI);
    }
    cairo_fill(cr);
}

// 1, 2 or 5 times a power of ten, at most `v`.
double round_down(double v) {
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (const double m : {5.0, 2.0, 1.0})
        if (m * p <= v) return m * p;
    return p;
}

std::string short_number(double v, int digits = 4) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    return buf;
}

// Coordinates as people write them: 300000, not 3e+05.
std::string coordinate(double v) { return short_number(v, 12); }

void text_at(cairo_t* cr, double x, double y, const std::string& s, double size) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, s.c_str());
}

void draw_scale_bar(cairo_t* cr, const Frame& f, const Geometry& g) {
    // Metres per unit of x: a degree of longitude shrinks with the latitude.
    const double mid_lat = f.y1 - f.height / 2;
    const double metres = g.crs == Crs::rd ? 1.0 : 111320.0 * std::cos(mid_lat * M_PI / 180.0);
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

void draw_colour_bar(cairo_t* cr, double x, double top, double height, double lo, double hi, std::string_view band,
                     std::string_view unit) {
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
    text_at(cr, x, top - 10, std::string(band) + " (" + std::string(unit) + ")", 12);
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    char buf[32] = "";
    if (localtime_r(&now, &t) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

}  // namespace

outcome::Failure draw_picture(const std::string& raster, const Geometry& g, const Setting& setting,
                              const engine::StationSet& set, const Picture& picture) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), "--png"}; };
    const auto info = std::find_if(bands.begin(), bands.end(), [&](const BandInfo& b) { return b.name == picture.band; });
    if (info == bands.end()) return refused("no band " + picture.band);
    const GdalMessages said;
    const std::unique_ptr<GDALDataset, CloseDataset> ds(
        GDALDataset::Open(raster.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!ds) return refused(said.reason("GDAL cannot read the raster back"));

    // The map keeps the grid's shape on the ground.
    const double width = static_cast<double>(g.cols) * g.xres, height = static_cast<double>(g.rows) * g.yres;
    const double ground_x = g.crs == Crs::rd ? width : width * std::cos((g.ymax - height / 2) * M_PI / 180.0);
    const double scale = map_side / std::max(ground_x, height);
    const int w = std::max(1, static_cast<int>(std::lround(ground_x * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(height * scale)));

    std::vector<double> values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(info - bands.begin()) + 1);
    if (band->RasterIO(GF_Read, 0, 0, static_cast<int>(g.cols), static_cast<int>(g.rows), values.data(), w, h,
                       GDT_Float64, 0, 0, nullptr) != CE_None)
        return refused(said.reason("GDAL cannot read the band back"));
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const double v : values)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    if (!(lo < hi)) {
        if (!(lo <= hi)) lo = hi = 0;
        lo -= 0.5;
        hi += 0.5;
    }

    // The band's cells as an image of the map's size; cells without a value light grey.
    const std::unique_ptr<cairo_surface_t, FreeSurface> cells(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    cairo_surface_flush(cells.get());
    unsigned char* data = cairo_image_surface_get_data(cells.get());
    const int stride = cairo_image_surface_get_stride(cells.get());
    for (int row = 0; row < h; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (int col = 0; col < w; ++col) {
            const double v = values[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col)];
            const Rgb c = std::isfinite(v) ? colour((v - lo) / (hi - lo)) : Rgb{225, 225, 225};
            line[col] = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                        static_cast<std::uint32_t>(c.b);
        }
    }
    cairo_surface_mark_dirty(cells.get());

    const int pw = margin + w + margin + bar_width, ph = title_height + h + bottom;
    const std::unique_ptr<cairo_surface_t, FreeSurface> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph));
    const std::unique_ptr<cairo_t, FreeContext> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const Frame f{g.xmin, g.ymax, width, height, margin, title_height, static_cast<double>(w), static_cast<double>(h)};
    cairo_set_source_surface(cr, cells.get(), f.left, f.top);
    cairo_paint(cr);

    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_clip(cr);
    if (const auto ct = from_degrees(g.crs)) {
        draw_basemap(cr, f, *ct);
        if (picture.stations) draw_stations(cr, f, *ct, set);
    }
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_stroke(cr);

    draw_scale_bar(cr, f, g);
    draw_colour_bar(cr, f.left + f.w + margin, f.top + 20, std::min(f.h - 20, 300.0), lo, hi, info->name, info->unit);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const std::string x1 = coordinate(g.xmin + width), y0 = coordinate(g.ymax - height);
    text_at(cr, margin, 22, "velmora-grid: " + std::string(info->name) + " (" + std::string(info->unit) + "), n = " +
                                std::to_string(setting.n) + ", " + today(), 15);
    text_at(cr, margin, 42, "x " + coordinate(g.xmin) + " .. " + x1 + ", y " + y0 + " .. " + coordinate(g.ymax) +
                                " (" + std::string(crs_name(g.crs)) + "), cell " + coordinate(g.xres) + " x " +
                                coordinate(g.yres), 12);

    // Through the output writer: put in place when complete, or streamed to a device or pipe.
    auto opened = output::File::open(picture.path, output::Writer::descriptor);
    if (const outcome::Problem* p = std::get_if<outcome::Problem>(&opened)) return refused(p->text);
    output::File file = std::move(std::get<output::File>(opened));
    int write_errno = 0;
    const auto write_png = [](void* closure, const unsigned char* bytes, unsigned int length) {
        auto* out = static_cast<std::pair<int, int*>*>(closure);
        *out->second = text::write_all(out->first, {reinterpret_cast<const char*>(bytes), length});
        return *out->second == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
    };
    std::pair<int, int*> closure{file.fd(), &write_errno};
    if (cairo_surface_write_to_png_stream(surface.get(), write_png, &closure) != CAIRO_STATUS_SUCCESS)
        return refused(write_errno != 0 ? std::strerror(write_errno) : "cairo could not write it");
    if (const int err = file.commit(); err != 0) return refused(std::strerror(err));
    return std::nullopt;
}

}  // namespace grid
