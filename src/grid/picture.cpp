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

#include "grid/gdal_messages.hpp"
#include "grid/grid.hpp"
#include "picture/picture.hpp"

namespace grid {
// The parameter `picture` below hides the namespace.
namespace drawing = ::picture;

namespace {

using drawing::Frame;
using drawing::Rgb;
using drawing::short_number;
using drawing::text_at;

constexpr int map_side = 800;                  // pixels of the map's longer side
constexpr int margin = 20, title_height = 56, bottom = 56, bar_width = 110;

struct CloseDataset {
    void operator()(GDALDataset* d) const { GDALClose(GDALDataset::ToHandle(d)); }
};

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

// Coordinates as people write them: 300000, not 3e+05.
std::string coordinate(double v) { return short_number(v, 12); }

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    char buf[32] = "";
    if (localtime_r(&now, &t) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

// The subdataset of `file` that holds the variable `name` (GDAL names one "NETCDF:"file":name"), or null.
GDALDataset* open_variable(GDALDataset& file, const std::string& name) {
    char** listed = file.GetMetadata("SUBDATASETS");
    for (int k = 0; listed != nullptr && listed[k] != nullptr; ++k) {
        const std::string item = listed[k];
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos || !item.ends_with(":" + name) || item.find("_NAME=") == std::string::npos) continue;
        return GDALDataset::Open(item.substr(equals + 1).c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR);
    }
    return nullptr;
}

}  // namespace

outcome::Failure draw_picture(const std::string& raster, const Geometry& g, const Setting& setting,
                              const engine::StationSet& set, const Picture& picture, output::Claims& claims) {
    const auto refused = [&](std::string why) { return outcome::Problem{std::move(why), "picture"}; };
    const auto info = std::find_if(bands.begin(), bands.end(), [&](const BandInfo& b) { return b.name == picture.band; });
    if (info == bands.end()) return refused("no band " + picture.band);
    const GdalMessages said;
    std::unique_ptr<GDALDataset, CloseDataset> ds(
        GDALDataset::Open(raster.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!ds) return refused(said.reason("GDAL cannot read the raster back"));
    int band_number = static_cast<int>(info - bands.begin()) + 1;
    // A file of named variables (netCDF) opens as subdatasets without bands: the band is the one of its name.
    if (ds->GetRasterCount() == 0) {
        ds.reset(open_variable(*ds, picture.band));
        if (!ds) return refused(said.reason("GDAL finds no variable " + picture.band + " in the raster"));
        band_number = 1;
    }

    // The map keeps the grid's shape on the ground.
    const double width = static_cast<double>(g.cols) * g.xres, height = static_cast<double>(g.rows) * g.yres;
    const double ground_x = g.crs == Crs::rd ? width : width * std::cos((g.ymax - height / 2) * M_PI / 180.0);
    const double scale = map_side / std::max(ground_x, height);
    const int w = std::max(1, static_cast<int>(std::lround(ground_x * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(height * scale)));

    std::vector<double> values(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    GDALRasterBand* band = ds->GetRasterBand(band_number);
    if (band == nullptr) return refused("the raster read back has no band " + picture.band);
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
    const drawing::Surface cells(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    cairo_surface_flush(cells.get());
    unsigned char* data = cairo_image_surface_get_data(cells.get());
    const int stride = cairo_image_surface_get_stride(cells.get());
    for (int row = 0; row < h; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (int col = 0; col < w; ++col) {
            const double v = values[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col)];
            const Rgb c = std::isfinite(v) ? drawing::viridis((v - lo) / (hi - lo)) : Rgb{225, 225, 225};
            line[col] = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                        static_cast<std::uint32_t>(c.b);
        }
    }
    cairo_surface_mark_dirty(cells.get());

    const int pw = margin + w + margin + bar_width, ph = title_height + h + bottom;
    const drawing::Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph));
    const drawing::Context context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const Frame f{g.xmin, g.ymax, width, height, margin, title_height, static_cast<double>(w), static_cast<double>(h)};
    cairo_set_source_surface(cr, cells.get(), f.left, f.top);
    cairo_paint(cr);

    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_clip(cr);
    if (const auto ct = drawing::from_degrees(g.crs == Crs::rd ? 28992 : 4326)) {
        drawing::draw_basemap(cr, f, *ct);
        if (picture.stations) draw_stations(cr, f, *ct, set);
    }
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_stroke(cr);

    // Metres per unit of x: a degree of longitude shrinks with the latitude.
    const double mid_lat = f.y1 - f.height / 2;
    drawing::draw_scale_bar(cr, f, g.crs == Crs::rd ? 1.0 : 111320.0 * std::cos(mid_lat * M_PI / 180.0));
    drawing::draw_colour_bar(cr, f.left + f.w + margin, f.top + 20, std::min(f.h - 20, 300.0), lo, hi,
                             std::string(info->name) + " (" + std::string(info->unit) + ")", drawing::viridis);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const std::string x1 = coordinate(g.xmin + width), y0 = coordinate(g.ymax - height);
    text_at(cr, margin, 22, "velmora-grid: " + std::string(info->name) + " (" + std::string(info->unit) + "), n = " +
                                std::to_string(setting.n) + ", " + today(), 15);
    text_at(cr, margin, 42, "x " + coordinate(g.xmin) + " .. " + x1 + ", y " + y0 + " .. " + coordinate(g.ymax) +
                                " (" + std::string(crs_name(g.crs)) + "), cell " + coordinate(g.xres) + " x " +
                                coordinate(g.yres), 12);

    return drawing::write_png(surface.get(), claims, picture.path, "picture");
}

}  // namespace grid
