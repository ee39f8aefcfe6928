// The map picture: one band of the finished raster in a perceptual colour
// scale, read back through GDAL at the picture's size, on the page every map
// picture shares, with the coast and borders and the stations, drawn by cairo.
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

constexpr int map_side = 800;  // pixels of the map's longer side
constexpr int land_step = 4;   // the land's colour range is taken from every 4th pixel across and down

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

struct Colours {
    drawing::ColourScale scale;
    std::string note;  // how the range was chosen, for the title
};

// The picture's range, else the 2nd to the 98th percentile of the land cells.
Colours choose_colours(const std::vector<double>& values, const Frame& f, int w, int h, int epsg,
                       const Picture& picture, std::string_view unit) {
    Colours c;
    if (picture.range) {
        c.scale = drawing::fixed_scale(values, (*picture.range)[0], (*picture.range)[1]);
        c.note = "colours set by --png-range";
    } else {
        const auto back = drawing::to_degrees(epsg);
        const std::vector<std::size_t> land =
            back ? drawing::land_pixels(f, w, h, land_step, *back) : std::vector<std::size_t>{};
        c.scale = drawing::percentile_scale(values, land);
        c.note = land.empty() ? "colours: 2nd to 98th percentile of the cells"
                              : "colours: 2nd to 98th percentile of the cells on land";
    }
    // A digit finer than the ticks of a full-height colour bar.
    const int decimals = drawing::round_ticks(c.scale.lo, c.scale.hi, 6).decimals + 1;
    c.note += ": " + drawing::tick_label(c.scale.lo, decimals) + " to " + drawing::tick_label(c.scale.hi, decimals) +
              " " + std::string(unit);
    if (c.scale.below || c.scale.above) c.note += "; cells beyond: the end colours (triangles)";
    return c;
}

// The band's cells as an image of the map's size; cells without a value light grey.
drawing::Surface cells_image(const std::vector<double>& values, int w, int h, const drawing::ColourScale& colour) {
    drawing::Surface cells(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    cairo_surface_flush(cells.get());
    unsigned char* data = cairo_image_surface_get_data(cells.get());
    const int stride = cairo_image_surface_get_stride(cells.get());
    for (int row = 0; row < h; ++row) {
        auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (int col = 0; col < w; ++col) {
            const double v = values[static_cast<std::size_t>(row) * static_cast<std::size_t>(w) + static_cast<std::size_t>(col)];
            const Rgb c = std::isfinite(v) ? drawing::viridis((v - colour.lo) / (colour.hi - colour.lo)) : Rgb{225, 225, 225};
            line[col] = static_cast<std::uint32_t>(c.r) << 16 | static_cast<std::uint32_t>(c.g) << 8 |
                        static_cast<std::uint32_t>(c.b);
        }
    }
    cairo_surface_mark_dirty(cells.get());
    return cells;
}

}  // namespace

outcome::Failure check_range(const Picture& picture) {
    if (!picture.range) return std::nullopt;
    const auto [low, high] = *picture.range;
    if (!std::isfinite(low) || !std::isfinite(high)) return outcome::Problem{"LOW and HIGH must be finite numbers", "range"};
    if (!(low < high)) return outcome::Problem{"LOW must be below HIGH", "range"};
    return std::nullopt;
}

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
    const int epsg = g.crs == Crs::rd ? 28992 : 4326;
    const drawing::Page page = drawing::page_for(g.xmin, g.ymax, width, height, w, h, 3);
    const Frame& f = page.map;
    const Colours colours = choose_colours(values, f, w, h, epsg, picture, info->unit);
    const drawing::ColourScale& colour = colours.scale;
    const drawing::Surface cells = cells_image(values, w, h, colour);

    const drawing::Canvas canvas = drawing::blank(page);
    cairo_t* cr = canvas.context.get();
    cairo_set_source_surface(cr, cells.get(), f.left, f.top);
    cairo_paint(cr);

    cairo_save(cr);
    cairo_rectangle(cr, f.left, f.top, f.w, f.h);
    cairo_clip(cr);
    if (const auto ct = drawing::from_degrees(epsg)) {
        drawing::draw_basemap(cr, f, *ct);
        if (picture.stations) draw_stations(cr, f, *ct, set);
    }
    cairo_restore(cr);
    const bool rd = g.crs == Crs::rd;
    drawing::draw_frame(cr, page, rd ? drawing::Axis{0.001, "", ""} : drawing::Axis{1, "\u00b0E", "\u00b0N"});

    // Metres per unit of x: a degree of longitude shrinks with the latitude.
    const double mid_lat = f.y1 - f.height / 2;
    drawing::draw_scale_bar(cr, page, rd ? 1.0 : 111320.0 * std::cos(mid_lat * M_PI / 180.0));
    const std::string band_name = std::string(info->name) + " (" + std::string(info->unit) + ")";
    drawing::draw_colour_bar(cr, page, colour, band_name, drawing::viridis);
    const std::string x1 = coordinate(g.xmin + width), y0 = coordinate(g.ymax - height);
    const std::string titles[] = {
        "velmora-grid: " + band_name + ", n = " + std::to_string(setting.n) + ", " + today(),
        "x " + coordinate(g.xmin) + " .. " + x1 + ", y " + y0 + " .. " + coordinate(g.ymax) + " (" +
            std::string(crs_name(g.crs)) + (rd ? ", ticks in km" : "") + "), cell " + coordinate(g.xres) + " x " +
            coordinate(g.yres),
        colours.note};
    drawing::draw_titles(cr, page, titles);

    return drawing::write_png(canvas.surface.get(), claims, picture.path, "picture");
}

}  // namespace grid
